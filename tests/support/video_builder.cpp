/*
 * Creates test videos by running FFmpeg on generated pictures and sound, and rebuilds them with
 * telemetry added. make_telemetry_video encodes a plain MP4 with make_video, reads its video track
 * back into memory, then writes a new file holding that track, the extra tracks and the extra
 * boxes. write_script stands apart and produces small executable shell scripts.
 */
#include "support/video_builder.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/subprocess.hpp"
#include "quenlo_tools/video/simple_mp4_parser.hpp"

namespace quenlo_tools::fixtures {

void make_video(const std::filesystem::path& path, const VideoRecipe& recipe) {
  // A bare file name has an empty parent, which create_directories would reject.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // Keeps FFmpeg from waiting on a terminal: it reads no input and overwrites an existing file
  // without asking.
  std::vector<std::string> args{"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  const std::string seconds = fmt::format("{}", recipe.seconds);
  for (int i = 0; i < recipe.video_streams; ++i) {
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             fmt::format("testsrc=size={}:rate={}:duration={}", recipe.size,
                                         recipe.rate, seconds)});
  }
  if (recipe.audio) {
    args.insert(args.end(),
                {"-f", "lavfi", "-i", fmt::format("sine=frequency=440:duration={}", seconds)});
  }
  const int inputs = recipe.video_streams + (recipe.audio ? 1 : 0);
  // Without explicit maps FFmpeg would pick a single video stream. Two pictures and sound give
  // inputs 0, 1 and 2, all mapped.
  for (int i = 0; i < inputs; ++i) args.insert(args.end(), {"-map", std::to_string(i)});
  if (recipe.video_streams > 0) args.insert(args.end(), {"-c:v", recipe.codec});
  if (recipe.creation_time) {
    args.insert(args.end(), {"-metadata", "creation_time=" + *recipe.creation_time});
    if (recipe.video_streams > 0) {
      args.insert(args.end(), {"-metadata:s:v:0", "creation_time=" + *recipe.creation_time});
    }
  }
  // FFmpeg applies options to the next file named, so the output format must follow the inputs and
  // come right before the path.
  if (!recipe.format.empty()) args.insert(args.end(), {"-f", recipe.format});
  args.push_back(path.string());
  const subprocess::Outcome outcome = subprocess::run(args);
  if (!outcome.started() || outcome.returncode != 0) {
    throw std::runtime_error("ffmpeg could not make the test video " + path.string());
  }
}

namespace {

namespace mp4p = video::simple_mp4_parser;

// 1904-01-01 00:00:00 UTC, the epoch of MP4 times, in Unix seconds.
constexpr std::int64_t MP4_EPOCH_UNIX_SECONDS = -2082844800;

// The first video track of an FFmpeg-made MP4, with its sample data read.
mp4::Track read_video_track(const std::filesystem::path& path) {
  io::FileSource file(path.string());
  auto traks = mp4p::parse_path(file, {"moov", "trak"});
  while (const auto trak = traks.next()) {
    auto samples = mp4p::parse_samples_from_trak(file, trak->maxsize);
    mp4::Track track;
    track.timescale = samples.mdhd().timescale;
    std::vector<double> times;
    while (const auto sample = samples.next()) {
      const auto& entry = *sample->description;
      // Leaving at the first sample of another kind keeps `samples` empty, and the check below
      // then moves on to the next track.
      if (entry.format != "mp4v" && entry.format != "avc1") break;
      track.format = entry.format;
      track.entry_data = entry.data;
      // Copies the sample's bytes into memory, so the encoded file can be deleted afterwards.
      file.seek(sample->offset);
      track.samples.push_back(file.read_up_to(sample->size));
      times.push_back(sample->delta);
    }
    if (track.samples.empty()) continue;
    if (times.size() > 1) {
      track.sample_delta = static_cast<std::uint32_t>(
          std::lround((times.back() - times.front()) / static_cast<double>(times.size() - 1) *
                      track.timescale));
    }
    // Visual sample entry: 16 bytes of predefined and reserved fields, then
    // width and height.
    const auto u16 = [&](std::size_t at) {
      // Big-endian: bytes 0x02 0x80 give 640. at() throws if the entry is too short.
      return static_cast<std::uint16_t>(static_cast<unsigned char>(track.entry_data.at(at)) << 8 |
                                        static_cast<unsigned char>(track.entry_data.at(at + 1)));
    };
    track.width = u16(16);
    track.height = u16(18);
    return track;
  }
  throw std::runtime_error("no video track in " + path.string());
}

}  // namespace

void make_telemetry_video(const std::filesystem::path& path, const TelemetryVideoRecipe& recipe) {
  VideoRecipe encoded = recipe.video;
  // The recording time is set on the rebuilt track instead. The format is fixed to MP4 because
  // read_video_track parses MP4 boxes.
  encoded.creation_time.reset();
  encoded.format = "mp4";
  // Sits beside the result under a longer name, such as "drive.mp4.ffmpeg.mp4", so it cannot
  // collide with the final file.
  const std::filesystem::path raw = path.string() + ".ffmpeg.mp4";
  make_video(raw, encoded);
  mp4::Track video = read_video_track(raw);
  std::filesystem::remove(raw);
  if (recipe.creation_time) {
    const auto unix_seconds =
        std::chrono::floor<std::chrono::seconds>(*recipe.creation_time).time_since_epoch().count();
    // Subtracting the negative epoch adds 2082844800, so Unix time 0 becomes 2082844800. Times
    // before 1904 would wrap around in the unsigned field.
    video.creation_time = static_cast<std::uint64_t>(unix_seconds - MP4_EPOCH_UNIX_SECONDS);
  }
  // The picture is the first track, with the telemetry tracks after it in the recipe's order.
  std::vector<mp4::Track> tracks{std::move(video)};
  tracks.insert(tracks.end(), recipe.extra_tracks.begin(), recipe.extra_tracks.end());
  mp4::write_mp4(path, tracks, {.moov_first = true, .extra_boxes = recipe.extra_boxes});
}

std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  {
    // The inner scope closes the stream, so the whole script is on disk before it is made
    // executable and handed back; running a file still open for writing can fail.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  // Replaces the mode with 0750, since a new file is not executable by default.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  return path;
}

}  // namespace quenlo_tools::fixtures
