// BlackVue GPS logs of arbitrary bytes, alone and as the file they come in:
// points sorted by time, or a QuenloError.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/geotag/blackvue_utils.hpp"
#include "quenlo_tools/support/byte_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlo_tools;
  namespace blackvue = geotag::blackvue_utils;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    blackvue::parse_gps_log(bytes);
  } catch (const QuenloError&) {
  }
  io::MemorySource source(bytes);
  try {
    const auto points = blackvue::parse_gps_points(source);
    if (!std::is_sorted(points.begin(), points.end())) std::abort();
  } catch (const QuenloError&) {
  }
  try {
    blackvue::find_camera_model(source);
  } catch (const QuenloError&) {
  }
  return 0;
}
