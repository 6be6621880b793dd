// `authenticate`: signs a user in and stores the account for later uploads.
#include "quenlo_tools/upload/authenticate.hpp"

#include "quenlo_tools/commands/args.hpp"
#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands {
namespace {

// A field stays empty both when the map has no entry for it and when the entry is null, so an
// omitted value remains distinct from an empty text.
struct AuthenticateOptions {
  std::optional<std::string> user_name;
  std::optional<std::string> user_email;
  std::optional<std::string> user_password;
  std::optional<std::string> jwt;

  template <class F>
  void fields(F&& f) {
    // These strings are the keys looked up in the argument map. One that matches no entry raises
    // no error: the field just stays empty.
    f("user_name", user_name);
    f("user_email", user_email);
    f("user_password", user_password);
    f("jwt", jwt);
  }
};

// The {} passed as default is the null value, not an empty text, which is what leaves the optional
// fields above unset.
void add_basic_arguments(CommandOptions& parser) {
  parser.add(value_option("--user_name", ArgType::text, "Quenlo user name", {}));
  parser.add(value_option("--user_email", ArgType::text,
                          "The e-mail address of the Quenlo account to sign in with; without "
                          "--user_password, only the password is asked for.",
                          {}));
  parser.add(value_option("--user_password", ArgType::text,
                          "Password associated with the Quenlo user account. \"-\" reads it "
                          "from standard input, which keeps it off the command line.",
                          {}));
  parser.add(value_option("--jwt", ArgType::text, "Quenlo user access token", {}));
}

// The sign-in gets plain optionals and never sees the map; an exception it throws passes through
// to the caller.
void run(ArgMap& vars_args, const Io& /*io*/) {
  const auto options = options_from<AuthenticateOptions>(vars_args);
  quenlo_tools::authenticate::authenticate(options.user_name, options.user_email,
                                           options.user_password, options.jwt);
}

constexpr Example EXAMPLES[] = {
    {"authenticate --user_name alice",
     "Sign in and store the account as alice; asks for the e-mail address and the password."},
    {"authenticate --user_name alice --user_email alice@example.com",
     "The same, asking for the password only."},
    {"authenticate --user_name alice --user_email alice@example.com --user_password - < "
     "password.txt",
     "Read the password from standard input, as a script would."},
};

}  // namespace

// The extern declaration in command.hpp gives this const object external linkage; without it the
// name would be local to this file. The examples are held as a span, so the array behind them
// needs static storage.
const Command AUTHENTICATE{"authenticate", "authenticate Quenlo users",
                           Inputs::none,   &add_basic_arguments,
                           &run,           EXAMPLES};

}  // namespace quenlo_tools::commands
