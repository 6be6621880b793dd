/*
 * Builds the login, organization and usage-log requests and sends them over one HTTP client per
 * thread. The POST calls share post_json, which serializes the body and sets its content type,
 * while the organization lookup builds its GET itself. Endpoint, client token and timeout travel
 * in a Service, by default taken from the settings. Nothing here catches errors, so a caller sees
 * what the client throws.
 */
#include "quenlo_tools/upload/api_v4.hpp"

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/support/json_writer.hpp"

namespace quenlo_tools::api_v4 {
namespace {

http::Response post_json(const Service& service, std::string url, http::Headers headers,
                         const Record& body) {
  const std::string text = json::dump(body, json::Layout::embedded);
  headers.push_back({"Content-Type", "application/json"});
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = text;
  request.timeout = service.timeout;
  return client().send(request);
}

http::Headers oauth(const std::string& access_token) {
  return {{"Authorization", "OAuth " + access_token}};
}

}  // namespace

// As a default argument this runs anew for each call that names no service. The 60 seconds become
// 60000 milliseconds in the Service.
Service default_service() {
  return Service{settings().GRAPH_API_ENDPOINT, settings().CLIENT_TOKEN, REQUESTS_TIMEOUT};
}

http::Client& client() {
  // Built on a thread's first call and kept until the thread ends, so certificate settings are
  // read once per thread and a later change does not reach an existing client.
  thread_local http::Client api_client("quenlo_tools/" + std::string(VERSION), certificate_trust());
  return api_client;
}

http::Trust certificate_trust() {
  const Settings& s = settings();
  // The first file wins when both are set; the directory is passed along in either case.
  return http::Trust{s.CURL_CA_BUNDLE.empty() ? s.SSL_CERT_FILE : s.CURL_CA_BUNDLE, s.SSL_CERT_DIR};
}

// The application's token goes into the query, while the user's e-mail and password travel in the
// body and stay out of the URL.
http::Response get_upload_token(const std::string& email, const std::string& password,
                                const Service& service) {
  Record body = Record::object();
  body["email"] = email;
  body["password"] = password;
  body["locale"] = "en_US";
  return post_json(
      service,
      http::with_query(service.endpoint + "/login", {{"access_token", service.client_token}}), {},
      body);
}

http::Response fetch_organization(const std::string& user_access_token,
                                  const std::string& organization_id, const Service& service) {
  http::Request request;
  // The id comes from the command line: encoded, it can only name an
  // organization, never another path of the API ("." and ".." included,
  // which a URL would otherwise resolve).
  std::string segment = http::percent_encode(organization_id);
  // True when the id holds nothing but dots, which percent_encode leaves as they are. For ".." the
  // loop runs twice and gives "%2E%2E"; "a.b" has another character and keeps its encoded form.
  if (segment.find_first_not_of('.') == std::string::npos) {
    segment.clear();
    for (std::size_t i = 0; i < organization_id.size(); ++i) segment += "%2E";
  }
  request.url =
      http::with_query(service.endpoint + "/" + segment, {{"fields", "slug,description,name"}});
  request.headers = oauth(user_access_token);
  request.timeout = service.timeout;
  return client().send(request);
}

http::Response logging(const std::string& access_token, std::string_view action_type,
                       const Record& properties, const Service& service) {
  Record body = Record::object();
  body["action_type"] = action_type;
  body["properties"] = properties;
  return post_json(service, service.endpoint + "/logging", oauth(access_token), body);
}

}  // namespace quenlo_tools::api_v4
