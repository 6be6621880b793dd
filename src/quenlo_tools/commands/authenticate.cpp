// `authenticate`: signs a user in and stores the account for later uploads.
#include "quenlo_tools/authenticate.hpp"

#include "quenlo_tools/commands/args.hpp"
#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands {
namespace {

struct AuthenticateOptions {
  std::optional<std::string> user_name;
  std::optional<std::string> user_email;
  std::optional<std::string> user_password;
  std::optional<std::string> jwt;

  template <class F>
  void fields(F&& f) {
    f("user_name", user_name);
    f("user_email", user_email);
    f("user_password", user_password);
    f("jwt", jwt);
  }
};

void add_basic_arguments(CommandOptions& parser) {
  parser.add(value_option("--user_name", ArgType::text, "Quenlo user name", {}));
  parser.add(
      value_option("--user_email", ArgType::text, "User email, used to create Quenlo account", {}));
  parser.add(value_option("--user_password", ArgType::text,
                          "Password associated with the Quenlo user account", {}));
  parser.add(value_option("--jwt", ArgType::text, "Quenlo user access token", {}));
}

void run(ArgMap& vars_args, const Io& /*io*/) {
  const auto options = options_from<AuthenticateOptions>(vars_args);
  quenlo_tools::authenticate::authenticate(options.user_name, options.user_email,
                                           options.user_password, options.jwt);
}

}  // namespace

const Command AUTHENTICATE{"authenticate", "authenticate Quenlo users", Inputs::none,
                           &add_basic_arguments, &run};

}  // namespace quenlo_tools::commands
