// The sample_video command: samples videos into time-stamped frames. The video
// commands chain it before process (and upload) on the same argument map.
#include "quenlo_tools/process/sample_video.hpp"

#include "quenlo_tools/commands/command.hpp"
#include "quenlo_tools/constants.hpp"

namespace quenlo_tools::commands {
namespace {

// The "VIDEO PROCESS OPTIONS" group.
void add_basic_arguments(CommandOptions& parser) {
  const std::string group = "VIDEO PROCESS OPTIONS";
  parser.add(value_option("--video_sample_interval", ArgType::number,
                          "Time interval for sampled video frames in seconds. [default: "
                          "%(default)s]",
                          settings().VIDEO_SAMPLE_INTERVAL, group));
  parser.add(value_option("--video_duration_ratio", ArgType::number,
                          "Real time video duration ratio of the under or oversampled video "
                          "duration. [default: %(default)s]",
                          settings().VIDEO_DURATION_RATIO, group));
  parser.add(value_option("--video_start_time", ArgType::text,
                          "Video start time specified in YYYY_MM_DD_HH_MM_SS_sss in UTC. For "
                          "example 2020_12_28_12_36_36_508 represents 2020-12-28T12:36:36.508Z.",
                          {}, group));
  parser.add(flag_option("--skip_subfolders",
                         "Skip all subfolders and import only the images in the given directory "
                         "path.",
                         group));
  parser.add(flag_option("--rerun",
                         "Re-sample all videos. Note it will REMOVE all the existing video sample "
                         "directories.",
                         group));
  parser.add(flag_option("--skip_sample_errors", "Skip errors from the video sampling.", group));
}

// Fills in a missing import_path (the frames directory) and writes it back
// into the map, so the commands chained after this one work on the frames.
void run(ArgMap& vars_args, const Io& /*io*/) {
  if (!vars_args.text("import_path")) {
    const auto video_import_path = vars_args.text("video_import_path");
    vars_args.set("import_path", default_import_path(video_import_path.value_or("")));
  }
  quenlo_tools::sample_video(options_from<SampleVideoOptions>(vars_args));
}

constexpr Example EXAMPLES[] = {
    {"sample_video videos",
     "Sample every video below videos/ into videos/quenlo_sampled_video_frames/, one frame every "
     "--video_sample_interval seconds, each stamped with the time it was recorded."},
    {"sample_video GX010001.MP4 frames --video_sample_interval 0.5",
     "Sample one video, two frames a second, into frames/GX010001.MP4/."},
};

}  // namespace

const Command SAMPLE_VIDEO{"sample_video", "sample video into images",
                           Inputs::videos, &add_basic_arguments,
                           &run,           EXAMPLES};

}  // namespace quenlo_tools::commands
