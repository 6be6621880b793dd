#pragma once
// GPS tracks and photos to place on them, built in code: a GPX document and
// the same track as an NMEA log, and photos whose EXIF holds only a capture
// time and camera details.

#include <string>
#include <string_view>

namespace quenlo_tools::fixtures {

// The track: a point every 10 s from 2021-03-04 12:00:00 to 12:02:00, 0.0001
// degrees (about 11 m) further north each time, 500 m high and 1 m higher
// each time.
inline constexpr int TRACK_POINTS = 13;
double track_lat(double seconds);

// The track as GPX, in two segments when asked; each time is written with
// `zone` after it ("Z", "+02:00").
std::string gpx_track(bool two_segments = false, std::string_view zone = "Z");

// One NMEA sentence with its checksum and line end, from what lies between
// "$" and "*".
std::string nmea_sentence(std::string_view body);
// The same track as an NMEA log of RMC and GGA sentences.
std::string nmea_track();

// A JPEG taken `seconds` after 2021-03-04 12:00:00 (hours may follow), with
// no position of its own.
std::string track_photo(double seconds);

}  // namespace quenlo_tools::fixtures
