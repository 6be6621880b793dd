#pragma once
// The one bounds-checked cursor over bytes in memory. Every read checks the
// bytes that remain first and fails with QuenloError(ParseError)
// "{context}: request {n} bytes but {m} bytes remain"; nothing is ever read
// past the end. Counts read from the data go through checked_count before
// anything is sized from them, so a table that claims a billion entries in a
// 40-byte box fails instead of allocating.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace quenlo_tools::io {

class ByteReader {
 public:
  // `context` names the structure being read in error messages ("stsz").
  explicit ByteReader(std::string_view data, std::string_view context = "data")
      : m_data(data), m_context(context) {}

  // A trivially copyable record (usually a struct of endian-typed fields).
  template <class T>
  T read() {
    static_assert(std::is_trivially_copyable_v<T>);
    require(sizeof(T));
    T value;
    std::memcpy(&value, m_data.data() + m_pos, sizeof(T));
    m_pos += sizeof(T);
    return value;
  }
  std::uint32_t read_u24();  // big-endian
  std::string_view bytes(std::size_t n);
  std::string_view rest();  // everything that remains
  void skip(std::size_t n);

  std::size_t remaining() const { return m_data.size() - m_pos; }
  std::size_t position() const { return m_pos; }

  // `count` elements of at least `width` bytes each must fit in what remains;
  // gives the count back as a size, or fails like a short read.
  std::size_t checked_count(std::uint64_t count, std::size_t width) const;

  // Fails with "{context}: {field} must be 0 but is {value}" unless value is 0.
  void expect_zero(std::string_view field, std::uint64_t value) const;

  std::string_view context() const { return m_context; }

 private:
  void require(std::size_t n) const;

  std::string_view m_data;
  std::string_view m_context;
  std::size_t m_pos = 0;
};

}  // namespace quenlo_tools::io
