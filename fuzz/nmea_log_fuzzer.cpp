// NMEA logs of arbitrary bytes: a track or a QuenloError; every point of the
// track is in range and the track is in time order; read in small blocks,
// the log gives the same track or the same error.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/geotag/geotag_from_nmea_file.hpp"
#include "track_checks.hpp"

namespace {

using namespace quenlo_tools;

// The points, or the error as "{kind}: {message}".
std::string read(std::string_view log, std::size_t block_bytes, std::vector<GPXPoint>& points) {
  return fuzz::read_points(
      [&] { return geotag::nmea_points_from_text(log, "fuzz.nmea", block_bytes); }, points);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view log(reinterpret_cast<const char*>(data), size);
  std::vector<GPXPoint> points;
  const std::string error = read(log, geotag::NMEA_BLOCK_BYTES, points);
  if (error.empty()) {
    fuzz::check_on_globe(points);
    if (!std::is_sorted(points.begin(), points.end())) std::abort();
  }
  for (const std::size_t block_bytes : {1, 7, 64}) {
    std::vector<GPXPoint> in_blocks;
    if (read(log, block_bytes, in_blocks) != error || in_blocks != points) std::abort();
  }
  return 0;
}
