/*
 * Builds telemetry bytes by joining strings, from small fields up to whole payloads. CAMM samples
 * are a type header before little-endian fields. GPMF nests: items are padded to 4 bytes,
 * containers wrap finished items, and gopro_payload assembles both into one device block. Lengths
 * and counts are taken from the arguments unchecked, so callers must pass sizes that match their
 * data.
 */
#include "support/telemetry_writer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "support/mp4_writer.hpp"

namespace quenlo_tools::fixtures::telemetry {

using mp4::be16;
using mp4::be32;
using mp4::le16;
using mp4::le32;
using mp4::le_f32;
using mp4::le_f64;

std::string camm_sample(std::uint16_t type, std::string_view data) {
  return le16(0) + le16(type) + std::string(data);
}

std::string camm_type5(double lat, double lon, double alt) {
  return camm_sample(5, le_f64(lat) + le_f64(lon) + le_f64(alt));
}

std::string camm_type6(double lat, double lon, float alt, double time_gps_epoch) {
  // Altitude is a 32-bit float here, where type 5 stores it as a double; the field order and
  // widths are the sample's whole layout, as nothing in it labels them.
  std::string data = le_f64(time_gps_epoch) + le32(3) + le_f64(lat) + le_f64(lon) + le_f32(alt);
  for (int i = 0; i < 6; ++i) data += le_f32(0.5f);  // accuracies and velocities
  return camm_sample(6, data);
}

std::string camm_gyro(float x, float y, float z) {
  return camm_sample(2, le_f32(x) + le_f32(y) + le_f32(z));
}

std::string gpmf_item(std::string_view key, char type, std::uint8_t size, std::uint16_t repeat,
                      std::string_view payload) {
  std::string out = std::string(key) + std::string(1, type) +
                    std::string(1, static_cast<char>(size)) + be16(repeat) + std::string(payload);
  // Padding follows the declared size, so `payload` must hold exactly size * repeat bytes.
  // "Camera" (6 * 1) gets two zero bytes, "GPS" (1 * 3) gets one, and a multiple of 4 gets none.
  const std::size_t total = std::size_t{size} * repeat;
  if (total % 4 != 0) out += std::string(4 - total % 4, '\0');
  return out;
}

// `items` must be a multiple of 4 bytes long, which gpmf_item's padding ensures. The 16-bit count
// limits the payload to 65535 * 4 = 262140 bytes.
std::string gpmf_container(std::string_view key, std::string_view items) {
  // The size field of a container counts 4-byte units of its payload.
  return std::string(key) + std::string(1, '\0') + std::string(1, '\4') +
         be16(static_cast<std::uint16_t>(items.size() / 4)) + std::string(items);
}

namespace {

// Rounds to the nearest integer and keeps negative values in two's complement: 48.1371 at 1e7
// becomes 481371000. Even 180 degrees, 1800000000, fits in 32 bits.
std::string scaled(double v, double scale) {
  return be32(static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v * scale))));
}

// One divisor per field, in the order of the fields. They must match the factors given to
// scaled(), or a reader dividing by them gets wrong values.
std::string scal(const std::vector<std::uint32_t>& divisors) {
  std::string payload;
  for (const std::uint32_t d : divisors) payload += be32(d);
  return gpmf_item("SCAL", 'l', 4, static_cast<std::uint16_t>(divisors.size()), payload);
}

// Days since 2000-01-01 and milliseconds since midnight, then DOP and fix.
std::string gps9_sample(const GpsFix& f) {
  namespace chrono = std::chrono;
  const chrono::sys_days epoch{chrono::year{2000} / 1 / 1};
  const auto since = chrono::floor<chrono::milliseconds>(f.time - epoch);
  // Rounding down keeps the remainder within one day, even before 2000. A fix at 2000-01-02
  // 00:00:01.5 gives 1 day and 1500 ms.
  const auto whole_days = chrono::floor<chrono::days>(since);
  // Seven 32-bit and two 16-bit fields make 32 bytes, matching the TYPE string and the item size
  // in gopro_payload. A DOP of 1.25 is stored as 125.
  return scaled(f.lat, 1e7) + scaled(f.lon, 1e7) + scaled(f.alt, 1e3) + scaled(f.spd, 1e3) +
         scaled(f.s3d, 1e2) + be32(static_cast<std::uint32_t>(whole_days.count())) +
         be32(static_cast<std::uint32_t>((since - whole_days).count())) +
         be16(static_cast<std::uint16_t>(std::lround(f.dop * 100))) + be16(f.fix);
}

}  // namespace

std::string gopro_payload(std::string_view gpsu, const std::vector<GpsFix>& fixes,
                          const GoProStreams& streams) {
  std::string device =
      gpmf_item("DVID", 'L', 4, 1, be32(1)) + gpmf_item("DVNM", 'c', 6, 1, "Camera");
  if (streams.gps5) {
    std::string stream = gpmf_item("STNM", 'c', 1, 3, "GPS");
    stream += scal({10000000, 10000000, 1000, 1000, 100});
    if (streams.gpsf) stream += gpmf_item("GPSF", 'L', 4, 1, be32(*streams.gpsf));
    if (!gpsu.empty()) stream += gpmf_item("GPSU", 'U', 16, 1, gpsu);
    if (!fixes.empty()) {
      std::string points;
      for (const GpsFix& f : fixes) {
        points += scaled(f.lat, 1e7) + scaled(f.lon, 1e7) + scaled(f.alt, 1e3) +
                  scaled(f.spd, 1e3) + scaled(f.s3d, 1e2);
      }
      stream += gpmf_item("GPS5", 'l', 20, static_cast<std::uint16_t>(fixes.size()), points);
    }
    device += gpmf_container("STRM", stream);
  }
  if (streams.gps9) {
    // TYPE and SCAL come before the GPS9 item because GPMF descriptions apply to the data that
    // follows them in the stream.
    std::string stream = gpmf_item("STNM", 'c', 4, 1, "GPS9") +
                         gpmf_item("TYPE", 'c', 9, 1, "lllllllSS") +
                         scal({10000000, 10000000, 1000, 1000, 100, 1, 1000, 100, 1});
    if (!fixes.empty()) {
      std::string samples;
      for (const GpsFix& f : fixes) samples += gps9_sample(f);
      stream += gpmf_item("GPS9", '?', 32, static_cast<std::uint16_t>(fixes.size()), samples);
    }
    device += gpmf_container("STRM", stream);
  }
  return gpmf_container("DEVC", device);
}

std::string nmea(std::string_view body) {
  unsigned sum = 0;
  // The cast stops a byte above 127 from being sign-extended, which would print more than two hex
  // digits.
  for (const char c : body) sum ^= static_cast<unsigned char>(c);
  return fmt::format("${}*{:02X}", body, sum);
}

}  // namespace quenlo_tools::fixtures::telemetry
