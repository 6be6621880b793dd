/*
 * Turns a CAMM track into the epoch-relative points that the VideoSource base asks for through
 * read_points().
 */
#include "quenlo_tools/geotag/geotag_from_camm.hpp"

#include <utility>

#include "quenlo_tools/support/datetime.hpp"
#include "quenlo_tools/video/camm_parser.hpp"

namespace quenlo_tools::geotag {

// The `true` asks for anchoring at the earliest image; without it the points would stay in 1970,
// far from the frames' times.
GeotagFromCAMM::GeotagFromCAMM(std::string image_dir, const std::string& source_path,
                               double offset_time)
    : VideoSource({"CAMM", "Stationary CAMM video"}, std::move(image_dir), source_path,
                  {false, true, offset_time}) {}

std::vector<GPXPoint> GeotagFromCAMM::read_points(const std::string& video) {
  const std::vector<video::camm_parser::DeltaPoint> deltas = video::camm_parser::parse_gpx(video);
  std::vector<GPXPoint> points;
  points.reserve(deltas.size());
  for (const video::camm_parser::DeltaPoint& p : deltas) {
    // A delta of 2.5 becomes 1970-01-01 00:00:02.500.
    points.push_back(GPXPoint{DateTime{} + seconds_to_micros(p.delta), p.lat, p.lon, p.alt});
  }
  return points;
}

}  // namespace quenlo_tools::geotag
