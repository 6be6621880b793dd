#pragma once
// `zip`: writes the archive of every processed sequence into a directory,
// as the upload would send it, without signing in or sending anything.

#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands::zip {

void add_basic_arguments(ParserSpec& parser);
void run(ArgMap& vars_args, const Io& io);

inline constexpr Command COMMAND{"zip", "zip images into sequences", Inputs::none,
                                 &add_basic_arguments, &run};

}  // namespace quenlo_tools::commands::zip
