#pragma once
// Child processes, started without a shell so that every argument reaches the
// program unchanged. A child is killed when the program dies, however it dies,
// and stopped when SIGINT, SIGTERM or SIGHUP comes while it runs (see
// support/interrupt: the signal is deferred for as long as the child runs).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo_tools::subprocess {

struct RunOptions {
  // Collect the child's standard output; otherwise it goes to ours.
  bool capture_stdout = false;
  // Hand the child's standard output over piece by piece as it comes (a
  // progress report), instead of collecting or passing it on. An exception
  // it throws stops the child and reaches the caller.
  std::function<void(std::string_view)> on_stdout = nullptr;
};

struct Outcome {
  // errno when the program could not be started at all (ENOENT for a program
  // that does not exist, EACCES, ...); nothing else is set then.
  int start_error = 0;
  int returncode = 0;   // exit status; 128 + N when signal N ended the child
  int term_signal = 0;  // N, or 0 when the child exited
  std::string out;      // the captured standard output
  bool started() const { return start_error == 0; }
};

// Runs `args` (program first: a path, or a bare name looked up on PATH) and
// waits for it. Standard error is always inherited. Throws QuenloError(OSError)
// when the plumbing fails, QuenloError(Interrupted) when a deferred signal came
// while it ran (the child has ended by then).
Outcome run(const std::vector<std::string>& args, const RunOptions& options = {});

// Throws QuenloError(ProcessError) for a started child that did not exit with
// status 0; the message names the command and the status, and the command and
// status are kept under vars as "cmd" and "returncode".
void check_returncode(const std::vector<std::string>& args, const Outcome& outcome);

// The command as one line for logs and messages: the arguments joined by blanks.
std::string command_line(const std::vector<std::string>& args);

}  // namespace quenlo_tools::subprocess
