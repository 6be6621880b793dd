// GPX documents of arbitrary bytes: a list of segments or a QuenloError, and
// the reading in small pieces gives exactly what the whole-document reading
// gives, points and failures alike.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/tracks/gpx_reader.hpp"
#include "track_checks.hpp"

namespace {

using quenlo_tools::GPXPoint;
using quenlo_tools::QuenloError;
using Segments = std::vector<std::vector<GPXPoint>>;

struct Outcome {
  bool ok = false;
  Segments segments;
  std::string message;
};

template <class Read>
Outcome outcome(Read&& read) {
  Outcome o;
  try {
    o.segments = read();
    o.ok = true;
  } catch (const QuenloError& e) {
    o.message = e.what();
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tracks = quenlo_tools::tracks;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Outcome whole =
      outcome([&] { return tracks::parse_gpx_document(std::string(text), "fuzz.gpx"); });
  for (const auto& segment : whole.segments) fuzz::check_on_globe(segment);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
    const Outcome pieces = outcome([&] { return tracks::parse_gpx_text(text, "fuzz.gpx", piece); });
    if (pieces.ok != whole.ok || pieces.segments != whole.segments ||
        pieces.message != whole.message) {
      std::abort();
    }
  }
  return 0;
}
