#pragma once
// The video frame sampler: turns every video into a directory of still frames,
// one every few seconds, each stamped with the time it was recorded.
//
// Layout: the frames of {video dir}/trip/V.mp4 land in {import_path}/trip/V.mp4/
// as V_000001.jpg, V_000002.jpg, ... A video counts as sampled exactly when that
// directory exists. Frames are extracted and stamped in the temporary
// directory "{sample dir}.{pid}.{seconds}" beside it and renamed into place
// only when complete, so an interrupted or failed run never leaves a partial
// sample directory (the temporary one is removed on every path).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/support/datetime.hpp"
#include "quenlo_tools/video/ffmpeg.hpp"

namespace quenlo_tools {

// The two forms of a video stream's creation time, tried in this order. Every
// character other than the field codes stands for itself.
inline constexpr std::string_view TIME_FORMAT = "%Y-%m-%d %H:%M:%S";
inline constexpr std::string_view TIME_FORMAT_2 = "%Y-%m-%dT%H:%M:%S.000000Z";

struct SampleVideoOptions {
  std::string video_import_path;
  // The frames directory; when absent, the default beside the videos.
  std::optional<std::string> import_path;
  bool skip_subfolders = false;
  double video_sample_interval = settings().VIDEO_SAMPLE_INTERVAL;
  double video_duration_ratio = settings().VIDEO_DURATION_RATIO;
  // Capture time text ("2020_12_28_12_36_36_508"): the start of every video.
  std::optional<std::string> video_start_time;
  bool skip_sample_errors = false;
  bool rerun = false;

  template <class F>
  void fields(F&& f) {
    f("video_import_path", video_import_path);
    f("import_path", import_path);
    f("skip_subfolders", skip_subfolders);
    f("video_sample_interval", video_sample_interval);
    f("video_duration_ratio", video_duration_ratio);
    f("video_start_time", video_start_time);
    f("skip_sample_errors", skip_sample_errors);
    f("rerun", rerun);
  }
};

// "{video_import_path}/quenlo_sampled_video_frames" for a directory, otherwise
// that name in the directory holding the video.
std::string default_import_path(const std::string& video_import_path);

// Samples every video not sampled yet (with `rerun`, every video, each old
// sample directory replaced only once the new one is complete), logging a
// line per video and a summary. User errors: QuenloFileNotFoundError
// (no such video or directory), QuenloBadParameterError (a start time that
// does not parse, an interval or ratio that is not a positive number),
// QuenloFFmpegNotFoundError, QuenloVideoError (an unusable video, unless
// skip_sample_errors). SIGINT or SIGTERM throws QuenloError(Interrupted) once
// the running FFmpeg has stopped and the temporary directory is gone.
void sample_video(
    const SampleVideoOptions& options,
    const video::ffmpeg::Programs& programs = video::ffmpeg::programs_from_environment());

// (duration in seconds, creation time) of the video's first video stream; the
// creation time is when the recording ended. Throws QuenloError
// (QuenloVideoError) when the video has no video stream, duration or
// creation time, or the creation time is in neither of the two forms.
std::pair<double, DateTime> extract_duration_and_creation_time(
    const std::string& video_path,
    const video::ffmpeg::Programs& programs = video::ffmpeg::programs_from_environment());

// The same from the video streams that ffprobe listed for `video_path`.
std::pair<double, DateTime> duration_and_creation_time(const std::vector<Record>& video_streams,
                                                       const std::string& video_path);

// Stamps every frame of `video_basename` found in `sample_path` with
// start_time + index × sample_interval × duration_ratio as its
// DateTimeOriginal, each frame replaced atomically; files that are not frames
// of the video are left alone with a warning. (sample_video stamps the frames
// of its own temporary directory in place and flushes them once.)
void insert_video_frame_timestamp(std::string_view video_basename, const std::string& sample_path,
                                  DateTime start_time, double sample_interval,
                                  double duration_ratio);

}  // namespace quenlo_tools
