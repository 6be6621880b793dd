// Prints the track the NMEA source reads of NMEA logs: the number of points
// and the first and last point; with --points every point.
//   quenlo_geotag_from_nmea_file [--points] FILE...
#include <fmt/format.h>

#include "quenlo_tools/geotag/geotag_from_nmea_file.hpp"
#include "quenlo_tools/support/text.hpp"
#include "tool_common.hpp"

namespace {

std::string point_text(const quenlo_tools::GPXPoint& p) {
  using quenlo_tools::text::repr_double;
  return fmt::format("{} {} {} {}", quenlo_tools::to_display(p.time), repr_double(p.lat),
                     repr_double(p.lon), p.alt ? repr_double(*p.alt) : "-");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quenlo_tools;
  const auto cl = tools::parse_command_line(argc, argv, "[--points] FILE...", {"--points"});
  const bool all = cl.has("--points");
  return tools::for_each_file(cl.paths, [all](const std::string& path) {
    const auto points = geotag::get_lat_lon_time_from_nmea(path);
    fmt::print("{}: {} points\n", path, points.size());
    if (all) {
      for (const auto& p : points) fmt::print("  {}\n", point_text(p));
    } else if (!points.empty()) {
      fmt::print("  first {}\n  last  {}\n", point_text(points.front()), point_text(points.back()));
    }
  });
}
