#pragma once
// What `upload`, `upload_blackvue` and `upload_zip` share: the upload
// option group and the worker.

#include "quenlo_tools/commands/command.hpp"
#include "quenlo_tools/upload/upload.hpp"

namespace quenlo_tools::commands::upload {

// The "UPLOAD OPTIONS" group: --user_name, --organization_key and --dry_run,
// after --desc_path when `with_desc_path`.
void add_upload_options(CommandOptions& parser, bool with_desc_path);
// Runs upload_multiple with the map's values and the upload kind.
void run_upload(ArgMap& vars_args, quenlo_tools::upload::FileType file_type);

}  // namespace quenlo_tools::commands::upload
