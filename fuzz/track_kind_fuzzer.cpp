// The first bytes of a track file, looked at to tell a GPX document from an
// NMEA log when the user named the other kind: any bytes give an answer.
#include <cstdint>
#include <string_view>

#include "quenlo_tools/tracks/gpx_reader.hpp"
#include "quenlo_tools/tracks/nmea.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tracks = quenlo_tools::tracks;
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  (void)tracks::looks_like_gpx(head);
  (void)tracks::nmea::looks_like_nmea(head);
  (void)tracks::gpx_time_zone_offset(head);
  return 0;
}
