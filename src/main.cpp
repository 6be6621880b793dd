/*
 * Passes the command line to commands::main and returns its result as the exit status.
 */
#include "quenlo_tools/commands/command.hpp"

int main(int argc, char** argv) {
  return quenlo_tools::commands::main(argc, argv);
}
