// `video_process`: samples videos into time-stamped frames, then processes the
// frames, on one argument map: sample_video writes the frames directory into
// it as import_path, and process keeps video_import_path, which the video
// geotag sources read their tracks from.
#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands {

using VideoProcessChain = Chain<SAMPLE_VIDEO, PROCESS>;

const Command VIDEO_PROCESS{"video_process", "sample video into images and process the images",
                            Inputs::videos, &VideoProcessChain::add_basic_arguments,
                            &VideoProcessChain::run};

}  // namespace quenlo_tools::commands
