/*
 * Builds EXIF data as TIFF blocks and wraps them into JPEGs. Blocks come either from Exiv2, which
 * encodes checked keys and values, or from hand-written directories whose layout is computed
 * before any byte is written. A finished block then passes through `jpeg_with_exif_block`, which
 * adds the EXIF header, and `with_segment`, which inserts it into the image. Offsets inside a
 * block count from its own first byte, so they stay valid wherever the segment lands.
 */
#include "support/exif_fixture.hpp"

#include <exiv2/basicio.hpp>
#include <exiv2/exif.hpp>
#include <exiv2/iptc.hpp>
#include <exiv2/tiffimage.hpp>
#include <exiv2/value.hpp>
#include <exiv2/xmp_exiv2.hpp>
#include <stdexcept>

#include "quenlo_tools/exif/image_file.hpp"
#include "support/jpeg_builder.hpp"

namespace quenlo_tools::fixtures {
namespace {

// Low byte first, whatever the host's byte order; bits above the lowest 16 are dropped.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A 2-byte entry count, 12 bytes per entry and a 4-byte link to the next directory: one entry
// takes 18 bytes, two take 30. The offsets computed below rely on this matching what is written.
std::size_t ifd_size(std::size_t entries) {
  return 2 + 12 * entries + 4;
}

// Entries go out in the order given, unsorted and unchecked, which lets tests write malformed
// ones.
void put_ifd(std::string& out, const std::vector<RawEntry>& entries) {
  put16(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    put16(out, e.tag);
    put16(out, e.type);
    put32(out, e.count);
    put32(out, e.value);
  }
  put32(out, 0);  // no next directory
}

}  // namespace

std::string exif_block(const std::vector<ExifEntry>& entries, std::string_view thumbnail) {
  Exiv2::ExifData data;
  for (const auto& e : entries) {
    const auto type = Exiv2::TypeInfo::typeId(e.type);
    if (type == Exiv2::invalidTypeId) throw std::invalid_argument("unknown type " + e.type);
    auto value = Exiv2::Value::create(type);
    // These two types take the raw bytes. Exiv2's text parser would add a closing NUL to an Ascii
    // value and read an undefined one as a list of numbers. The other types are parsed from their
    // text form, and text that fails to parse throws.
    if (type == Exiv2::asciiString || type == Exiv2::undefined) {
      value->read(reinterpret_cast<const Exiv2::byte*>(e.value.data()),
                  static_cast<long>(e.value.size()), Exiv2::littleEndian);
    } else if (value->read(e.value) != 0) {
      throw std::invalid_argument("bad value " + e.value + " for " + e.key);
    }
    data.add(Exiv2::ExifKey(e.key), value.get());
  }
  if (!thumbnail.empty()) {
    Exiv2::ExifThumb(data).setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(thumbnail.data()),
                                            static_cast<long>(thumbnail.size()));
  }
  Exiv2::MemIo io;
  Exiv2::TiffParser::encode(io, nullptr, 0, Exiv2::littleEndian, data, Exiv2::IptcData(),
                            Exiv2::XmpData());
  // Copied out because the mapped memory belongs to `io`, which ends with this function.
  return std::string(reinterpret_cast<const char*>(io.mmap()), io.size());
}

std::string raw_exif_block(const std::vector<RawEntry>& ifd0, const std::vector<RawEntry>& exif,
                           const std::vector<RawEntry>& gps, const std::vector<RawEntry>& interop) {
  std::vector<RawEntry> main = ifd0;
  std::vector<RawEntry> exif_dir = exif;
  // The interoperability pointer lives in the Exif directory, so an interoperability entry alone
  // is enough to require one.
  const bool has_exif = !exif.empty() || !interop.empty();
  // Pointer entries are counted before they are added, since they enlarge the directory and so
  // move everything behind it. With one entry each in IFD0 and Exif, `n0` is 2, the Exif directory
  // starts at 8 + 30 = 38 and the next one at 38 + 18 = 56.
  const std::size_t n0 = main.size() + (has_exif ? 1 : 0) + (gps.empty() ? 0 : 1);
  const std::size_t n_exif = has_exif ? exif_dir.size() + (interop.empty() ? 0 : 1) : 0;
  const std::uint32_t exif_at = static_cast<std::uint32_t>(8 + ifd_size(n0));
  const std::uint32_t gps_at =
      static_cast<std::uint32_t>(exif_at + (has_exif ? ifd_size(n_exif) : 0));
  const std::uint32_t interop_at =
      static_cast<std::uint32_t>(gps_at + (gps.empty() ? 0 : ifd_size(gps.size())));
  if (has_exif) main.push_back({0x8769, 4, 1, exif_at});
  if (!gps.empty()) main.push_back({0x8825, 4, 1, gps_at});
  if (!interop.empty()) exif_dir.push_back({0xA005, 4, 1, interop_at});

  std::string out("II*\0", 4);
  put32(out, 8);
  // The directories must follow in the order the offsets were computed: IFD0, Exif, GPS,
  // interoperability.
  put_ifd(out, main);
  if (has_exif) put_ifd(out, exif_dir);
  if (!gps.empty()) put_ifd(out, gps);
  if (!interop.empty()) put_ifd(out, interop);
  return out;
}

std::string tiff_numbers(bool big_endian, std::size_t width, std::vector<std::uint64_t> values) {
  std::string out;
  for (const std::uint64_t v : values) {
    for (std::size_t i = 0; i < width; ++i) {
      // For 0x8769 in two bytes, big-endian shifts by 8 then 0 and gives 87 69; little-endian
      // shifts by 0 then 8 and gives 69 87.
      const std::size_t shift = 8 * (big_endian ? width - 1 - i : i);
      out += static_cast<char>((v >> shift) & 0xFF);
    }
  }
  return out;
}

std::string tiff_block(bool big_endian, const std::vector<TiffEntry>& ifd0,
                       const std::vector<TiffEntry>& exif, const std::vector<TiffEntry>& gps) {
  const auto num = [&](std::size_t width, std::uint64_t v) {
    return tiff_numbers(big_endian, width, {v});
  };
  std::vector<std::vector<TiffEntry>> dirs{ifd0, exif, gps};
  // IFD0's pointers, with offsets filled in below.
  if (!exif.empty()) dirs[0].push_back({0x8769, 4, 1, ""});
  if (!gps.empty()) dirs[0].push_back({0x8825, 4, 1, ""});
  std::vector<std::size_t> starts;
  std::size_t at = 8;
  for (const auto& dir : dirs) {
    starts.push_back(at);
    // IFD0 is written even when empty, so it always takes up room. Another empty directory takes
    // none, and no added pointer refers to its start.
    if (!dir.empty() || &dir == &dirs[0]) at += ifd_size(dir.size());
  }
  std::size_t data_at = at;
  std::string data;
  // The explicit length keeps the NUL, which would otherwise end the string early.
  std::string out = big_endian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
  out += num(4, 8);
  for (std::size_t d = 0; d < dirs.size(); ++d) {
    if (dirs[d].empty() && d != 0) continue;
    out += num(2, dirs[d].size());
    for (const TiffEntry& e : dirs[d]) {
      std::string value = e.value;
      // An empty value under a pointer tag in IFD0 becomes the directory's start; a value given by
      // the caller is kept, so tests can point elsewhere.
      if (d == 0 && e.tag == 0x8769 && value.empty()) value = num(4, starts[1]);
      if (d == 0 && e.tag == 0x8825 && value.empty()) value = num(4, starts[2]);
      out += num(2, e.tag) + num(2, e.type) + num(4, e.count);
      if (value.size() <= 4) {
        // Short values are padded on the right in both byte orders, as TIFF left-justifies them in
        // the field.
        out += value + std::string(4 - value.size(), '\0');
      } else {
        // Larger values leave only their offset here. With a single 8-byte value in IFD0 the
        // directories end at 26, so that value is at 26 and a following one would be at 34.
        out += num(4, data_at + data.size());
        data += value;
        // Keeps the next value on an even offset, as TIFF requires.
        if (data.size() % 2) data += '\0';
      }
    }
    out += num(4, 0);  // no next directory
  }
  return out + data;
}

std::string with_segment(std::string_view jpeg, std::uint8_t marker, std::string_view payload) {
  // Starts behind the two SOI bytes. Each APP0 is skipped by its marker plus its stated length: a
  // length of 16 moves the position from 2 to 20.
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at + 1]) == 0xE0) {
    at += 2 + ((static_cast<unsigned char>(jpeg[at + 2]) << 8) |
               static_cast<unsigned char>(jpeg[at + 3]));
  }
  // The length field counts its own two bytes but not the marker, so a payload can hold at most
  // 65533 bytes.
  const std::size_t length = payload.size() + 2;
  if (length > 0xFFFF) throw std::invalid_argument("segment payload too large");
  std::string segment;
  segment += '\xFF';
  segment += static_cast<char>(marker);
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  segment += payload;
  std::string out(jpeg);
  out.insert(at, segment);
  return out;
}

std::string jpeg_with_exif_block(std::string_view tiff_block, std::string_view image) {
  const std::string base = image.empty() ? tiny_jpeg() : std::string(image);
  return with_segment(base, 0xE1, std::string(image_file::EXIF_HEADER) + std::string(tiff_block));
}

std::string jpeg_with_exif(const std::vector<ExifEntry>& entries, std::string_view image) {
  return jpeg_with_exif_block(exif_block(entries), image);
}

}  // namespace quenlo_tools::fixtures
