// BlackVue recordings of arbitrary bytes: the box walk gives the GPS log's
// points sorted by time, or a QuenloError, and a camera model that is valid
// UTF-8 (it goes into descriptions). The logs themselves are fuzzed as text
// by blackvue_log_fuzzer.cpp.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/text.hpp"
#include "quenlo_tools/video/blackvue_utils.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlo_tools;
  namespace blackvue = video::blackvue_utils;
  io::MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    const auto points = blackvue::parse_gps_points(source);
    if (!std::is_sorted(points.begin(), points.end())) std::abort();
  } catch (const QuenloError&) {
  }
  try {
    if (!text::is_valid_utf8(blackvue::find_camera_model(source))) std::abort();
  } catch (const QuenloError&) {
  }
  return 0;
}
