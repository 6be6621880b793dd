#include "support/video_builder.hpp"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "quenlo_tools/support/process.hpp"

namespace quenlo_tools::fixtures {

void make_video(const std::filesystem::path& path, const VideoSpec& spec) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::vector<std::string> args{"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  const std::string seconds = fmt::format("{}", spec.seconds);
  for (int i = 0; i < spec.video_streams; ++i) {
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             fmt::format("testsrc=size={}:rate={}:duration={}", spec.size,
                                         spec.rate, seconds)});
  }
  if (spec.audio) {
    args.insert(args.end(),
                {"-f", "lavfi", "-i", fmt::format("sine=frequency=440:duration={}", seconds)});
  }
  const int inputs = spec.video_streams + (spec.audio ? 1 : 0);
  for (int i = 0; i < inputs; ++i) args.insert(args.end(), {"-map", std::to_string(i)});
  if (spec.video_streams > 0) args.insert(args.end(), {"-c:v", spec.codec});
  if (spec.creation_time) {
    args.insert(args.end(), {"-metadata", "creation_time=" + *spec.creation_time});
    if (spec.video_streams > 0) {
      args.insert(args.end(), {"-metadata:s:v:0", "creation_time=" + *spec.creation_time});
    }
  }
  if (!spec.format.empty()) args.insert(args.end(), {"-f", spec.format});
  args.push_back(path.string());
  const process::Outcome outcome = process::run(args);
  if (!outcome.started() || outcome.returncode != 0) {
    throw std::runtime_error("ffmpeg could not make the test video " + path.string());
  }
}

std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  return path;
}

}  // namespace quenlo_tools::fixtures
