// NMEA logs of arbitrary bytes: a track or a QuenloError; every point of the
// track is in range and the track is in time order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/geotag/geotag_from_nmea_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlo_tools;
  try {
    const auto points = geotag::nmea_points_from_text(
        std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.nmea");
    for (const GPXPoint& p : points) {
      if (!(std::fabs(p.lat) <= 90) || !(std::fabs(p.lon) <= 180)) std::abort();
      if (p.alt && !std::isfinite(*p.alt)) std::abort();
    }
    if (!std::is_sorted(points.begin(), points.end())) std::abort();
  } catch (const QuenloError&) {
  }
  return 0;
}
