#pragma once
// Child processes, started without a shell so that every argument reaches the
// program unchanged, and the handling of SIGINT, SIGTERM and SIGHUP around
// them. A child is killed when the program dies, however it dies.
//
// While an InterruptScope lives (and always while a child runs), SIGINT,
// SIGTERM and SIGHUP (the terminal closed) do not end the program on the spot: the signal is
// recorded, the running child is asked to stop (SIGTERM; a second signal sends SIGKILL), and the
// next check point throws QuenloError(Interrupted). The stack then unwinds through the destructors
// that remove temporary files and directories, and the entry point ends the process with status
// 130.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo_tools::process {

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

// Defers SIGINT, SIGTERM and SIGHUP for its lifetime (nested scopes share one set of
// handlers). A signal still pending when the outermost scope ends is raised
// again with the previous handlers in place, so it is never lost. A signal
// that the program was started with ignored stays ignored.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

// Throws QuenloError(Interrupted) when a deferred signal is pending, and
// clears it (but see SharedInterruption).
void throw_if_interrupted();

// For work spread over threads that must all stop on Ctrl-C (uploads in
// flight, each in a transfer that may last minutes): while one lives, a
// deferred signal is not cleared by the thread that sees it first, so every
// thread's next check throws too. Once it has been thrown, the signal is
// cleared when the last SharedInterruption ends; create it inside an
// InterruptScope and end it after the threads were joined.
class SharedInterruption {
 public:
  SharedInterruption();
  ~SharedInterruption();
  SharedInterruption(const SharedInterruption&) = delete;
  SharedInterruption& operator=(const SharedInterruption&) = delete;
};

}  // namespace quenlo_tools::process
