// `video_process`: samples videos into time-stamped frames, then processes the
// frames, on one argument map: sample_video writes the frames directory into
// it as import_path, and process keeps video_import_path, which the video
// geotag sources read their tracks from.
#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands {
namespace {

// sample_video's options, then process's; a later declaration of the same
// option replaces the earlier one.
void add_basic_arguments(ParserSpec& parser) {
  SAMPLE_VIDEO.add_basic_arguments(parser);
  PROCESS.add_basic_arguments(parser);
}

// sample_video, then process; a failure of the first ends the chain.
void run(ArgMap& vars_args, const Io& io) {
  SAMPLE_VIDEO.run(vars_args, io);
  PROCESS.run(vars_args, io);
}

}  // namespace

const Command VIDEO_PROCESS{"video_process", "sample video into images and process the images",
                            Inputs::videos, &add_basic_arguments, &run};

}  // namespace quenlo_tools::commands
