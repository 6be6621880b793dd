#pragma once
// `process`: turns a directory of images into an image description file by
// running the geotag, metadata, sequence and finalize stages in turn. The
// composite commands declare these options and call this `run` too.

#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands::process {

void add_basic_arguments(ParserSpec& parser);
void run(ArgMap& vars_args, const Io& io);

inline constexpr Command COMMAND{"process", "process images", Inputs::image_dir,
                                 &add_basic_arguments, &run};

}  // namespace quenlo_tools::commands::process
