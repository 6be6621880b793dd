#pragma once
// Reading the track of a GPX document (GPX 1.0 or 1.1).
//
// What is read: gpx/trk/trkseg/trkpt elements (the GPX namespace prefix, if
// any, is ignored), each point's "lat" and "lon" attributes, and its "ele"
// (optional) and "time" children. Waypoints, routes and extensions are not
// read. A time's zone is dropped, not converted: 14:00:00+02:00 reads as
// 14:00:00. A point without a time cannot be placed on the track and is
// skipped (one warning says how many were).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/datetime.hpp"
#include "quenlo_tools/tracks/track.hpp"

namespace quenlo_tools::tracks {

// The track of the GPX file at `gpx_file`. Throws QuenloError: OSError when
// the file cannot be read, ParseError naming the file and the reason when it
// is not a GPX document or a point's position, elevation or time is
// malformed or out of range. Memory follows the points, not the size of the
// file: the document is read in pieces of about GPX_PIECE_BYTES (documents in
// other encodings than UTF-8 are read whole).
Track read_gpx_track(const std::string& gpx_file);

// The same, as the points of each segment, segments in document order.
std::vector<std::vector<GPXPoint>> parse_gpx(const std::string& gpx_file);

inline constexpr std::size_t GPX_PIECE_BYTES = 1 << 20;

// The same over a document in memory, read in pieces of `piece_bytes`;
// `name` stands for the file in messages, which give byte offsets.
std::vector<std::vector<GPXPoint>> parse_gpx_text(std::string_view document, std::string_view name,
                                                  std::size_t piece_bytes = GPX_PIECE_BYTES);
// The document parsed whole: what the reading in pieces must agree with.
std::vector<std::vector<GPXPoint>> parse_gpx_document(std::string document, std::string_view name);

// Whether `head`, the first bytes of a file, look like a GPX document: an
// XML declaration or a <gpx> element before any other text.
bool looks_like_gpx(std::string_view head);

// The zone offset of a GPX time as written ("+02:00"), when it has one that
// is not UTC; absent for "Z", "+00:00" or no zone at all.
std::optional<std::string> gpx_time_zone_offset(std::string_view text);

// A GPX time: YYYY-MM-DDThh:mm:ss with an optional fraction (digits beyond
// the microsecond are dropped) and an optional zone (Z, +hh:mm, +hhmm, +hh),
// which is ignored. Absent when the text is anything else or not a real
// date-time.
std::optional<DateTime> parse_gpx_time(std::string_view text);

}  // namespace quenlo_tools::tracks
