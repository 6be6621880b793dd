/*
 * The sources stack: a buffering or counting wrapper seeks and reads the source it holds by
 * reference, down to a file or memory. File, memory and buffered sources keep their own position,
 * so a seek just stores a number and the next read acts on it. The block reader instead continues
 * from its source's current position, so moving that source between blocks changes what comes
 * next.
 */
#include "quenlo_tools/support/byte_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "quenlo_tools/support/fs.hpp"

namespace quenlo_tools::io {

std::uint64_t ByteSource::bytes_left() const {
  const std::uint64_t end = size();
  const std::uint64_t pos = tell();
  return pos < end ? end - pos : 0;
}

std::string ByteSource::read_up_to(std::uint64_t size) {
  const std::uint64_t n = std::min(size, bytes_left());
  std::string out(static_cast<std::size_t>(n), '\0');
  // A read may give less than planned, as when a file ends before its recorded size; this drops
  // the unused zero bytes.
  out.resize(read(out.data(), out.size()));
  return out;
}

FileSource::FileSource(const std::string& path) : m_path(path) {
  m_fd = fs::open_regular_file(path, m_size);
}

FileSource::~FileSource() {
  if (m_fd >= 0) ::close(m_fd);
}

std::size_t FileSource::read(void* out, std::size_t size) {
  constexpr auto max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  std::size_t done = 0;
  auto* dst = static_cast<char*>(out);
  while (done < size) {
    const std::uint64_t at = m_pos + done;
    // An offset above the largest off_t counts as the end, since the cast below could not
    // represent it.
    if (at >= m_size || at > max_offset) break;
    const ssize_t got = ::pread(m_fd, dst + done, size - done, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      fs::throw_os_error(errno, m_path);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  // The position moves only after the loop, so a throw midway leaves it unchanged even if some
  // bytes were already copied.
  m_pos += done;
  return done;
}

std::size_t MemorySource::read(void* out, std::size_t size) {
  if (m_pos >= m_data.size()) return 0;
  const auto start = static_cast<std::size_t>(m_pos);
  const std::size_t n = std::min(size, m_data.size() - start);
  if (n > 0) std::memcpy(out, m_data.data() + start, n);
  m_pos += n;
  return n;
}

// Subtracting the smaller of size and position keeps the remainder from wrapping when inner stands
// past its end. With 100 bytes left and the default block size the buffer is 100 bytes; with none
// left it is 1, never 0.
BufferedSource::BufferedSource(ByteSource& inner, std::size_t block_size)
    : m_inner(inner),
      m_block_size(static_cast<std::size_t>(
          std::clamp<std::uint64_t>(inner.size() - std::min(inner.size(), inner.tell()), 1,
                                    std::max<std::size_t>(block_size, 1)))),
      m_block(std::make_unique_for_overwrite<unsigned char[]>(m_block_size)),
      m_pos(inner.tell()) {}

std::size_t BufferedSource::read(void* out, std::size_t size) {
  auto* dst = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < size) {
    if (m_pos >= m_block_start && m_pos < m_block_start + m_block_len) {
      const auto at = static_cast<std::size_t>(m_pos - m_block_start);
      const std::size_t n = std::min(size - done, m_block_len - at);
      std::memcpy(dst + done, m_block.get() + at, n);
      done += n;
      m_pos += n;
      continue;
    }
    // A read larger than a block bypasses the buffer.
    if (size - done >= m_block_size) {
      // The inner position is wherever the last fill left it, so it must be set before reading.
      m_inner.seek(m_pos);
      const std::size_t got = m_inner.read(dst + done, size - done);
      done += got;
      m_pos += got;
      break;
    }
    m_inner.seek(m_pos);
    m_block_start = m_pos;
    m_block_len = m_inner.read(m_block.get(), m_block_size);
    if (m_block_len == 0) break;
  }
  return done;
}

BlockReader::BlockReader(ByteSource& source, std::size_t block_bytes, std::optional<char> delimiter)
    : m_source(source),
      m_start(source.tell()),
      m_size(source.bytes_left()),
      m_block_bytes(std::max<std::size_t>(block_bytes, 1)),
      m_delimiter(delimiter) {}

void BlockReader::rewind() {
  m_source.seek(m_start);
  // Bytes carried over would otherwise be handed out again ahead of the first block.
  m_carry.clear();
  m_at_end = false;
}

bool BlockReader::next(std::string& buffer, std::string_view& block) {
  // Filled first: filling may move the buffer, and the arguments of one call
  // may be evaluated in any order.
  const std::size_t end = fill(buffer, 0);
  block = std::string_view(buffer.data(), end);
  return !block.empty();
}

std::size_t BlockReader::append_next(std::string& out) {
  const std::size_t old = out.size();
  // Carried bytes or unused room may lie behind the block in out; cutting there loses nothing, as
  // m_carry holds its own copy.
  out.resize(fill(out, old));
  return out.size() - old;
}

// With delimiter ';', reading "ab;cd" gives the block "ab;" and carries "cd"; if "e;" is read
// next, the following block is "cde;".
std::size_t BlockReader::fill(std::string& buffer, std::size_t at) {
  // A short source needs no room for a whole block.
  constexpr std::uint64_t MIN_READ_BYTES = 4096;
  std::size_t used = at + m_carry.size();
  if (buffer.size() < used) buffer.resize(used);
  if (!m_carry.empty()) std::memcpy(buffer.data() + at, m_carry.data(), m_carry.size());
  m_carry.clear();
  while (!m_at_end) {
    // The recorded length limits only the room: with 10 bytes left and a 1 MiB block, want is
    // 4096. The end is known only from a read that gives 0.
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(m_block_bytes, std::max(m_source.bytes_left(), MIN_READ_BYTES)));
    if (buffer.size() < used + want) buffer.resize(used + want);
    const std::size_t got = m_source.read(buffer.data() + used, want);
    if (got == 0) {
      m_at_end = true;
      break;
    }
    if (!m_delimiter) return used + got;
    // Only the new bytes can hold the block's last delimiter: the ones
    // before hold none.
    const void* last = ::memrchr(buffer.data() + used, *m_delimiter, got);
    used += got;
    if (last == nullptr) continue;
    const auto cut = static_cast<std::size_t>(static_cast<const char*>(last) - buffer.data()) + 1;
    m_carry.assign(buffer, cut, used - cut);
    return cut;
  }
  // At the end this hands out the carried bytes as the last block; the next call finds none and
  // returns at, an empty block.
  return used;
}

std::size_t CountingSource::read(void* out, std::size_t size) {
  // Taken before the read, which moves the inner position.
  const std::uint64_t at = m_inner.tell();
  const std::size_t got = m_inner.read(out, size);
  m_bytes_read += got;
  m_reads.emplace_back(at, got);
  return got;
}

}  // namespace quenlo_tools::io
