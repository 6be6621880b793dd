#pragma once
// `authenticate`: signs a user in and stores the account for later uploads.

#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands::authenticate {

void add_basic_arguments(ParserSpec& parser);
void run(ArgMap& vars_args, const Io& io);

inline constexpr Command COMMAND{"authenticate", "authenticate Quenlo users", Inputs::none,
                                 &add_basic_arguments, &run};

}  // namespace quenlo_tools::commands::authenticate
