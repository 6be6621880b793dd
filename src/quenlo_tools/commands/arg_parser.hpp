#pragma once
// The command-line layer. Options are declared as data (OptionSpec), so a
// composite command can declare the options of every command it chains on one
// parser: a later declaration of the same option string replaces the earlier
// one (its help, group and default) and the option is listed once. Only then
// are the declarations handed to the parser library.
//
// Parsing follows the conventions users know from the tool's earlier
// releases: help on standard output with exit status 0; a malformed command
// line gives a one-line usage, the error line, a "did you mean" for a word
// close to a command or an option, and where the full help is, on standard
// error, exit status 2.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/commands/args.hpp"

namespace quenlo_tools::commands {

enum class ArgType { text, number, integer, flag };
enum class Nargs { one, optional, one_or_more };

struct OptionSpec {
  std::string dest;
  std::vector<std::string> flags;  // empty for a positional argument
  // Accepted too, never shown in the help: the hyphen spelling of each flag
  // ("--dry-run" for "--dry_run").
  std::vector<std::string> aliases;
  std::string group;  // empty: outside any group
  std::string help;   // "%(default)s" shows the default
  ArgValue default_value;
  ArgType type = ArgType::text;
  Nargs nargs = Nargs::one;
  std::vector<std::string> choices;  // in the type's text form, e.g. "0", "90"
  std::string metavar;               // defaults to the upper-case destination
};

// A command's help ends with a few of these: a command line (after the
// program name) and what it does.
struct Example {
  std::string_view args;
  std::string_view what;
};

OptionSpec positional(std::string dest, std::string help, Nargs nargs = Nargs::one);
OptionSpec flag_option(std::string flag, std::string help, std::string group = {});
OptionSpec value_option(std::string flag, ArgType type, std::string help,
                        ArgValue default_value = {}, std::string group = {});

// How help shows an option's value ("{0,90,180,270}", "DESC_PATH") and its
// help text with the default filled in; the generated man page and shell
// completions read them here so that they say what --help says.
std::string metavar_text(const OptionSpec& spec);
std::string help_text(const OptionSpec& spec);

// The declarations of one (sub)command, in declaration order.
class CommandOptions {
 public:
  void add(OptionSpec spec);
  const std::vector<OptionSpec>& specs() const { return m_specs; }

 private:
  std::vector<OptionSpec> m_specs;
};

struct ParsedCommandLine {
  std::optional<std::string> command;  // the subcommand given, if any
  ArgMap args;
};

// What the caller must do instead of running a command.
struct ParserExit {
  int status;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

class ArgParser {
 public:
  explicit ArgParser(std::string prog, std::string version_text);

  // The main parser's flags (--verbose) are accepted after the subcommand
  // word too.
  CommandOptions& main_spec() { return m_main; }
  CommandOptions& add_subcommand(std::string name, std::string help,
                                 std::span<const Example> examples = {});
  void set_subcommand_title(std::string description) { m_subcommand_description = description; }
  // Group headings in bold (ANSI): for a terminal that wants colours.
  void set_bold_headings(bool bold) { m_bold = bold; }

  // Parses `args` (without the program name). Either the parsed line, or the
  // help, version or usage error to print and the status to exit with.
  std::variant<ParsedCommandLine, ParserExit> parse(const std::vector<std::string>& args) const;

  std::string format_help(const std::string* subcommand = nullptr) const;
  std::string format_usage(const std::string* subcommand = nullptr) const;
  // The usage on one line, options summed up as "[options]".
  std::string format_short_usage(const std::string* subcommand = nullptr) const;

  // The subcommands in listing order, read by the documentation generator.
  struct SubcommandInfo {
    const std::string& name;
    const std::string& help;
    const CommandOptions& options;
  };
  std::vector<SubcommandInfo> subcommands() const {
    std::vector<SubcommandInfo> out;
    for (const auto& sub : m_subcommands) out.push_back({sub->name, sub->help, sub->spec});
    return out;
  }

 private:
  struct Subcommand {
    std::string name, help;
    CommandOptions spec;
    std::span<const Example> examples;
  };
  const Subcommand* find(const std::string& name) const;
  // "did you mean" lines for the words that were not recognized.
  std::vector<std::string> suggestions(const std::vector<std::string>& words,
                                       const Subcommand* sub) const;

  std::string m_prog, m_version_text, m_subcommand_description;
  bool m_bold = false;
  CommandOptions m_main;
  std::vector<std::unique_ptr<Subcommand>> m_subcommands;
};

}  // namespace quenlo_tools::commands
