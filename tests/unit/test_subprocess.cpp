// Child processes: arguments reach the program unchanged, output is captured
// whole, a program that cannot start is told from one that fails, a child dies
// with the program, and SIGINT or SIGTERM stops the child and surfaces as
// Interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/subprocess.hpp"
#include "support/run_tool.hpp"
#include "support/test_dir.hpp"
#include "support/video_builder.hpp"

namespace quenlo_tools::testing {
namespace {

using subprocess::Outcome;
using subprocess::run;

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
    EXPECT_NO_THROW(subprocess::check_returncode({c.program}, r));
  }
}

TEST(Process, ANonZeroExitCarriesTheCommandAndStatus) {
  const std::vector<std::string> args{"sh", "-c", "exit 3"};
  const Outcome r = run(args);
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.returncode, 3);
  try {
    subprocess::check_returncode(args, r);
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
    subprocess::check_returncode(args, r);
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

}  // namespace
}  // namespace quenlo_tools::testing
