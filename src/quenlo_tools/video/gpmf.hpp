#pragma once
// GPS records out of a raw GPMF telemetry stream (the concatenated samples of
// a "gpmd" track, as a stream copy writes them). The reader knows nothing of
// MP4; it reads a flat byte source front to back.
//
// GPMF is key-length-value, big-endian:
//   key 4 bytes | type u8 | size u8 | repeat u16 | payload size*repeat bytes |
//   padding to the next multiple of 4
// Type 0 marks a container whose payload is more items. Containers are not
// followed as a tree: their payload is read as the next items, which flattens
// the stream into one sequence of leaf items. The keys acted upon:
//   DVID  ends the current GPS record (kept when it has points), starts one
//   STRM  (a container) starts a stream: the layout of the last one is gone
//   SCAL  element i (size 2: signed 16-bit; size 4: signed 32-bit) becomes
//         divisor i of the scale table, one table for the whole stream
//   TYPE  characters giving the layout of the stream's complex elements, one
//         per field: b B s S l L j J (signed and unsigned 8, 16, 32, 64-bit),
//         f d (32 and 64-bit floating point)
//   GPSU  "yymmddhhmmss.fff" UTC, the record's time (the last one wins)
//   GPSF  unsigned 32-bit fix of the record's GPS5 points: 0 none, 2 2D, 3 3D
//   GPS5  elements of five signed 32-bit numbers: latitude, longitude,
//         altitude, 2D speed, 3D speed, each divided by its divisor
//   GPS9  complex elements laid out as the stream's TYPE says, of at least
//         nine fields (later ones are not read), field i divided by divisor
//         i: latitude, longitude, altitude, 2D speed, 3D speed, days since
//         2000-01-01, seconds since midnight, dilution of precision, fix;
//         each sample has its own UTC time, so it needs no GPSU
// Every other key is skipped by its length.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/datetime.hpp"

namespace quenlo_tools::video::gpmf {

// A GPS5 point or a GPS9 sample.
struct GPSPoint {
  double lat = 0;  // degrees
  double lon = 0;  // degrees
  double alt = 0;  // metres
  double spd = 0;  // 2D speed
  double s3d = 0;  // 3D speed
  // GPS9: its own; GPS5: set by interpolate_times.
  std::optional<DateTime> time;
  std::optional<double> dop{};         // GPS9 only
  std::optional<std::uint32_t> fix{};  // GPS9 only: 0 none, 2 2D, 3 3D
};

struct GPSRecord {
  std::optional<DateTime> time;  // of its first GPS5 point; absent without GPSU
  std::vector<GPSPoint> gps;     // GPS5 points
  // The GPSF of its GPS5 points; absent without one.
  std::optional<std::uint32_t> fix{};
  std::vector<GPSPoint> gps9{};  // GPS9 samples
};

// The records with at least one GPS5 or GPS9 point, in stream order. Throws
// QuenloError: OSError for a file that cannot be read; ParseError "unknown
// scal size" for a SCAL element neither 2 nor 4 bytes, for a GPSU that is not
// valid UTF-8 or not in its form, for a GPSF element that is not 4 bytes, for
// a GPS5 element that is not 20 bytes, for a GPS9 without TYPE or whose TYPE
// has an unknown character, fewer than nine fields or another size than its
// elements, for a GPS9 time or fix out of range, for a GPS5 or GPS9 element
// cut short or that needs a divisor no SCAL has set (or that is 0). Data
// ending inside an item of any other key ends the stream without error.
std::vector<GPSRecord> parse_bin(const std::string& path);
std::vector<GPSRecord> parse_bin(io::ByteSource& source);

// "yymmddhhmmss.f" (one to six fraction digits) as UTC; years 00-68 are
// 2000-2068, 69-99 1969-1999. Throws QuenloError(ParseError).
DateTime parse_gpsu(std::string_view text);

// Spreads the record's GPS5 points evenly from its time up to `until`: point
// i gets time + i * step, step = (until - time) / n rounded to the
// microsecond, ties to even. Throws QuenloError(ValueError) for a record without time.
void interpolate_times(GPSRecord& frame, DateTime until);

}  // namespace quenlo_tools::video::gpmf
