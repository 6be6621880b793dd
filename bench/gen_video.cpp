// Writes one video whose telemetry records a drive (see
// tests/support/telemetry_video.hpp), for the demo and the benchmarks:
//
//   gen_video OUT.mp4 [--kind gopro|camm|blackvue] [--seconds N] [--parked]
//                     [--start YYYY_MM_DD_HH_MM_SS_sss] [--size WxH] [--rate FPS]
//                     [--codec NAME]
//
// The picture is FFmpeg's test pattern; the recording starts at --start (UTC,
// default 2021_06_01_10_00_00_000) and its creation time says when it ended.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "quenlo_tools/model/capture_time.hpp"
#include "support/telemetry_video.hpp"

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: gen_video OUT.mp4 [--kind gopro|camm|blackvue] [--seconds N] [--parked]\n"
               "                 [--start YYYY_MM_DD_HH_MM_SS_sss] [--size WxH] [--rate FPS]\n"
               "                 [--codec NAME]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quenlo_tools;
  using fixtures::Telemetry;
  if (argc < 2) usage();
  const std::string out = argv[1];
  Telemetry kind = Telemetry::gopro;
  int seconds = 10;
  fixtures::Drive drive{};
  std::string start = "2021_06_01_10_00_00_000";
  fixtures::VideoRecipe picture{};
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--kind") {
      const std::string k = value();
      if (k == "gopro") {
        kind = Telemetry::gopro;
      } else if (k == "camm") {
        kind = Telemetry::camm;
      } else if (k == "blackvue") {
        kind = Telemetry::blackvue;
      } else {
        usage();
      }
    } else if (arg == "--seconds") {
      seconds = std::atoi(value().c_str());
      if (seconds <= 0) usage();
    } else if (arg == "--parked") {
      drive.speed = 0;
    } else if (arg == "--start") {
      start = value();
    } else if (arg == "--size") {
      picture.size = value();
    } else if (arg == "--rate") {
      picture.rate = std::atoi(value().c_str());
      if (picture.rate <= 0) usage();
    } else if (arg == "--codec") {
      picture.codec = value();
    } else {
      usage();
    }
  }
  try {
    drive.start = capture_time_to_datetime(start);
    fixtures::make_drive_video(out, kind, drive, seconds, picture);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gen_video: %s\n", e.what());
    return 1;
  }
  return 0;
}
