// NMEA sentences of arbitrary bytes: a sentence or a QuenloError, and what
// parses is in range.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/geotag/nmea.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlo_tools;
  namespace nmea = geotag::nmea;
  try {
    const nmea::Sentence s =
        nmea::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto in_range = [](const std::optional<double>& v, double limit) {
      return !v || (*v >= -limit && *v <= limit);
    };
    const auto day = std::chrono::hours{24};
    if (s.gga && (!in_range(s.gga->latitude, 90) || !in_range(s.gga->longitude, 180) ||
                  (s.gga->time && *s.gga->time >= day))) {
      std::abort();
    }
    if (s.rmc && (!in_range(s.rmc->latitude, 90) || !in_range(s.rmc->longitude, 180))) std::abort();
  } catch (const QuenloError&) {
  }
  return 0;
}
