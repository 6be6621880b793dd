// `video_process_and_upload`: samples videos into frames, processes the frames, then uploads their
// sequences, on one argument map. A failure ends the chain with its status.
#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands {
namespace {

void add_basic_arguments(ParserSpec& parser) {
  SAMPLE_VIDEO.add_basic_arguments(parser);
  PROCESS.add_basic_arguments(parser);
  UPLOAD.add_basic_arguments(parser);
}

void run(ArgMap& vars_args, const Io& io) {
  SAMPLE_VIDEO.run(vars_args, io);
  PROCESS.run(vars_args, io);
  UPLOAD.run(vars_args, io);
}

}  // namespace

const Command VIDEO_PROCESS_AND_UPLOAD{
    "video_process_and_upload", "sample video into images, process the images and upload to Quenlo",
    Inputs::videos, &add_basic_arguments, &run};

}  // namespace quenlo_tools::commands
