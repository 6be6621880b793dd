#pragma once
// The man page and the bash and zsh completions of quenlo_tool, made from the
// parser that `main` builds, so they name the options --help names, with the
// same help texts, choices and defaults. `describe_program` reads the parser
// once into plain records; each writer turns those into one file.

#include <string>
#include <vector>

#include "quenlo_tools/commands/arg_parser.hpp"

namespace quenlo_tools::cli_docs {

// What a shell offers for a value or a positional argument. The option tables
// do not say which texts are paths; the names do: "*_dir" is a directory,
// "*_path" and every positional argument a path to a file or directory.
enum class ValueCompletion { none, files, directories, choices };

struct Option {
  std::vector<std::string> flags;  // the spellings offered; empty for a positional
  std::string metavar;             // the value's placeholder; empty for a flag
  std::string help;                // with the default filled in
  std::string group;               // plain text; empty outside any group
  commands::Nargs nargs = commands::Nargs::one;
  std::vector<std::string> choices;
  ValueCompletion completion = ValueCompletion::none;

  bool is_positional() const { return flags.empty(); }
  bool takes_value() const { return !metavar.empty(); }
};

struct Command {
  std::string name, help;
  std::vector<Option> positionals;
  std::vector<Option> options;  // -h/--help first, then in declaration order
};

struct Program {
  std::string name, version;
  std::vector<Option> options;  // the program's own, before the command word
  std::vector<Command> commands;
};

Program describe_program(commands::ArgParser& parser);

std::string man_page(const Program& program);
std::string bash_completion(const Program& program);
std::string zsh_completion(const Program& program);

}  // namespace quenlo_tools::cli_docs
