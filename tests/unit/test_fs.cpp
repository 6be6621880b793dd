// File plumbing: what an atomic replacement does to the different kinds of
// targets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/fs.hpp"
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

}  // namespace
}  // namespace quenlo_tools
