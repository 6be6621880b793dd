#pragma once
// Position points out of the Camera Motion Metadata ("camm") track of an MP4
// file. Each sample of the track is one reading, little-endian:
//   reserved u16 | type u16 | data (layout by type)
// Types 5 (latitude, longitude, altitude: three doubles) and 6 (a GPS
// reading of 56 bytes) carry positions; the others (orientation, exposure,
// gyroscope, acceleration, position, magnetic field) are read for their
// length only and give nothing, and unknown types are skipped. A point's time
// is its sample's start time in the track, never the GPS time of type 6.

#include <string>
#include <vector>

#include "quenlo_tools/support/byte_source.hpp"

namespace quenlo_tools::video::camm_parser {

struct DeltaPoint {
  double delta = 0;  // seconds from the start of the track
  double lat = 0;
  double lon = 0;
  double alt = 0;

  bool operator==(const DeltaPoint&) const = default;
};

// The points of the first "camm" track that yields any, in sample order;
// empty when none does. Tracks before it must have decodable sample tables.
// Throws QuenloError: OSError for a file that cannot be read; the box walk's
// RangeError and the sample tables' ParseError for any track visited;
// ParseError for a CAMM sample too short for its type's layout.
std::vector<DeltaPoint> parse_gpx(const std::string& path);
std::vector<DeltaPoint> parse_gpx(io::ByteSource& stream);

}  // namespace quenlo_tools::video::camm_parser
