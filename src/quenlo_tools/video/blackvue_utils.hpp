#pragma once
// The GPS log and camera model that BlackVue dash cameras store in their MP4
// files, as boxes inside a top-level "free" box:
//   free
//     "gps "  text lines "[<camera clock ms>]<NMEA sentence>", ending in LF,
//             CR or CR LF; the clock counts milliseconds since 1970-01-01
//             on the camera's local clock
//     "cprt"  ";"-separated text fields, the second the model name
//     ...     anything else, skipped by its size
// The camera clock is local time; it is shifted to UTC by the whole number of
// hours between the first GGA fix's camera clock and its GPS date and time
// (RMC date plus GGA time), and points are then moved 1.8 s earlier.
//
// Logs are read leniently where real cameras write damage: a line that is not
// UTF-8 and a GGA sentence the NMEA parser rejects are skipped (logged at
// DEBUG) instead of ending the parse, since one torn line must not throw
// away every good fix of the recording.

#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/byte_source.hpp"

namespace quenlo_tools::video::blackvue_utils {

// The points of the GPS logs of the first top-level "free" box that has a
// "gps " child (all its "gps " children, each parsed on its own), sorted by
// time, latitude, longitude and altitude; empty without such a box. Throws
// QuenloError: OSError; the box walk's RangeError/ParseError; ParseError from
// parse_gps_log.
std::vector<GPXPoint> parse_gps_points(const std::string& path);
std::vector<GPXPoint> parse_gps_points(io::ByteSource& stream);

// The points of one GPS log (the payload of one "gps " box), in log order.
// Throws QuenloError(ParseError) for a GGA line with no camera clock at or
// before it, a clock beyond the year 9999, a first fix without UTC time, and
// valid fixes without any valid RMC date.
std::vector<GPXPoint> parse_gps_log(std::string_view log);

// The second ";" field of the first non-empty-model "cprt" child of the first
// top-level "free" box; "" when there is none. Throws like parse_gps_points.
std::string find_camera_model(const std::string& path);
std::string find_camera_model(io::ByteSource& stream);

// True when every point lies within 10 m of the first (the distance given is
// strictly below 10).
bool is_video_stationary(double max_distance_from_start);

}  // namespace quenlo_tools::video::blackvue_utils
