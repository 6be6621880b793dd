#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>

#include "quenlo_tools/commands/command.hpp"
#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/progress.hpp"
#include "quenlo_tools/support/text.hpp"
#include "quenlo_tools/upload/ipc.hpp"

namespace quenlo_tools::commands {
namespace {

const log::Logger LOG{"quenlo_tools.commands.entry"};

// Parameters whose values never reach the log.
constexpr std::string_view MASKED[] = {"user_password", "jwt"};
constexpr std::string_view MASK = "******";

// Bold headings only where a person reads them on a terminal.
ArgParser build_parser(bool bold_headings) {
  ArgParser parser("quenlo_tool", "quenlo_tools version " + std::string(VERSION));
  parser.main_spec().add(flag_option("--verbose", "show verbose"));
  parser.set_subcommand_title("please choose one of the available subcommands");
  parser.set_bold_headings(bold_headings);
  for (const Command* command : quenlo_tools_commands()) {
    CommandOptions& options = parser.add_subcommand(std::string(command->name),
                                                    std::string(command->help), command->examples);
    add_general_arguments(options, command->inputs);
    command->add_basic_arguments(options);
  }
  return parser;
}

void log_parameters(const ArgMap& args) {
  for (const auto& [name, value] : args.entries()) {
    if (is_null(value)) continue;
    const bool masked = std::find(std::begin(MASKED), std::end(MASKED), name) != std::end(MASKED);
    LOG.debug("CLI param: {}: {}", name, masked ? std::string(MASK) : display(value));
  }
}

const Command* find_command(const std::string& name) {
  for (const Command* command : quenlo_tools_commands())
    if (command->name == name) return command;
  return nullptr;
}

int run(const std::vector<std::string>& args, Io io) {
  log::configure(log::Level::info, &io.err);
  progress::set_output(&io.err, io.err_is_terminal);
  // Settings come first: the help texts show them, and a bad variable must stop
  // the program before any work.
  load_settings();
  // Before the program opens a file that could get a stale channel's number.
  ipc::open_channel();

  // Escape sequences are noise in a file or a pipe, and NO_COLOR asks for none.
  const ArgParser parser = build_parser(io.out_is_terminal && !settings().NO_COLOR);
  auto outcome = parser.parse(args);
  if (auto* exit = std::get_if<ParserExit>(&outcome)) {
    io.out << exit->out << std::flush;
    io.err << exit->err << std::flush;
    return exit->status;
  }
  auto& parsed = std::get<ParsedCommandLine>(outcome);
  log::set_level(parsed.args.flag("verbose") ? log::Level::debug : log::Level::info);
  log_parameters(parsed.args);

  if (!parsed.command) {
    io.out << parser.format_help() << std::flush;
    return 0;
  }
  find_command(*parsed.command)->run(parsed.args, io);
  // What a command printed is part of its result: output that could not be
  // written (a full disk, a closed descriptor) fails the run.
  errno = 0;
  io.out.flush();
  if (!io.out) {
    const int error = errno;
    throw QuenloError(ErrorKind::OSError,
                      error != 0 ? fmt::format("Failed to write to standard output: [Errno {}] {}",
                                               error, std::strerror(error))
                                 : std::string("Failed to write to standard output"));
  }
  return 0;
}

// The error's advice, a record per line, after the error line.
void log_hint(const QuenloError& e) {
  for (const auto line : text::split(e.hint(), '\n')) {
    if (!line.empty()) LOG.info("Hint: {}", line);
  }
}

}  // namespace

ArgParser program_parser() {
  return build_parser(false);
}

int main(const std::vector<std::string>& args, Io io) {
  try {
    return run(args, io);
  } catch (const QuenloError& e) {
    LOG.error("{}: {}", e.kind_name(), e.what());
    log_hint(e);
    // An interrupted run has cleaned up behind itself by now; it ends with
    // the status a shell gives a program that SIGINT stopped.
    if (e.is_user_error() || e.kind() == ErrorKind::Interrupted) return e.exit_code();
  } catch (const std::exception& e) {
    LOG.error("{}: {}", error_kind_name(e), e.what());
  } catch (...) {
    LOG.error("unexpected failure");
  }
  return 1;
}

int main(int argc, char** argv) {
  fs::keep_standard_descriptors_taken();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Errors from here on are reported as one line, never as an abort.
  try {
    std::ios::sync_with_stdio(true);
    return main(args,
                Io{std::cout, std::cerr, isatty(STDERR_FILENO) == 1, isatty(STDOUT_FILENO) == 1});
  } catch (...) {
    return 1;
  }
}

}  // namespace quenlo_tools::commands
