#pragma once
// `upload_blackvue`: uploads BlackVue videos (.mp4 files; a directory: every one below it), one or
// more paths.

#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands::upload_blackvue {

void add_basic_arguments(ParserSpec& parser);
void run(ArgMap& vars_args, const Io& io);

inline constexpr Command COMMAND{"upload_blackvue", "upload BlackVue videos to Quenlo",
                                 Inputs::none, &add_basic_arguments, &run};

}  // namespace quenlo_tools::commands::upload_blackvue
