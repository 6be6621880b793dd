// The bash completion: one function that finds the command word, then offers
// what may come at the cursor: a value of the option before it (its choices,
// paths, or nothing for a value to type), the command's options, or paths for
// its positional arguments.
#include "cli_docs/cli_docs.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::cli_docs {
namespace {

// A list of words as one single-quoted shell word (compgen splits it on blanks).
std::string quoted(const std::vector<std::string>& words) {
  std::string out = "'";
  for (char c : text::join(words, " ")) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> offered_flags(const std::vector<Option>& options) {
  std::vector<std::string> flags;
  for (const Option& option : options)
    flags.insert(flags.end(), option.flags.begin(), option.flags.end());
  return flags;
}

// The "case $prev" arms for the options of `command` that take a value.
std::string value_arms(const Command& command) {
  std::string out;
  std::vector<std::string> files, directories, typed;
  for (const Option& option : command.options) {
    if (!option.takes_value()) continue;
    const std::string pattern = text::join(option.flags, "|");
    switch (option.completion) {
      case ValueCompletion::choices:
        out += "        " + pattern + ") _quenlo_tool_words " + quoted(option.choices) +
               " \"$cur\"; return 0 ;;\n";
        break;
      case ValueCompletion::files:
        files.push_back(pattern);
        break;
      case ValueCompletion::directories:
        directories.push_back(pattern);
        break;
      case ValueCompletion::none:
        typed.push_back(pattern);
        break;
    }
  }
  if (!files.empty())
    out += "        " + text::join(files, "|") + ") _quenlo_tool_paths -f \"$cur\"; return 0 ;;\n";
  if (!directories.empty())
    out += "        " + text::join(directories, "|") +
           ") _quenlo_tool_paths -d \"$cur\"; return 0 ;;\n";
  // A value to type: nothing to offer, and surely no option.
  if (!typed.empty()) out += "        " + text::join(typed, "|") + ") return 0 ;;\n";
  return out;
}

std::string command_arm(const Command& command) {
  std::string out = "    " + command.name + ")\n";
  const std::string arms = value_arms(command);
  if (!arms.empty()) out += "      case $prev in\n" + arms + "      esac\n";
  out += "      options=" + quoted(offered_flags(command.options)) + "\n";
  if (!command.positionals.empty()) {
    // The next positional may be any of them; one that wants a directory
    // alone narrows the offer only when all of them do.
    bool all_directories = true;
    for (const Option& positional : command.positionals)
      all_directories = all_directories && positional.completion == ValueCompletion::directories;
    out += std::string("      positional=") + (all_directories ? "-d" : "-f") + "\n";
  }
  return out + "      ;;\n";
}

constexpr std::string_view HELPERS = R"(_quenlo_tool_words() {
  mapfile -t COMPREPLY < <(compgen -W "$1" -- "$2")
}

_quenlo_tool_paths() {
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen "$1" -- "$2")
}

)";

constexpr std::string_view PROLOGUE = R"(_quenlo_tool() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # "--option=value" reaches us as three words, "=" in the middle.
  if [[ $cur == "=" ]]; then
    cur=
  elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  # The program's own options take no value: the first other word is the command.
  local command= i
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} != -* ]]; then
      command=${COMP_WORDS[i]}
      break
    fi
  done
  COMPREPLY=()
  local options= positional=
  case $command in
)";

constexpr std::string_view EPILOGUE = R"(    *) return 0 ;;
  esac
  if [[ $cur == -* || -z $positional ]]; then
    _quenlo_tool_words "$options" "$cur"
  else
    _quenlo_tool_paths "$positional" "$cur"
  fi
  return 0
}

)";

}  // namespace

std::string bash_completion(const Program& program) {
  std::vector<std::string> names;
  for (const Command& command : program.commands) names.push_back(command.name);

  std::string out = "# bash completion for " + program.name +
                    "\n# Made by quenlo_cli_docs from the option tables of " + program.name +
                    "; do not edit.\n\n";
  out += HELPERS;
  out += PROLOGUE;
  out += "    '')\n      options=" + quoted(offered_flags(program.options)) + "\n";
  out += "      if [[ $cur != -* ]]; then\n        _quenlo_tool_words " + quoted(names) +
         " \"$cur\"\n        return 0\n      fi\n      ;;\n";
  for (const Command& command : program.commands) out += command_arm(command);
  out += EPILOGUE;
  out += "complete -F _quenlo_tool " + program.name + "\n";
  return out;
}

}  // namespace quenlo_tools::cli_docs
