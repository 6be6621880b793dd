// `process_and_upload`: processes an image directory, then uploads its sequences, on one argument
// map: --desc_path is upload's (the same destination and default as process's), so upload reads the
// file process wrote. A failure ends the chain with its status.
#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands {
namespace {

void add_basic_arguments(ParserSpec& parser) {
  PROCESS.add_basic_arguments(parser);
  UPLOAD.add_basic_arguments(parser);
}

void run(ArgMap& vars_args, const Io& io) {
  PROCESS.run(vars_args, io);
  UPLOAD.run(vars_args, io);
}

}  // namespace

const Command PROCESS_AND_UPLOAD{"process_and_upload", "process images and upload to Quenlo",
                                 Inputs::image_dir, &add_basic_arguments, &run};

}  // namespace quenlo_tools::commands
