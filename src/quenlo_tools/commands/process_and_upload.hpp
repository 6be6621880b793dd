#pragma once
// `process_and_upload`: processes an image directory, then uploads its sequences, on one argument
// map: --desc_path is upload's (the same destination and default as process's), so upload reads the
// file process wrote. A failure ends the chain with its status.

#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands::process_and_upload {

void add_basic_arguments(ParserSpec& parser);
void run(ArgMap& vars_args, const Io& io);

inline constexpr Command COMMAND{"process_and_upload", "process images and upload to Quenlo",
                                 Inputs::image_dir, &add_basic_arguments, &run};

}  // namespace quenlo_tools::commands::process_and_upload
