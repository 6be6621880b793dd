#pragma once
// `video_process_and_upload`: samples videos into frames, processes the frames, then uploads their
// sequences, on one argument map. A failure ends the chain with its status.

#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands::video_process_and_upload {

void add_basic_arguments(ParserSpec& parser);
void run(ArgMap& vars_args, const Io& io);

inline constexpr Command COMMAND{
    "video_process_and_upload", "sample video into images, process the images and upload to Quenlo",
    Inputs::videos, &add_basic_arguments, &run};

}  // namespace quenlo_tools::commands::video_process_and_upload
