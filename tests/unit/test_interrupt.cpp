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

TEST(InterruptScope, DefersASignalToTheNextCheckPoint) {
  const std::pair<int, const char*> cases[] = {
      {SIGINT, "stopped by SIGINT"},
      {SIGTERM, "stopped by SIGTERM"},
      {SIGHUP, "stopped by SIGHUP"},  // the terminal was closed
  };
  for (const auto& [signo, text] : cases) {
    SCOPED_TRACE(text);
    process::InterruptScope scope;
    ASSERT_EQ(raise(signo), 0);
    try {
      process::throw_if_interrupted();
      FAIL() << "not interrupted";
    } catch (const QuenloError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Interrupted);
      EXPECT_STREQ(e.what(), text);
    }
    EXPECT_NO_THROW(process::throw_if_interrupted());
  }
}

TEST(InterruptScope, APendingSignalIsRaisedAgainWhenTheScopeEnds) {
  struct sigaction mine {
  }, previous{};
  mine.sa_handler = remember_signal;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &mine, &previous), 0);
  g_seen = 0;
  {
    process::InterruptScope scope;
    {
      process::InterruptScope nested;
      raise(SIGINT);
    }
    EXPECT_EQ(g_seen, 0) << "the inner scope must not end the deferral";
  }
  EXPECT_EQ(g_seen, SIGINT);
  sigaction(SIGINT, &previous, nullptr);
}

// Uploads in flight, each on a thread of its own, must all stop on one
// Ctrl-C; and once it has stopped them, it is spent, not raised again.
TEST(InterruptScope, ASharedInterruptionReachesEveryThreadThatLooks) {
  struct sigaction mine {
  }, previous{};
  mine.sa_handler = remember_signal;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &mine, &previous), 0);
  g_seen = 0;
  {
    process::InterruptScope scope;
    {
      const process::SharedInterruption shared;
      raise(SIGINT);
      std::atomic<int> interrupted{0};
      const auto look = [&] {
        try {
          process::throw_if_interrupted();
        } catch (const QuenloError& e) {
          if (e.kind() == ErrorKind::Interrupted) ++interrupted;
        }
      };
      std::thread other(look);
      other.join();
      look();
      EXPECT_EQ(interrupted.load(), 2) << "both threads must stop";
    }
    EXPECT_NO_THROW(process::throw_if_interrupted()) << "spent once it was thrown";
  }
  EXPECT_EQ(g_seen, 0) << "a signal that did its work must not be raised again";
  sigaction(SIGINT, &previous, nullptr);
}

TEST(InterruptScope, AnIgnoredSignalStaysIgnored) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &ignore, &previous), 0);
  {
    process::InterruptScope scope;
    raise(SIGINT);
    EXPECT_NO_THROW(process::throw_if_interrupted());
  }
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGINT, &previous, nullptr);
}

// The retry loop pauses for up to minutes between attempts; Ctrl-C must not
// wait for the pause to run out.
TEST(InterruptScope, ASignalEndsAPause) {
  process::InterruptScope scope;
  std::thread signaller([] { ::kill(::getpid(), SIGINT); });
  try {
    process::interruptible_sleep(std::chrono::seconds(600));
    ADD_FAILURE() << "the pause ran out";
  } catch (const QuenloError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Interrupted);
    EXPECT_STREQ(e.what(), "stopped by SIGINT");
  }
  signaller.join();
}

}  // namespace
}  // namespace quenlo_tools::testing
