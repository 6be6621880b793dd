// `video_process`: samples videos into time-stamped frames, then processes the
// frames, on one argument map: sample_video writes the frames directory into
// it as import_path, and process keeps video_import_path, which the video
// geotag sources read their tracks from.
#include <algorithm>

#include "quenlo_tools/commands/command.hpp"
#include "quenlo_tools/process/process_geotag_properties.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::commands {
namespace {

const log::Logger LOG{"quenlo_tools.commands.video_process"};

using VideoProcessChain = Chain<SAMPLE_VIDEO, PROCESS>;

void run(ArgMap& vars_args, const Io& io) {
  warn_about_frame_geotagging(vars_args);
  VideoProcessChain::run(vars_args, io);
}

constexpr Example EXAMPLES[] = {
    {"video_process GX010001.MP4 --geotag_source gopro_videos",
     "Sample a GoPro video and place its frames on the GPS track it recorded."},
    {"video_process videos --geotag_source gpx --geotag_source_path track.gpx",
     "Sample the videos below videos/ and place their frames on a GPS track."},
};

}  // namespace

void warn_about_frame_geotagging(const ArgMap& vars_args) {
  const std::string source = vars_args.text("geotag_source").value_or("exif");
  const auto track_sources = track_geotag_source_names();
  if (std::find(track_sources.begin(), track_sources.end(), source) != track_sources.end()) return;
  LOG.warning(
      "--geotag_source {} cannot place sampled video frames: they carry a capture time but no "
      "position. Use a video source ({}) or a track file (gpx, nmea with --geotag_source_path)",
      source, text::join(video_geotag_source_names(), ", "));
}

const Command VIDEO_PROCESS{"video_process",
                            "sample video into images and process the images",
                            Inputs::videos,
                            &VideoProcessChain::add_basic_arguments,
                            &run,
                            EXAMPLES};

}  // namespace quenlo_tools::commands
