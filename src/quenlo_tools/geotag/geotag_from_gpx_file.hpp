#pragma once
// The geotag source for a GPX file (GPX 1.0 or 1.1): every segment of every
// track is read, the segments are merged into one track, the photos are placed
// on it by capture time, and orientation, make and model are added from each
// photo's own EXIF.
//
// What is read of a GPX document: gpx/trk/trkseg/trkpt elements (the GPX
// namespace prefix, if any, is ignored), each point's "lat" and "lon"
// attributes, and its "ele" (optional) and "time" children. Waypoints, routes
// and extensions are not read. A time's zone is dropped, not converted:
// 14:00:00+02:00 reads as 14:00:00. A point without a time cannot be placed on
// the track and is skipped (one warning says how many were).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/geotag/geotag_from_generic.hpp"
#include "quenlo_tools/support/datetime.hpp"
#include "quenlo_tools/types.hpp"

namespace quenlo_tools::geotag {

// The points of each segment of each track, segments in document order.
// Throws QuenloError: OSError when the file cannot be read, ParseError naming
// the file and the reason when it is not a GPX document or a point's
// position, elevation or time is malformed or out of range. Memory follows
// the points, not the size of the file: the document is read in pieces of
// about GPX_PIECE_BYTES (documents in other encodings than UTF-8 are read
// whole).
std::vector<std::vector<GPXPoint>> parse_gpx(const std::string& gpx_file);

inline constexpr std::size_t GPX_PIECE_BYTES = 1 << 20;

// The same over a document in memory, read in pieces of `piece_bytes`;
// `name` stands for the file in messages, which give byte offsets.
std::vector<std::vector<GPXPoint>> parse_gpx_text(std::string_view document, std::string_view name,
                                                  std::size_t piece_bytes = GPX_PIECE_BYTES);
// The document parsed whole: what the reading in pieces must agree with.
std::vector<std::vector<GPXPoint>> parse_gpx_document(std::string document, std::string_view name);

// A GPX time: YYYY-MM-DDThh:mm:ss with an optional fraction (digits beyond
// the microsecond are dropped) and an optional zone (Z, +hh:mm, +hhmm, +hh),
// which is ignored. Absent when the text is anything else or not a real
// date-time.
std::optional<DateTime> parse_gpx_time(std::string_view text);

class GeotagFromGPXFile : public GeotagFromGeneric {
 public:
  // Reads the file at once (see parse_gpx for what it throws) and logs a
  // warning when it holds more than one segment.
  GeotagFromGPXFile(std::string image_dir, std::vector<std::string> images,
                    const std::string& source_path, bool use_gpx_start_time = false,
                    double offset_time = 0.0);

  // One record per listed image, as the track interpolation gives them, each
  // description followed by the photo's orientation, make and model.
  Records to_description() override;

  ~GeotagFromGPXFile() override;

 private:
  class Interpolation;
  std::unique_ptr<Interpolation> m_interpolation;
};

}  // namespace quenlo_tools::geotag
