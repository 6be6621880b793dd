// Writes the man page and the bash and zsh completions of quenlo_tool from its
// option tables; the build runs it, so they always match --help. It reads the
// settings from the environment as the program does: the build runs it in an
// empty one, so the help texts show the built-in defaults.
//   quenlo_cli_docs MAN_PAGE BASH_COMPLETION ZSH_COMPLETION
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli_docs/cli_docs.hpp"
#include "quenlo_tools/commands/command.hpp"
#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/support/fs.hpp"

int main(int argc, char** argv) {
  using namespace quenlo_tools;
  if (argc != 4) {
    fmt::print(stderr, "usage: {} MAN_PAGE BASH_COMPLETION ZSH_COMPLETION\n", argv[0]);
    return 2;
  }
  try {
    load_settings();
    commands::ArgParser parser = commands::program_parser();
    const cli_docs::Program program = cli_docs::describe_program(parser);
    fs::write_file_atomically(argv[1], cli_docs::man_page(program));
    fs::write_file_atomically(argv[2], cli_docs::bash_completion(program));
    fs::write_file_atomically(argv[3], cli_docs::zsh_completion(program));
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}: {}\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
