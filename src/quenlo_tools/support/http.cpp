#include "quenlo_tools/support/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>

#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/datetime.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/support/json_reader.hpp"
#include "quenlo_tools/support/json_writer.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::http {
namespace {

// The service's answers are flat objects; anything this deep is not one.
constexpr int MAX_ANSWER_DEPTH = 64;

// Headers whose values are secrets or session state: never logged.
constexpr std::string_view UNLOGGED_HEADERS[] = {"authorization", "proxy-authorization", "cookie",
                                                 "set-cookie"};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_lower(a) == text::to_lower(b);
}

std::string_view header_name(std::string_view line) {
  const auto colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view{} : text::trim(line.substr(0, colon));
}

// What curl's callbacks of one transfer work on. A callback must not throw
// through curl: it keeps the failure here, and `send` throws it afterwards.
struct Transfer {
  Transfer(CURL* h, const Request& r, Response& a) : handle(h), request(r), response(a) {}

  CURL* handle;
  const Request& request;
  Response& response;
  std::uint64_t body_start = 0;
  std::uint64_t body_sent = 0;
  std::exception_ptr failure;
  // When a byte last moved, in either direction, and the counts then; the
  // connection counts as a move, so connecting and waiting for the answer
  // each have a whole time-out.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  bool connected = false;
  curl_off_t received = 0;
  curl_off_t sent = 0;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::uint64_t want =
      std::min<std::uint64_t>(size * count, t.request.body_length - t.body_sent);
  if (want == 0) return 0;
  try {
    const std::size_t got = t.request.body_source->read(buffer, static_cast<std::size_t>(want));
    if (got == 0) {
      throw QuenloError(ErrorKind::OSError,
                        fmt::format("The request body ended after {} of {} bytes", t.body_sent,
                                    t.request.body_length));
    }
    t.body_sent += got;
    return got;
  } catch (...) {
    t.failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// curl sends a request again when a kept-alive connection turns out closed;
// it then rewinds the body through here.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > t.request.body_length) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t.request.body_source->seek(t.body_start + static_cast<std::uint64_t>(offset));
  t.body_sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.response.body.size() + n > MAX_ANSWER_SIZE) {
    t.failure = std::make_exception_ptr(
        QuenloError(ErrorKind::ParseError,
                    fmt::format("The answer of {} {} is larger than {} bytes", t.request.method,
                                mask_secrets(t.request.url), MAX_ANSWER_SIZE)));
    return 0;  // any other count than n ends the transfer
  }
  t.response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A new status line starts the headers of another answer (a "100 Continue"
  // or a redirect before the final one).
  if (line.substr(0, 5) == "HTTP/") {
    t.response.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t.response.headers.push_back({std::string(text::trim(line.substr(0, colon))),
                                  std::string(text::trim(line.substr(colon + 1)))});
  }
  return n;
}

// Called by curl about once a second and whenever data moves: the place to
// notice a deferred Ctrl-C, and a peer that has been silent for a whole
// time-out. (curl's own speed limit averages over several seconds, so right
// after a body went out it would wait far longer than the time-out.)
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (!t.connected) {
    curl_off_t connect_time = 0;
    curl_easy_getinfo(t.handle, CURLINFO_CONNECT_TIME_T, &connect_time);
    if (connect_time > 0) {
      t.connected = true;
      t.last_activity = now;
    }
  }
  if (received != t.received || sent != t.sent) {
    t.received = received;
    t.sent = sent;
    t.last_activity = now;
  }
  try {
    interrupt::throw_if_interrupted();
    if (now - t.last_activity > t.request.timeout) {
      throw TransferError(ErrorKind::TimeoutError,
                          fmt::format("{} {}: no answer within {} ms", t.request.method,
                                      mask_secrets(t.request.url), t.request.timeout.count()),
                          t.request.url, !t.connected);
    }
  } catch (...) {
    t.failure = std::current_exception();
    return 1;
  }
  return 0;
}

int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
  const char* mark = type == CURLINFO_TEXT         ? "* "
                     : type == CURLINFO_HEADER_IN  ? "< "
                     : type == CURLINFO_HEADER_OUT ? "> "
                                                   : nullptr;
  // Bodies are never logged: a login carries a password, its answer a token.
  if (mark == nullptr) return 0;
  for (std::string_view line : text::split(std::string_view(data, size), '\n')) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::string_view name = header_name(line);
    const bool secret =
        std::any_of(std::begin(UNLOGGED_HEADERS), std::end(UNLOGGED_HEADERS),
                    [&](std::string_view h) { return equals_ignoring_case(name, h); });
    if (secret && type != CURLINFO_TEXT) continue;
    // curl's own lines name the proxy it took, with its password.
    log::library_message("curl", mark + mask_secrets(line));
  }
  return 0;
}

// The failures of the TLS layer that no retry can mend: a certificate that
// does not verify (unknown authority, expired, another host's name).
constexpr CURLcode CERTIFICATE_FAILURES[] = {
    CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_ISSUER_ERROR,      CURLE_SSL_CRL_BADFILE,
    CURLE_SSL_PINNEDPUBKEYNOTMATCH, CURLE_SSL_INVALIDCERTSTATUS,
};

std::string host_of(const std::string& url) {
  std::string host = url;
  CURLU* parsed = curl_url();
  char* part = nullptr;
  if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(parsed);
  return host;
}

TransferError transfer_error(CURLcode code, const char* detail, const Request& request,
                             bool connected) {
  const std::string what =
      mask_secrets(detail[0] != '\0' ? std::string(detail) : curl_easy_strerror(code));
  std::string message = fmt::format("{} {}: {}", request.method, mask_secrets(request.url), what);
  if (code == CURLE_SSL_CACERT_BADFILE) {
    message +=
        "\nThe certificates of the trusted authorities cannot be read: SSL_CERT_FILE, "
        "CURL_CA_BUNDLE or SSL_CERT_DIR must name a readable file of certificates (PEM) or a "
        "directory of them";
    return TransferError(ErrorKind::CertificateError, message, request.url, false);
  }
  if (std::find(std::begin(CERTIFICATE_FAILURES), std::end(CERTIFICATE_FAILURES), code) !=
      std::end(CERTIFICATE_FAILURES)) {
    message += fmt::format(
        "\nThe TLS certificate of {} cannot be trusted. If a private certificate authority "
        "signs it (a company proxy's, for one), give that authority's certificate (PEM) in "
        "SSL_CERT_FILE or CURL_CA_BUNDLE, or a directory of such certificates in SSL_CERT_DIR",
        mask_secrets(host_of(request.url)));
    return TransferError(ErrorKind::CertificateError, message, request.url, false);
  }
  const bool unreachable = code == CURLE_COULDNT_RESOLVE_PROXY ||
                           code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT ||
                           (code == CURLE_OPERATION_TIMEDOUT && !connected);
  return TransferError(
      code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::TimeoutError : ErrorKind::ConnectionError,
      message, request.url, unreachable);
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    list = grown;
  }
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers)
    if (equals_ignoring_case(h.name, name)) return h.value;
  return std::nullopt;
}

nlohmann::ordered_json Response::json() const {
  json::ParseOutcome outcome = json::parse_bounded(body, MAX_ANSWER_DEPTH);
  if (!outcome.value) {
    throw QuenloError(ErrorKind::ParseError,
                      fmt::format("The answer of {} {} is not JSON{}", method, mask_secrets(url),
                                  outcome.too_deep ? " nested at most 64 levels deep" : ""));
  }
  return std::move(*outcome.value);
}

StatusError::StatusError(Response response)
    : QuenloError(ErrorKind::HTTPStatusError,
                  fmt::format("{} {} Error for url: {}", response.status_code,
                              response.status_code < 500 ? "Client" : "Server",
                              mask_secrets(response.url))),
      m_response(std::move(response)) {}

StatusError::StatusError(ErrorKind kind, const std::string& message) : QuenloError(kind, message) {}

bool mask_access_tokens(nlohmann::ordered_json& value) {
  bool masked = false;
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (key == "access_token") {
        member = MASK;
        masked = true;
      } else {
        masked = mask_access_tokens(member) || masked;
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) masked = mask_access_tokens(element) || masked;
  }
  return masked;
}

std::string wrapped_message(const Response& response) {
  std::string body = response.body;
  json::ParseOutcome parsed = json::parse_bounded(body, MAX_ANSWER_DEPTH);
  if (parsed.value && mask_access_tokens(*parsed.value)) {
    body = json::dump(*parsed.value, json::Layout::embedded);
  }
  return fmt::format("{} {}\n> HTTP Status: {}\n{}", response.method, mask_secrets(response.url),
                     response.status_code, body);
}

TransferError::TransferError(ErrorKind kind, const std::string& message, std::string url,
                             bool unreachable)
    : QuenloError(kind, message), m_url(std::move(url)), m_unreachable(unreachable) {}

struct Client::Impl {
  CURL* handle = nullptr;
  std::string user_agent;
  Trust trust;
};

Client::Client(std::string user_agent, Trust trust) : m_impl(std::make_unique<Impl>()) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  m_impl->handle = curl_easy_init();
  if (m_impl->handle == nullptr) throw std::bad_alloc();
  m_impl->user_agent = std::move(user_agent);
  m_impl->trust = std::move(trust);
}

Client::~Client() {
  curl_easy_cleanup(m_impl->handle);
}

Response Client::send(const Request& request) {
  CURL* h = m_impl->handle;
  // A reset keeps the open connections, so the next request reuses them.
  curl_easy_reset(h);
  Response response;
  response.method = request.method;
  response.url = request.url;
  Transfer transfer{h, request, response};
  char detail[CURL_ERROR_SIZE] = {};

  HeaderList headers;
  bool has_content_type = false;
  for (const Header& header : request.headers) {
    has_content_type = has_content_type || equals_ignoring_case(header.name, "Content-Type");
    // "Name;" is how curl is told to send a header with an empty value.
    headers.add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // curl would label a body as a form and wait for "100 Continue" before
  // sending a large one; the service wants neither.
  if (!has_content_type) headers.add("Content-Type:");
  headers.add("Expect:");

  const long timeout_ms = static_cast<long>(request.timeout.count());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, m_impl->user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  if (!m_impl->trust.ca_file.empty())
    curl_easy_setopt(h, CURLOPT_CAINFO, m_impl->trust.ca_file.c_str());
  if (!m_impl->trust.ca_dir.empty())
    curl_easy_setopt(h, CURLOPT_CAPATH, m_impl->trust.ca_dir.c_str());
  // After the connection, no byte for a whole time-out ends the transfer
  // (on_progress).
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (log::enabled(log::Level::debug)) {
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }

  const bool has_body = request.body_source != nullptr || !request.body.empty();
  if (request.method == "GET" && !has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body_source != nullptr) {
      transfer.body_start = request.body_source->tell();
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &transfer);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body_length));
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }

  const CURLcode code = curl_easy_perform(h);
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (code != CURLE_OK) throw transfer_error(code, detail, request, transfer.connected);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status_code = static_cast<int>(status);
  if (char* effective = nullptr;
      curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    response.url = effective;
  }
  if (response.status_code >= 400) throw StatusError(std::move(response));
  return response;
}

std::string percent_encode(std::string_view text) {
  constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    }
  }
  return out;
}

std::string with_query(std::string_view url, const QueryParams& params) {
  std::string out(url);
  char separator = out.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : params) {
    out += separator;
    out += percent_encode(name);
    out += '=';
    out += percent_encode(value);
    separator = '&';
  }
  return out;
}

std::string mask_query_parameter(std::string_view url, std::string_view name) {
  std::string out;
  out.reserve(url.size());
  std::size_t i = 0;
  while (i < url.size()) {
    const auto found = url.find(name, i);
    if (found == std::string_view::npos) break;
    const std::size_t after = found + name.size();
    const bool starts_parameter = found > 0 && (url[found - 1] == '?' || url[found - 1] == '&');
    if (!starts_parameter || after >= url.size() || url[after] != '=') {
      out.append(url.substr(i, after - i));
      i = after;
      continue;
    }
    out.append(url.substr(i, after + 1 - i));
    out.append(MASK);
    // The value ends where the parameter does, or where the URL does inside
    // a longer text (a request line, a quoted message).
    i = after + 1;
    while (i < url.size() && url[i] != '&' && url[i] != '#' && url[i] != ' ' && url[i] != '\'' &&
           url[i] != '"') {
      ++i;
    }
  }
  out.append(url.substr(i));
  return out;
}

namespace {

bool ends_word(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\'' || c == '"' || c == '<' ||
         c == '>' || c == '`';
}

// One word with its user information masked. The user information ends at the
// last "@" before the query: a password holding "/" or "@" is masked whole.
std::string mask_word(std::string_view word) {
  const std::size_t scheme = word.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t query = std::min(word.find_first_of("?#", start), word.size());
  const std::size_t at = word.substr(0, query).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(word);
  // Without a scheme only "name:password@" counts: "alice@example.com" stays.
  if (scheme == std::string_view::npos && word.substr(0, at).find(':') == std::string_view::npos) {
    return std::string(word);
  }
  return std::string(word.substr(0, start)) + std::string(MASK) + std::string(word.substr(at));
}

std::optional<int> small_number(std::string_view digits, std::size_t min_width,
                                std::size_t max_width) {
  if (digits.size() < min_width || digits.size() > max_width) return std::nullopt;
  int value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The three forms of an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". Each holds
// a day before a year, a month name and a time; week days and "GMT" are
// checked words without meaning.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
  static constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::string_view OTHER_WORDS[] = {
      "GMT",    "Mon",     "Tue",       "Wed",      "Thu",    "Fri",      "Sat",   "Sun",
      "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  std::optional<int> day, year, month, hour, minute, second;
  std::size_t words = 0;
  for (std::string_view word : text::split(text, ' ')) {
    while (!word.empty() && word.back() == ',') word.remove_suffix(1);
    if (word.empty()) continue;
    if (++words > 8) return std::nullopt;
    // RFC 850's date "06-Nov-94" is three words joined by "-".
    for (std::string_view part : text::split(word, '-')) {
      if (part.find(':') != std::string_view::npos) {
        if (hour || part.size() != 8 || part[2] != ':' || part[5] != ':') return std::nullopt;
        hour = small_number(part.substr(0, 2), 2, 2);
        minute = small_number(part.substr(3, 2), 2, 2);
        second = small_number(part.substr(6, 2), 2, 2);
        if (!hour || !minute || !second) return std::nullopt;
      } else if (const auto it = std::find(std::begin(MONTHS), std::end(MONTHS), part);
                 it != std::end(MONTHS)) {
        if (month) return std::nullopt;
        month = static_cast<int>(it - std::begin(MONTHS)) + 1;
      } else if (part.find_first_not_of("0123456789") == std::string_view::npos) {
        if (!day) {
          day = small_number(part, 1, 2);
          if (!day) return std::nullopt;
        } else if (!year) {
          year = small_number(part, 2, 4);
          if (!year || part.size() == 3) return std::nullopt;
          // RFC 850's two-digit years.
          if (part.size() == 2) *year += *year < 70 ? 2000 : 1900;
        } else {
          return std::nullopt;
        }
      } else if (std::find(std::begin(OTHER_WORDS), std::end(OTHER_WORDS), part) ==
                 std::end(OTHER_WORDS)) {
        return std::nullopt;
      }
    }
  }
  if (!day || !year || !month || !hour) return std::nullopt;
  const std::optional<DateTime> when = make_datetime(
      *year, static_cast<unsigned>(*month), static_cast<unsigned>(*day),
      static_cast<unsigned>(*hour), static_cast<unsigned>(*minute), static_cast<unsigned>(*second));
  if (!when) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*when);
}

}  // namespace

std::string mask_user_info(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (ends_word(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !ends_word(text[end])) ++end;
    out += mask_word(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string mask_secrets(std::string_view text) {
  return mask_query_parameter(mask_user_info(text));
}

std::optional<std::chrono::seconds> retry_after(std::string_view value,
                                                std::chrono::system_clock::time_point now) {
  value = text::trim(value);
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Beyond a year every wait is as long as any: no overflow.
    constexpr std::int64_t LONGEST = 366LL * 24 * 3600;
    std::int64_t seconds = 0;
    for (const char c : value) seconds = std::min(seconds * 10 + (c - '0'), LONGEST);
    return std::chrono::seconds(seconds);
  }
  const auto date = parse_http_date(value);
  if (!date) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::seconds>(*date - now);
  return std::max(left, std::chrono::seconds(0));
}

}  // namespace quenlo_tools::http
