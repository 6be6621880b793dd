// FFmpeg's progress report, which the tool reads while FFmpeg runs: arbitrary
// bytes give finite times, and the report read in pieces of any size gives
// exactly what it gives read at once.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "quenlo_tools/video/ffmpeg.hpp"

namespace {

std::vector<double> read_in_pieces(std::string_view report, std::size_t piece) {
  std::vector<double> seconds;
  quenlo_tools::video::ffmpeg::ProgressReader reader([&](double s) { seconds.push_back(s); });
  for (std::size_t at = 0; at < report.size(); at += piece) reader.feed(report.substr(at, piece));
  return seconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view report(reinterpret_cast<const char*>(data), size);
  const std::vector<double> whole = read_in_pieces(report, report.size() + 1);
  for (const double s : whole) {
    if (!std::isfinite(s)) std::abort();
  }
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    if (read_in_pieces(report, piece) != whole) std::abort();
  }
  return 0;
}
