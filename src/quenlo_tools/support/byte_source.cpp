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
    if (at >= m_size || at > max_offset) break;
    const ssize_t got = ::pread(m_fd, dst + done, size - done, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      fs::throw_os_error(errno, m_path);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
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

std::size_t CountingSource::read(void* out, std::size_t size) {
  const std::uint64_t at = m_inner.tell();
  const std::size_t got = m_inner.read(out, size);
  m_bytes_read += got;
  m_reads.emplace_back(at, got);
  return got;
}

}  // namespace quenlo_tools::io
