#pragma once
// Signing users in: from command-line values, with an access token given as
// it is, or by asking at the console (again after each rejected login), and
// storing the result in the user configuration file. The upload uses
// `authenticate_user` to get a named account, signing it in when needed.

#include <optional>
#include <string>

#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/http.hpp"

namespace quenlo_tools::authenticate {

// The login error subcodes after which the user is asked again.
inline constexpr long long SIGN_IN_AGAIN_SUBCODES[] = {1348028, 1348092, 3404005, 1348131};

// Signs `user_name` in (asked for when empty) and stores the account: with
// `jwt` as the access token, with the login of `user_email` and
// `user_password`, or interactively when either is missing (asking only for
// the one missing the first time). A `user_password` of "-" is read as one
// line from standard input. Logs where the account was stored. A rejected login
// of given values throws HTTPError (wrap_http_exception); connection errors
// and time-outs come through unwrapped; a name or token the file cannot hold
// throws QuenloBadParameterError and nothing is stored; input that ends before
// an answer throws QuenloBadParameterError.
void authenticate(std::optional<std::string> user_name = {},
                  std::optional<std::string> user_email = {},
                  std::optional<std::string> user_password = {},
                  std::optional<std::string> jwt = {});

// The interactive sign-in: asks for e-mail and password until the service
// accepts them or rejects them for another reason than wrong credentials.
// The first time, a given `email` or `password` is used instead of asking.
// Gives {"QNLSettingsUserKey", "user_upload_token"}.
Record prompt_user_for_user_items(const std::string& user_name,
                                  const std::optional<std::string>& email = std::nullopt,
                                  const std::optional<std::string>& password = std::nullopt);

// The stored account of `user_name` when it is valid; otherwise the user
// signs in interactively and the new account is stored and given.
Record authenticate_user(const std::string& user_name);

// A readable HTTPError of three lines: "{method} {url}", "> HTTP Status:
// {status}" and the answer's body, with "access_token" values masked in the
// URL and in a JSON body. `error` must carry its answer.
http::StatusError wrap_http_exception(const http::StatusError& error);

// What to do when the service refused an account's access token (a 401 or
// 403 answer anywhere in `error`'s chain of causes): the line "The service
// refused the access token: sign in again with quenlo_tool authenticate
// --user_name {user_name}" ("NAME" when the name is not known). Absent for
// any other error.
std::optional<std::string> sign_in_again_hint(const std::exception& error,
                                              const std::optional<std::string>& user_name);

// The user items of a successful login answer; throws QuenloError(ParseError)
// "Error extracting user_key or token from the login response: {answer}"
// (the token masked) when the answer lacks a text token or a text or whole
// number user id.
Record user_items_from_login(const http::Response& response);

}  // namespace quenlo_tools::authenticate
