#pragma once
// Seekable byte streams for the parsers of binary files. A source has a
// position; reads give fewer bytes than asked only at the end of the data, and
// seeking beyond the end is allowed (reads there give nothing), as with files.
// Parsers walk a file through this interface so they never load it whole and
// tests can feed them memory or count what they read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo_tools::io {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Copies up to `size` bytes from the position into `out` and moves past
  // them; gives the count copied. Throws QuenloError(OSError) on a read error.
  virtual std::size_t read(void* out, std::size_t size) = 0;
  virtual void seek(std::uint64_t offset) = 0;
  virtual std::uint64_t tell() const = 0;
  // Total length of the data.
  virtual std::uint64_t size() const = 0;

  // Bytes from the position to the end (0 when positioned beyond it).
  std::uint64_t bytes_left() const;
  // Up to `size` bytes from the position; never allocates more than what is
  // left, whatever `size` says.
  std::string read_up_to(std::uint64_t size);
};

// A regular file opened for reading (see fs::open_regular_file: nothing else
// is one, and opening never blocks). Throws QuenloError(OSError) when it
// cannot be opened; the descriptor is closed on destruction.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::size_t read(void* out, std::size_t size) override;
  void seek(std::uint64_t offset) override { m_pos = offset; }
  std::uint64_t tell() const override { return m_pos; }
  std::uint64_t size() const override { return m_size; }

 private:
  std::string m_path;
  int m_fd = -1;
  std::uint64_t m_pos = 0;
  std::uint64_t m_size = 0;
};

// Bytes in memory, not owned: the view must outlive the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : m_data(data) {}

  std::size_t read(void* out, std::size_t size) override;
  void seek(std::uint64_t offset) override { m_pos = offset; }
  std::uint64_t tell() const override { return m_pos; }
  std::uint64_t size() const override { return m_data.size(); }

 private:
  std::string_view m_data;
  std::uint64_t m_pos = 0;
};

// Reads the wrapped source through a buffer of fixed size, so a parser that
// asks for a few bytes at a time makes one system call per block. The buffer
// is no larger than what the source holds from its position on and is not
// cleared: a small photo read this way costs no 64 KiB allocation.
class BufferedSource final : public ByteSource {
 public:
  explicit BufferedSource(ByteSource& inner, std::size_t block_size = 64 * 1024);

  std::size_t read(void* out, std::size_t size) override;
  void seek(std::uint64_t offset) override { m_pos = offset; }
  std::uint64_t tell() const override { return m_pos; }
  std::uint64_t size() const override { return m_inner.size(); }

 private:
  ByteSource& m_inner;
  std::size_t m_block_size;
  std::unique_ptr<unsigned char[]> m_block;
  std::uint64_t m_block_start = 0;
  std::size_t m_block_len = 0;
  std::uint64_t m_pos = 0;
};

// The bytes of a source from its position on, handed out a block at a time
// to a reader that goes through them once (or again after rewind()), in
// memory that follows the block size, not the source. With a delimiter, a
// block ends just after the last delimiter among the bytes read and what
// follows it opens the next block; bytes without one are read on until one
// comes, so no block cuts a record in two, however long it is. The last
// block is what is left, delimiter or not.
class BlockReader {
 public:
  BlockReader(ByteSource& source, std::size_t block_bytes,
              std::optional<char> delimiter = std::nullopt);
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Bytes from where reading started to the end, as known when it started.
  std::uint64_t size() const { return m_size; }

  // The next block, in `buffer`, which only grows: reused from block to
  // block, it is neither cleared nor shrunk. False after the last block.
  bool next(std::string& buffer, std::string_view& block);
  // Appends the next block to `out`; gives its size, 0 after the last one.
  std::size_t append_next(std::string& out);

  // Back to where reading started.
  void rewind();

 private:
  // Reads the next block into `buffer` from `at` on, growing it as needed;
  // gives where the block ends in it.
  std::size_t fill(std::string& buffer, std::size_t at);

  ByteSource& m_source;
  std::uint64_t m_start;
  std::uint64_t m_size;
  std::size_t m_block_bytes;
  std::optional<char> m_delimiter;
  std::string m_carry;  // what followed the last delimiter of the block before
  bool m_at_end = false;
};

// Passes everything to the wrapped source and records every read as
// (offset, bytes obtained): lets a test prove what a parser reads.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(ByteSource& inner) : m_inner(inner) {}

  std::size_t read(void* out, std::size_t size) override;
  void seek(std::uint64_t offset) override { m_inner.seek(offset); }
  std::uint64_t tell() const override { return m_inner.tell(); }
  std::uint64_t size() const override { return m_inner.size(); }

  std::uint64_t bytes_read() const { return m_bytes_read; }
  std::size_t read_calls() const { return m_reads.size(); }
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& reads() const { return m_reads; }

 private:
  ByteSource& m_inner;
  std::uint64_t m_bytes_read = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> m_reads;
};

}  // namespace quenlo_tools::io
