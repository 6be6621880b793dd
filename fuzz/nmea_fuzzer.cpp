// NMEA sentences of arbitrary bytes: a sentence or a QuenloError, what parses
// is in range, and the decoding without fields agrees with the full parse.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/geotag/nmea.hpp"

namespace {

using namespace quenlo_tools;
namespace nmea = geotag::nmea;

bool same(const std::optional<nmea::GGA>& a, const std::optional<nmea::GGA>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->time == b->time && a->latitude == b->latitude && a->longitude == b->longitude &&
                a->fix_quality == b->fix_quality && a->altitude == b->altitude);
}

bool same(const std::optional<nmea::RMC>& a, const std::optional<nmea::RMC>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->time == b->time && a->status == b->status && a->latitude == b->latitude &&
                a->longitude == b->longitude && a->date == b->date);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<nmea::Sentence> parsed;
  std::string parse_error;
  try {
    parsed = nmea::parse(text);
  } catch (const QuenloError& e) {
    parse_error = std::string(e.kind_name()) + e.what();
  }
  std::optional<nmea::Decoded> decoded;
  std::string decode_error;
  try {
    decoded = nmea::decode(text);
  } catch (const QuenloError& e) {
    decode_error = std::string(e.kind_name()) + e.what();
  }
  if (parse_error != decode_error || parsed.has_value() != decoded.has_value()) std::abort();
  if (!parsed) return 0;
  if (decoded->talker != parsed->talker || decoded->sentence_type != parsed->sentence_type ||
      !same(decoded->gga, parsed->gga) || !same(decoded->rmc, parsed->rmc)) {
    std::abort();
  }

  const auto in_range = [](const std::optional<double>& v, double limit) {
    return !v || (*v >= -limit && *v <= limit);
  };
  const auto day = std::chrono::hours{24};
  const nmea::Sentence& s = *parsed;
  if (s.gga && (!in_range(s.gga->latitude, 90) || !in_range(s.gga->longitude, 180) ||
                (s.gga->time && *s.gga->time >= day))) {
    std::abort();
  }
  if (s.rmc && (!in_range(s.rmc->latitude, 90) || !in_range(s.rmc->longitude, 180))) std::abort();
  return 0;
}
