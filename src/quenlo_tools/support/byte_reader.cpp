/*
 * Requests are checked against what remains before the cursor moves, so a throw leaves the
 * position where it was. Views handed out point into the caller's data and are valid only as long
 * as it is.
 */
#include "quenlo_tools/support/byte_reader.hpp"

#include <fmt/format.h>

#include <limits>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/endian.hpp"

namespace quenlo_tools::io {

void ByteReader::require(std::size_t n) const {
  // Comparing with the remainder, rather than m_pos + n with the size, cannot wrap around for a
  // huge n.
  if (n > remaining()) {
    throw QuenloError(ErrorKind::ParseError, fmt::format("{}: request {} bytes but {} bytes remain",
                                                         m_context, n, remaining()));
  }
}

std::uint32_t ByteReader::read_u24() {
  const std::string_view b = bytes(3);
  return static_cast<std::uint32_t>(
      big_endian_value(reinterpret_cast<const unsigned char*>(b.data()), 3));
}

std::string_view ByteReader::bytes(std::size_t n) {
  require(n);
  const std::string_view out = m_data.substr(m_pos, n);
  m_pos += n;
  return out;
}

std::string_view ByteReader::rest() {
  return bytes(remaining());
}

void ByteReader::skip(std::size_t n) {
  require(n);
  m_pos += n;
}

std::size_t ByteReader::checked_count(std::uint64_t count, std::size_t width) const {
  // Dividing avoids the overflow that count * width could hit: with 40 bytes left and a width of
  // 12, fit is 3, so 4 entries fail. A width of 0 lets any count through.
  const std::uint64_t fit = width == 0 ? std::numeric_limits<std::uint64_t>::max()
                                       : static_cast<std::uint64_t>(remaining()) / width;
  if (count > fit) {
    throw QuenloError(
        ErrorKind::ParseError,
        fmt::format("{}: {} entries of {} bytes do not fit in the {} bytes that remain", m_context,
                    count, width, remaining()));
  }
  return static_cast<std::size_t>(count);
}

void ByteReader::expect_zero(std::string_view field, std::uint64_t value) const {
  if (value != 0) {
    throw QuenloError(ErrorKind::ParseError,
                      fmt::format("{}: {} must be 0 but is {}", m_context, field, value));
  }
}

}  // namespace quenlo_tools::io
