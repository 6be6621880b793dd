// `video_process_and_upload`: samples videos into frames, processes the frames, then uploads their
// sequences, on one argument map. A failure ends the chain with its status.
#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands {

using VideoProcessAndUploadChain = Chain<SAMPLE_VIDEO, PROCESS, UPLOAD>;

const Command VIDEO_PROCESS_AND_UPLOAD{
    "video_process_and_upload", "sample video into images, process the images and upload to Quenlo",
    Inputs::videos, &VideoProcessAndUploadChain::add_basic_arguments,
    &VideoProcessAndUploadChain::run};

}  // namespace quenlo_tools::commands
