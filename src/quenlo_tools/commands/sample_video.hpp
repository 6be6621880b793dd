#pragma once
// The sample_video command: samples videos into time-stamped frames. The video
// commands chain it before process (and upload) on the same argument map.

#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands::sample_video {

// The "VIDEO PROCESS OPTIONS" group.
void add_basic_arguments(ParserSpec& parser);
// Fills in a missing import_path (the frames directory) and writes it back
// into the map, so the commands chained after this one work on the frames.
void run(ArgMap& vars_args, const Io& io);

inline constexpr Command COMMAND{"sample_video", "sample video into images", Inputs::videos,
                                 add_basic_arguments, run};

}  // namespace quenlo_tools::commands::sample_video
