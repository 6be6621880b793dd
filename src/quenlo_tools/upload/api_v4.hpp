#pragma once
// The calls of the service's JSON API outside the upload protocol: the login
// that trades an e-mail address and a password for an access token, the
// lookup of an organization, and the usage log. Each gives the answer of a
// status below 400 and otherwise throws http::StatusError; connection errors
// and time-outs come through as the HTTP client throws them.

#include <chrono>
#include <string>
#include <string_view>

#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/http.hpp"

namespace quenlo_tools::api_v4 {

inline constexpr std::chrono::seconds REQUESTS_TIMEOUT{60};

// The usage-log actions (ActionType).
inline constexpr std::string_view UPLOAD_STARTED_UPLOAD = "upload_started_upload";
inline constexpr std::string_view UPLOAD_FINISHED_UPLOAD = "upload_finished_upload";
inline constexpr std::string_view UPLOAD_FAILED_UPLOAD = "upload_failed_upload";

// Where and how the API is reached.
struct Service {
  std::string endpoint;      // base URL
  std::string client_token;  // identifies the application at the login
  std::chrono::milliseconds timeout = REQUESTS_TIMEOUT;
};

// The service of the settings (QUENLO_GRAPH_API_ENDPOINT, QUENLO_CLIENT_TOKEN).
Service default_service();

// The connection to the API that the calls of a thread share.
http::Client& client();

// The authorities the service's clients trust: the file of CURL_CA_BUNDLE,
// else of SSL_CERT_FILE, and the directory of SSL_CERT_DIR; the system's
// store for what is not set.
http::Trust certificate_trust();

// POST {endpoint}/login?access_token={client token} with the JSON body
// {"email", "password", "locale": "en_US"}.
http::Response get_upload_token(const std::string& email, const std::string& password,
                                const Service& service = default_service());

// GET {endpoint}/{organization_id}?fields=slug,description,name.
http::Response fetch_organization(const std::string& user_access_token,
                                  const std::string& organization_id,
                                  const Service& service = default_service());

// POST {endpoint}/logging with the JSON body {"action_type", "properties"}.
http::Response logging(const std::string& access_token, std::string_view action_type,
                       const Record& properties, const Service& service = default_service());

}  // namespace quenlo_tools::api_v4
