#pragma once
// What `upload`, `upload_blackvue` and `upload_zip` share: the upload
// option group and the worker.

#include <string_view>

#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands::upload {

// The "UPLOAD OPTIONS" group: --user_name, --organization_key and --dry_run,
// after --desc_path when `with_desc_path`.
void add_upload_options(CommandOptions& parser, bool with_desc_path);
// Runs upload_multiple with the map's values and the upload kind.
void run_upload(ArgMap& vars_args, std::string_view file_type);

}  // namespace quenlo_tools::commands::upload
