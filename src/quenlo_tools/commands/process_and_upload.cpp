// `process_and_upload`: processes an image directory, then uploads its sequences, on one argument
// map: --desc_path is upload's (the same destination and default as process's), so upload reads the
// file process wrote. A failure ends the chain with its status.
#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands {

namespace {

using ProcessAndUploadChain = Chain<PROCESS, UPLOAD>;

constexpr Example EXAMPLES[] = {
    {"process_and_upload photos",
     "Geotag the photos in photos/ from their own EXIF, then upload them with the one stored "
     "account."},
    {"process_and_upload photos --geotag_source gpx --geotag_source_path track.gpx --user_name "
     "alice",
     "Place the photos on a GPS track, then upload them with the account stored as alice."},
};

}  // namespace

const Command PROCESS_AND_UPLOAD{
    "process_and_upload",        "process images and upload to Quenlo",
    Inputs::image_dir,           &ProcessAndUploadChain::add_basic_arguments,
    &ProcessAndUploadChain::run, EXAMPLES};

}  // namespace quenlo_tools::commands
