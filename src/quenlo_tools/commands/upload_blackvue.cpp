#include "quenlo_tools/commands/upload_blackvue.hpp"

#include "quenlo_tools/commands/upload.hpp"
#include "quenlo_tools/upload.hpp"

namespace quenlo_tools::commands::upload_blackvue {

void add_basic_arguments(ParserSpec& parser) {
  parser.add(positional("import_path", "Path to your BlackVue videos.", Nargs::one_or_more));
  upload::add_upload_options(parser, false);
}

void run(ArgMap& vars_args, const Io& /*io*/) {
  upload::run_upload(vars_args, quenlo_tools::upload::FILE_TYPE_BLACKVUE);
}

}  // namespace quenlo_tools::commands::upload_blackvue
