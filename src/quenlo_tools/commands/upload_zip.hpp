#pragma once
// `upload_zip`: uploads ZIP archives of sequences (a directory: every .zip file below it), one or
// more paths.

#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands::upload_zip {

void add_basic_arguments(ParserSpec& parser);
void run(ArgMap& vars_args, const Io& io);

inline constexpr Command COMMAND{"upload_zip", "upload ZIP files to Quenlo", Inputs::none,
                                 &add_basic_arguments, &run};

}  // namespace quenlo_tools::commands::upload_zip
