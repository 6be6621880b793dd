// `video_process_and_upload`: samples videos into frames, processes the frames, then uploads their
// sequences, on one argument map. A failure ends the chain with its status.
#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands {
namespace {

using VideoProcessAndUploadChain = Chain<SAMPLE_VIDEO, PROCESS, UPLOAD>;

void run(ArgMap& vars_args, const Io& io) {
  warn_about_frame_geotagging(vars_args);
  VideoProcessAndUploadChain::run(vars_args, io);
}

constexpr Example EXAMPLES[] = {
    {"video_process_and_upload videos --geotag_source camm",
     "Sample the videos below videos/ that record a CAMM track, place their frames on it and "
     "upload them."},
    {"video_process_and_upload GX010001.MP4 --geotag_source gopro_videos --user_name alice",
     "The same for a GoPro video, with the account stored as alice."},
};

}  // namespace

const Command VIDEO_PROCESS_AND_UPLOAD{
    "video_process_and_upload",
    "sample video into images, process the images and upload to Quenlo",
    Inputs::videos,
    &VideoProcessAndUploadChain::add_basic_arguments,
    &run,
    EXAMPLES};

}  // namespace quenlo_tools::commands
