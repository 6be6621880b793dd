// What an installed quenlo_tool gives a user: the install puts the program
// (stripped), its man page and its shell completions under the prefix and
// nothing else; the completions offer exactly the commands and options of the
// parser that --help prints from, and the man page names them all with their
// help texts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli_docs/cli_docs.hpp"
#include "quenlo_tools/commands/command.hpp"
#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/subprocess.hpp"
#include "quenlo_tools/support/text.hpp"
#include "support/run_tool.hpp"
#include "support/test_dir.hpp"

// Declared at global scope, because inside the namespace the name would mean another variable than
// the C library's list of "NAME=value" strings that tables() walks.
extern char** environ;

namespace quenlo_tools::testing {
namespace {

namespace stdfs = std::filesystem;
using commands::OptionSpec;

// Kept here because expected_options() adds -h and --help by hand instead of taking them from the
// option specs; the zsh check compares the explanation of --help with it.
const std::string HELP_TEXT = "show this help message and exit";

// The program's output with its standard error after it, and its status.
subprocess::Outcome run(const std::vector<std::string>& args) {
  // The last "sh" becomes $0, so "$@" is exactly `args`, each passed as one word and never parsed
  // by the shell. Since exec replaces the shell, the status is the program's own.
  std::vector<std::string> shell = {"sh", "-c", "exec 2>&1; exec \"$@\"", "sh"};
  shell.insert(shell.end(), args.begin(), args.end());
  return subprocess::run(shell, {.capture_stdout = true});
}

// Empty lines are dropped, and with them the empty piece after a final line end.
// expect_man_page_describes() relies on this: a blank line between paragraphs would look to it
// like the end of a command's section.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (auto line : text::split(text, '\n'))
    if (!line.empty()) lines.emplace_back(line);
  return lines;
}

// The parser that --help prints from. The generated files show the built-in
// defaults in their help texts, so the settings here are the built-in ones too.
commands::ArgParser& tables() {
  // Built once, on the first call; later calls get the same parser, and references into its
  // subcommands stay usable throughout the tests.
  static commands::ArgParser parser = [] {
    // The names are collected first and unset afterwards, because unsetenv changes the very list
    // this loop walks and entries could be skipped.
    std::vector<std::string> names;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (text.rfind("QUENLO_", 0) == 0) names.push_back(text.substr(0, text.find('=')));
    }
    // This holds for the whole test process, so programs started after the first call of tables()
    // do not inherit these variables either.
    for (const std::string& name : names) unsetenv(name.c_str());
    // The order matters: the variables must be gone before the settings are loaded, and the
    // settings loaded before the parser is built.
    load_settings();
    return commands::program_parser();
  }();
  return parser;
}

// The spellings a user is shown: the declared ones but hyphen aliases
// ("--dry-run" beside "--dry_run").
std::vector<std::string> shown_flags(const OptionSpec& spec) {
  std::vector<std::string> out;
  // The leading hyphens are skipped before a hyphen is looked for. In "--dry-run" the search
  // starts at index 2 and finds one at index 5, so the spelling is left out; "--dry_run" and "-h"
  // have none there and stay.
  for (const std::string& flag : spec.flags)
    if (flag.find('-', flag.find_first_not_of('-')) == std::string::npos) out.push_back(flag);
  return out;
}

// Positional arguments have no flags and so add nothing. Being a set, the result says nothing of
// order or repetition; callers that care about duplicates check them separately.
std::set<std::string> expected_options(const commands::CommandOptions& options) {
  std::set<std::string> out = {"-h", "--help"};
  for (const OptionSpec& spec : options.specs())
    for (const std::string& flag : shown_flags(spec)) out.insert(flag);
  return out;
}

// Keeps the parser's order, and the bash test compares its offers with this list in order.
std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& sub : tables().subcommands()) names.push_back(sub.name);
  return names;
}

std::string file_text(const stdfs::path& path) {
  return fs::read_file(path);
}

// ---------------------------------------------------------------- install

std::vector<std::string> files_below(const stdfs::path& root) {
  // Paths are relative to `root` and sorted, since a directory is walked in no specified order.
  // Lists compared with the result must therefore be sorted as well. Directories are left out, so
  // an empty one does not show.
  std::vector<std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(root))
    if (!entry.is_directory()) files.push_back(entry.path().lexically_relative(root).string());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Install, PutsTheStrippedToolItsManPageAndCompletionsUnderThePrefixAndNothingElse) {
  TestDir dir;
  const stdfs::path prefix = dir / "prefix";
  // Installs from the existing build directory and builds nothing itself, so the tool and its
  // generated documents must have been built before this test runs.
  const auto install =
      run({QUENLO_CMAKE_COMMAND, "--install", QUENLO_BUILD_DIR, "--prefix", prefix, "--strip"});
  // Everything below reads the installed files, so there is no point in going on without them.
  ASSERT_EQ(install.returncode, 0) << install.out;

  // The diagnostic programs, the stand-in of the service and the tests stay behind.
  EXPECT_EQ(files_below(prefix), (std::vector<std::string>{
                                     "bin/quenlo_tool",
                                     "share/bash-completion/completions/quenlo_tool",
                                     "share/man/man1/quenlo_tool.1.gz",
                                     "share/zsh/site-functions/_quenlo_tool",
                                 }));
  // The installed completions are compared with the generated files that the tests further down
  // examine, so those results hold for the installed copies too.
  EXPECT_EQ(file_text(prefix / "share/bash-completion/completions/quenlo_tool"),
            file_text(QUENLO_BASH_COMPLETION));
  EXPECT_EQ(file_text(prefix / "share/zsh/site-functions/_quenlo_tool"),
            file_text(QUENLO_ZSH_COMPLETION));
  // Called without run(), which would mix gzip's messages into the text that is compared with the
  // page.
  const auto page = subprocess::run({"gzip", "-dc", prefix / "share/man/man1/quenlo_tool.1.gz"},
                                    {.capture_stdout = true});
  EXPECT_EQ(page.returncode, 0);
  EXPECT_EQ(page.out, file_text(QUENLO_MAN_PAGE));

  const std::string tool = prefix / "bin/quenlo_tool";
  const auto version = run({tool, "--version"});
  EXPECT_EQ(version.returncode, 0);
  // The version is joined to the text at compile time, so the macro must be a string literal.
  EXPECT_EQ(version.out, "quenlo_tools version " QUENLO_PROJECT_VERSION "\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"upload", "--help"}}) {
    std::vector<std::string> installed = {tool};
    installed.insert(installed.end(), args.begin(), args.end());
    const auto help = run(installed);
    EXPECT_EQ(help.returncode, 0);
    // The stripped program must print what the tool started by run_tool() prints. As run() adds
    // standard error to the output, a stray message from the installed program would break the
    // equality too.
    EXPECT_EQ(help.out, run_tool(dir.path(), args).out);
  }
  // Stripping removes the .symtab and .debug_ sections. The dynamic symbol table, .dynsym, stays
  // because the loader needs it, and the search for ".symtab" does not match it.
  const auto sections =
      subprocess::run({"readelf", "-S", "--wide", tool}, {.capture_stdout = true});
  ASSERT_EQ(sections.returncode, 0);
  EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << sections.out;
  EXPECT_EQ(sections.out.find(".debug_"), std::string::npos) << sections.out;
}

TEST(Install, UnderUsrPutsTheZshCompletionWhereDebiansZshReadsPackagesCompletions) {
  TestDir dir;
  // CMake puts DESTDIR in front of the prefix, so the files land in root/usr/... and the machine's
  // real /usr is not touched. Setting it through env limits it to this one command.
  const auto install = run({"env", "DESTDIR=" + (dir / "root").string(), QUENLO_CMAKE_COMMAND,
                            "--install", QUENLO_BUILD_DIR, "--prefix", "/usr"});
  ASSERT_EQ(install.returncode, 0) << install.out;
  EXPECT_EQ(files_below(dir / "root"), (std::vector<std::string>{
                                           "usr/bin/quenlo_tool",
                                           "usr/share/bash-completion/completions/quenlo_tool",
                                           "usr/share/man/man1/quenlo_tool.1.gz",
                                           "usr/share/zsh/vendor-completions/_quenlo_tool",
                                       }));
}

TEST(Install, TheDebianPackageHoldsTheToolItsDocumentsAndItsDependencies) {
  TestDir dir;
  // gzip rather than the package's xz: the same package, made in a fraction of the time.
  const auto cpack =
      run({QUENLO_CPACK_COMMAND, "--config", QUENLO_BUILD_DIR "/CPackConfig.cmake", "-G", "DEB",
           "-B", dir.path(), "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=gzip"});
  ASSERT_EQ(cpack.returncode, 0) << cpack.out;
  // The output ends in a line end, which would otherwise become part of the file name. With amd64
  // the package's name ends in "_amd64.deb".
  const std::string architecture(text::trim(run({"dpkg", "--print-architecture"}).out));
  const stdfs::path deb =
      dir / ("quenlo-tools_" QUENLO_PROJECT_VERSION "_" + architecture + ".deb");
  ASSERT_TRUE(stdfs::exists(deb)) << cpack.out;

  // Asked for several fields, dpkg-deb prints each as "Name: value" on a line of its own, which is
  // the form the checks below look for.
  const auto fields = run({"dpkg-deb", "-f", deb, "Package", "Version", "Depends"});
  ASSERT_EQ(fields.returncode, 0) << fields.out;
  EXPECT_NE(fields.out.find("Package: quenlo-tools\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("Version: " QUENLO_PROJECT_VERSION "\n"), std::string::npos)
      << fields.out;
  // FFmpeg, and what the binary's shared libraries come from.
  EXPECT_TRUE(std::regex_search(fields.out, std::regex("Depends: (.*, )?ffmpeg(,|\n)")))
      << fields.out;
  // The lowest version depends on the C library the tool was linked with, so any number is
  // accepted. The blank or comma in front keeps a longer package name that merely ends in "libc6"
  // from matching.
  EXPECT_TRUE(std::regex_search(fields.out, std::regex("[ ,]libc6 \\(>= [0-9.]+\\)")))
      << fields.out;

  const auto contents = run({"dpkg-deb", "--contents", deb});
  ASSERT_EQ(contents.returncode, 0) << contents.out;
  std::vector<std::string> files;
  // Each line reads like one of "ls -l": a directory's begins with "d", and the path follows the
  // last blank. That works because none of the packaged paths holds a blank. The list is not
  // sorted, so the package's own order is compared.
  for (const std::string& line : lines_of(contents.out))
    if (line.front() != 'd') files.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(files, (std::vector<std::string>{
                       "./usr/bin/quenlo_tool",
                       "./usr/share/bash-completion/completions/quenlo_tool",
                       "./usr/share/man/man1/quenlo_tool.1.gz",
                       "./usr/share/zsh/vendor-completions/_quenlo_tool",
                   }));
}

// ---------------------------------------------------------------- bash

using Words = std::vector<std::string>;

// What the bash completion offers for each of `lines` (the words of a command
// line whose last word is being typed), in the directory `cwd`, from one bash.
// The function called is the one the script registers.
std::vector<Words> bash_offers_each(const std::vector<Words>& lines,
                                    const stdfs::path& cwd = stdfs::temp_directory_path(),
                                    const std::string& completion = QUENLO_BASH_COMPLETION) {
  // The marker must differ from each word given and each offer printed, as the script and the loop
  // below both split on it. A control character does not occur in the commands, options and file
  // names used here.
  const std::string end = "\x1e";  // between the lines given and the offers printed
  // Does what bash does on Tab. From "complete -F NAME quenlo_tool" it cuts NAME, the text after
  // "-F " up to the next blank. It then collects words up to the marker, sets the COMP_ variables
  // and calls NAME with the command, the word being typed and the word before it. With three words
  // COMP_CWORD is 2. COMPREPLY is emptied before each call, so a line without offers does not
  // repeat the previous line's.
  const std::string script = R"(cd "$1" && source "$2" || exit 1
end=$3
shift 3
spec=$(complete -p quenlo_tool) || exit 1
function=${spec##*-F }
function=${function%% *}
COMP_WORDS=()
for word in "$@"; do
  if [[ $word != "$end" ]]; then
    COMP_WORDS+=("$word")
    continue
  fi
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=${COMP_WORDS[*]}
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" quenlo_tool "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" "$end"
  COMP_WORDS=()
done)";
  // The two options keep the user's own startup files from changing the result. The second "bash"
  // is $0; the directory, the completion file and the marker follow as $1 to $3, and then the
  // words.
  Words args = {"bash", "--norc", "--noprofile", "-c", script, "bash", cwd, completion, end};
  for (const Words& words : lines) {
    args.insert(args.end(), words.begin(), words.end());
    args.push_back(end);
  }
  const auto outcome = run(args);
  EXPECT_EQ(outcome.returncode, 0) << outcome.out;
  // There is one open group from the start, and each marker closes it and opens the next. Two
  // lines print two markers and leave three groups, the last of them empty, which is why one is
  // removed after the loop.
  std::vector<Words> offers(1);
  for (const std::string& line : lines_of(outcome.out)) {
    if (line == end)
      offers.emplace_back();
    else
      offers.back().push_back(line);
  }
  offers.pop_back();
  EXPECT_EQ(offers.size(), lines.size()) << outcome.out;
  // A wrong number of groups has been reported by now. The resize lets callers go on to use
  // offers[i] for each line they gave without reading past the end.
  offers.resize(lines.size());
  return offers;
}

Words bash_offers(const Words& words, const stdfs::path& cwd = stdfs::temp_directory_path()) {
  return bash_offers_each({words}, cwd).front();
}

std::set<std::string> as_set(const std::vector<std::string>& words) {
  return {words.begin(), words.end()};
}

TEST(BashCompletion, OffersTheCommandsAndTheProgramsOwnOptionsBeforeTheCommandWord) {
  EXPECT_EQ(bash_offers({"quenlo_tool", ""}), command_names());
  // The prefix leaves out "upload" itself, which is shorter than the word typed, and --verbose in
  // front must not be taken for the command.
  EXPECT_EQ(bash_offers({"quenlo_tool", "--verbose", "upload_"}),
            (std::vector<std::string>{"upload_blackvue", "upload_zip"}));

  std::set<std::string> own = expected_options(tables().main_spec());
  // Added by hand, so the comparison does not depend on whether the main options list it.
  own.insert("--version");
  EXPECT_EQ(as_set(bash_offers({"quenlo_tool", "-"})), own);
}

TEST(BashCompletion, OffersEveryOptionOfEachCommandOnceAndNoHyphenAlias) {
  // The lines of all commands go to one bash, as starting a new one for each would be slow. Each
  // command adds two lines, so its offers stand at two successive indexes.
  std::vector<Words> lines;
  for (const auto& sub : tables().subcommands()) {
    lines.push_back({"quenlo_tool", sub.name, "-"});
    // The program's --verbose before the command word is no command word.
    lines.push_back({"quenlo_tool", "--verbose", sub.name, "-"});
  }
  const auto offers = bash_offers_each(lines);
  std::size_t i = 0;
  for (const auto& sub : tables().subcommands()) {
    SCOPED_TRACE(sub.name);
    const Words& plain = offers[i++];
    EXPECT_EQ(as_set(plain), expected_options(sub.options));
    // The set above hides an option offered twice; the sizes differ if there is one.
    EXPECT_EQ(as_set(plain).size(), plain.size());
    // Compared as lists, so the same offers in another order would fail here.
    EXPECT_EQ(offers[i++], plain);
  }
}

TEST(BashCompletion, OffersAnOptionsChoicesAsItsValue) {
  struct Case {
    Words line, expected;
  };
  std::vector<Case> cases;
  for (const auto& sub : tables().subcommands()) {
    for (const OptionSpec& spec : sub.options.specs()) {
      if (spec.choices.empty()) continue;
      for (const std::string& flag : shown_flags(spec)) {
        cases.push_back({{"quenlo_tool", sub.name, flag, ""}, spec.choices});
        // "--option=v", which bash breaks into three words at the "="
        const std::string initial(1, spec.choices.back().front());
        Words matching;
        for (const std::string& choice : spec.choices)
          if (choice.rfind(initial, 0) == 0) matching.push_back(choice);
        // Here the word before the one typed is "=" and not the option, so the completion has to
        // look one word further back to find whose value it is.
        cases.push_back({{"quenlo_tool", sub.name, flag, "=", initial}, matching});
      }
    }
  }
  // Without a single case the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(cases.empty());
  std::vector<Words> lines;
  for (const Case& c : cases) lines.push_back(c.line);
  const auto offers = bash_offers_each(lines);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(text::join(cases[i].line, " "));
    EXPECT_EQ(offers[i], cases[i].expected);
  }
}

TEST(BashCompletion, OffersNoOptionWhereAValueGoesAndPathsForPaths) {
  TestDir dir;
  dir.write("track.gpx", "");
  dir.write("tracks/a.gpx", "");
  dir.write("notes.txt", "");
  // One line for each option that takes a value, with "--" typed where the value goes. Positionals
  // have no flag to put before it, and flags take no value, so both are left out.
  std::vector<Words> value_slots;
  for (const auto& sub : tables().subcommands())
    for (const OptionSpec& spec : sub.options.specs())
      if (!spec.flags.empty() && spec.type != commands::ArgType::flag)
        value_slots.push_back({"quenlo_tool", sub.name, spec.flags.front(), "--"});
  ASSERT_FALSE(value_slots.empty());
  const auto offers = bash_offers_each(value_slots, dir.path());
  for (std::size_t i = 0; i < value_slots.size(); ++i) {
    SCOPED_TRACE(text::join(value_slots[i], " "));
    // An offer may be a path or a choice, and there may be none at all; it just must not look like
    // an option.
    for (const std::string& offer : offers[i]) EXPECT_NE(offer.rfind("--", 0), 0u) << offer;
  }
  // The directory is offered by its name beside the file, without what it holds, and notes.txt
  // drops out because it does not begin with "tr".
  EXPECT_EQ(bash_offers({"quenlo_tool", "process", "--geotag_source_path", "tr"}, dir.path()),
            (std::vector<std::string>{"track.gpx", "tracks"}));
  EXPECT_EQ(bash_offers({"quenlo_tool", "upload", "photos", "t"}, dir.path()),
            (std::vector<std::string>{"track.gpx", "tracks"}));
  // The directory holds files, so an empty answer shows that paths are not offered for a value
  // that is not a path.
  EXPECT_EQ(bash_offers({"quenlo_tool", "process", "--cutoff_time", ""}, dir.path()),
            std::vector<std::string>{});
}

// ---------------------------------------------------------------- zsh

// The arguments a function of the zsh completion hands to the completion
// system: zsh reads the file with _arguments and _describe replaced by
// functions that print theirs, and calls `function`.
std::vector<std::string> zsh_arguments(const std::string& function,
                                       const std::string& completion = QUENLO_ZSH_COMPLETION) {
  // Only the completion file is read, not zsh's completion system, so compdef must exist as a
  // function that does nothing. The fourth argument of _describe is the name of an array: the P
  // flag looks up the array behind that name, and the quoted @ keeps each entry whole, blanks
  // included. Each argument is printed on its own line.
  const std::string script = R"(compdef() { :; }
_arguments() { print -rl -- "$@"; }
_describe() { print -rl -- "${(@P)4}"; }
source "$1" || exit 1
"$2")";
  // The -f option skips the user's startup files, which could define functions of the same names.
  const auto outcome = run({"zsh", "-f", "-c", script, "zsh", completion, function});
  EXPECT_EQ(outcome.returncode, 0) << outcome.out;
  return lines_of(outcome.out);
}

// An option's _arguments specification: "(-h --help)-h[help]:MESSAGE:action".
// The explanation ends at the first "]" that no backslash quotes.
struct ZshOption {
  // `rest` is what follows the closing bracket: ":MESSAGE:action" for an option with a value,
  // empty for a flag.
  std::string option, explanation, rest;
};

std::optional<ZshOption> parse_zsh_option(std::string spec) {
  if (spec.empty() || spec[0] == ':' || spec[0] == '*') return std::nullopt;  // a positional
  // Cuts the list of options that exclude each other: "(-h --help)-h[help]" becomes "-h[help]".
  if (spec[0] == '(') spec.erase(0, spec.find(')') + 1);
  ZshOption out;
  const auto open = spec.find('[');
  // Without a bracket `open` is npos and substr gives the whole text, so the option is complete
  // before the early return.
  out.option = spec.substr(0, open);
  if (open == std::string::npos) return out;
  std::size_t i = open + 1;
  for (; i < spec.size() && spec[i] != ']'; ++i) {
    // A backslash is skipped and the character after it taken as it is, so the text "run\], with"
    // is read as "run], with" and its bracket does not end the explanation.
    if (spec[i] == '\\' && i + 1 < spec.size()) ++i;
    out.explanation += spec[i];
  }
  out.rest = i < spec.size() ? spec.substr(i + 1) : "<no closing bracket>";
  return out;
}

// The zsh function of one command offers each of its options once, with the
// option's help text as the explanation, and one specification per
// positional argument.
void expect_zsh_function_describes(const std::string& function,
                                   const commands::CommandOptions& options,
                                   const std::string& completion = QUENLO_ZSH_COMPLETION) {
  std::map<std::string, ZshOption> offered;
  // Counted up for each positional that zsh is given and down for each one the parser has; zero at
  // the end means that the numbers agree.
  int positionals = 0;
  for (const std::string& spec : zsh_arguments(function, completion)) {
    const auto option = parse_zsh_option(spec);
    if (!option) {
      ++positionals;
      continue;
    }
    // Must come before the assignment, which would replace an earlier entry and hide that the
    // option was offered twice.
    EXPECT_EQ(offered.count(option->option), 0u) << option->option;
    offered[option->option] = *option;
  }
  // The names are taken before offered[...] is used below, because that operator adds an empty
  // entry for a missing option, which would then seem to have been offered.
  std::set<std::string> names;
  for (const auto& [name, option] : offered) names.insert(name);
  EXPECT_EQ(names, expected_options(options));

  EXPECT_EQ(offered["--help"].explanation, HELP_TEXT);
  for (const OptionSpec& spec : options.specs()) {
    if (spec.flags.empty()) {
      --positionals;
      continue;
    }
    for (const std::string& flag : shown_flags(spec)) {
      SCOPED_TRACE(flag);
      const ZshOption& option = offered[flag];
      EXPECT_EQ(option.explanation, commands::help_text(spec));
      const bool takes_value = spec.type != commands::ArgType::flag;
      // Text after the bracket is what tells zsh that a value follows, so a flag must have none
      // and any other option must have some.
      EXPECT_EQ(!option.rest.empty(), takes_value) << option.rest;
      if (!spec.choices.empty()) {
        const std::string choices = "(" + text::join(spec.choices, " ") + ")";
        // For the choices fast and slow the specification must end in ":(fast slow)".
        EXPECT_TRUE(option.rest.ends_with(":" + choices)) << option.rest;
      }
    }
  }
  EXPECT_EQ(positionals, 0);
}

TEST(ZshCompletion, DescribesEveryCommandAndEachOptionWithItsHelpText) {
  std::vector<std::string> commands;
  for (const auto& sub : tables().subcommands()) commands.push_back(sub.name + ":" + sub.help);
  // Each entry is the command's name, a colon and its help, in the parser's order, with nothing in
  // the help escaped.
  EXPECT_EQ(zsh_arguments("_quenlo_tool_commands"), commands);

  for (const auto& sub : tables().subcommands()) {
    SCOPED_TRACE(sub.name);
    expect_zsh_function_describes("_quenlo_tool_" + sub.name, sub.options);
  }
}

// ---------------------------------------------------------------- man page

TEST(ManPage, FormatsWithoutAWarning) {
  // With -z groff prints no page and -ww turns all warnings on, so whatever run() collects is a
  // complaint. The status alone would not do, since a warning does not make groff fail.
  const auto check = run({"groff", "-man", "-Tascii", "-ww", "-z", QUENLO_MAN_PAGE});
  EXPECT_EQ(check.returncode, 0);
  EXPECT_EQ(check.out, "");
}

// Runs of blanks and line ends as one blank.
std::string single_spaced(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    // A blank is skipped at the start and after another blank, so "  a \n b" becomes "a b". Text
    // that was wrapped or indented can then be compared with the help text it came from.
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// The man page as plain text, wide enough that no option's tag is broken.
std::vector<std::string> rendered_man_page(const std::string& page) {
  // The options behind -P go to the terminal driver: they turn off colour codes and the
  // overstriking for bold and underlined text, which would put extra characters into the names
  // searched for.
  const auto rendered = run({"groff", "-man", "-Tascii", "-P-cbou", "-rLL=300n", page});
  EXPECT_EQ(rendered.returncode, 0);
  return lines_of(rendered.out);
}

// The subsection of a command names the command's help, and each option with
// its help text.
void expect_man_page_describes(const std::vector<std::string>& lines, const std::string& command,
                               const std::string& help, const commands::CommandOptions& options) {
  // A command's subsection: its heading, up to the next heading.
  const auto heading = std::find(lines.begin(), lines.end(), "   " + command);
  // Returns from this function alone, so the caller goes on with the next command. The search
  // below starts one line after the heading, which must exist for that.
  ASSERT_NE(heading, lines.end());
  // The text of a subsection is indented by at least seven blanks and a heading by fewer, so the
  // first line with less indentation ends the section. For the last section this may be the end of
  // the page.
  const auto end = std::find_if(heading + 1, lines.end(), [](const std::string& line) {
    return line.rfind("       ", 0) != 0;
  });
  const std::vector<std::string> section(heading + 1, end);
  std::string body;
  for (const std::string& line : section) body += line + "\n";
  // A help text may be wrapped or start on the line of its tag, so it is searched for in the
  // joined section and not line by line.
  body = single_spaced(body);

  EXPECT_NE(body.find(help), std::string::npos);
  for (const OptionSpec& spec : options.specs()) {
    // A positional argument has no flag and appears in the page under its `dest`.
    const std::vector<std::string> names =
        spec.flags.empty() ? std::vector<std::string>{spec.dest} : shown_flags(spec);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      // The option's tag: "--name", "-h, --help", "--name VALUE"
      const std::regex tag("^ +(.*, )?" + name + "( .*|,.*)?$");
      // The whole line has to match, and after the name only a blank, a comma or the line's end
      // may follow. A line for "--mode_x" therefore does not count as one for "--mode".
      EXPECT_TRUE(std::any_of(section.begin(), section.end(), [&](const std::string& line) {
        return std::regex_match(line, tag);
      }));
    }
    EXPECT_NE(body.find(single_spaced(commands::help_text(spec))), std::string::npos)
        << commands::help_text(spec);
  }
}

TEST(ManPage, NamesEveryCommandAndEachOfItsOptionsWithTheHelpTexts) {
  // Rendered once, and each command then finds its own section in the same lines.
  const std::vector<std::string> lines = rendered_man_page(QUENLO_MAN_PAGE);
  for (const auto& sub : tables().subcommands()) {
    SCOPED_TRACE(sub.name);
    expect_man_page_describes(lines, sub.name, sub.help, sub.options);
  }
}

// ---------------------------------------------------------------- hard cases

// Help texts that quote, bracket, escape and begin like a troff request, an
// option with a hyphen alias, choices: what the program's own tables may
// come to hold. Each file is made from this parser and read back.
TEST(CliDocs, KeepsHelpTextsWhateverTheyHoldAndOffersNoHyphenAlias) {
  commands::ArgParser parser("quenlo_tool", "v");
  // A reference into the parser: the options added below must reach the parser itself, which a
  // copy would not do.
  commands::CommandOptions& options = parser.add_subcommand("demo", "a demo: [it's] \\ fine");
  // A line that starts with a dot is a request to troff and would vanish from the page if it were
  // not escaped. The text also ends in a backslash and an "n", not in a line end.
  options.add(commands::positional("import_path", ".starts a line; can't [be] ok: \\n"));
  // The quotes would end a quoted string in a shell script, and the "]" would end the explanation
  // in a zsh specification.
  OptionSpec alias = commands::flag_option("--dry_run", "'quoted' run], with [brackets");
  alias.flags.push_back("--dry-run");
  options.add(alias);
  OptionSpec mode = commands::value_option("--mode", commands::ArgType::text,
                                           "Pace. [default: %(default)s]", std::string("slow"));
  mode.choices = {"fast", "slow"};
  options.add(mode);
  // In double quotes a shell would replace $HOME and run pwd, so this text shows whether the
  // generated scripts keep it literal.
  options.add(commands::value_option("--desc_path", commands::ArgType::text,
                                     "Where to: \"$HOME\" or `pwd`"));

  // Comes after the last options.add(), so that the three files made from it hold the whole
  // command.
  const cli_docs::Program program = cli_docs::describe_program(parser);
  TestDir dir;
  const auto page = dir.write("quenlo_tool.1", cli_docs::man_page(program));
  const auto bash = dir.write("quenlo_tool.bash", cli_docs::bash_completion(program));
  const auto zsh = dir.write("_quenlo_tool", cli_docs::zsh_completion(program));
  // The completion runs in a folder of its own, so the generated files beside it cannot turn up
  // among the offers. "dry" is the one name there that begins with "d".
  dir.write("files/dry", "");
  dir.write("files/-x", "");  // a file is no option: "-" offers options only

  // In turn: the options, the choices of --mode, a path as an option's value and a path as the
  // positional argument.
  const auto offers = bash_offers_each({{"quenlo_tool", "demo", "-"},
                                        {"quenlo_tool", "demo", "--mode", ""},
                                        {"quenlo_tool", "demo", "--desc_path", "d"},
                                        {"quenlo_tool", "demo", "d"}},
                                       dir / "files", bash);
  EXPECT_EQ(as_set(offers[0]),
            (std::set<std::string>{"-h", "--help", "--dry_run", "--mode", "--desc_path"}));
  EXPECT_EQ(offers[1], (Words{"fast", "slow"}));
  EXPECT_EQ(offers[2], Words{"dry"});
  EXPECT_EQ(offers[3], Words{"dry"});

  expect_zsh_function_describes("_quenlo_tool_demo", options, zsh);
  // The help holds a colon of its own. The name ends at the first one, so the second belongs to
  // the text and must come through unchanged.
  EXPECT_EQ(zsh_arguments("_quenlo_tool_commands", zsh), Words{"demo:a demo: [it's] \\ fine"});

  const auto check = run({"groff", "-man", "-Tascii", "-ww", "-z", page});
  EXPECT_EQ(check.out, "");
  // Searches the rendered page for the same help texts, so an escape that was left visible or a
  // character that troff swallowed would show here.
  expect_man_page_describes(rendered_man_page(page), "demo", "a demo: [it's] \\ fine", options);
}

}  // namespace
}  // namespace quenlo_tools::testing
