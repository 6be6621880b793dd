#pragma once
// Ctrl-C, SIGTERM and SIGHUP (the terminal closed) handled at check points.
//
// While an InterruptScope lives (and always while a child runs, see
// support/subprocess), those signals do not end the program on the spot: the
// signal is recorded, the running child is asked to stop (SIGTERM; a second
// signal sends SIGKILL), and the next check point throws
// QuenloError(Interrupted). The stack then unwinds through the destructors that
// remove temporary files and directories, and the entry point ends the process
// with status 130.

#include <chrono>

namespace quenlo_tools::interrupt {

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

// Sleeps, ending at once with QuenloError(Interrupted) on SIGINT or SIGTERM.
void interruptible_sleep(std::chrono::seconds duration);

// For the child process runner: the deferred signal not yet thrown (0 when
// none), and the child that a signal stops the moment it comes (0 for none).
int pending_signal();
void set_child_to_stop(int pid);

}  // namespace quenlo_tools::interrupt
