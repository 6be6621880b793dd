#pragma once
// A subcommand: its word, its one-line help, the options it declares and the
// operation that runs it on the argument map. Each command module defines one
// `inline constexpr Command COMMAND`; `registry.cpp` lists them in order.

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/commands/arg_parser.hpp"
#include "quenlo_tools/commands/args.hpp"

namespace quenlo_tools::commands {

struct Command {
  std::string_view name;
  std::string_view help;
  void (*add_basic_arguments)(ParserSpec& parser);
  // Throws QuenloError; a user error ends the process with its exit status.
  void (*run)(ArgMap& vars_args);
};

// The registered commands, in the order they are listed. A command is here
// only once its worker exists.
std::span<const Command> quenlo_tools_commands();

// The positional arguments and flags shared by several commands, declared
// before the command's own; a command not among them gets nothing.
void add_general_arguments(ParserSpec& parser, std::string_view command_name);

// The streams a run writes to; tests pass string streams.
struct Io {
  std::ostream& out;
  std::ostream& err;
  bool err_is_terminal = false;
};

// The whole program, callable in-process: parses `args` (without the program
// name), runs the command and returns the exit status. Never throws.
int main(const std::vector<std::string>& args, Io io);
int main(int argc, char** argv);

}  // namespace quenlo_tools::commands
