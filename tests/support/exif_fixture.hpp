#pragma once
// JPEG images with EXIF built in code, for the EXIF tests and benchmarks.
//
// Two builders: `exif_block` sets well-formed tags through the EXIF library
// (keys and values in its notation), `raw_exif_block` writes directory entries
// byte by byte so that tests can hold what no library would write (an entry of
// an undefined type, a wrong count).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo_tools::fixtures {

struct ExifEntry {
  std::string key;    // "Exif.Photo.DateTimeOriginal"
  std::string type;   // "Ascii", "Rational", "SRational", "Short", "Long", "Byte", "Undefined"
  std::string value;  // "2021:03:04 12:34:56", "48/1 51/1 2400/100", "1"
};

// A TIFF block holding the entries (and a JPEG thumbnail in IFD1 if given).
// An "Ascii" value is stored as given: embedded NULs and blanks stay.
std::string exif_block(const std::vector<ExifEntry>& entries, std::string_view thumbnail = {});

struct RawEntry {
  std::uint16_t tag;
  std::uint16_t type;  // TIFF type number; any value, undefined ones too
  std::uint32_t count;
  std::uint32_t value;  // stored inline (little-endian) in the entry
};
// A little-endian TIFF block with IFD0 and, when not empty, an Exif, GPS and
// interoperability directory (pointed to from IFD0 and the Exif directory).
std::string raw_exif_block(const std::vector<RawEntry>& ifd0,
                           const std::vector<RawEntry>& exif = {},
                           const std::vector<RawEntry>& gps = {},
                           const std::vector<RawEntry>& interop = {});

// An entry with its value as stored, in the block's byte order: four bytes or
// fewer stay in the entry, more go after the directories.
struct TiffEntry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::string value;
};
// A TIFF block in either byte order with IFD0 and, when not empty, an Exif and
// a GPS directory, pointed to from the end of IFD0.
std::string tiff_block(bool big_endian, const std::vector<TiffEntry>& ifd0,
                       const std::vector<TiffEntry>& exif = {},
                       const std::vector<TiffEntry>& gps = {});
// `values` as numbers of `width` bytes (1, 2, 4 or 8) in the byte order.
std::string tiff_numbers(bool big_endian, std::size_t width, std::vector<std::uint64_t> values);

// `jpeg` with a segment (marker, payload) inserted right after SOI and any
// APP0 segments.
std::string with_segment(std::string_view jpeg, std::uint8_t marker, std::string_view payload);

// tiny_jpeg() (or `image`) with an EXIF APP1 segment holding `tiff_block`.
std::string jpeg_with_exif_block(std::string_view tiff_block, std::string_view image = {});
std::string jpeg_with_exif(const std::vector<ExifEntry>& entries, std::string_view image = {});

}  // namespace quenlo_tools::fixtures
