// ffprobe's standard output, which carries text from the video file (tags such
// as creation_time): decoding it, picking the video streams and reading the
// duration and creation time never crash, and every failure text is valid
// UTF-8 so it can reach logs and JSON error records.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/process/sample_video.hpp"
#include "quenlo_tools/support/text.hpp"
#include "quenlo_tools/video/ffmpeg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlo_tools;
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  try {
    const auto streams = video::ffmpeg::video_streams_of(video::ffmpeg::parse_probe_output(output));
    if (streams.empty()) return 0;
    const auto [duration, creation] = duration_and_creation_time(streams, "v.mp4");
    if (!std::isfinite(duration)) std::abort();
    (void)creation;
  } catch (const QuenloError& e) {
    if (!text::is_valid_utf8(e.what())) std::abort();
  }
  return 0;
}
