// `process_and_upload`: processes an image directory, then uploads its sequences, on one argument
// map: --desc_path is upload's (the same destination and default as process's), so upload reads the
// file process wrote. A failure ends the chain with its status.
#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands {

using ProcessAndUploadChain = Chain<PROCESS, UPLOAD>;

const Command PROCESS_AND_UPLOAD{"process_and_upload", "process images and upload to Quenlo",
                                 Inputs::image_dir, &ProcessAndUploadChain::add_basic_arguments,
                                 &ProcessAndUploadChain::run};

}  // namespace quenlo_tools::commands
