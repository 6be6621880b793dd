// Prints the CAMM positions of videos as GPX documents, each point at
// 1970-01-01 plus its time in the track.
//   quenlo_camm_parser PATH...
#include <fmt/format.h>

#include "quenlo_tools/video/camm_parser.hpp"
#include "quenlo_tools/video/utils.hpp"
#include "tool_common.hpp"

int main(int argc, char** argv) {
  using namespace quenlo_tools;
  const auto cl = tools::parse_command_line(argc, argv, "PATH...", {});
  return tools::for_each_file(tools::expand_video_paths(cl.paths), [](const std::string& path) {
    std::vector<GPXPoint> points;
    for (const auto& p : video::camm_parser::parse_gpx(path)) {
      points.push_back({UNIX_EPOCH + seconds_to_micros(p.delta), p.lat, p.lon, p.alt});
    }
    fmt::print("{}", video::utils::convert_points_to_gpx(std::move(points)).to_xml());
  });
}
