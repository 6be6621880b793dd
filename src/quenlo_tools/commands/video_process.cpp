#include "quenlo_tools/commands/video_process.hpp"

#include "quenlo_tools/commands/process.hpp"
#include "quenlo_tools/commands/sample_video.hpp"

namespace quenlo_tools::commands::video_process {

void add_basic_arguments(ParserSpec& parser) {
  sample_video::add_basic_arguments(parser);
  process::add_basic_arguments(parser);
}

void run(ArgMap& vars_args, const Io& io) {
  sample_video::run(vars_args, io);
  process::run(vars_args, io);
}

}  // namespace quenlo_tools::commands::video_process
