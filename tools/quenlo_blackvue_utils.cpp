// Prints the GPS log of BlackVue videos as GPX documents described with the
// camera model.
//   quenlo_blackvue_utils PATH...
#include <fmt/format.h>

#include "quenlo_tools/video/blackvue_utils.hpp"
#include "quenlo_tools/video/utils.hpp"
#include "tool_common.hpp"

int main(int argc, char** argv) {
  using namespace quenlo_tools;
  namespace blackvue = video::blackvue_utils;
  const auto cl = tools::parse_command_line(argc, argv, "PATH...", {});
  return tools::for_each_file(tools::expand_video_paths(cl.paths), [](const std::string& path) {
    video::utils::GPXDocument gpx =
        video::utils::convert_points_to_gpx(blackvue::parse_gps_points(path));
    gpx.description = "Extracted from " + blackvue::find_camera_model(path);
    fmt::print("{}", gpx.to_xml());
  });
}
