// Prints what the GPX source reads of GPX files: per segment the number of
// points and the first and last point; with --points every point.
//   quenlo_geotag_from_gpx_file [--points] FILE...
#include <fmt/format.h>

#include "quenlo_tools/tracks/gpx_reader.hpp"
#include "tool_common.hpp"

int main(int argc, char** argv) {
  using namespace quenlo_tools;
  const auto cl = tools::parse_command_line(argc, argv, "[--points] FILE...", {"--points"});
  const bool all = cl.has("--points");
  return tools::for_each_file(cl.paths, [all](const std::string& path) {
    const auto segments = tracks::parse_gpx(path);
    fmt::print("{}: {} segments\n", path, segments.size());
    for (std::size_t s = 0; s < segments.size(); ++s) {
      fmt::print("  segment {}: {} points\n", s, segments[s].size());
      tools::print_points(segments[s], all, "    ");
    }
  });
}
