#include "quenlo_tools/commands/process_and_upload.hpp"

#include "quenlo_tools/commands/process.hpp"
#include "quenlo_tools/commands/upload.hpp"

namespace quenlo_tools::commands::process_and_upload {

void add_basic_arguments(ParserSpec& parser) {
  process::add_basic_arguments(parser);
  upload::add_basic_arguments(parser);
}

void run(ArgMap& vars_args, const Io& io) {
  process::run(vars_args, io);
  upload::run(vars_args, io);
}

}  // namespace quenlo_tools::commands::process_and_upload
