// `upload_zip`: uploads ZIP archives of sequences (a directory: every .zip file below it), one or
// more paths.
#include "quenlo_tools/commands/command.hpp"
#include "quenlo_tools/commands/upload.hpp"
#include "quenlo_tools/upload/upload.hpp"

namespace quenlo_tools::commands {
namespace {

void add_basic_arguments(CommandOptions& parser) {
  parser.add(positional("import_path", "Path to your ZIP files.", Nargs::one_or_more));
  upload::add_upload_options(parser, false);
}

void run(ArgMap& vars_args, const Io& /*io*/) {
  upload::run_upload(vars_args, quenlo_tools::upload::FileType::zip);
}

constexpr Example EXAMPLES[] = {
    {"upload_zip zips", "Upload every ZIP file below zips/, as `quenlo_tool zip` wrote them."},
    {"upload_zip a.zip b.zip --user_name alice",
     "Upload two archives with the account stored as alice."},
};

}  // namespace

const Command UPLOAD_ZIP{
    "upload_zip", "upload ZIP files to Quenlo", Inputs::none, &add_basic_arguments, &run, EXAMPLES};

}  // namespace quenlo_tools::commands
