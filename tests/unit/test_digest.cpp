#include <gtest/gtest.h>

#include <string>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/digest.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools::utils {
namespace {

TEST(Digest, Md5OfStreamsBytesAndFiles) {
  EXPECT_EQ(md5sum_bytes(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5sum_bytes("abc"), "900150983cd24fb0d6963f7d28e17f72");
  io::MemorySource stream("xxabc");
  stream.seek(2);
  EXPECT_EQ(md5sum_fp(stream), "900150983cd24fb0d6963f7d28e17f72");
  // Left at its end: a second digest is of zero bytes.
  EXPECT_EQ(md5sum_fp(stream), "d41d8cd98f00b204e9800998ecf8427e");
  // Beyond a read block: 32 MiB and a little more of a pattern.
  std::string big(MD5_READ_SIZE + 3, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  io::MemorySource big_source(big);
  EXPECT_EQ(md5sum_fp(big_source), md5sum_bytes(big));
  testing::TestDir dir;
  dir.write("f.bin", "abc");
  EXPECT_EQ(file_md5sum((dir / "f.bin").string()), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_THROW(file_md5sum((dir / "missing").string()), QuenloError);
}

}  // namespace
}  // namespace quenlo_tools::utils
