// Prints the GPS track of a GoPro video as a GPX document, then logs whether
// the camera stood still and how far it travelled.
//   quenlo_geotag_from_gopro VIDEO
#include <fmt/format.h>

#include "quenlo_tools/geotag/geotag_from_gopro.hpp"
#include "quenlo_tools/geotag/video_source.hpp"
#include "quenlo_tools/model/geo.hpp"
#include "quenlo_tools/video/utils.hpp"
#include "tool_common.hpp"

int main(int argc, char** argv) {
  using namespace quenlo_tools;
  const log::Logger LOG{"quenlo_tools.geotag.geotag_from_gopro"};
  const auto cl = tools::parse_command_line(argc, argv, "VIDEO", {});
  return tools::for_each_file(cl.paths, [&](const std::string& path) {
    std::vector<GPXPoint> points = geotag::get_points_from_gpmf(path);
    const bool stationary = geotag::is_stationary(points);
    double total = 0.0;
    for (std::size_t i = 1; i < points.size(); ++i) {
      total +=
          geo::gps_distance({points[i - 1].lat, points[i - 1].lon}, {points[i].lat, points[i].lon});
    }
    fmt::print("{}", video::utils::convert_points_to_gpx(std::move(points)).to_xml());
    std::fflush(stdout);
    LOG.info("Stationary: {}", stationary ? "True" : "False");
    LOG.info("Total distance: {:f}", total);
  });
}
