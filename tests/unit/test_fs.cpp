// File plumbing: what an atomic replacement does to the different kinds of
// targets, and new files that nobody sees before they are complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "support/expect_error.hpp"
#include "support/run_tool.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools {
namespace {

using testing::TestDir;

TEST(WriteFileAtomically, ReplacesARegularFileKeepingItsModeAndLeavingNoTemporary) {
  TestDir dir;
  const auto target = dir.write("desc.json", std::string(10'000, 'o'));
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  fs::write_file_atomically(target, "new");
  EXPECT_EQ(fs::read_file(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A pipe (or a device such as /dev/null) named as the output must not be
// replaced by a regular file: the bytes are written into it.
TEST(WriteFileAtomically, WritesIntoAPipeInsteadOfReplacingIt) {
  TestDir dir;
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  fs::write_file_atomically(fifo, "through the pipe");
  char buf[64] = {};
  const ssize_t n = ::read(reader, buf, sizeof buf);
  ::close(reader);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "through the pipe");
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(WriteFileAtomically, RefusesADirectory) {
  TestDir dir;
  std::filesystem::create_directories(dir / "d");
  try {
    fs::write_file_atomically(dir / "d", "x");
    ADD_FAILURE() << "no error";
  } catch (const QuenloError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::OSError);
    EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "d"));
}

// A Ctrl-C during the write: the target keeps its old bytes, and nothing of
// the new ones is left beside it.
TEST(WriteFileAtomically, ALastCheckThatThrowsLeavesTheTargetAsItWas) {
  TestDir dir;
  const auto target = dir.write("desc.json", "old");
  bool checked = false;
  EXPECT_THROW(fs::write_file_atomically(target, std::string(100'000, 'n'),
                                         [&] {
                                           checked = true;
                                           throw QuenloError(ErrorKind::Interrupted, "stop");
                                         }),
               QuenloError);
  EXPECT_TRUE(checked);
  EXPECT_EQ(fs::read_file(target), "old");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"desc.json"});
}

// A file handed over piece by piece is written whole; a producer that fails
// half way, like a last check that fails, leaves the target as it was.
TEST(WriteFileAtomically, TakesTheBytesInPieces) {
  TestDir dir;
  const auto target = dir.write("desc.json", "old");
  const auto pieces = [](int count, bool fail) {
    return [count, fail](const fs::PieceWriter& write) {
      for (int i = 0; i < count; ++i) write(std::string(1000, static_cast<char>('a' + i)));
      if (fail) throw QuenloError(ErrorKind::Interrupted, "stop");
    };
  };
  EXPECT_THROW(fs::write_file_atomically(target, pieces(3, true), {}), QuenloError);
  EXPECT_EQ(fs::read_file(target), "old");
  fs::write_file_atomically(target, pieces(3, false), {});
  EXPECT_EQ(fs::read_file(target),
            std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// Both ways of making the file: the anonymous one shows no name at all until
// it is complete; the named one (file systems without anonymous files) shows
// its work name only. Either way only the owner can read it meanwhile, and
// nothing is left unless it was published.
TEST(NewFile, UnseenOrOwnerOnlyUntilPublishedAndGoneOtherwise) {
  struct Case {
    const char* name;
    std::function<fs::NewFile(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"anonymous where the file system allows",
       [](const auto& dir) { return fs::NewFile(dir, "a.wip"); }},
      {"named", [](const auto& dir) { return fs::NewFile::named(dir, "a.wip"); }},
  };
  const mode_t old_mask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    const auto target = dir.write("old.zip", "older bytes");
    {
      fs::NewFile file = c.make(dir.path());
      if (std::string_view(c.name) == "named") {
        EXPECT_FALSE(file.anonymous());
      }
      file.write("new ");
      file.write(std::string(100'000, 'b'));
      const std::set<std::string> seen = file.anonymous()
                                             ? std::set<std::string>{"old.zip"}
                                             : std::set<std::string>{"a.wip", "old.zip"};
      EXPECT_EQ(names_in(dir.path()), seen);
      const auto open = testing::open_files_in(::getpid(), dir.path());
      ASSERT_EQ(open.size(), 1u);
      EXPECT_EQ(open[0].mode, 0600u) << open[0].link;
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"old.zip"}) << "left after a failure";
    EXPECT_EQ(fs::read_file(target), "older bytes");

    fs::NewFile file = c.make(dir.path());
    file.write("complete");
    file.publish(target);
    EXPECT_EQ(fs::read_file(target), "complete");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"old.zip"});
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the bits of any new file under the umask";
  }
  ::umask(old_mask);
}

TEST(NewFile, FailuresNameThePathAndLeaveNothing) {
  TestDir dir;
  std::filesystem::create_directories(dir / "folder");
  dir.write("taken.wip", "someone else's");
  EXPECT_TRUE(testing::fails_with([&] { fs::NewFile(dir / "missing", "a.wip"); },
                                  ErrorKind::OSError, fs::os_error_text(ENOENT, dir / "missing")));
  EXPECT_TRUE(testing::fails_with([&] { fs::NewFile::named(dir.path(), "taken.wip"); },
                                  ErrorKind::OSError,
                                  fs::os_error_text(EEXIST, dir / "taken.wip")));
  for (const bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "anonymous" : "named");
    EXPECT_TRUE(testing::fails_with(
        [&] {
          fs::NewFile file = anonymous ? fs::NewFile(dir.path(), "a.wip")
                                       : fs::NewFile::named(dir.path(), "a.wip");
          file.write("x");
          file.publish(dir / "folder");
        },
        ErrorKind::OSError, fs::os_error_text(EISDIR, dir / "folder")));
    // An anonymous file linked under the work name by now: gone again.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"folder", "taken.wip"}));
  }
  EXPECT_EQ(fs::read_file(dir / "taken.wip"), "someone else's");
  EXPECT_THROW(fs::NewFile(dir.path(), "../a.wip"), std::invalid_argument);
}

// A FIFO named like a photo would block open() until a writer came.
TEST(OpenRegularFile, OpensRegularFilesOnlyAndNeverWaits) {
  TestDir dir;
  const auto photo = dir.write("a.jpg", "12345");
  std::filesystem::create_symlink(photo, dir / "link.jpg");
  ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "d.jpg");

  for (const char* name : {"a.jpg", "link.jpg"}) {
    SCOPED_TRACE(name);
    std::uint64_t size = 0;
    const fs::Fd f{fs::open_regular_file(dir / name, size)};
    EXPECT_GE(f.fd, 0);
    EXPECT_EQ(size, 5u);
  }
  struct Case {
    const char* name;
    std::string text;
  };
  const Case refused[] = {
      {"fifo.jpg", "Not a regular file: '" + (dir / "fifo.jpg").string() + "'"},
      {"d.jpg", "[Errno 21] Is a directory: '" + (dir / "d.jpg").string() + "'"},
      {"none.jpg", "[Errno 2] No such file or directory: '" + (dir / "none.jpg").string() + "'"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::uint64_t size = 0;
    try {
      fs::open_regular_file(dir / c.name, size);
      ADD_FAILURE() << "opened";
    } catch (const QuenloError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::OSError);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

// Run in a child: the test runner's own descriptors stay as they are.
TEST(StandardDescriptors, ClosedOnesAreTakenSoWritingToThemStillFails) {
  TestDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    fs::keep_standard_descriptors_taken();
    // A file opened now must not become standard output.
    const int file = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0600);
    const bool out_taken = ::fcntl(STDOUT_FILENO, F_GETFD) != -1;
    const bool in_taken = ::fcntl(STDIN_FILENO, F_GETFD) != -1;
    const bool write_fails = ::write(STDOUT_FILENO, "x", 1) < 0 && errno == EBADF;
    char c = 0;
    const bool read_ends = ::read(STDIN_FILENO, &c, 1) == 0;
    ::_exit(file > STDERR_FILENO && out_taken && in_taken && write_fails && read_ends ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(fs::read_file(dir / "f"), "");
}

}  // namespace
}  // namespace quenlo_tools
