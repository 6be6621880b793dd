// `upload_blackvue`: uploads BlackVue videos (.mp4 files; a directory: every one below it), one or
// more paths.
#include "quenlo_tools/commands/command.hpp"
#include "quenlo_tools/commands/upload.hpp"
#include "quenlo_tools/upload/upload.hpp"

namespace quenlo_tools::commands {
namespace {

void add_basic_arguments(CommandOptions& parser) {
  parser.add(positional("import_path", "Path to your BlackVue videos.", Nargs::one_or_more));
  upload::add_upload_options(parser, false);
}

void run(ArgMap& vars_args, const Io& /*io*/) {
  upload::run_upload(vars_args, quenlo_tools::upload::FileType::blackvue);
}

constexpr Example EXAMPLES[] = {
    {"upload_blackvue videos", "Upload every BlackVue video (.mp4) below videos/."},
    {"upload_blackvue videos/20210304_120000_NF.mp4 --user_name alice",
     "Upload one video with the account stored as alice."},
};

}  // namespace

const Command UPLOAD_BLACKVUE{
    "upload_blackvue", "upload BlackVue videos to Quenlo", Inputs::none, &add_basic_arguments, &run,
    EXAMPLES};

}  // namespace quenlo_tools::commands
