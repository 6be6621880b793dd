#pragma once
// The program's one HTTP client. Every call to the service goes through a
// `Client`, which keeps one connection handle so that the calls of a run reuse
// their connections. A request body comes from memory or is streamed from a
// byte source as it is sent (an upload never holds more than the transfer
// buffer); an answer is collected in memory, up to MAX_ANSWER_SIZE.
//
// Failures come in four kinds that callers tell apart:
//   ConnectionError   the peer could not be reached, or the transfer broke off;
//   TimeoutError      no connection, or no answer data, within the time-out;
//   CertificateError  the peer's TLS certificate cannot be trusted (or the
//                     trusted authorities cannot be read): trying again cannot
//                     help;
//   HTTPStatusError   an answer with a status of 400 or above (`StatusError`,
//                     which carries the answer).
// The first three come as `TransferError`, which tells a peer that was never
// reached from a transfer that broke off.
//
// TLS is always verified, against the system's authorities or those of
// `Trust`; proxies come from the usual environment variables (curl reads
// them). Every URL or text shown (messages, and the transfer logged at DEBUG
// level) goes through `mask_secrets`, and the log leaves out "Authorization"
// and cookie headers and all bodies.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlo_tools/exceptions.hpp"

namespace quenlo_tools::io {
class ByteSource;
}

namespace quenlo_tools::http {

// What stands for a secret wherever one would be shown.
inline constexpr std::string_view MASK = "******";
// An answer larger than this is refused: nothing the service says is this big.
inline constexpr std::size_t MAX_ANSWER_SIZE = 64 * 1024 * 1024;

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body: `body_length` bytes read from `body_source` at its position, or
  // else `body` (not owned; it must outlive the call).
  std::string_view body;
  io::ByteSource* body_source = nullptr;
  std::uint64_t body_length = 0;
  // Bounds the connecting and each wait for answer data, not the transfer:
  // a slow transfer that keeps moving is never cut off.
  std::chrono::milliseconds timeout{60'000};
};

struct Response {
  std::string method;
  std::string url;  // the URL that answered
  int status_code = 0;
  Headers headers;  // of the final answer
  std::string body;

  // The first header of that name (compared without case), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The body as a JSON value; QuenloError(ParseError) when it is none.
  nlohmann::ordered_json json() const;
};

// An answer with a status of 400 or above. The message names the status and
// the URL, with "access_token" values masked. Modules that wrap such an error
// into a readable message of their own kind (HTTPError) build it from this
// class too, so a handler of HTTP errors catches both.
class StatusError : public QuenloError {
 public:
  explicit StatusError(Response response);
  StatusError(ErrorKind kind, const std::string& message);
  // The answer; null for a wrapped error, which carries only its message.
  const Response* response() const noexcept { return m_response ? &*m_response : nullptr; }

 private:
  std::optional<Response> m_response;
};

// The message of an error that wraps a StatusError into a readable kind of
// its own, in three lines: "{method} {url}" (the URL through mask_secrets),
// "> HTTP Status: {status}" and the answer's body: as it came, or, when it is
// JSON holding an "access_token" member at any depth, written again (compact)
// with every such value masked.
std::string wrapped_message(const Response& response);

// Replaces the value of every "access_token" member of `value`, at any
// depth, with MASK; true when there was one.
bool mask_access_tokens(nlohmann::ordered_json& value);

// A request that got no answer. `unreachable`: the host, or the proxy, could
// not be resolved or connected to, so nothing was sent. `url` is the
// request's as given: show it only through mask_secrets.
class TransferError : public QuenloError {
 public:
  TransferError(ErrorKind kind, const std::string& message, std::string url, bool unreachable);
  const std::string& url() const noexcept { return m_url; }
  bool unreachable() const noexcept { return m_unreachable; }

 private:
  std::string m_url;
  bool m_unreachable;
};

// The authorities whose certificates are trusted; the system's when both are
// empty. Verification itself is never switched off.
struct Trust {
  std::string ca_file;  // a file of certificates (PEM); replaces the system's bundle
  std::string ca_dir;   // a directory of them named by subject hash; searched as well
};

class Client {
 public:
  // `user_agent` names the program and its version.
  explicit Client(std::string user_agent, Trust trust = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and gives the answer. Throws TransferError
  // (ConnectionError, TimeoutError, CertificateError), StatusError for a
  // status of 400 or above,
  // QuenloError(ParseError) for an answer over MAX_ANSWER_SIZE, and whatever
  // reading the body source throws; QuenloError(Interrupted) when SIGINT or
  // SIGTERM came during an InterruptScope. Not for use by two threads at once.
  Response send(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Every byte but letters, digits and "-._~" as %XX: a text that is safe as
// one path segment or query value, whatever it holds ("/", "?", "&").
std::string percent_encode(std::string_view text);
// `url` with the parameters appended as a query, each name and value
// percent-encoded.
std::string with_query(std::string_view url, const QueryParams& params);
// The URL with the value of every query parameter `name` replaced by MASK.
std::string mask_query_parameter(std::string_view url, std::string_view name = "access_token");
// The user information of every URL in `text` replaced by MASK
// ("http://user:password@host" gives "http://******@host"), also where the
// scheme is left out ("user:password@host:3128", as proxy variables may be
// written; a bare e-mail address has no password and stays).
std::string mask_user_info(std::string_view text);
// What every URL or text that may hold one goes through before it is shown:
// both masks above.
std::string mask_secrets(std::string_view text);

// The pause that a "Retry-After" value asks for: a number of seconds, or the
// time until an HTTP date (none for a date passed), counted from `now`.
// Absent for a value that is neither. Never throws.
std::optional<std::chrono::seconds> retry_after(std::string_view value,
                                                std::chrono::system_clock::time_point now);

}  // namespace quenlo_tools::http
