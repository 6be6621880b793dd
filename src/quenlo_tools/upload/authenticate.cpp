/*
 * Turns credentials into a stored account. An e-mail address and password are traded at the login
 * endpoint for a user key and a token, whereas a token given directly is stored without any
 * request. New accounts pass through store, which writes them by way of config and then logs where
 * they went. The interactive loop repeats only for the listed error subcodes; other rejections
 * leave as a readable HTTPError. For later failures, sign_in_again_hint searches an exception and
 * its nested causes for a refused token.
 */
#include "quenlo_tools/upload/authenticate.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/schemas.hpp"
#include "quenlo_tools/support/console.hpp"
#include "quenlo_tools/support/json_reader.hpp"
#include "quenlo_tools/support/json_writer.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/text.hpp"
#include "quenlo_tools/upload/api_v4.hpp"
#include "quenlo_tools/upload/config.hpp"

namespace quenlo_tools::authenticate {
namespace {

const log::Logger LOG{"quenlo_tools.authenticate"};

constexpr std::string_view USER_NAME_PROMPT =
    "Enter the Quenlo username you would like to (re)authenticate: ";
constexpr std::string_view EMAIL_PROMPT = "Enter your Quenlo user email: ";
constexpr std::string_view PASSWORD_PROMPT = "Enter Quenlo user password: ";
// Error answers are small objects; deeper ones are shown as they came.
constexpr int MAX_ANSWER_DEPTH = 64;

// A password given as "-" on the command line: the first line of standard
// input, so that a script keeps it out of the process list.
std::string password_from_standard_input() {
  // Read without echo or prompt. End of input and an empty line both count as no password.
  std::optional<std::string> line = console::current().read_line("", false);
  if (!line || line->empty()) {
    throw QuenloError(ErrorKind::QuenloBadParameterError,
                      "--user_password - reads the password from standard input, which gave none");
  }
  return *line;
}

// Makes an option given as empty text count as not given, so an empty --user_email leads to a
// question instead of a login with a blank address.
std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (value && !value->empty()) return value;
  return std::nullopt;
}

// The flag selects only the wording: false marks a token stored as given, which no request has
// tried. Logging follows the update, so an account that config refuses is not reported as stored.
void store(const std::string& user_name, const Record& user_items, bool signed_in) {
  config::update_config(user_name, user_items);
  const std::string path = config::default_config_path().string();
  if (signed_in) {
    LOG.info("Signed in as {}; stored in {}", user_name, path);
  } else {
    LOG.info("Stored the access token of {} in {}", user_name, path);
  }
}

// End of input throws instead of giving an empty answer; the loops that call this would otherwise
// ask forever once input is exhausted.
std::string ask(std::string_view prompt, bool echo) {
  std::optional<std::string> answer = console::current().read_line(prompt, echo);
  if (!answer) {
    throw QuenloError(
        ErrorKind::QuenloBadParameterError,
        fmt::format("Standard input ended without an answer to \"{}\"; give the account on the "
                    "command line (--user_name with --user_email and --user_password, or --jwt)",
                    text::trim(prompt)));
  }
  return *answer;
}

// The service's title and message when it rejected the credentials and the
// user may try again.
std::optional<std::string> sign_in_again_reason(const http::Response& response) {
  // A 503, for example, says nothing about the credentials, so no reason is given and the prompt
  // loop ends with an HTTPError.
  if (response.status_code < 400 || response.status_code > 499) return std::nullopt;
  const json::ParseOutcome parsed = json::parse_bounded(response.body, MAX_ANSWER_DEPTH);
  if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
  const auto error = parsed.value->find("error");
  if (error == parsed.value->end() || !error->is_object()) return std::nullopt;
  const auto subcode = error->find("error_subcode");
  // Checked before the conversion below: a subcode sent as text, such as "1348028", ends here and
  // does not lead to another prompt.
  if (subcode == error->end() || !subcode->is_number_integer()) return std::nullopt;
  const long long code = subcode->get<long long>();
  if (std::find(std::begin(SIGN_IN_AGAIN_SUBCODES), std::end(SIGN_IN_AGAIN_SUBCODES), code) ==
      std::end(SIGN_IN_AGAIN_SUBCODES)) {
    return std::nullopt;
  }
  // Keeps an incomplete answer printable: a missing member becomes empty text and one that is not
  // text is shown as JSON. With only error_user_msg set to "Wrong password", the result is ":
  // Wrong password".
  const auto text_of = [&](const char* key) {
    const auto member = error->find(key);
    if (member == error->end()) return std::string();
    return member->is_string() ? member->get<std::string>()
                               : json::dump(*member, json::Layout::embedded);
  };
  return text_of("error_user_title") + ": " + text_of("error_user_msg");
}

}  // namespace

Record user_items_from_login(const http::Response& response) {
  Record answer = response.json();
  // An answer that is no object gives end() for both iterators, so the test below fails before it
  // dereferences either, and find runs on objects only.
  const auto token = answer.is_object() ? answer.find("access_token") : answer.end();
  const auto user_id = answer.is_object() ? answer.find("user_id") : answer.end();
  const bool usable = token != answer.end() && token->is_string() && user_id != answer.end() &&
                      (user_id->is_string() || user_id->is_number_integer());
  if (!usable) {
    // Must come before the message is built: the answer may hold a valid token and lack only the
    // user id.
    http::mask_access_tokens(answer);
    throw QuenloError(ErrorKind::ParseError,
                      "Error extracting user_key or token from the login response: " +
                          json::dump(answer, json::Layout::embedded));
  }
  Record items = Record::object();
  // The key is kept as text whichever way it was sent: the number 42 and the text "42" both become
  // "42".
  items["QNLSettingsUserKey"] =
      user_id->is_string() ? user_id->get<std::string>() : user_id->dump();
  items["user_upload_token"] = token->get<std::string>();
  return items;
}

// Callers check for a null response first and rethrow such errors themselves; reaching the
// logic_error means that a caller skipped the check.
http::StatusError wrap_http_exception(const http::StatusError& error) {
  const http::Response* response = error.response();
  if (response == nullptr) throw std::logic_error("wrap_http_exception needs an answer");
  return http::StatusError(ErrorKind::HTTPError, http::wrapped_message(*response));
}

std::optional<std::string> sign_in_again_hint(const std::exception& error,
                                              const std::optional<std::string>& user_name) {
  const auto* status = dynamic_cast<const http::StatusError*>(&error);
  // An HTTPError made by wrap_http_exception is given no answer, so it does not match here; the
  // original nested in it does.
  if (status != nullptr && status->response() != nullptr &&
      (status->response()->status_code == 401 || status->response()->status_code == 403)) {
    return fmt::format(
        "The service refused the access token: sign in again with quenlo_tool authenticate "
        "--user_name {}",
        user_name.value_or("NAME"));
  }
  // This throws only when the error carries a cause, and the handler repeats the search on it. An
  // error without an answer around a 401 thus still gives the hint, while a chain that ends
  // without a match falls through to nullopt.
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    return sign_in_again_hint(cause, user_name);
  }
  return std::nullopt;
}

Record prompt_user_for_user_items(const std::string& user_name,
                                  const std::optional<std::string>& given_email,
                                  const std::optional<std::string>& given_password) {
  console::Console& console = console::current();
  // After a rejected login both are asked for: either may have been wrong.
  bool first = true;
  // Left only by returning a login's items or by an exception; there is no limit on the number of
  // attempts.
  while (true) {
    console.print(fmt::format("Sign in for user {}\n", user_name));
    const std::string email =
        first && non_empty(given_email) ? *given_email : ask(EMAIL_PROMPT, true);
    const std::string password =
        first && non_empty(given_password) ? *given_password : ask(PASSWORD_PROMPT, false);
    // Cleared before the request, so the continue below asks for both values again.
    first = false;
    try {
      return user_items_from_login(api_v4::get_upload_token(email, password));
    } catch (const http::StatusError& e) {
      const http::Response* response = e.response();
      if (response == nullptr) throw;
      if (auto reason = sign_in_again_reason(*response)) {
        LOG.error("{}", *reason);
        continue;
      }
      throw wrap_http_exception(e);
    }
  }
}

void authenticate(std::optional<std::string> user_name, std::optional<std::string> user_email,
                  std::optional<std::string> user_password, std::optional<std::string> jwt) {
  // Trimmed first, so a name of blanks counts as missing and " ann " is stored as "ann". The loop
  // below repeats until an answer has something other than blanks.
  std::string name(text::trim(user_name.value_or("")));
  while (name.empty()) name = text::trim(ask(USER_NAME_PROMPT, true));

  // A given token takes precedence over e-mail and password. The record holds no user key, and
  // because update_config merges, a key already stored under this name stays.
  if (non_empty(jwt)) {
    Record user_items = Record::object();
    user_items["user_upload_token"] = *jwt;
    store(name, user_items, false);
    return;
  }
  // Placed after the token branch, so standard input is not read when a token was given.
  if (user_password == "-") user_password = password_from_standard_input();
  Record user_items;
  // With both values given there is one attempt and no prompt: a rejection throws even for a
  // subcode that would make the interactive loop ask again.
  if (non_empty(user_email) && non_empty(user_password)) {
    try {
      user_items = user_items_from_login(api_v4::get_upload_token(*user_email, *user_password));
    } catch (const http::StatusError& e) {
      if (e.response() == nullptr) throw;
      throw wrap_http_exception(e);
    }
  } else {
    user_items = prompt_user_for_user_items(name, user_email, user_password);
  }
  store(name, user_items, true);
}

Record authenticate_user(const std::string& user_name) {
  if (std::optional<Record> stored = config::load_user(user_name)) {
    try {
      validate_user_item(*stored);
      return *stored;
    } catch (const QuenloError& e) {
      // A stored record that fails validation leads on to a new sign-in that updates it; errors of
      // another kind reach the caller.
      if (e.kind() != ErrorKind::ValidationError) throw;
    }
  }
  Record user_items = prompt_user_for_user_items(user_name);
  // Validated before it is stored, so a record that the check above would refuse on the next run
  // is not written.
  validate_user_item(user_items);
  store(user_name, user_items, true);
  return user_items;
}

}  // namespace quenlo_tools::authenticate
