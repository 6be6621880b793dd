#pragma once
// Endian-typed fields for binary layouts. A field holds the bytes as stored in
// the file and gives its value on demand (memcpy plus a byte swap when the
// stored order differs from the machine's), so a record declared as a struct
// of such fields has exactly its on-disk size and alignment 1, and can be
// filled with memcpy from any byte position. File bytes are never
// reinterpret_cast: a misaligned access is undefined behaviour.
//
// Names: first letter the byte order (u = big-endian "network", l = little),
// then the kind (u unsigned, i signed, f floating point) and the bit width:
// ub32 is a big-endian unsigned 32-bit field, lf64 a little-endian double.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace quenlo_tools::io {

template <class T>
constexpr T byteswap(T value) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U in = static_cast<U>(value);
  U out = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out = static_cast<U>((out << 8) | (in & 0xFFu));
    in = static_cast<U>(in >> 8);
  }
  return static_cast<T>(out);
}

template <class T, std::endian Order>
struct EndianField {
  static_assert(std::is_arithmetic_v<T>);
  using Bits = std::conditional_t<
      sizeof(T) == 1, std::uint8_t,
      std::conditional_t<sizeof(T) == 2, std::uint16_t,
                         std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  std::array<unsigned char, sizeof(T)> raw;

  T value() const {
    Bits bits;
    std::memcpy(&bits, raw.data(), sizeof(T));
    if constexpr (Order != std::endian::native) bits = byteswap(bits);
    return std::bit_cast<T>(bits);
  }
  operator T() const { return value(); }  // NOLINT: a field reads as its value

  // The field that holds `v`, for records we write.
  static EndianField of(T v) {
    auto bits = std::bit_cast<Bits>(v);
    if constexpr (Order != std::endian::native) bits = byteswap(bits);
    EndianField field{};
    std::memcpy(field.raw.data(), &bits, sizeof(T));
    return field;
  }
};

using u8 = EndianField<std::uint8_t, std::endian::big>;
using ub16 = EndianField<std::uint16_t, std::endian::big>;
using ub32 = EndianField<std::uint32_t, std::endian::big>;
using ub64 = EndianField<std::uint64_t, std::endian::big>;
using ib16 = EndianField<std::int16_t, std::endian::big>;
using ib32 = EndianField<std::int32_t, std::endian::big>;
using ul16 = EndianField<std::uint16_t, std::endian::little>;
using il32 = EndianField<std::int32_t, std::endian::little>;
using lf32 = EndianField<float, std::endian::little>;
using lf64 = EndianField<double, std::endian::little>;

static_assert(sizeof(ub64) == 8 && alignof(ub64) == 1);

// A big-endian unsigned number of up to 8 bytes (shorter spans give the value
// of the bytes there are, an empty one 0).
inline std::uint64_t big_endian_value(const unsigned char* bytes, std::size_t count) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < count && i < 8; ++i) v = (v << 8) | bytes[i];
  return v;
}

}  // namespace quenlo_tools::io
