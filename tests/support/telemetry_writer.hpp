#pragma once
// Telemetry payloads built in code: CAMM samples, GPMF items and GoPro-style
// GPS payloads, and NMEA sentences with their checksums. Used by the tests,
// the fuzz seeds and the benchmarks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/support/datetime.hpp"

namespace quenlo_tools::fixtures::telemetry {

// ---- CAMM (little-endian) -------------------------------------------------------
// reserved u16, type u16, then `data` as given.
std::string camm_sample(std::uint16_t type, std::string_view data);
std::string camm_type5(double lat, double lon, double alt);
std::string camm_type6(double lat, double lon, float alt, double time_gps_epoch = 0);
std::string camm_gyro(float x, float y, float z);  // type 2

// ---- GPMF (big-endian) -------------------------------------------------------------
// key, type, size, repeat, payload, then zero padding to a multiple of 4.
std::string gpmf_item(std::string_view key, char type, std::uint8_t size, std::uint16_t repeat,
                      std::string_view payload);
// A container item (type 0) around already-built items.
std::string gpmf_container(std::string_view key, std::string_view items);

struct GpsFix {
  double lat, lon, alt, spd, s3d;
  // Written into GPS9 samples only, which carry their own time and fix.
  DateTime time{};
  std::uint16_t fix = 3;
  double dop = 1.25;
};

// The GPS streams of a payload.
struct GoProStreams {
  bool gps5 = true;
  std::optional<std::uint32_t> gpsf{};  // the GPS5 stream's GPSF, none when absent
  bool gps9 = false;                    // a GPS9 stream of the same fixes
};

// One telemetry payload as a GoPro writes it: DEVC { DVID, DVNM, STRM { SCAL
// (10000000, 10000000, 1000, 1000, 100), GPSF, GPSU, GPS5 }, STRM { TYPE
// "lllllllSS", SCAL (10000000, 10000000, 1000, 1000, 100, 1, 1000, 100, 1),
// GPS9 } } with the streams asked for; no GPSU when `gpsu` is empty, no GPS5
// or GPS9 item when `fixes` is empty.
std::string gopro_payload(std::string_view gpsu, const std::vector<GpsFix>& fixes,
                          const GoProStreams& streams = {});

// ---- NMEA -----------------------------------------------------------------------------
// "$" body "*" checksum.
std::string nmea(std::string_view body);

}  // namespace quenlo_tools::fixtures::telemetry
