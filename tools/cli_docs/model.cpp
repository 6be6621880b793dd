/*
 * Reads the parser's option tables and turns them into the records that the writers print.
 * `describe_program` walks the main options and then each subcommand, and `option_of` converts one
 * table row: it drops hidden spellings, strips terminal escapes and asks `completion_of` what a
 * shell should offer. The parser adds its help and version options itself, so they are built by
 * hand here and placed first.
 */
#include <algorithm>
#include <cstddef>
#include <string_view>

#include "cli_docs/cli_docs.hpp"
#include "quenlo_tools/constants.hpp"

namespace quenlo_tools::cli_docs {
namespace {

using commands::ArgType;
using commands::OptionSpec;

// The parser adds these to every parser itself; they are in no table.
Option help_option() {
  Option option;
  option.flags = {"-h", "--help"};
  option.help = "show this help message and exit";
  return option;
}

Option version_option() {
  Option option;
  option.flags = {"--version"};
  option.help = "show the version of quenlo tools and exit";
  return option;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Group headings may carry terminal escapes (bold); documents want the words.
std::string without_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // For "\x1b[1mFiles\x1b[0m" this steps over the escape and the bracket, then runs to the final
    // byte "m"; the loop's own ++i passes that byte, leaving "Files".
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// An alternative spelling with hyphens ("--dry-run" beside "--dry_run") is
// accepted but never shown, so it is not offered either.
bool is_hidden_alias(const std::string& flag, const std::vector<std::string>& flags) {
  return std::any_of(flags.begin(), flags.end(), [&](const std::string& other) {
    if (other == flag || other.size() != flag.size()) return false;
    std::string hyphenated = other;
    const std::size_t body = hyphenated.find_first_not_of('-');
    if (body == std::string::npos) return false;
    std::replace(hyphenated.begin() + static_cast<std::ptrdiff_t>(body), hyphenated.end(), '_',
                 '-');
    return hyphenated == flag;
  });
}

ValueCompletion completion_of(const OptionSpec& spec) {
  // The order matters: listed choices win over the name, and a non-text value offers nothing even
  // if its name ends in "_dir". A positional ending in "_dir" still gets directories, because that
  // test comes before the one for empty flags.
  if (!spec.choices.empty()) return ValueCompletion::choices;
  if (spec.type != ArgType::text) return ValueCompletion::none;
  if (ends_with(spec.dest, "_dir")) return ValueCompletion::directories;
  if (spec.flags.empty() || ends_with(spec.dest, "_path")) return ValueCompletion::files;
  return ValueCompletion::none;
}

Option option_of(const OptionSpec& spec) {
  Option option;
  for (const std::string& flag : spec.flags)
    if (!is_hidden_alias(flag, spec.flags)) option.flags.push_back(flag);
  // A flag keeps an empty metavar, which is how `takes_value` tells it from an option with a
  // value.
  if (spec.type != ArgType::flag) option.metavar = commands::metavar_text(spec);
  option.help = commands::help_text(spec);
  option.group = without_escapes(spec.group);
  option.nargs = spec.nargs;
  option.choices = spec.choices;
  option.completion = completion_of(spec);
  return option;
}

}  // namespace

Program describe_program(commands::ArgParser& parser) {
  Program program;
  program.name = "quenlo_tool";
  program.version = std::string(VERSION);
  program.options = {help_option(), version_option()};
  for (const OptionSpec& spec : parser.main_spec().specs())
    program.options.push_back(option_of(spec));
  for (const auto& sub : parser.subcommands()) {
    Command command{sub.name, sub.help, {}, {help_option()}};
    // A row without flags is a positional argument.
    for (const OptionSpec& spec : sub.options.specs())
      (spec.flags.empty() ? command.positionals : command.options).push_back(option_of(spec));
    program.commands.push_back(std::move(command));
  }
  return program;
}

}  // namespace quenlo_tools::cli_docs
