/*
 * Picks the account record an upload goes out with, and turns a refused token into an error ending
 * with sign-in advice. Without a name the record comes from the stored accounts; with one it comes
 * from authenticate_user, which may prompt. An organization key is looked up with that account's
 * token before it joins the record. Both functions fail by exception and nest the original error
 * wherever they add to it.
 */
#include "quenlo_tools/upload/account.hpp"

#include <exception>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/support/http.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/text.hpp"
#include "quenlo_tools/upload/api_v4.hpp"
#include "quenlo_tools/upload/authenticate.hpp"
#include "quenlo_tools/upload/config.hpp"
#include "quenlo_tools/upload/record_text.hpp"

namespace quenlo_tools::upload {
namespace {

const log::Logger LOG{"quenlo_tools.upload"};

}  // namespace

Record fetch_user_items(const std::optional<std::string>& user_name,
                        const std::optional<std::string>& organization_key) {
  Record user_items;
  if (!user_name) {
    const std::vector<Record> accounts = config::list_all_users();
    if (accounts.empty()) {
      throw QuenloError(ErrorKind::QuenloBadParameterError,
                        "No Quenlo account found. Add one with --user_name")
          .with_hint(
              "run `quenlo_tool authenticate` to sign in and store an account, then upload "
              "again");
    }
    if (accounts.size() > 1) {
      throw QuenloError(ErrorKind::QuenloBadParameterError,
                        "Found multiple Quenlo accounts. Please specify one with --user_name")
          .with_hint("the stored accounts are " + text::join(config::list_user_names(), ", "));
    }
    user_items = accounts.front();
  } else {
    user_items = authenticate::authenticate_user(*user_name);
  }
  if (organization_key) {
    try {
      // Where the record yields no text token, an empty one is sent and the service's answer
      // decides.
      const http::Response answer = api_v4::fetch_organization(
          text_member(user_items, "user_upload_token").value_or(""), *organization_key);
      LOG.info("Uploading to organization: {}", dump(answer.json()));
    } catch (const http::StatusError& e) {
      // wrap_http_exception needs an answer, so an error without one goes on unchanged.
      if (e.response() == nullptr) throw;
      // The wrapper is built from a kind and a message only; nesting the caught error keeps its
      // status reachable for sign_in_again_hint.
      std::throw_with_nested(authenticate::wrap_http_exception(e));
    }
    // Set after the lookup succeeded, so a key the service rejects is not returned.
    user_items["QNLOrganizationKey"] = *organization_key;
  }
  return user_items;
}

// The bare throw below rethrows the exception being handled, not the parameter; with no active
// handler it would terminate the program.
[[noreturn]] void rethrow_with_sign_in_hint(const QuenloError& error,
                                            const std::optional<std::string>& user_name) {
  std::optional<std::string> name = user_name;
  if (!name) {
    // Without a name the one stored account was used.
    contain_failure(
        [&] {
          // With zero or several stored accounts the name stays unknown and the hint says NAME.
          // The empty handler keeps a failure to list accounts from replacing the error being
          // reported.
          if (auto names = config::list_user_names(); names.size() == 1) name = names.front();
        },
        [](const std::exception&) {});
  }
  const std::optional<std::string> hint = authenticate::sign_in_again_hint(error, name);
  if (!hint) throw;
  std::throw_with_nested(QuenloError(error.kind(), std::string(error.what()) + "\n" + *hint));
}

}  // namespace quenlo_tools::upload
