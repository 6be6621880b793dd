// Deferred signals: SIGINT, SIGTERM and SIGHUP wait for a check point inside a
// scope, are never lost when it ends, reach every thread under a shared
// interruption, leave an ignored signal ignored, and end a pause at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/interrupt.hpp"

namespace quenlo_tools::testing {
namespace {

volatile sig_atomic_t g_seen = 0;
extern "C" void remember_signal(int signo) {
  g_seen = signo;
}

// SIGINT goes to `handler` while it lives; the test's own handler comes back
// on every way out of the test.
class SigintHandler {
 public:
  explicit SigintHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    m_installed = sigaction(SIGINT, &action, &m_previous) == 0;
    g_seen = 0;
  }
  ~SigintHandler() {
    if (m_installed) sigaction(SIGINT, &m_previous, nullptr);
  }
  SigintHandler(const SigintHandler&) = delete;
  SigintHandler& operator=(const SigintHandler&) = delete;
  bool installed() const { return m_installed; }

 private:
  struct sigaction m_previous {};
  bool m_installed = false;
};

TEST(InterruptScope, DefersASignalToTheNextCheckPoint) {
  const std::pair<int, const char*> cases[] = {
      {SIGINT, "stopped by SIGINT"},
      {SIGTERM, "stopped by SIGTERM"},
      {SIGHUP, "stopped by SIGHUP"},  // the terminal was closed
  };
  for (const auto& [signo, text] : cases) {
    SCOPED_TRACE(text);
    interrupt::InterruptScope scope;
    ASSERT_EQ(raise(signo), 0);
    try {
      interrupt::throw_if_interrupted();
      FAIL() << "not interrupted";
    } catch (const QuenloError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Interrupted);
      EXPECT_STREQ(e.what(), text);
    }
    EXPECT_NO_THROW(interrupt::throw_if_interrupted());
  }
}

TEST(InterruptScope, APendingSignalIsRaisedAgainWhenTheScopeEnds) {
  const SigintHandler handler(remember_signal);
  ASSERT_TRUE(handler.installed());
  {
    interrupt::InterruptScope scope;
    {
      interrupt::InterruptScope nested;
      raise(SIGINT);
    }
    EXPECT_EQ(g_seen, 0) << "the inner scope must not end the deferral";
  }
  EXPECT_EQ(g_seen, SIGINT);
}

// Uploads in flight, each on a thread of its own, must all stop on one
// Ctrl-C; and once it has stopped them, it is spent, not raised again.
TEST(InterruptScope, ASharedInterruptionReachesEveryThreadThatLooks) {
  const SigintHandler handler(remember_signal);
  ASSERT_TRUE(handler.installed());
  {
    interrupt::InterruptScope scope;
    {
      const interrupt::SharedInterruption shared;
      raise(SIGINT);
      std::atomic<int> interrupted{0};
      const auto look = [&] {
        try {
          interrupt::throw_if_interrupted();
        } catch (const QuenloError& e) {
          if (e.kind() == ErrorKind::Interrupted) ++interrupted;
        }
      };
      std::thread other(look);
      other.join();
      look();
      EXPECT_EQ(interrupted.load(), 2) << "both threads must stop";
    }
    EXPECT_NO_THROW(interrupt::throw_if_interrupted()) << "spent once it was thrown";
  }
  EXPECT_EQ(g_seen, 0) << "a signal that did its work must not be raised again";
}

TEST(InterruptScope, AnIgnoredSignalStaysIgnored) {
  const SigintHandler handler(SIG_IGN);
  ASSERT_TRUE(handler.installed());
  {
    interrupt::InterruptScope scope;
    raise(SIGINT);
    EXPECT_NO_THROW(interrupt::throw_if_interrupted());
  }
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

// The retry loop pauses for up to minutes between attempts; Ctrl-C must not
// wait for the pause to run out.
TEST(InterruptScope, ASignalEndsAPause) {
  interrupt::InterruptScope scope;
  std::thread signaller([] { ::kill(::getpid(), SIGINT); });
  try {
    interrupt::interruptible_sleep(std::chrono::seconds(600));
    ADD_FAILURE() << "the pause ran out";
  } catch (const QuenloError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Interrupted);
    EXPECT_STREQ(e.what(), "stopped by SIGINT");
  }
  signaller.join();
}

}  // namespace
}  // namespace quenlo_tools::testing
