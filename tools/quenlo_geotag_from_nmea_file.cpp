// Prints the track the NMEA source reads of NMEA logs: the number of points
// and the first and last point; with --points every point.
//   quenlo_geotag_from_nmea_file [--points] FILE...
#include <fmt/format.h>

#include "quenlo_tools/geotag/geotag_from_nmea_file.hpp"
#include "tool_common.hpp"

int main(int argc, char** argv) {
  using namespace quenlo_tools;
  const auto cl = tools::parse_command_line(argc, argv, "[--points] FILE...", {"--points"});
  const bool all = cl.has("--points");
  return tools::for_each_file(cl.paths, [all](const std::string& path) {
    const auto points = geotag::get_lat_lon_time_from_nmea(path);
    fmt::print("{}: {} points\n", path, points.size());
    tools::print_points(points, all, "  ");
  });
}
