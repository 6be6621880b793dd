/*
 * Turns option declarations into parsed arguments, help pages and usage errors. Declarations are
 * plain OptionSpec values held by the parser; each parse builds a new CLI11 app from them, runs it
 * over the words and copies the results into the argument map under each spec's dest. CLI11 does
 * the matching, while number conversion, choices, help layout and most error wording are done
 * here. Parsing neither prints nor exits: it returns the arguments or a ParserExit holding a
 * status and the text to show. All options and subcommands must be declared before the parse that
 * is to know them.
 */
#include "quenlo_tools/commands/arg_parser.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::commands {
namespace {

// Help text starts at column 24, which leaves it 78 - 24 = 54 characters per line.
constexpr std::size_t HELP_WIDTH = 78;
constexpr std::size_t HELP_COLUMN = 24;

// A malformed command line, reported as "{prog}: error: {message}".
struct UsageError {
  // Only the part after "error: "; parse adds the usage line, the program name and the hints
  // around it.
  std::string message;
};

// Changes ASCII letters only, so the locale has no effect on a metavar.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Choices win over a declared metavar. Without either, an option shows its dest in capitals
// (dry_run gives DRY_RUN), while a positional keeps its dest as written.
std::string metavar_of(const OptionSpec& spec) {
  if (!spec.choices.empty()) return "{" + text::join(spec.choices, ",") + "}";
  if (!spec.metavar.empty()) return spec.metavar;
  return spec.flags.empty() ? spec.dest : upper(spec.dest);
}

// "--geotag_source {exif,gpx}" or "import_path"
std::string invocation(const OptionSpec& spec) {
  if (spec.flags.empty()) return metavar_of(spec);
  // The hyphen spellings in `aliases` are accepted on the command line but not listed here.
  std::string out = text::join(spec.flags, ", ");
  if (spec.type != ArgType::flag) out += " " + metavar_of(spec);
  return out;
}

// Options are always in brackets, since register_specs makes none of them required, and only the
// first flag is shown to keep the line short.
std::string usage_part(const OptionSpec& spec) {
  const std::string meta = metavar_of(spec);
  if (spec.flags.empty()) {
    switch (spec.nargs) {
      case Nargs::one:
        return meta;
      case Nargs::optional:
        return "[" + meta + "]";
      case Nargs::one_or_more:
        return meta + " [" + meta + " ...]";
    }
  }
  if (spec.type == ArgType::flag) return "[" + spec.flags.front() + "]";
  return "[" + spec.flags.front() + " " + meta + "]";
}

std::string with_default(const OptionSpec& spec) {
  std::string help = spec.help;
  const std::string key = "%(default)s";
  const std::string value = display(spec.default_value);
  for (auto pos = help.find(key); pos != std::string::npos; pos = help.find(key, pos)) {
    help.replace(pos, key.size(), value);
    // Goes on behind the inserted text: a default that itself contained the key would otherwise be
    // expanded without end.
    pos += value.size();
  }
  return help;
}

// Fills lines greedily, counting bytes. Runs of spaces shrink to one, a word longer than `width`
// gets a line of its own uncut, and an empty paragraph gives no lines.
std::vector<std::string> wrap(const std::string& paragraph, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  for (auto word : text::split(paragraph, ' ')) {
    if (word.empty()) continue;
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

void append_entry(std::string& out, const std::string& name, const std::string& help) {
  std::string head = "  " + name;
  const auto lines = wrap(help, HELP_WIDTH - HELP_COLUMN);
  // The name needs two columns before it and two after, so one of 20 characters still shares its
  // line with the help text (2 + 20 + 2 = 24), and one of 21 gets a line to itself. Clearing
  // `head` marks it as already written.
  if (head.size() + 2 > HELP_COLUMN) {
    out += head + "\n";
    head.clear();
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string prefix = i == 0 && !head.empty() ? head : "";
    // Only ever pads: a head still kept at this point has at most 22 characters, so no name is
    // cut.
    prefix.resize(HELP_COLUMN, ' ');
    out += prefix + lines[i] + "\n";
  }
  // Without help text the loop wrote nothing, so a short name is still due; a long one was written
  // above.
  if (lines.empty() && !head.empty()) out += head + "\n";
}

// Packs whole parts into lines, with later lines indented to the width of `lead`. The lead must
// end in a space, because the first part is joined to it without one.
void append_usage_lines(std::string& out, const std::string& lead,
                        const std::vector<std::string>& parts) {
  std::string line = lead;
  const std::string indent(lead.size(), ' ');
  bool first = true;
  for (const auto& part : parts) {
    // The first part stays beside the lead even if it is too long; breaking there would leave a
    // line with nothing but the lead.
    if (!first && line.size() + 1 + part.size() > HELP_WIDTH) {
      out += line + "\n";
      line = indent + part;
    } else {
      line += (first ? "" : " ") + part;
    }
    first = false;
  }
  out += line + "\n";
}

// Converts one typed word to the spec's type and then checks it against the choices. Throws
// UsageError for either failure, which parse turns into the error text.
ArgValue convert(const OptionSpec& spec, const std::string& raw) {
  const std::string name = spec.flags.empty() ? spec.dest : text::join(spec.flags, "/");
  ArgValue value;
  // How the value appears in an "invalid choice" message: quoted as typed, or for an integer the
  // parsed number without quotes.
  std::string shown = "'" + raw + "'";
  switch (spec.type) {
    case ArgType::number: {
      const auto d = text::parse_double(raw);
      if (!d) throw UsageError{fmt::format("argument {}: invalid float value: '{}'", name, raw)};
      value = *d;
      break;
    }
    case ArgType::integer: {
      const auto i = text::parse_int(raw);
      if (!i) throw UsageError{fmt::format("argument {}: invalid int value: '{}'", name, raw)};
      value = static_cast<std::int64_t>(*i);
      shown = std::to_string(*i);
      break;
    }
    default:
      value = raw;
  }
  if (!spec.choices.empty()) {
    // The converted value's text is compared, not the typed word, so choices must be written the
    // way display() prints a value of this type.
    const std::string canonical = display(value);
    if (std::find(spec.choices.begin(), spec.choices.end(), canonical) == spec.choices.end()) {
      std::vector<std::string> listed;
      for (const auto& c : spec.choices)
        listed.push_back(spec.type == ArgType::integer ? c : "'" + c + "'");
      throw UsageError{fmt::format("argument {}: invalid choice: {} (choose from {})", name, shown,
                                   text::join(listed, ", "))};
    }
  }
  return value;
}

// Ties a declaration to its CLI11 option for the length of one parse. Both pointers are borrowed:
// the spec belongs to the parser's list and the option to the CLI::App.
struct Registered {
  const OptionSpec* spec;
  CLI::Option* option;
};

// The names CLI11 knows an option by: its flags, then their aliases.
std::string option_names(const OptionSpec& spec) {
  std::vector<std::string> names = spec.flags;
  names.insert(names.end(), spec.aliases.begin(), spec.aliases.end());
  return text::join(names, ",");
}

// Declares every spec on `app` and returns the pairs that collect reads after the parse. `specs`
// must not be changed while the result is in use, because the pairs point into it.
std::vector<Registered> register_specs(CLI::App& app, const std::vector<OptionSpec>& specs) {
  std::vector<Registered> out;
  for (const OptionSpec& spec : specs) {
    CLI::Option* opt = nullptr;
    if (spec.flags.empty()) {
      opt = app.add_option(spec.dest, spec.help);
      switch (spec.nargs) {
        case Nargs::one:
          opt->required();
          break;
        case Nargs::optional:
          break;
        case Nargs::one_or_more:
          // Takes one word or more, with no practical upper limit.
          opt->expected(1, CLI::detail::expected_max_vector_size)
              ->allow_extra_args(true)
              ->required();
          break;
      }
    } else if (spec.type == ArgType::flag) {
      opt = app.add_flag(option_names(spec), spec.help);
    } else {
      opt = app.add_option(option_names(spec), spec.help);
      // An option given twice is no error: the last value counts.
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      // Takes one value per flag, so that a word after it is left for the positionals.
      opt->allow_extra_args(false);
    }
    out.push_back({&spec, opt});
  }
  return out;
}

// Writes a value for every registered dest, given or not. Defaults are stored as declared, without
// passing through convert or the choices check.
void collect(const std::vector<Registered>& registered, ArgMap& args) {
  for (const auto& [spec, opt] : registered) {
    if (opt->count() == 0) {
      // A flag declared without a default reads as false rather than null.
      args.set(spec->dest, spec->type == ArgType::flag && is_null(spec->default_value)
                               ? ArgValue(false)
                               : spec->default_value);
      continue;
    }
    const auto& results = opt->results();
    if (spec->type == ArgType::flag) {
      args.set(spec->dest, true);
    } else if (spec->flags.empty() && spec->nargs == Nargs::one_or_more) {
      // The words of a list are kept as typed; neither the type nor the choices of the spec are
      // applied to them.
      args.set(spec->dest, ArgList(results.begin(), results.end()));
    } else {
      args.set(spec->dest, convert(*spec, results.back()));
    }
  }
}

// Rewords two kinds of CLI11 error and passes the others on in CLI11's own words.
std::string describe_cli_error(const CLI::ParseError& e) {
  const std::string what = e.what();
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    // "import_path is required" -> the usual wording
    const auto pos = what.find(" is required");
    if (pos != std::string::npos) {
      return "the following arguments are required: " + what.substr(0, pos);
    }
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    return "expected one argument: " + what;
  }
  return what;
}

// "--dry-run" for "--dry_run"; nothing for a flag without "_".
std::vector<std::string> hyphen_aliases(const std::string& flag) {
  // Short flags such as "-h" have no second spelling.
  if (flag.rfind("--", 0) != 0) return {};
  std::string alias = flag;
  std::replace(alias.begin() + 2, alias.end(), '_', '-');
  if (alias == flag) return {};
  return {alias};
}

// How a word is compared with a name: the case and the spelling of the
// separator do not count.
std::string comparable(std::string_view word) {
  std::string out = text::to_lower(word);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// The optimal string alignment distance: insertions, deletions,
// substitutions and swaps of two neighbours each count one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`. The
  // first row and column compare with an empty word, which costs one edit per character.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two swapped neighbours cost one edit instead of two substitutions: "ab" to "ba" is d[0][0]
      // + 1 = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The candidate closest to `word`, when it is close enough to be what was
// meant: a third of the word may be off, at most three characters.
std::optional<std::string> closest(std::string_view word,
                                   const std::vector<std::string>& candidates) {
  const std::string wanted = comparable(word);
  // Leading dashes, by now underscores, do not count towards the tolerance. "--verbos" becomes
  // "__verbos", 8 - 2 = 6 letters, so 6 / 3 = 2 edits are allowed. A word of separators alone has
  // no letters and falls to the minimum of one.
  const std::size_t letters =
      wanted.size() - std::min(wanted.find_first_not_of('_'), wanted.size());
  const std::size_t allowed = std::clamp<std::size_t>(letters / 3, 1, 3);
  std::optional<std::string> best;
  std::size_t best_distance = allowed + 1;
  for (const std::string& candidate : candidates) {
    const std::size_t distance = edit_distance(wanted, comparable(candidate));
    // Strictly smaller, so of equally close candidates the first one listed wins.
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace

// Leaving `flags` empty is what marks a spec as positional throughout this code.
OptionSpec positional(std::string dest, std::string help, Nargs nargs) {
  OptionSpec spec;
  spec.dest = std::move(dest);
  spec.help = std::move(help);
  spec.nargs = nargs;
  return spec;
}

// Derives the dest and the alias from the flag: "--dry_run" gives dest "dry_run" and alias
// "--dry-run". The flag must contain something other than dashes, or substr throws.
OptionSpec value_option(std::string flag, ArgType type, std::string help, ArgValue default_value,
                        std::string group) {
  OptionSpec spec;
  spec.dest = flag.substr(flag.find_first_not_of('-'));
  spec.aliases = hyphen_aliases(flag);
  // Moved only now, after the dest and the aliases have been read from it.
  spec.flags = {std::move(flag)};
  spec.help = std::move(help);
  spec.group = std::move(group);
  spec.type = type;
  spec.default_value = std::move(default_value);
  return spec;
}

OptionSpec flag_option(std::string flag, std::string help, std::string group) {
  return value_option(std::move(flag), ArgType::flag, std::move(help), false, std::move(group));
}

std::string metavar_text(const OptionSpec& spec) {
  return metavar_of(spec);
}

std::string help_text(const OptionSpec& spec) {
  return with_default(spec);
}

void CommandOptions::add(OptionSpec spec) {
  // A re-declared option string replaces the earlier declaration.
  std::erase_if(m_specs, [&](const OptionSpec& existing) {
    // Positionals replace each other by dest and options by any flag they share; a positional
    // never replaces an option.
    if (spec.flags.empty() || existing.flags.empty()) {
      return spec.flags.empty() && existing.flags.empty() && existing.dest == spec.dest;
    }
    return std::any_of(existing.flags.begin(), existing.flags.end(), [&](const std::string& f) {
      return std::find(spec.flags.begin(), spec.flags.end(), f) != spec.flags.end();
    });
  });
  // A replacement goes to the end, so it also moves in the help and usage order.
  m_specs.push_back(std::move(spec));
}

ArgParser::ArgParser(std::string prog, std::string version_text)
    : m_prog(std::move(prog)), m_version_text(std::move(version_text)) {}

// The returned reference stays valid as more subcommands are added, because each one is held by
// its own pointer. `examples` is a span, so the array behind it must outlive the parser.
CommandOptions& ArgParser::add_subcommand(std::string name, std::string help,
                                          std::span<const Example> examples) {
  auto sub = std::make_unique<Subcommand>();
  sub->name = std::move(name);
  sub->help = std::move(help);
  sub->examples = examples;
  m_subcommands.push_back(std::move(sub));
  return m_subcommands.back()->spec;
}

const ArgParser::Subcommand* ArgParser::find(const std::string& name) const {
  for (const auto& sub : m_subcommands)
    if (sub->name == name) return sub.get();
  return nullptr;
}

std::variant<ParsedCommandLine, ParserExit> ArgParser::parse(
    const std::vector<std::string>& args) const {
  // Built anew for each call, so no counts or results carry over from one parse to the next.
  CLI::App app{"", m_prog};
  app.set_help_flag("-h,--help", "show this help message and exit");
  app.set_version_flag("--version", m_version_text);
  // A line without a subcommand is accepted here; `command` is then left unset for the caller to
  // handle.
  app.require_subcommand(0, 1);
  // Words nobody declared are collected, not refused on the spot, so that the
  // error can list them all in the order they were typed.
  app.allow_extras();
  const auto main_options = register_specs(app, m_main.specs());

  // The main flags a subcommand does not declare itself, accepted after its
  // word too.
  std::vector<const OptionSpec*> globals;
  for (const OptionSpec& spec : m_main.specs()) {
    if (spec.type == ArgType::flag) globals.push_back(&spec);
  }
  struct Registration {
    CLI::App* app;
    std::vector<Registered> options;
    std::vector<Registered> globals;
  };
  // Filled in the order of m_subcommands, so one index serves both lists below.
  std::vector<Registration> subs;
  for (const auto& sub : m_subcommands) {
    CLI::App* cli_sub = app.add_subcommand(sub->name, sub->help);
    cli_sub->allow_extras();
    Registration registration{cli_sub, register_specs(*cli_sub, sub->spec.specs()), {}};
    for (const OptionSpec* global : globals) {
      // CLI11 refuses the same name twice on one app, so a flag the subcommand declares itself
      // must not be added again.
      const bool declared =
          std::any_of(sub->spec.specs().begin(), sub->spec.specs().end(),
                      [&](const OptionSpec& s) { return s.flags == global->flags; });
      if (!declared) {
        registration.globals.push_back(
            {global, cli_sub->add_flag(option_names(*global), global->help)});
      }
    }
    subs.push_back(std::move(registration));
  }

  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  const Subcommand* chosen = nullptr;
  // Also needed after a failed parse: CLI11 may have entered the subcommand before it threw, and
  // the error should then show that command's usage.
  const auto find_chosen = [&] {
    for (std::size_t i = 0; i < subs.size(); ++i) {
      if (subs[i].app->parsed()) chosen = m_subcommands[i].get();
    }
  };
  // Lives outside the try block because the handler at the end builds its suggestions from it.
  std::vector<std::string> unrecognized;
  // The main parser only sees the words before the subcommand's. A word not
  // understood is the likelier mistake, so it is reported before any other.
  const auto refuse_unrecognized = [&] {
    find_chosen();
    unrecognized = app.remaining();
    for (const Registration& sub : subs) {
      if (!sub.app->parsed()) continue;
      for (std::string& word : sub.app->remaining()) unrecognized.push_back(std::move(word));
    }
    if (!unrecognized.empty()) {
      throw UsageError{"unrecognized arguments: " + text::join(unrecognized, " ")};
    }
  };
  // The inner try turns CLI11's exceptions into a finished result or a UsageError. The outer one
  // catches that UsageError, as well as those thrown by refuse_unrecognized and by convert inside
  // collect.
  try {
    try {
      app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
      find_chosen();
      return ParserExit{0, format_help(chosen ? &chosen->name : nullptr), ""};
    } catch (const CLI::CallForVersion&) {
      return ParserExit{0, m_version_text + "\n", ""};
    } catch (const CLI::ParseError& e) {
      // Throws by itself if there are unknown words, so CLI11's complaint is only reported when
      // there are none.
      refuse_unrecognized();
      throw UsageError{describe_cli_error(e)};
    }
    // Extras are allowed above, so even a parse that succeeded may have left unknown words.
    refuse_unrecognized();

    ParsedCommandLine parsed;
    collect(main_options, parsed.args);
    for (std::size_t i = 0; i < subs.size(); ++i) {
      if (!subs[i].app->parsed()) continue;
      parsed.command = m_subcommands[i]->name;
      // Runs after the main options, so where both declare the same dest the subcommand's value is
      // set last, even if it is only a default.
      collect(subs[i].options, parsed.args);
      for (const auto& [spec, opt] : subs[i].globals) {
        // Written only when given. Going through collect would set false over a flag typed before
        // the subcommand's word.
        if (opt->count() > 0) parsed.args.set(spec->dest, true);
      }
    }
    return parsed;
  } catch (const UsageError& e) {
    const std::string* name = chosen ? &chosen->name : nullptr;
    const std::string prog = chosen ? m_prog + " " + chosen->name : m_prog;
    std::string err = format_short_usage(name) + prog + ": error: " + e.message + "\n";
    // Adds nothing for other errors, such as a bad number, since the list of unknown words is
    // empty then.
    for (const std::string& line : suggestions(unrecognized, chosen)) err += line + "\n";
    err += "see `" + prog + " --help`\n";
    return ParserExit{2, "", err};
  }
}

std::vector<std::string> ArgParser::suggestions(const std::vector<std::string>& words,
                                                const Subcommand* sub) const {
  // These two are registered with CLI11 directly and appear in no spec list, so they are added by
  // hand.
  std::vector<std::string> flags{"--help"};
  if (!sub) flags.emplace_back("--version");
  for (const CommandOptions* spec : {&m_main, sub ? &sub->spec : nullptr}) {
    if (spec == nullptr) continue;
    for (const OptionSpec& s : spec->specs())
      flags.insert(flags.end(), s.flags.begin(), s.flags.end());
  }
  std::vector<std::string> commands;
  for (const auto& s : m_subcommands) commands.push_back(s->name);

  std::vector<std::pair<std::string, std::string>> found;  // word, suggestion
  for (const std::string& word : words) {
    std::optional<std::string> match;
    // A lone "-" is not treated as an option.
    if (word.size() > 1 && word.front() == '-') {
      // Compares the name without its value: "--fromat=x" is looked up as "--fromat".
      match = closest(word.substr(0, word.find('=')), flags);
    } else if (!sub) {
      // A plain word can only be a mistyped command while none has been chosen; after that it gets
      // no suggestion.
      match = closest(word, commands);
    }
    if (match) found.emplace_back(word, *match);
  }
  std::vector<std::string> lines;
  for (const auto& [word, match] : found) {
    // With a single unknown word it is clear which one is meant. The test is on all the words, not
    // the matches, so with two unknown words and one match the word is still named.
    lines.push_back(words.size() == 1 ? "did you mean `" + match + "`?"
                                      : "`" + word + "`: did you mean `" + match + "`?");
  }
  return lines;
}

// Gives the full usage of a subcommand, or of the main parser when the name is null or unknown.
std::string ArgParser::format_usage(const std::string* subcommand) const {
  std::vector<std::string> parts{"[-h]"};
  std::string lead = "usage: " + m_prog + " ";
  const CommandOptions* spec = &m_main;
  if (const Subcommand* sub = subcommand ? find(*subcommand) : nullptr) {
    lead += sub->name + " ";
    spec = &sub->spec;
  } else {
    parts.push_back("[--version]");
  }
  std::vector<std::string> positionals;
  // Positionals are held back so that they come after all the options.
  for (const auto& s : spec->specs())
    (s.flags.empty() ? positionals : parts).push_back(usage_part(s));
  // Compares addresses: only the main parser's own usage ends in the list of commands.
  if (spec == &m_main && !m_subcommands.empty()) {
    std::vector<std::string> names;
    for (const auto& sub : m_subcommands) names.push_back(sub->name);
    positionals.push_back("{" + text::join(names, ",") + "} ...");
  }
  parts.insert(parts.end(), positionals.begin(), positionals.end());
  std::string out;
  append_usage_lines(out, lead, parts);
  return out;
}

// The brief form shown above an error, with a subcommand's options reduced to "[options]" and its
// positionals spelled out.
std::string ArgParser::format_short_usage(const std::string* subcommand) const {
  const Subcommand* sub = subcommand ? find(*subcommand) : nullptr;
  // Fixed text that does not look at the main specs, so a change to the main options has to be
  // repeated here.
  if (!sub) return "usage: " + m_prog + " [-h] [--version] [--verbose] COMMAND ...\n";
  std::string out = "usage: " + m_prog + " " + sub->name + " [-h]";
  const auto& specs = sub->spec.specs();
  if (std::any_of(specs.begin(), specs.end(),
                  [](const OptionSpec& s) { return !s.flags.empty(); })) {
    out += " [options]";
  }
  for (const auto& s : specs) {
    if (s.flags.empty()) out += " " + usage_part(s);
  }
  return out + "\n";
}

std::string ArgParser::format_help(const std::string* subcommand) const {
  const Subcommand* sub = subcommand ? find(*subcommand) : nullptr;
  const CommandOptions& spec = sub ? sub->spec : m_main;
  std::string out = format_usage(subcommand);

  // Positionals, then options outside any group, then each group in the order
  // of its first declaration.
  std::string positionals, options;
  std::vector<std::string> group_order;
  std::map<std::string, std::string> groups;
  append_entry(options, "-h, --help", "show this help message and exit");
  if (!sub) append_entry(options, "--version", "show the version of quenlo tools and exit");
  for (const auto& s : spec.specs()) {
    const std::string help = with_default(s);
    if (s.flags.empty()) {
      append_entry(positionals, metavar_of(s), help);
    } else if (s.group.empty()) {
      append_entry(options, invocation(s), help);
    } else {
      // The map sorts by name, so the order of declaration is kept separately. This test must come
      // before the next line, which creates the key.
      if (!groups.count(s.group)) group_order.push_back(s.group);
      append_entry(groups[s.group], invocation(s), help);
    }
  }
  if (!positionals.empty()) out += "\npositional arguments:\n" + positionals;
  // Never an empty section, since "-h, --help" is always in it.
  out += "\noptions:\n" + options;
  for (const auto& name : group_order) {
    const std::string heading =
        m_bold ? std::string(ANSI_BOLD) + name + std::string(ANSI_RESET_ALL) : name;
    out += "\n" + heading + ":\n" + groups[name];
  }
  if (sub && !sub->examples.empty()) {
    out += "\nexamples:\n";
    for (const Example& example : sub->examples) {
      out += "  " + m_prog + " " + std::string(example.args) + "\n";
      // The 6 is the indent added below, which keeps the lines within HELP_WIDTH.
      for (const std::string& line : wrap(std::string(example.what), HELP_WIDTH - 6)) {
        out += "      " + line + "\n";
      }
    }
  }

  if (!sub && !m_subcommands.empty()) {
    std::vector<std::string> names;
    for (const auto& s : m_subcommands) names.push_back(s->name);
    out += "\nsubcommands:\n  " + m_subcommand_description + "\n\n";
    out += "  {" + text::join(names, ",") + "}\n";
    // With the two extra spaces names start at the fifth column, so one longer than 18 characters
    // puts its help on the next line.
    for (const auto& s : m_subcommands) append_entry(out, "  " + s->name, s->help);
    out += "\nRun `" + m_prog + " COMMAND --help` for a command's options and examples.\n";
  }
  return out;
}

}  // namespace quenlo_tools::commands
