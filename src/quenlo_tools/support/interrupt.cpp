#include "quenlo_tools/support/interrupt.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"

namespace quenlo_tools::interrupt {
namespace {

constexpr int DEFERRED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
// Shared with the signal handler: the first deferred signal, how many came,
// and the child to stop.
volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_signal_count = 0;
volatile std::sig_atomic_t g_child = 0;

// Scopes may open and close on worker threads while the main thread holds
// the outermost one.
std::atomic<int> g_scope_depth{0};
// SharedInterruption: how many live, and whether a signal was thrown under them.
std::atomic<int> g_shared_depth{0};
std::atomic<bool> g_shared_thrown{false};
struct Saved {
  int signo;
  bool installed;
  struct sigaction previous;
};
Saved g_saved[std::size(DEFERRED_SIGNALS)];

extern "C" void on_deferred_signal(int signo) {
  const int saved_errno = errno;
  if (g_signal == 0) g_signal = signo;
  g_signal_count = g_signal_count + 1;
  // Stopping the child here, not in the waiting loop, wakes that loop at once
  // and covers a child that is busy and would never look at its own signals.
  // A second signal means the user will not wait for a clean stop.
  const pid_t child = g_child;
  if (child > 0) ::kill(child, g_signal_count > 1 ? SIGKILL : SIGTERM);
  errno = saved_errno;
}

std::string_view signal_name(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace

InterruptScope::InterruptScope() {
  if (g_scope_depth++ > 0) return;
  for (std::size_t i = 0; i < std::size(DEFERRED_SIGNALS); ++i) {
    Saved& saved = g_saved[i];
    saved.signo = DEFERRED_SIGNALS[i];
    saved.installed = false;
    if (::sigaction(saved.signo, nullptr, &saved.previous) != 0) continue;
    // A shell starts background jobs with SIGINT ignored; that choice stands.
    if (saved.previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_deferred_signal;
    sigemptyset(&action.sa_mask);
    for (int other : DEFERRED_SIGNALS) sigaddset(&action.sa_mask, other);
    // Restarting keeps slow calls elsewhere (file reads in libraries) free of
    // EINTR; the child wait uses poll, which the kernel never restarts.
    action.sa_flags = SA_RESTART;
    saved.installed = ::sigaction(saved.signo, &action, nullptr) == 0;
  }
}

InterruptScope::~InterruptScope() {
  if (--g_scope_depth > 0) return;
  for (const Saved& saved : g_saved) {
    if (saved.installed) ::sigaction(saved.signo, &saved.previous, nullptr);
  }
  const int pending = g_signal;
  g_signal = 0;
  g_signal_count = 0;
  // A signal that came after the last check point takes its usual effect now.
  if (pending != 0) ::raise(pending);
}

void throw_if_interrupted() {
  const int signo = g_signal;
  if (signo == 0) return;
  if (g_shared_depth.load() > 0) {
    g_shared_thrown.store(true);
  } else {
    g_signal = 0;
    g_signal_count = 0;
  }
  throw QuenloError(ErrorKind::Interrupted, fmt::format("stopped by {}", signal_name(signo)));
}

SharedInterruption::SharedInterruption() {
  g_shared_depth.fetch_add(1);
}

SharedInterruption::~SharedInterruption() {
  if (g_shared_depth.fetch_sub(1) != 1) return;
  // Thrown at least once: it has reached the code that ends the work, and must
  // not be raised again when the outermost scope closes.
  if (g_shared_thrown.exchange(false)) {
    g_signal = 0;
    g_signal_count = 0;
  }
}

void interruptible_sleep(std::chrono::seconds duration) {
  const InterruptScope scope;
  const auto until = std::chrono::steady_clock::now() + duration;
  while (true) {
    throw_if_interrupted();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // poll is never restarted after a signal: Ctrl-C ends the wait at once;
    // the slice only bounds a signal that came just before the wait began.
    ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 200)));
  }
}

int pending_signal() {
  return g_signal;
}

void set_child_to_stop(int pid) {
  g_child = pid;
}

}  // namespace quenlo_tools::interrupt
