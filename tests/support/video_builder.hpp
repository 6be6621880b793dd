#pragma once
// Short test videos made by the real FFmpeg (found on PATH) from its built-in
// test sources, and small stand-in programs for the failure paths that a real
// FFmpeg cannot be made to show on demand.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlo_tools/support/datetime.hpp"
#include "support/mp4_writer.hpp"

namespace quenlo_tools::fixtures {

struct VideoRecipe {
  double seconds = 5;
  std::string size = "160x120";
  int rate = 10;
  // Written into the container and into the first video stream's tags.
  std::optional<std::string> creation_time = "2020-12-28T12:36:36.000000Z";
  int video_streams = 1;  // 0 gives an audio-only file
  bool audio = false;
  std::string codec = "mpeg4";
  std::string format;  // FFmpeg's muxer name; by default from the file name

  VideoRecipe& lasting(double s) {
    seconds = s;
    return *this;
  }
  VideoRecipe& created_at(std::optional<std::string> t) {
    creation_time = std::move(t);
    return *this;
  }
  VideoRecipe& with_streams(int video, bool with_audio) {
    video_streams = video;
    audio = with_audio;
    return *this;
  }
  VideoRecipe& encoded(std::string with_codec, std::string in_format) {
    codec = std::move(with_codec);
    format = std::move(in_format);
    return *this;
  }
};

// Writes the video; throws std::runtime_error when FFmpeg fails.
void make_video(const std::filesystem::path& path, const VideoRecipe& recipe = {});

// A video that carries telemetry the way cameras write it: FFmpeg encodes the
// picture, and the file is then rebuilt with the MP4 writer around FFmpeg's
// encoded samples, adding tracks (a "gpmd" or "camm" track) and top-level
// boxes (a BlackVue "free" box) that FFmpeg's own muxer cannot write. ffprobe,
// FFmpeg and our parsers all read the result like a camera's file.
struct TelemetryVideoRecipe {
  // What FFmpeg encodes (an MP4; keep the codec free of B-frames, since the
  // rebuilt file has no composition offsets). Its creation_time is not used.
  VideoRecipe video{};
  // The video track's creation time (whole seconds; ffprobe shows it as the
  // stream's "creation_time" tag), when the recording ended.
  std::optional<DateTime> creation_time;
  std::vector<mp4::Track> extra_tracks;  // after the video track
  std::string extra_boxes;               // right after ftyp
};

// Writes the video; throws std::runtime_error when FFmpeg fails or its output
// has no video track.
void make_telemetry_video(const std::filesystem::path& path, const TelemetryVideoRecipe& recipe);

// Writes an executable shell script with `body` after its "#!/bin/sh" line.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace quenlo_tools::fixtures
