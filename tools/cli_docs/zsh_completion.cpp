// The zsh completion, for the completion system (compinit): one function per
// command whose _arguments specifications carry each option's help text, and
// a dispatcher that offers the commands and hands the words after the command
// to its function.
#include "cli_docs/cli_docs.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::cli_docs {
namespace {

// A backslash before each character in `special` and before itself.
std::string escaped(std::string_view text, std::string_view special) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string action(const Option& option) {
  switch (option.completion) {
    case ValueCompletion::choices: {
      std::vector<std::string> words;
      for (const std::string& choice : option.choices) words.push_back(escaped(choice, " ():"));
      return "(" + text::join(words, " ") + ")";
    }
    case ValueCompletion::files:
      return "_files";
    case ValueCompletion::directories:
      return "_files -/";
    case ValueCompletion::none:
      break;
  }
  return " ";  // a value to type: the placeholder is shown, nothing offered
}

// One shell word (or a brace expansion of several) per option:
//   '(-h --help)'{-h,--help}'[show this help message and exit]'
//   '--geotag_source[Provide ... \[default\: exif\]]:{exif,gpx}:(exif gpx)'
std::string option_spec(const Option& option) {
  std::string tail = "[" + escaped(option.help, "[]:") + "]";
  if (option.takes_value()) tail += ":" + escaped(option.metavar, ":") + ":" + action(option);
  if (option.flags.size() == 1) return single_quoted(option.flags.front() + tail);
  return single_quoted("(" + text::join(option.flags, " ") + ")") + "{" +
         text::join(option.flags, ",") + "}" + single_quoted(tail);
}

std::string positional_spec(const Option& positional) {
  std::string lead = ":";
  if (positional.nargs == commands::Nargs::optional) lead = "::";
  if (positional.nargs == commands::Nargs::one_or_more) lead = "*:";
  return single_quoted(lead + escaped(positional.metavar, ":") + ":" + action(positional));
}

std::string function_name(const Command& command) {
  return "_quenlo_tool_" + command.name;
}

std::string arguments_call(const std::vector<std::string>& specs, std::string_view flags) {
  std::string out = "  _arguments";
  if (!flags.empty()) out += " " + std::string(flags);
  for (const std::string& spec : specs) out += " \\\n    " + spec;
  return out + "\n";
}

}  // namespace

std::string zsh_completion(const Program& program) {
  std::string out = "#compdef " + program.name + "\n# zsh completion for " + program.name +
                    "\n# Made by quenlo_cli_docs from the option tables of " + program.name +
                    "; do not edit.\n\n";

  out += "_quenlo_tool_commands() {\n  local -a commands\n  commands=(\n";
  for (const Command& command : program.commands)
    out += "    " + single_quoted(escaped(command.name, ":") + ":" + command.help) + "\n";
  out += "  )\n  _describe -t commands '" + program.name + " command' commands\n}\n\n";

  for (const Command& command : program.commands) {
    std::vector<std::string> specs;
    for (const Option& option : command.options) specs.push_back(option_spec(option));
    for (const Option& positional : command.positionals)
      specs.push_back(positional_spec(positional));
    out += function_name(command) + "() {\n" + arguments_call(specs, "") + "}\n\n";
  }

  std::vector<std::string> specs;
  for (const Option& option : program.options) specs.push_back(option_spec(option));
  specs.push_back(single_quoted(":command:_quenlo_tool_commands"));
  specs.push_back(single_quoted("*::argument:->argument"));
  out +=
      "_quenlo_tool() {\n  local curcontext=$curcontext state state_descr line\n"
      "  typeset -A opt_args\n";
  out += arguments_call(specs, "-C");
  out +=
      "  [[ $state == argument ]] || return\n"
      "  curcontext=${curcontext%:*:*}:" +
      program.name +
      "-$words[1]:\n"
      "  case $words[1] in\n";
  for (const Command& command : program.commands)
    out += "    " + command.name + ") " + function_name(command) + " ;;\n";
  out += "  esac\n}\n\n";
  // Autoloaded from fpath the file is the function's body; sourced, it
  // registers itself.
  out +=
      "if [[ $funcstack[1] == _quenlo_tool ]]; then\n  _quenlo_tool \"$@\"\nelse\n"
      "  compdef _quenlo_tool " +
      program.name + "\nfi\n";
  return out;
}

}  // namespace quenlo_tools::cli_docs
