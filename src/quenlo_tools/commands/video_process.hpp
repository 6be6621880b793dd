#pragma once
// `video_process`: samples videos into time-stamped frames, then processes the
// frames, on one argument map: sample_video writes the frames directory into
// it as import_path, and process keeps video_import_path, which the video
// geotag sources read their tracks from.

#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands::video_process {

// sample_video's options, then process's; a later declaration of the same
// option replaces the earlier one.
void add_basic_arguments(ParserSpec& parser);
// sample_video, then process; a failure of the first ends the chain.
void run(ArgMap& vars_args, const Io& io);

inline constexpr Command COMMAND{"video_process", "sample video into images and process the images",
                                 Inputs::videos, &add_basic_arguments, &run};

}  // namespace quenlo_tools::commands::video_process
