// Child processes: arguments reach the program unchanged, output is captured
// whole, a program that cannot start is told from one that fails, and SIGINT or
// SIGTERM stops the child and surfaces as Interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/process.hpp"
#include "support/run_tool.hpp"
#include "support/test_dir.hpp"
#include "support/video_builder.hpp"

namespace quenlo_tools::testing {
namespace {

using process::Outcome;
using process::run;

TEST(Process, ArgumentsPassUnchangedWithoutAShell) {
  // Blanks, quotes, globs and variables would all be rewritten by a shell.
  const Outcome r =
      run({"printf", "[%s]", "a b", "$HOME", "*", "'q'", ""}, {.capture_stdout = true});
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.out, "[a b][$HOME][*]['q'][]");
}

TEST(Process, CapturesOutputLargerThanAPipeHolds) {
  // 3 MB: a reader that waits for the exit before reading would deadlock.
  const Outcome r = run({"head", "-c", "3000000", "/dev/zero"}, {.capture_stdout = true});
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.out.size(), 3000000u);
}

TEST(Process, TellsAProgramThatCannotStartFromOneThatFails) {
  TestDir dir;
  const auto not_executable = dir.write("plain", "#!/bin/sh\nexit 0\n");
  struct Case {
    const char* name;
    std::string program;
    int start_error;
  };
  const Case cases[] = {
      {"missing path", (dir / "nope" / "ffmpeg").string(), ENOENT},
      {"bare name not on PATH", "quenlo-no-such-program", ENOENT},
      {"not executable", not_executable.string(), EACCES},
      {"a directory", dir.path().string(), EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run({c.program, "-version"});
    EXPECT_FALSE(r.started());
    EXPECT_EQ(r.start_error, c.start_error);
    EXPECT_NO_THROW(process::check_returncode({c.program}, r));
  }
}

TEST(Process, ANonZeroExitCarriesTheCommandAndStatus) {
  const std::vector<std::string> args{"sh", "-c", "exit 3"};
  const Outcome r = run(args);
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.returncode, 3);
  try {
    process::check_returncode(args, r);
    FAIL() << "no error";
  } catch (const QuenloError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ProcessError);
    EXPECT_STREQ(e.what(), "Command 'sh -c exit 3' returned non-zero exit status 3.");
    EXPECT_EQ(e.vars()["cmd"], nlohmann::ordered_json(args));
    EXPECT_EQ(e.vars()["returncode"], 3);
  }
}

TEST(Process, AChildEndedBySignalIsAFailure) {
  const std::vector<std::string> args{"sh", "-c", "kill -KILL $$"};
  const Outcome r = run(args);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.returncode, 128 + SIGKILL);
  try {
    process::check_returncode(args, r);
    FAIL() << "no error";
  } catch (const QuenloError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ProcessError);
    EXPECT_STREQ(e.what(), "Command 'sh -c kill -KILL $$' died with signal 9.");
  }
}

// The child signals its parent (this test) and then waits a long time; run
// must stop it and report the interruption instead of waiting it out.
struct InterruptCase {
  const char* name;
  const char* script;
  const char* message;
};

TEST(Process, ASignalStopsTheChildAndInterruptsTheRun) {
  const InterruptCase cases[] = {
      {"SIGINT", "kill -INT $PPID; exec sleep 60", "stopped by SIGINT"},
      {"SIGTERM", "kill -TERM $PPID; exec sleep 60", "stopped by SIGTERM"},
      // Output already captured must not keep the pipe reader waiting.
      {"while capturing", "echo partial; kill -INT $PPID; exec sleep 60", "stopped by SIGINT"},
      // A child deaf to SIGTERM is killed after the grace period.
      {"deaf child", "trap '' TERM; kill -INT $PPID; exec sleep 60", "stopped by SIGINT"},
  };
  for (const InterruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run({"sh", "-c", c.script}, {.capture_stdout = true});
      FAIL() << "not interrupted";
    } catch (const QuenloError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Interrupted);
      EXPECT_EQ(e.exit_code(), 130);
      EXPECT_STREQ(e.what(), c.message);
    }
    // The signal was consumed; the next run is not interrupted.
    EXPECT_EQ(run({"true"}).returncode, 0);
  }
}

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

// A program that dies, however it dies (SIGKILL here), leaves no child
// running: an FFmpeg writing frames for nobody would fill the disk.
TEST(Process, AChildDiesWithTheProgram) {
  TestDir dir;
  const auto pid_file = dir / "child.pid";
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    run({"sh", "-c", "echo $$ > \"$0\"; exec sleep 60", pid_file.string()});
    ::_exit(0);
  }
  const pid_t child = wait_for_pid_file(pid_file, std::chrono::seconds(30));
  ASSERT_GT(child, 0) << "the child never started";
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  const bool ended = wait_until_ended(child, std::chrono::seconds(30));
  EXPECT_TRUE(ended) << "the child outlived its parent";
  if (!ended) ::kill(child, SIGKILL);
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

}  // namespace
}  // namespace quenlo_tools::testing
