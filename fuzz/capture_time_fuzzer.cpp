// Capture-time text from description files and file names: parsing never
// crashes, and whatever parses is written back to a text that parses to the
// same time truncated to the millisecond.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/capture_time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlo_tools;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const DateTime t = capture_time_to_datetime(text);
    const DateTime back = capture_time_to_datetime(datetime_to_capture_time(t));
    const auto truncated = std::chrono::floor<std::chrono::milliseconds>(t);
    if (back != truncated) std::abort();
  } catch (const QuenloError&) {
  }
  return 0;
}
