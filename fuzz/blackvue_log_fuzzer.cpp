// BlackVue GPS logs of arbitrary text: points or a QuenloError; every point is
// on the globe; and the log read from the box it comes in (a "gps " box in a
// "free" box) gives the same points in time order, or the same failure.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/video/blackvue_utils.hpp"
#include "track_checks.hpp"

namespace {

using namespace quenlo_tools;
namespace blackvue = video::blackvue_utils;

// A box of `type` around `payload`, with a 32-bit size.
std::string box(std::string_view type, std::string_view payload) {
  const std::size_t size = 8 + payload.size();
  std::string out;
  for (const int shift : {24, 16, 8, 0}) out += static_cast<char>((size >> shift) & 0xFF);
  out += type;
  out += payload;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view log(reinterpret_cast<const char*>(data), size);
  std::vector<GPXPoint> points;
  const std::string error = fuzz::read_points([&] { return blackvue::parse_gps_log(log); }, points);
  fuzz::check_on_globe(points);
  std::sort(points.begin(), points.end());

  const std::string file = box("free", box("gps ", log));
  io::MemorySource source(file);
  std::vector<GPXPoint> from_file;
  if (fuzz::read_points([&] { return blackvue::parse_gps_points(source); }, from_file) != error ||
      from_file != points) {
    std::abort();
  }
  return 0;
}
