#pragma once
// `upload`: uploads image directories (as the sequences `process` described),
// BlackVue videos and ZIP files, one or more paths. The composite commands
// declare its options and call its `run` too; `upload_blackvue` and
// `upload_zip` share its option group and its worker.

#include <string_view>

#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands::upload {

void add_basic_arguments(ParserSpec& parser);
void run(ArgMap& vars_args, const Io& io);

// The "UPLOAD OPTIONS" group: --user_name, --organization_key and --dry_run,
// after --desc_path when `with_desc_path`.
void add_upload_options(ParserSpec& parser, bool with_desc_path);
// Runs upload_multiple with the map's values and the upload kind.
void run_upload(ArgMap& vars_args, std::string_view file_type);

inline constexpr Command COMMAND{"upload", "upload images to Quenlo", Inputs::upload_paths,
                                 &add_basic_arguments, &run};

}  // namespace quenlo_tools::commands::upload
