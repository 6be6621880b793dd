/*
 * Checks the path from raw bytes to typed values: sources deliver bytes at a seekable position,
 * wrappers buffer or record those reads, ByteReader decodes fields from a string in memory, and
 * BlockReader cuts a source into delimiter-ended pieces. The tests lean on one shared contract: a
 * read at or past the end gives fewer bytes or none, while ByteReader treats a request beyond its
 * data as a ParseError. Position is the state that matters throughout, so most tests seek or skip
 * first and then check what comes out.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/support/byte_reader.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/endian.hpp"
#include "support/expect_error.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools::io {
namespace {

using testing::fails_with;

TEST(EndianFields, ReadStoredOrderFromAnyByteOffset) {
  // One byte of lead so every field below sits at an odd address.
  const std::string data("\x00\x01\x02\x03\x04\xff\xfe\x04\x03\x02\x01", 11);
  // The assertion on 10 bytes (4 + 2 + 4) proves that the endian types bring no padding; with
  // padding, read<Record>() would take the wrong bytes. After the lead byte, ff fe is big-endian
  // 0xfffe, which is -2 as a signed 16-bit value, and 04 03 02 01 is little-endian 0x01020304.
  struct Record {
    ub32 big;
    ib16 negative;
    il32 little;
  };
  static_assert(sizeof(Record) == 10);
  ByteReader r(data, "record");
  r.skip(1);
  const auto rec = r.read<Record>();
  EXPECT_EQ(rec.big.value(), 0x01020304u);
  EXPECT_EQ(rec.negative.value(), -2);
  EXPECT_EQ(rec.little.value(), 0x01020304);

  // The explicit length is needed because the text holds zero bytes: built from the literal alone,
  // the string would end at the first of them and be empty.
  const std::string f64("\x00\x00\x00\x00\x00\x00\xf0\x3f", 8);  // 1.0 little-endian
  EXPECT_EQ(ByteReader(f64).read<lf64>().value(), 1.0);
  const std::string u24("\x12\x34\x56", 3);
  EXPECT_EQ(ByteReader(u24).read_u24(), 0x123456u);
}

TEST(ByteReader, EveryReadIsCheckedAgainstWhatRemains) {
  const std::string data("\x00\x01\x02\x03\x04\x05", 6);
  ByteReader r(data, "stsz");
  r.skip(4);
  EXPECT_EQ(r.remaining(), 2u);
  // A refused request must not move the position. Three requests fail here with 2 bytes left, and
  // bytes(2) below still returns the last two, 04 05.
  EXPECT_TRUE(fails_with([&] { r.read<ub32>(); }, ErrorKind::ParseError,
                         "stsz: request 4 bytes but 2 bytes remain"));
  EXPECT_TRUE(fails_with([&] { r.bytes(3); }, ErrorKind::ParseError));
  EXPECT_TRUE(fails_with([&] { r.skip(3); }, ErrorKind::ParseError));
  EXPECT_EQ(r.bytes(2), std::string_view("\x04\x05", 2));
  EXPECT_EQ(r.rest(), "");
}

TEST(ByteReader, CheckedCountRejectsCountsThatCannotFit) {
  const std::string data(16, '\0');
  ByteReader r(data, "stco");
  // The count is checked without consuming anything, so the next message still reports 16 bytes. 4
  // entries of 4 bytes fill them exactly and pass; 5 need 20 and fail. Further down, 2^62 entries
  // of 8 bytes make 2^65, which wraps to 0 in 64 bits, so comparing the plain product with 16
  // would accept it.
  EXPECT_EQ(r.checked_count(4, 4), 4u);
  EXPECT_TRUE(fails_with([&] { r.checked_count(5, 4); }, ErrorKind::ParseError,
                         "stco: 5 entries of 4 bytes do not fit in the 16 bytes that remain"));
  // A product that would overflow 64 bits is still refused.
  EXPECT_TRUE(
      fails_with([&] { r.checked_count(std::uint64_t{1} << 62, 8); }, ErrorKind::ParseError));
  EXPECT_TRUE(fails_with([&] { r.expect_zero("flags", 1); }, ErrorKind::ParseError,
                         "stco: flags must be 0 but is 1"));
}

TEST(ByteSources, BufferedReadsMatchTheWrappedSource) {
  std::string data;
  // The cast keeps the low 8 bits. Since 7 is odd, the pattern repeats only after 256 bytes, so
  // data taken from a neighbouring block of 16 shows up as a mismatch.
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 7);
  MemorySource memory(data);
  BufferedSource buffered(memory, 16);
  struct Step {
    std::uint64_t seek;
    std::size_t read;
  };
  // Within a block, across blocks, larger than a block, backwards, at and past the end.
  const Step steps[] = {{0, 3},    {3, 20},   {10, 5},   {100, 40},
                        {990, 20}, {1000, 4}, {5000, 4}, {1, 1}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.seek);
    buffered.seek(s.seek);
    std::string got(s.read, '\0');
    // Trimming to the returned count turns a short read into a short string: seek 990 with 20
    // wanted gives 10 bytes.
    got.resize(buffered.read(got.data(), got.size()));
    // substr clamps the length but throws when the start lies beyond the end, as with 5000, hence
    // the test first.
    const std::string want = s.seek < data.size() ? data.substr(s.seek, s.read) : "";
    EXPECT_EQ(got, want);
    // The position advances by what was delivered, not by what was asked, and a seek past the end
    // is kept: it is 1000 after the step at 990 and stays 5000 after the step there.
    EXPECT_EQ(buffered.tell(), s.seek + want.size());
  }
}

TEST(ByteSources, ReadUpToNeverAllocatesBeyondTheData) {
  const std::string data = "0123456789";
  MemorySource memory(data);
  memory.seek(4);
  // The limit is only an upper bound. Sizing the result by it would ask for 2^64 - 1 bytes, while
  // 6 are left after position 4.
  EXPECT_EQ(memory.read_up_to(std::numeric_limits<std::uint64_t>::max()), "456789");
  memory.seek(50);
  // Past the end the answer must be 0; the unsigned difference 10 - 50 would wrap to a huge
  // number.
  EXPECT_EQ(memory.bytes_left(), 0u);
  EXPECT_EQ(memory.read_up_to(10), "");
}

TEST(ByteSources, CountingSourceRecordsEveryRead) {
  const std::string data = "0123456789";
  MemorySource memory(data);
  CountingSource counting(memory);
  char buf[4];
  counting.seek(2);
  counting.read(buf, 4);
  counting.seek(8);
  counting.read(buf, 4);
  EXPECT_EQ(counting.bytes_read(), 6u);
  ASSERT_EQ(counting.read_calls(), 2u);
  // An entry holds the offset and the bytes delivered. The second read asks for 4 at offset 8 but
  // gets 2, which is also why the total is 4 + 2 = 6.
  EXPECT_EQ(counting.reads()[1], (std::pair<std::uint64_t, std::uint64_t>{8, 2}));
}

TEST(ByteSources, FileSourceReadsAndReportsOpenErrors) {
  testing::TestDir dir;
  const auto path = dir.write("f.bin", "abcdef");
  FileSource file(path.string());
  EXPECT_EQ(file.size(), 6u);
  file.seek(4);
  EXPECT_EQ(file.read_up_to(100), "ef");
  file.seek(100);
  char c;
  EXPECT_EQ(file.read(&c, 1), 0u);
  EXPECT_TRUE(
      fails_with([&] { FileSource missing((dir / "missing").string()); }, ErrorKind::OSError));
  // A directory exists and can often be opened for reading on POSIX systems, so the constructor
  // has to refuse it itself instead of leaving it to a later read.
  EXPECT_TRUE(fails_with([&] { FileSource d(dir.path().string()); }, ErrorKind::OSError));
}

// Every reading of a case, with next() into one buffer and with
// append_next(), must give its blocks, also after a rewind from the middle
// and from the end.
TEST(BlockReader, BlocksEndAfterTheLastDelimiterAndCarryTheRest) {
  struct Case {
    const char* name;
    std::string data;
    std::uint64_t start;  // where the source is when reading starts
    std::size_t block_bytes;
    std::optional<char> delimiter;
    std::vector<std::string> blocks;
  };
  const Case cases[] = {
      {"lines shorter than a block", "ab\ncd\nef\n", 0, 4, '\n', {"ab\n", "cd\n", "ef\n"}},
      {"no delimiter", "abcdefghij", 0, 4, std::nullopt, {"abcd", "efgh", "ij"}},
      {"the delimiter absent", "abcdefghij", 0, 4, '\n', {"abcdefghij"}},
      {"a line longer than a block", "abcdefgh\nij\n", 0, 3, '\n', {"abcdefgh\n", "ij\n"}},
      {"the last of several delimiters", "\n\n\n", 0, 2, '\n', {"\n\n", "\n"}},
      {"ending without a delimiter", "ab\ncd", 0, 16, '\n', {"ab\n", "cd"}},
      {"an empty source", "", 0, 4, '\n', {}},
      {"an empty source, no delimiter", "", 0, 4, std::nullopt, {}},
      {"from the middle", "skip\nab\ncd", 5, 3, '\n', {"ab\n", "cd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.data);
    source.seek(c.start);
    BlockReader reader(source, c.block_bytes, c.delimiter);
    // The size counts from where the source stood at construction: 10 bytes with start 5 give 5.
    EXPECT_EQ(reader.size(), c.data.size() - c.start);
    std::string buffer;
    std::string_view block;
    const auto read_all = [&] {
      std::vector<std::string> blocks;
      while (true) {
        const std::size_t before = buffer.size();
        const bool more = reader.next(buffer, block);
        EXPECT_GE(buffer.size(), before);  // reused, never shrunk
        if (!more) break;
        // Copied at once, because the next call reuses the buffer.
        blocks.emplace_back(block);
      }
      return blocks;
    };
    // Rewinding after one block covers the middle case. It must go back to the start position, not
    // to 0, or "from the middle" would also yield "skip\n". An empty source has no first block and
    // skips the rewind.
    if (reader.next(buffer, block)) reader.rewind();
    EXPECT_EQ(read_all(), c.blocks);
    EXPECT_FALSE(reader.next(buffer, block));
    reader.rewind();
    std::vector<std::string> appended;
    std::string out = "kept";
    // append_next() returns the number of bytes it added, so 0 ends the loop and the last n bytes
    // of the output are the new block. The "kept" prefix shows that earlier content survives.
    while (const std::size_t n = reader.append_next(out)) {
      appended.push_back(out.substr(out.size() - n));
    }
    EXPECT_EQ(appended, c.blocks);
    std::string all = "kept";
    for (const std::string& b : c.blocks) all += b;
    EXPECT_EQ(out, all);
  }
}

TEST(BlockReader, AShortSourceNeedsNoRoomForAWholeBlock) {
  const std::string data = "ab\ncd";
  MemorySource source(data);
  BlockReader reader(source, std::size_t{64} << 20, '\n');
  std::string buffer;
  std::string_view block;
  // Draining the source is enough: the buffer never shrinks, so its final size is also its
  // largest. The bound is 5 + 4096 = 4101 bytes.
  while (reader.next(buffer, block)) {
  }
  // What is left, and a read of a few KiB, instead of 64 MiB.
  EXPECT_LE(buffer.size(), data.size() + 4096);
}

}  // namespace
}  // namespace quenlo_tools::io
