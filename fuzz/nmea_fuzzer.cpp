// NMEA sentences of arbitrary bytes: a sentence or a QuenloError, what parses
// is in range, and the decoding without fields agrees with the full parse.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/tracks/nmea.hpp"

namespace {

using namespace quenlo_tools;
namespace nmea = tracks::nmea;

// "{kind}{message}" of what `read` throws, or empty.
template <class Read>
std::string failure_of(Read&& read) {
  try {
    read();
  } catch (const QuenloError& e) {
    return std::string(e.kind_name()) + e.what();
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<nmea::Sentence> parsed;
  std::optional<nmea::Decoded> decoded;
  if (failure_of([&] { parsed = nmea::parse(text); }) !=
          failure_of([&] { decoded = nmea::decode(text); }) ||
      parsed.has_value() != decoded.has_value()) {
    std::abort();
  }
  if (!parsed) return 0;
  if (decoded->talker != parsed->talker || decoded->sentence_type != parsed->sentence_type ||
      decoded->gga != parsed->gga || decoded->rmc != parsed->rmc) {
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
