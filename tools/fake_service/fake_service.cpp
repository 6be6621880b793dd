/*
 * Serves login, organization, logging and resumable upload requests over HTTP or HTTPS on a
 * loopback address, with sessions, clusters and logs kept in a state directory that the next run
 * picks up. `start` routes requests into `serve`, which looks up injected faults, runs one handler
 * and writes a log line; a handler turns a request down by throwing `Refused`, which `serve`
 * answers as a JSON error. A chunk's body first goes to a file of its own and then joins its
 * session, and a session that is complete gets the handle that finish_upload asks for. State that
 * changes while requests run is shared between worker threads under one mutex.
 */
#include "fake_service/fake_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace quenlo_tools::fake_service {
namespace {

using Json = nlohmann::ordered_json;
namespace stdfs = std::filesystem;

constexpr std::string_view UPLOAD_PREFIX = "/quenlo_public_uploads/";
constexpr std::string_view ORGANIZATION_FIELDS = "slug,description,name";
constexpr std::string_view ACTION_TYPES[] = {
    "upload_started_upload",
    "upload_finished_upload",
    "upload_failed_upload",
};
// Bodies of requests other than chunks are held to this. --max-body can lower it but not raise it,
// because `serve` takes the smaller of the two.
constexpr std::uint64_t MAX_JSON_BODY = 1024 * 1024;
// A session key becomes a directory name, and 200 stays below the 255-byte limit that common Linux
// file systems set for one name.
constexpr std::size_t MAX_SESSION_KEY = 200;
// Each kept-alive connection holds a worker while it idles; the library's
// default of 8 would let a few idle clients starve the rest.
constexpr std::size_t WORKER_THREADS = 32;

// What a session key's ending says about its entity, and the finish_upload
// file type that goes with it.
struct EntityType {
  std::string_view key_ending;
  std::string_view mime;
  std::string_view file_type;
};
// The ending of the key decides the rest: a session "a.zip" must declare "application/zip" in
// X-Entity-Type, and its finish_upload must say "zip". Lookups take the first row that matches.
constexpr EntityType ENTITY_TYPES[] = {
    {".zip", "application/zip", "zip"},
    {".mp4", "video/mp4", "qnl_blackvue_video"},
};

// Headers the checks look at, logged under these names whatever case came.
constexpr std::string_view LOGGED_HEADERS[] = {
    "Offset", "X-Entity-Length", "X-Entity-Name", "X-Entity-Type", "Content-Type",
};

// The dump never throws: request paths and headers may hold any bytes.
std::string to_text(const Json& value) {
  // An indent of -1 keeps the value on one line, which the one-record-per-line logs depend on.
  // Bytes that are not UTF-8 come out as the replacement character instead of an exception.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  // Eighteen digits stay below 10^18, so the sum of two parsed values cannot overflow 64 bits; the
  // check of Offset plus Content-Length in `upload_chunk` relies on that.
  if (text.empty() || text.size() > 18) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "12x", "-1", "+1" and " 1" all give no value, because
  // from_chars stops early or fails on them.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is an unsigned char because tolower is undefined for negative values, which
  // bytes above 0x7f would give where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Control characters in a decoded path would break the one-line log.
std::string printable(std::string_view text) {
  std::string out(text);
  std::replace_if(
      out.begin(), out.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, '?');
  return out;
}

bool is_loopback(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

// The numeric address and port of a socket address, as the library gives
// them for a request.
std::pair<std::string, int> address_of(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    sockaddr_in v4{};
    // Copied instead of cast, so that the bytes are read through an object of their real type.
    std::memcpy(&v4, &address, sizeof v4);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return {text, ntohs(v4.sin_port)};
  }
  if (address.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &address, sizeof v6);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return {text, ntohs(v6.sin6_port)};
  }
  // Port -1 equals no bound port, so `close_idle_connections` passes over sockets of other
  // families.
  return {"", -1};
}

std::string read_whole_file(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot read {}", file.string()));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Removes a file when its scope ends, whether by return or by exception. The error is swallowed
// because a destructor must not throw, and a file that was never created is no error.
struct RemovedOnExit {
  stdfs::path path;
  ~RemovedOnExit() {
    std::error_code ignored;
    stdfs::remove(path, ignored);
  }
};

// Cuts `to` to `keep` bytes and appends the first `length` bytes of `from`
// to it, copied by the kernel.
void append_file(const stdfs::path& from, const stdfs::path& to, std::uint64_t keep,
                 std::uint64_t length) {
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) close(fd);
    }
  };
  const Fd in{open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  // The first chunk of a session creates the file, readable and writable by its owner only.
  const Fd out{open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
  const auto failed = [&](const stdfs::path& file) {
    return std::runtime_error(
        fmt::format("cannot append to {}: {}", file.string(), std::strerror(errno)));
  };
  if (in.fd < 0) throw failed(from);
  // ftruncate would also lengthen a shorter file with zero bytes, so `keep` must not pass the
  // bytes really there; `load_state` refuses a session for which that does not hold.
  if (out.fd < 0 || ftruncate(out.fd, static_cast<off_t>(keep)) != 0) throw failed(to);
  // The write position is handed over explicitly, since the descriptor's own position is still at
  // the start of the file; the kernel advances this variable with each copy.
  loff_t out_offset = static_cast<loff_t>(keep);
  while (length > 0) {
    // One call may copy less than asked, hence the loop. The null input offset makes the kernel
    // use and move the source's own position, so each round continues where the last stopped. A
    // result of 0 with bytes still owed means that the source is too short, and an interrupted
    // call is tried again.
    const ssize_t n = copy_file_range(in.fd, nullptr, out.fd, &out_offset,
                                      std::min<std::uint64_t>(length, 1 << 30), 0);
    if (n == 0) throw std::runtime_error(fmt::format("{} ended early", from.string()));
    if (n < 0 && errno != EINTR) throw failed(to);
    if (n > 0) length -= static_cast<std::uint64_t>(n);
  }
}

// Replaces the file in one rename, so a stand-in killed midway leaves the old one.
void write_file_atomically(const stdfs::path& file, const std::string& text) {
  // The temporary file sits in the same directory because a rename replaces its target in one step
  // only within one file system.
  const stdfs::path temp = file.string() + ".new";
  {
    // The inner block closes the stream before the rename. The flush is tested first, so a failed
    // write throws and the old file stays in place.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error(fmt::format("cannot write {}", temp.string()));
  }
  stdfs::rename(temp, file);
}

// ---------------------------------------------------------------------------
// Accounts

struct User {
  std::string email;
  std::string password;
  // An integer or a text, kept as JSON so that answers and logs repeat it in the type the accounts
  // file used.
  Json user_id;
  // `parse_accounts` makes sure that a user has this, a `login_answer` or both. A user without a
  // token can log in but cannot be found by `user_by_token`.
  std::optional<std::string> access_token;
  // Sent word for word with status 200 in place of the usual login answer, whatever JSON it is.
  std::optional<Json> login_answer;
};

struct Organization {
  // Text even when the accounts file gives an integer: 42 is held as "42", the form in which it
  // arrives in a request path.
  std::string id;
  std::string slug;
  std::string name;
  std::string description;
  std::set<std::string> members;  // e-mail addresses
};

// The lookups are linear and return pointers into the vectors, good only until the next user or
// organization is added. `Impl` holds its copy as a const member, so worker threads read it
// without the lock.
struct Accounts {
  std::optional<std::string> client_token;
  std::vector<User> users;
  std::vector<Organization> organizations;

  const User* user_by_email(std::string_view email) const {
    for (const User& u : users) {
      if (u.email == email) return &u;
    }
    return nullptr;
  }
  const User* user_by_token(std::string_view token) const {
    for (const User& u : users) {
      if (u.access_token && *u.access_token == token) return &u;
    }
    return nullptr;
  }
  const Organization* organization(std::string_view id) const {
    for (const Organization& o : organizations) {
      if (o.id == id) return &o;
    }
    return nullptr;
  }
};

// Reads the members of one object of the accounts file; `where` names it in
// the messages ("users[1]").
class AccountsObject {
 public:
  // Holds a reference, so the parsed document must outlive this object. An unknown member is an
  // error, so a misspelt optional member is reported instead of being passed over as absent.
  AccountsObject(const Json& object, std::string where,
                 std::initializer_list<std::string_view> known)
      : m_object(object), m_where(std::move(where)) {
    if (!object.is_object()) fail("must be an object");
    for (const auto& [name, value] : object.items()) {
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        fail(fmt::format("has an unknown member {}", name));
      }
    }
  }
  const Json* find(const char* name) const {
    const auto it = m_object.find(name);
    return it == m_object.end() ? nullptr : &*it;
  }
  // Absent gives no value, but a member that is present with another type, null included, is an
  // error.
  std::optional<std::string> optional_text(const char* name) const {
    const Json* value = find(name);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) fail(fmt::format("member {} must be a text", name));
    return value->get<std::string>();
  }
  std::string text(const char* name) const {
    auto value = optional_text(name);
    if (!value) fail(fmt::format("lacks the text member {}", name));
    return *value;
  }
  [[noreturn]] void fail(const std::string& why) const {
    throw UsageError(fmt::format("accounts file: {} {}", m_where, why));
  }

 private:
  const Json& m_object;
  std::string m_where;
};

// Users are read before organizations because each organization's members are checked against the
// e-mail addresses already collected. Both lookups return the first match, so repeated e-mails,
// tokens and organization ids are refused here instead of hiding the later entry.
Accounts parse_accounts(const Json& doc) {
  const AccountsObject top(doc, "the top level", {"client_token", "users", "organizations"});
  Accounts accounts;
  accounts.client_token = top.optional_text("client_token");
  const Json* users = top.find("users");
  if (users == nullptr || !users->is_array()) top.fail("lacks the array member users");
  for (std::size_t i = 0; i < users->size(); ++i) {
    const AccountsObject o((*users)[i], fmt::format("users[{}]", i),
                           {"email", "password", "user_id", "access_token", "login_answer"});
    User user{o.text("email"), o.text("password"), {}, o.optional_text("access_token"), {}};
    const Json* user_id = o.find("user_id");
    if (user_id == nullptr || !(user_id->is_string() || user_id->is_number_integer())) {
      o.fail("member user_id must be an integer or a text");
    }
    user.user_id = *user_id;
    if (const Json* answer = o.find("login_answer")) user.login_answer = *answer;
    // `login` dereferences the token when there is no prepared answer, so one of the two must be
    // present.
    if (!user.access_token && !user.login_answer) o.fail("needs an access_token or a login_answer");
    if (accounts.user_by_email(user.email)) o.fail("repeats the e-mail " + user.email);
    if (user.access_token && accounts.user_by_token(*user.access_token)) {
      o.fail("repeats the access_token of another user");
    }
    accounts.users.push_back(std::move(user));
  }
  // Unlike users, this member may be missing: the loop condition then ends the loop before its
  // first round.
  const Json* organizations = top.find("organizations");
  if (organizations != nullptr && !organizations->is_array()) {
    top.fail("member organizations must be an array");
  }
  for (std::size_t i = 0; organizations != nullptr && i < organizations->size(); ++i) {
    const AccountsObject o((*organizations)[i], fmt::format("organizations[{}]", i),
                           {"id", "slug", "name", "description", "members"});
    const Json* id = o.find("id");
    if (id == nullptr || !(id->is_string() || id->is_number_integer())) {
      o.fail("member id must be a text or an integer");
    }
    // An integer id is written out as its digits, so 42 and "42" name the same organization and
    // the second of them is refused as a repeat below.
    Organization org{id->is_string() ? id->get<std::string>() : id->dump(),
                     o.text("slug"),
                     o.text("name"),
                     o.text("description"),
                     {}};
    const Json* members = o.find("members");
    if (members != nullptr && !members->is_array()) o.fail("member members must be an array");
    for (std::size_t m = 0; members != nullptr && m < members->size(); ++m) {
      const Json& email = (*members)[m];
      if (!email.is_string() || !accounts.user_by_email(email.get<std::string>())) {
        o.fail(fmt::format("members[{}] is not the e-mail of a user", m));
      }
      org.members.insert(email.get<std::string>());
    }
    if (accounts.organization(org.id)) o.fail("repeats the id " + org.id);
    accounts.organizations.push_back(std::move(org));
  }
  return accounts;
}

Accounts read_accounts(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // On Linux a stream can open a directory without an error, so that case is tested separately.
  if (!in || stdfs::is_directory(file)) {
    throw UsageError(fmt::format("cannot read the accounts file {}", file.string()));
  }
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return parse_accounts(Json::parse(text.str()));
  } catch (const Json::parse_error& e) {
    // The parser's own message quotes the text it stopped at: maybe a password.
    throw UsageError(
        fmt::format("the accounts file {} is not JSON (at byte {})", file.string(), e.byte));
  }
}

// ---------------------------------------------------------------------------
// Answers

// A request turned down: its status and what the JSON error answer says.
struct Refused : std::runtime_error {
  // Handlers throw this, and the optional fields are set on the object before the throw when the
  // defaults do not fit. As `retriable` starts as false, an ordinary refusal tells the client not
  // to try again.
  Refused(int code, const std::string& message) : std::runtime_error(message), status(code) {}
  int status;
  std::optional<std::int64_t> subcode;
  std::optional<std::string> user_title;  // by status when absent
  std::optional<std::string> user_msg;    // the message when absent
  std::optional<bool> retriable = false;  // no debug_info when absent
};

// Statuses without a title of their own are split at 500: 400 and 409 give "Invalid request", 503
// gives "Service unavailable".
std::string_view title_for(int status) {
  switch (status) {
    case 401:
      return "Not signed in";
    case 403:
      return "Not allowed";
    case 404:
      return "Not found";
    case 413:
      return "Too large";
    default:
      return status >= 500 ? "Service unavailable" : "Invalid request";
  }
}

// A plain Refused(404, "unknown") says "unknown" both as the message and as the user message,
// under the title "Not found"; fields that the thrower set take precedence. The subcode is left
// out when absent, not sent as null.
Json error_answer(const Refused& r) {
  Json error = Json::object();
  error["message"] = r.what();
  error["type"] = "OAuthException";
  error["code"] = r.status;
  if (r.subcode) error["error_subcode"] = *r.subcode;
  error["error_user_title"] = r.user_title ? *r.user_title : std::string(title_for(r.status));
  error["error_user_msg"] = r.user_msg ? *r.user_msg : std::string(r.what());
  Json answer = {{"error", error}};
  // Beside the error, where a client looks to decide whether to try again.
  if (r.retriable) answer["debug_info"] = {{"retriable", *r.retriable}};
  return answer;
}

void reply(httplib::Response& res, int status, const Json& answer) {
  res.status = status;
  res.set_content(to_text(answer), "application/json");
}

// Announces a whole answer, sends part of it and fails the content provider,
// which makes the library close the connection: the client sees a transfer
// that broke off, not a short answer.
void cut_off_answer(httplib::Response& res) {
  // The library calls the content provider after this function has returned, while it writes the
  // answer, so the text needs static storage.
  static constexpr std::string_view body =
      R"({"offset": 0, "note": "an answer that never arrives whole"})";
  res.status = 200;
  res.set_content_provider(body.size(), "application/json",
                           [](std::size_t, std::size_t, httplib::DataSink& sink) {
                             sink.write(body.data(), body.size() / 2);
                             return false;
                           });
}

// ---------------------------------------------------------------------------
// Requests

struct Route {
  std::string kind;
  std::string argument;  // organization id or session key
};

// GET "/quenlo_public_uploads/a.zip" gives upload_offset with the key "a.zip", and GET "/42" gives
// organization "42". Kinds are tied to the method, so GET "/login" is an organization lookup for
// "login". "/" alone, a deeper path outside the upload prefix and the other methods are unknown.
// The key may be empty here; `check_session_key` refuses that later.
Route route_of(const std::string& method, const std::string& path) {
  if (path.starts_with(UPLOAD_PREFIX)) {
    std::string key = path.substr(UPLOAD_PREFIX.size());
    if (method == "GET") return {"upload_offset", std::move(key)};
    if (method == "POST") return {"upload_chunk", std::move(key)};
  } else if (method == "POST") {
    for (const char* kind : {"login", "logging", "finish_upload"}) {
      if (path == fmt::format("/{}", kind)) return {kind, {}};
    }
  } else if (method == "GET" && path.size() > 1 && path.find('/', 1) == std::string::npos) {
    return {"organization", path.substr(1)};
  }
  return {"unknown", {}};
}

// The body of a request, read exactly once: an unread body would be taken for
// the next request on a kept-alive connection, so refusals drain it too.
class Body {
 public:
  Body(const httplib::ContentReader* reader, httplib::Response& res, std::uint64_t limit)
      : m_reader(reader), m_res(res), m_limit(limit) {}

  // Passes the body to `sink` piece by piece as it arrives. Throws Refused:
  // 413 past the limit (the rest is read and dropped), 400 when cut off.
  void read(const std::function<void(std::string_view)>& sink) {
    if (m_read) throw std::logic_error("request body read twice");
    // Set before the first byte is read, so that a read which throws midway is not started again
    // by `drain`.
    m_read = true;
    if (m_reader == nullptr) return;
    bool too_large = false;
    const bool complete = (*m_reader)([&](const char* data, std::size_t size) {
      // Bytes past the limit are still counted and the reader is still told to go on, which
      // empties the connection for the next request. The sink gets no piece once the total has
      // passed the limit, and `drain` passes an empty sink, hence the test.
      m_length += size;
      too_large = too_large || m_length > m_limit;
      if (!too_large && sink) sink({data, size});
      return true;
    });
    // The library refuses a Content-Length over the limit on its own, with 413.
    if (too_large || m_res.status == 413) {
      throw Refused(413, fmt::format("request body larger than {} bytes", m_limit));
    }
    if (!complete) throw Refused(400, fmt::format("request body cut off after {} bytes", m_length));
  }

  std::string text() {
    std::string out;
    read([&](std::string_view piece) { out.append(piece); });
    return out;
  }

  // Called on the paths where the handler may not have reached the body. After an earlier read,
  // complete or not, it does nothing.
  void drain() noexcept {
    if (m_read) return;
    try {
      read({});
    } catch (const std::exception&) {
      // Refused already; a broken body adds nothing to that.
    }
  }

  // Counts the bytes that arrived, including those dropped past the limit; 0 when there was no
  // body. `serve` logs it as body_length.
  std::uint64_t length() const { return m_length; }

 private:
  const httplib::ContentReader* m_reader;  // null for requests without a body
  httplib::Response& m_res;
  std::uint64_t m_limit;
  std::uint64_t m_length = 0;
  bool m_read = false;
};

// The one value of a header the request must carry.
std::string required_header(const httplib::Request& req, const std::string& name) {
  // A repeated header is refused because get_header_value would return just one of its values and
  // the difference would go unseen.
  const std::size_t count = req.get_header_value_count(name);
  if (count == 0) throw Refused(400, "missing header " + name);
  if (count > 1) throw Refused(400, fmt::format("header {} given {} times", name, count));
  return req.get_header_value(name);
}

std::uint64_t decimal_header(const httplib::Request& req, const std::string& name) {
  const std::string text = required_header(req, name);
  const auto value = parse_decimal(text);
  if (!value) throw Refused(400, fmt::format("header {} must be a decimal number", name));
  return *value;
}

// An empty list allows no parameter at all, which is how the upload, logging and finish_upload
// handlers call it.
void check_query(const httplib::Request& req, std::initializer_list<std::string_view> allowed) {
  for (const auto& [name, value] : req.params) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      throw Refused(400, "unexpected query parameter " + name);
    }
    if (req.get_param_value_count(name) > 1) {
      throw Refused(400, fmt::format("query parameter {} given more than once", name));
    }
  }
}

// Json is the ordered variant, so this is the order of the request body. Handlers compare the
// result with a fixed list and so check names, count and order in one step.
std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

// The body as a JSON object with its members in the order they came. A member
// given twice is refused, since the parsed object would keep only one.
Json read_json_object(const httplib::Request& req, Body& body) {
  const std::string content_type = required_header(req, "Content-Type");
  // Parameters after ";" are cut off and case is ignored, so "Application/JSON; charset=utf-8"
  // passes. This test comes before the body is read; on refusal `serve` drains it.
  if (lower(content_type.substr(0, content_type.find(';'))) != "application/json") {
    throw Refused(400, "Content-Type must be application/json");
  }
  const std::string text = body.text();
  std::vector<std::string> names;
  // The parser calls this for each key, and depth 1 holds the members of the outermost object, so
  // repeats inside nested objects are not noted. Returning true keeps the parsed value.
  const auto note_member = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) names.push_back(parsed.get<std::string>());
    return true;
  };
  Json object;
  try {
    object = Json::parse(text, note_member);
  } catch (const Json::parse_error& e) {
    // Not the parser's own message: it quotes the text it stopped at.
    throw Refused(400, fmt::format("body is not JSON (at byte {})", e.byte));
  }
  if (!object.is_object()) throw Refused(400, "body must be a JSON object");
  // Sorting brings equal names next to each other for adjacent_find. It works on a separate list,
  // so the order of the members in the object is untouched.
  std::sort(names.begin(), names.end());
  const auto twice = std::adjacent_find(names.begin(), names.end());
  if (twice != names.end()) throw Refused(400, fmt::format("JSON member {} given twice", *twice));
  return object;
}

void check_session_key(const std::string& key) {
  if (key.empty()) throw Refused(400, "missing session key");
  if (key.size() > MAX_SESSION_KEY) {
    throw Refused(400, fmt::format("session key longer than {} characters", MAX_SESSION_KEY));
  }
  // Spelled out as ASCII ranges so that the locale plays no part. "/" is not among them, which
  // keeps the key a single path component under sessions/.
  const bool plain = std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
  if (!plain) throw Refused(400, "session key may hold only letters, digits, '.', '_' and '-'");
  // The key names a directory: "." and ".." would leave the sessions.
  if (key.front() == '.') throw Refused(400, "session key must not start with '.'");
}

const EntityType* entity_type_of_key(std::string_view key) {
  for (const EntityType& t : ENTITY_TYPES) {
    if (key.ends_with(t.key_ending)) return &t;
  }
  return nullptr;
}

const EntityType& entity_type_of_mime(std::string_view mime) {
  for (const EntityType& t : ENTITY_TYPES) {
    if (t.mime == mime) return t;
  }
  // The MIME type comes from a stored session and not from the request, so a miss is an internal
  // error and is answered with 500.
  throw std::runtime_error(fmt::format("unknown entity type {}", mime));
}

// ---------------------------------------------------------------------------
// State

struct Session {
  std::string key;
  std::string owner;  // e-mail of the user who sent the first chunk
  // A copy of the owner's id at the time of the first chunk.
  Json user_id;
  std::string entity_type;
  // Fixed by the first chunk; `check_chunk` refuses a later chunk that declares another length.
  std::uint64_t entity_length = 0;
  // How many bytes count as received, at most `entity_length`. The file on disk may be longer
  // after an interrupted append, so this number decides and not the file size.
  std::uint64_t offset = 0;
  std::string handle;  // given once the whole entity came
};

Json to_json(const Session& s) {
  // An unfinished session stores its handle as null. The member names must stay the same as those
  // in `session_from_json`, which reads session.json back at the next start.
  return {{"key", s.key},
          {"owner", s.owner},
          {"user_id", s.user_id},
          {"entity_type", s.entity_type},
          {"entity_length", s.entity_length},
          {"offset", s.offset},
          {"handle", s.handle.empty() ? Json() : Json(s.handle)}};
}

Session session_from_json(const Json& j) {
  // Filled by position, so the order must follow the fields of Session. A missing member or one of
  // the wrong type throws, and the server then does not start.
  return {j.at("key").get<std::string>(),
          j.at("owner").get<std::string>(),
          j.at("user_id"),
          j.at("entity_type").get<std::string>(),
          j.at("entity_length").get<std::uint64_t>(),
          j.at("offset").get<std::uint64_t>(),
          j.at("handle").is_null() ? std::string() : j.at("handle").get<std::string>()};
}

// What the configured faults do to one request. The pointer leads into the options, which do not
// change while the server exists.
struct FaultPlan {
  double delay_seconds = 0;
  const Fault* fault = nullptr;  // the first one that is not a delay
};

std::string_view action_name(Fault::Action action) {
  switch (action) {
    case Fault::Action::status:
      return "status";
    case Fault::Action::text:
      return "text";
    case Fault::Action::drop:
      return "drop";
    case Fault::Action::delay:
      return "delay";
    case Fault::Action::keep:
      return "keep";
    case Fault::Action::offset:
      return "offset";
  }
  return "?";
}

// ---------------------------------------------------------------------------
// Command line

struct OptionSpec {
  std::string_view name;
  std::string_view metavar;  // empty for a flag
  std::string_view help;
  // Called with an empty text for a flag. It may throw UsageError when the value does not fit.
  void (*apply)(Options&, const std::string&);
};

int parse_port(const std::string& text) {
  const auto value = parse_decimal(text);
  if (!value || *value > 65535) throw UsageError("--port must be a number from 0 to 65535");
  return static_cast<int>(*value);
}

// Drives both `parse_options` and the option list of `usage`, so a row added here is accepted and
// documented at once. An option given twice keeps its last value, except --fault, which appends.
constexpr OptionSpec OPTION_SPECS[] = {
    {"--accounts", "FILE", "the users and organizations (JSON)",
     [](Options& o, const std::string& v) { o.accounts_file = v; }},
    {"--state", "DIR", "where sessions, clusters and logs are kept (created 0700)",
     [](Options& o, const std::string& v) { o.state_dir = v; }},
    {"--host", "ADDRESS", "a loopback address to bind (default 127.0.0.1)",
     [](Options& o, const std::string& v) { o.host = v; }},
    {"--port", "PORT", "the port to bind; 0, the default, takes any free one",
     [](Options& o, const std::string& v) { o.port = parse_port(v); }},
    {"--fault", "KIND:N:ACTION", "inject a fault (repeatable; see below)",
     [](Options& o, const std::string& v) { o.faults.push_back(parse_fault(v)); }},
    {"--tls-cert", "FILE", "speak HTTPS with this certificate chain (PEM; with --tls-key)",
     [](Options& o, const std::string& v) { o.tls_cert = v; }},
    {"--tls-key", "FILE", "the private key of --tls-cert (PEM)",
     [](Options& o, const std::string& v) { o.tls_key = v; }},
    {"--max-body", "BYTES", "refuse larger request bodies with 413 (default 64 MiB)",
     [](Options& o, const std::string& v) {
       const auto value = parse_decimal(v);
       if (!value || *value == 0) throw UsageError("--max-body must be a number of bytes above 0");
       o.max_body = *value;
     }},
    {"--quiet", "", "no line per request on standard error",
     [](Options& o, const std::string&) { o.quiet = true; }},
    {"--help", "", "print this text", [](Options& o, const std::string&) { o.help = true; }},
};

}  // namespace

// ---------------------------------------------------------------------------

Fault parse_fault(std::string_view spec) {
  // Splits at the first two colons: "upload_chunk:2/session:keep=1000" becomes kind upload_chunk,
  // nth 2, per_session, action keep and 1000 bytes.
  const auto bad = [&](std::string_view why) {
    return UsageError(fmt::format("bad --fault {}: {}", spec, why));
  };
  const std::size_t first = spec.find(':');
  // Without a first colon the search is skipped: npos + 1 wraps to 0 and would search from the
  // start again.
  const std::size_t second = first == std::string_view::npos ? first : spec.find(':', first + 1);
  if (second == std::string_view::npos) throw bad("expected KIND:N:ACTION");
  Fault fault;
  fault.kind = spec.substr(0, first);
  if (fault.kind != "any" && std::find(std::begin(REQUEST_KINDS), std::end(REQUEST_KINDS),
                                       fault.kind) == std::end(REQUEST_KINDS)) {
    throw bad(
        "KIND must be any, login, organization, logging, finish_upload, upload_offset, "
        "upload_chunk or unknown");
  }
  std::string_view nth = spec.substr(first + 1, second - first - 1);
  constexpr std::string_view PER_SESSION = "/session";
  if (nth.ends_with(PER_SESSION)) {
    fault.per_session = true;
    nth.remove_suffix(PER_SESSION.size());
    if (fault.kind != "upload_offset" && fault.kind != "upload_chunk") {
      throw bad("N/session counts upload_offset or upload_chunk requests");
    }
  }
  // For "*" the number stays unset, which `plan_faults` takes as a match for any count.
  if (nth != "*") {
    fault.nth = parse_decimal(nth);
    if (!fault.nth || *fault.nth == 0) throw bad("N must be a number from 1 or *");
  }

  // ACTION is "name[=value]" and, for status, ",subcode=S" and ",retriable=B".
  std::vector<std::pair<std::string_view, std::string_view>> items;
  // "status=503,subcode=7" becomes the pairs status/503 and subcode/7. The loop runs at least
  // once, so `items.front()` exists even for an empty ACTION. Positions are clamped to the size
  // because substr throws when it starts past the end. Each item splits at its first "=", so a
  // later one stays in the value.
  for (std::string_view rest = spec.substr(second + 1); !rest.empty() || items.empty();) {
    const std::size_t comma = std::min(rest.find(','), rest.size());
    const std::string_view item = rest.substr(0, comma);
    const std::size_t eq = std::min(item.find('='), item.size());
    items.emplace_back(item.substr(0, eq), item.substr(std::min(eq + 1, item.size())));
    rest = rest.substr(std::min(comma + 1, rest.size()));
  }
  const auto status_code = [&](std::string_view text) {
    const auto code = parse_decimal(text);
    if (!code || *code < 200 || *code > 599) throw bad("CODE must be a status from 200 to 599");
    return static_cast<int>(*code);
  };
  const auto [name, value] = items.front();
  if (name == "status") {
    fault.action = Fault::Action::status;
    fault.status = status_code(value);
  } else if (name == "text") {
    fault.action = Fault::Action::text;
    fault.status = status_code(value);
  } else if (name == "drop" && value.empty()) {
    fault.action = Fault::Action::drop;
  } else if (name == "delay") {
    fault.action = Fault::Action::delay;
    // The fixed format accepts no exponent, so "1e3" leaves characters over and is refused. The
    // range test is a negated "inside the range" so that NaN, for which every comparison is false,
    // fails it too.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(),
                                           fault.delay_seconds, std::chars_format::fixed);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty() ||
        !(fault.delay_seconds >= 0 && fault.delay_seconds <= 3600)) {
      throw bad("SECONDS must be a decimal number from 0 to 3600");
    }
  } else if ((name == "keep" && fault.kind == "upload_chunk") ||
             (name == "offset" && fault.kind == "upload_offset")) {
    fault.action = name == "keep" ? Fault::Action::keep : Fault::Action::offset;
    const auto bytes = parse_decimal(value);
    if (!bytes) throw bad("BYTES must be a number of bytes");
    fault.bytes = *bytes;
  } else if (name == "keep" || name == "offset") {
    throw bad("keep is for upload_chunk, offset for upload_offset");
  } else {
    throw bad(
        "ACTION must be status=CODE, text=CODE, drop, delay=SECONDS, keep=BYTES or "
        "offset=BYTES");
  }
  // Settings after the action are checked in turn, and a repeated one replaces the earlier value.
  // Actions other than status accept none.
  for (auto it = items.begin() + 1; it != items.end(); ++it) {
    if (fault.action != Fault::Action::status) throw bad("only status takes more settings");
    if (it->first == "subcode") {
      std::int64_t subcode = 0;
      const auto [end, ec] =
          std::from_chars(it->second.data(), it->second.data() + it->second.size(), subcode);
      if (ec != std::errc() || end != it->second.data() + it->second.size()) {
        throw bad("subcode must be an integer");
      }
      fault.subcode = subcode;
    } else if (it->first == "retriable" && (it->second == "true" || it->second == "false")) {
      fault.retriable = it->second == "true";
    } else if (it->first == "retry_after" && !it->second.empty()) {
      // The text cannot hold a comma, because the settings were split at commas first.
      fault.retry_after = std::string(it->second);
    } else {
      throw bad("status takes subcode=S, retriable=true|false and retry_after=TEXT");
    }
  }
  return fault;
}

Options parse_options(const std::vector<std::string>& args) {
  Options options;
  bool have_accounts = false, have_state = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // "--name=value" and "--name value" both.
    const std::size_t eq = args[i].starts_with("--") ? args[i].find('=') : std::string::npos;
    // For "--port=0" the name is "--port". When there is no "=", `eq` is npos and the whole
    // argument is the name. An argument that does not start with "--" is not split at all.
    const std::string name = args[i].substr(0, eq);
    const auto spec = std::find_if(std::begin(OPTION_SPECS), std::end(OPTION_SPECS),
                                   [&](const OptionSpec& s) { return s.name == name; });
    if (spec == std::end(OPTION_SPECS)) {
      throw UsageError(args[i].starts_with("-") ? "unknown option " + name
                                                : "unexpected argument " + args[i]);
    }
    std::string value;
    if (spec->metavar.empty()) {
      if (eq != std::string::npos) throw UsageError(fmt::format("{} takes no value", name));
    } else if (eq != std::string::npos) {
      value = args[i].substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // Takes the next argument as it stands, even one that starts with "--", and moves the index
      // past it.
      value = args[++i];
    } else {
      throw UsageError(fmt::format("{} needs a value {}", name, spec->metavar));
    }
    spec->apply(options, value);
    have_accounts = have_accounts || name == "--accounts";
    have_state = have_state || name == "--state";
  }
  // Help needs no other option, so it returns ahead of the checks for required ones. Arguments
  // that come after --help have still been parsed and can still raise an error.
  if (options.help) return options;
  if (!have_accounts || options.accounts_file.empty()) throw UsageError("missing --accounts FILE");
  if (!have_state || options.state_dir.empty()) throw UsageError("missing --state DIR");
  if (!is_loopback(options.host)) {
    throw UsageError(fmt::format("--host {} is not a loopback address", options.host));
  }
  // True when exactly one of the two is missing.
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    throw UsageError("--tls-cert and --tls-key go together");
  }
  return options;
}

std::string usage() {
  std::string text =
      "usage: quenlo_fake_service --accounts FILE --state DIR [--host 127.0.0.1] [--port 0]\n"
      "                           [--fault KIND:N:ACTION]... [--max-body BYTES] [--quiet]\n"
      "                           [--tls-cert FILE --tls-key FILE]\n"
      "Serves a stand-in of the Quenlo service on a loopback address; prints the port.\n\n";
  for (const OptionSpec& s : OPTION_SPECS) {
    // The name and placeholder are padded to 24 columns: "--fault KIND:N:ACTION" has 21 characters
    // and gets three blanks before the gap.
    const std::string left = fmt::format("{} {}", s.name, s.metavar);
    text += fmt::format("  {:<24} {}\n", left, s.help);
  }
  text +=
      "\nKIND: any, login, organization, logging, finish_upload, upload_offset,\n"
      "      upload_chunk or unknown. N: the Nth request of that kind (from 1), or *;\n"
      "      N/session: the Nth of each upload session (upload_offset, upload_chunk).\n"
      "ACTION: status=CODE[,subcode=S][,retriable=true|false][,retry_after=TEXT]\n"
      "                        a JSON error answer (TEXT: its Retry-After header)\n"
      "        text=CODE       a text/plain answer\n"
      "        drop            the answer breaks off and the connection closes\n"
      "        delay=SECONDS   wait, then answer normally\n"
      "        keep=BYTES      (upload_chunk) accept the chunk but keep its first BYTES only\n"
      "        offset=BYTES    (upload_offset) answer BYTES, whatever the session holds\n";
  return text;
}

// ---------------------------------------------------------------------------

class FakeService::Impl {
 public:
  // Members are initialized in the order of their declaration, so `m_options` takes over the
  // argument first and the others read from it. A bad accounts file, certificate or host throws
  // before `load_state` touches the state directory. The host is tested here too because options
  // need not come from `parse_options`.
  explicit Impl(Options options)
      : m_options(std::move(options)),
        m_accounts(read_accounts(m_options.accounts_file)),
        m_state(m_options.state_dir),
        m_server(make_server(m_options)) {
    if (!is_loopback(m_options.host)) {
      throw UsageError(fmt::format("--host {} is not a loopback address", m_options.host));
    }
    load_state();
  }

  // A thread that is still joinable when destroyed ends the program, so the server is stopped and
  // joined before the members go away.
  ~Impl() { stop(); }

  int start() {
    if (m_thread.joinable()) throw std::logic_error("the stand-in runs already");
    struct sigaction current {};
    // Writing to a connection that the peer has closed can raise SIGPIPE, which by default ends
    // the process. A handler or setting already in place is left as it is.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
    // Nagle's algorithm would hold the body behind the headers until the
    // client's delayed ACK: ~40 ms per kept-alive answer. Accepted sockets
    // inherit the option from the listening one.
    m_server->set_tcp_nodelay(true);
    // The library closes a kept-alive connection after a set number of requests; this count is
    // high enough to leave that to the client and to `stop`.
    m_server->set_keep_alive_max_count(1'000'000);
    // The library's limit is the larger one, for chunks. The smaller limit for JSON bodies is kept
    // by `Body`.
    m_server->set_payload_max_length(m_options.max_body);
    // The library takes ownership of the pool that this returns.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
    // Called once an answer is written, so a connection counts as busy until then.
    m_server->set_logger([this](const httplib::Request& req, const httplib::Response&) {
      // Takes back the count that `serve` added. The entry is removed at zero, because
      // `close_idle_connections` takes its presence as the sign of a busy connection. It can be
      // missing when the library answered without calling a handler.
      std::lock_guard lock(m_mutex);
      const auto it = m_busy.find({req.remote_addr, req.remote_port});
      if (it != m_busy.end() && --it->second == 0) m_busy.erase(it);
    });

    // Every path of every method comes here, so each request is logged and
    // can carry a fault; "[\s\S]" also matches a decoded line end.
    const std::string every_path = R"([\s\S]*)";
    // With a content reader in its signature the handler gets the body as a stream instead of a
    // finished string, which lets `Body` apply a limit per route and `upload_chunk` write to disk
    // as the bytes arrive.
    const auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
      serve(req, res, &reader);
    };
    const auto without_body = [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res, nullptr);
    };
    // The library sends HEAD requests to the Get handlers too; `route_of` knows no HEAD route, so
    // they end as unknown.
    m_server->Get(every_path, without_body);
    m_server->Options(every_path, without_body);
    m_server->Post(every_path, with_body);
    m_server->Put(every_path, with_body);
    m_server->Patch(every_path, with_body);
    m_server->Delete(every_path, with_body);

    int port = m_options.port;
    // Binding is done on the caller's thread, so a port that is taken surfaces as an exception
    // from `start` and the chosen port is known before the thread begins.
    if (port == 0) {
      port = m_server->bind_to_any_port(m_options.host);
    } else if (!m_server->bind_to_port(m_options.host, port)) {
      port = -1;
    }
    if (port <= 0) {
      throw std::runtime_error(
          fmt::format("cannot listen on {} port {}", m_options.host, m_options.port));
    }
    m_thread = std::thread([this] {
      m_server->listen_after_bind();
      // Tells both the wait below and the loop in `stop` that listening is over, including the
      // case where it failed at once.
      m_listen_ended = true;
    });
    // stop() does nothing to a server that has not begun to listen yet.
    while (!m_server->is_running() && !m_listen_ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_port = port;
    return port;
  }

  void stop() {
    {
      // The flag is set under the mutex so that a request in `wait_for` cannot test it, miss the
      // notification and then sleep out its whole delay.
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_all();
    // Makes a second call, or a call without `start`, end here.
    if (!m_thread.joinable()) return;
    m_server->stop();
    // The library ends a kept-alive connection only when its next request or
    // its keep-alive time-out (5 s) comes; idle ones are told at once.
    while (!m_listen_ended) {
      close_idle_connections();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_thread.join();
  }

 private:
  static std::unique_ptr<httplib::Server> make_server(const Options& options) {
    if (options.tls_cert.empty()) return std::make_unique<httplib::Server>();
    auto server =
        std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
    // The library reports a certificate or key it cannot load through this flag and not by an
    // exception.
    if (!server->is_valid()) {
      throw UsageError(fmt::format("cannot serve HTTPS with the certificate {} and the key {}",
                                   options.tls_cert.string(), options.tls_key.string()));
    }
    return server;
  }

  void load_state() {
    // Permissions are set only on a directory created here; one that exists keeps its mode.
    if (!stdfs::exists(m_state)) {
      stdfs::create_directories(m_state);
      stdfs::permissions(m_state, stdfs::perms::owner_all, stdfs::perm_options::replace);
    }
    stdfs::create_directories(m_state / "sessions");
    // Bodies that were arriving when the last stand-in stopped never counted.
    stdfs::remove_all(m_state / "incoming");
    stdfs::create_directories(m_state / "incoming");
    for (const auto& entry : stdfs::directory_iterator(m_state / "sessions")) {
      const stdfs::path file = entry.path() / "session.json";
      // A directory without session.json can remain when a run ended after bytes were appended but
      // before the session was saved. It counts as no session, so the key starts again at offset 0
      // and its bytes file is cut to nothing.
      if (!stdfs::exists(file)) continue;
      Session session = session_from_json(Json::parse(read_whole_file(file)));
      const stdfs::path bytes = entry.path() / "bytes";
      // More bytes than recorded are accepted, since the next append cuts them. Fewer would mean a
      // hole in the upload, so the server refuses to start. A missing file is fine while the
      // offset is 0, as after a first chunk of which no byte was kept.
      if (stdfs::exists(bytes) ? stdfs::file_size(bytes) < session.offset : session.offset > 0) {
        throw std::runtime_error(
            fmt::format("{} holds fewer bytes than {} says", bytes.string(), file.string()));
      }
      // Rebuilds the index from handles, which is not stored by itself. This must come before the
      // session is moved away in the next statement.
      if (!session.handle.empty()) m_handles[session.handle] = session.key;
      m_sessions[session.key] = std::move(session);
    }
    if (stdfs::exists(clusters_file())) {
      const Json clusters = Json::parse(read_whole_file(clusters_file()));
      m_next_cluster_id = clusters.at("next_cluster_id").get<std::uint64_t>();
      m_clusters = clusters.at("clusters");
    } else {
      // Without a clusters file the list starts empty and the ids start at 1.
      m_clusters = Json::array();
    }
    // Opened for appending, so the logs of earlier runs in the same state directory stay.
    m_request_log.open(m_state / "requests.jsonl", std::ios::binary | std::ios::app);
    m_usage_log.open(m_state / "usage_log.jsonl", std::ios::binary | std::ios::app);
    if (!m_request_log || !m_usage_log) {
      throw std::runtime_error(fmt::format("cannot write the logs in {}", m_state.string()));
    }
  }

  stdfs::path clusters_file() const { return m_state / "clusters.json"; }
  stdfs::path session_dir(const std::string& key) const { return m_state / "sessions" / key; }

  void save_session(const Session& session) {
    stdfs::create_directories(session_dir(session.key));
    write_file_atomically(session_dir(session.key) / "session.json", to_text(to_json(session)));
  }

  // Shuts the reading side of every connection to this server that is not
  // handling or answering a request: its worker wakes, finds no next request
  // and closes it. Its peer sees the connection close between requests, as
  // after a keep-alive time-out. (A busy one is left alone: the library
  // writes nothing to a socket it cannot read.)
  void close_idle_connections() {
    // Held over the whole walk so that `serve` cannot mark a connection busy between the test and
    // the shutdown.
    std::lock_guard lock(m_mutex);
    std::error_code ec;
    // Lists this process's own descriptors through /proc, because the library does not hand out
    // its connections. Errors end the walk quietly, and `stop` calls again.
    for (stdfs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      const int fd = std::atoi(it->path().filename().c_str());
      sockaddr_storage local{}, peer{};
      socklen_t local_size = sizeof local, peer_size = sizeof peer;
      // Files and pipes fail the first call, and a listening socket fails the second because it
      // has no peer, so just connected sockets remain.
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
          getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
        continue;
      }
      // Comparing the local port picks out the server's end of a connection. A client in the same
      // process has this port on its peer side and is left alone.
      if (address_of(local).second != m_port || m_busy.count(address_of(peer)) > 0) continue;
      shutdown(fd, SHUT_RD);
    }
  }

  // One request from routing to the log line. The log line is written before
  // the answer goes out, so a client that got an answer finds its request logged.
  void serve(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader) {
    {
      std::lock_guard lock(m_mutex);
      // From here the connection counts as busy; the logger set in `start` takes the count back.
      // The key has the same form as what `address_of` returns for a peer.
      ++m_busy[{req.remote_addr, req.remote_port}];
    }
    const Route route = route_of(req.method, req.path);
    Json record = request_record(route.kind, req);
    const std::uint64_t limit = route.kind == "upload_chunk"
                                    ? m_options.max_body
                                    : std::min(MAX_JSON_BODY, m_options.max_body);
    Body body(reader, res, limit);
    // Counted before the request is checked, so requests that end in a refusal also move the
    // numbers that N in a fault refers to.
    const FaultPlan plan = plan_faults(route.kind, route.argument);
    std::optional<std::string> message;
    try {
      if (plan.delay_seconds > 0) wait_for(plan.delay_seconds);
      if (plan.fault != nullptr && answers_instead(*plan.fault)) {
        // The body is taken in even though its content does not matter, or its bytes would be read
        // as the next request on the connection.
        body.drain();
        answer_fault(*plan.fault, res);
      } else {
        // What is left here is a keep or offset fault, or none; the handler itself applies it.
        handle(route, req, res, body, plan.fault);
      }
    } catch (const Refused& r) {
      // Refused derives from std::runtime_error, so this handler must stand before the general
      // one, which would turn each refusal into a 500.
      body.drain();
      reply(res, r.status, error_answer(r));
      message = r.what();
    } catch (const std::exception& e) {
      body.drain();
      Refused failure(500, fmt::format("internal error: {}", e.what()));
      // A failure inside the server may pass, so unlike a refusal it is marked as worth another
      // try.
      failure.retriable = true;
      reply(res, failure.status, error_answer(failure));
      message = failure.what();
    }
    // Added now because the length and the status are known only once the handler or the fault has
    // finished.
    record["body_length"] = body.length();
    record["status"] = res.status;
    const Fault* shown = plan.fault;
    // The log names one fault: a delay shows up only when no other fault applied to the request.
    if (shown == nullptr && plan.delay_seconds > 0) {
      record["fault"] = "delay";
    } else if (shown != nullptr) {
      record["fault"] = action_name(shown->action);
    }
    if (message) record["message"] = *message;
    std::lock_guard lock(m_mutex);
    m_request_log << to_text(record) << '\n' << std::flush;
    if (!m_options.quiet) {
      fmt::print(stderr, "{} {} {}{}\n", req.method, printable(req.path), res.status,
                 record.contains("fault")
                     ? fmt::format(" (injected {})", record["fault"].get<std::string>())
                     : "");
    }
  }

  // What requests.jsonl says of a request before it is handled. Secrets stay
  // out: the client token is dropped from the query and an access token shows
  // as the user id it names.
  Json request_record(const std::string& kind, const httplib::Request& req) const {
    Json query = Json::object();
    for (const auto& [name, value] : req.params) {
      if (name == "access_token") continue;
      // The first value is stored as a text, and a second turns it into an array: "a=1&a=2" is
      // logged as ["1", "2"].
      Json& slot = query[name];
      if (slot.is_null()) {
        slot = value;
      } else {
        if (slot.is_string()) slot = Json::array({slot});
        slot.push_back(value);
      }
    }
    Json headers = Json::object();
    for (std::string_view name : LOGGED_HEADERS) {
      const std::string key(name);
      if (req.has_header(key)) headers[key] = req.get_header_value(key);
    }
    // Further X-Entity- headers, which the handlers do not check, are logged under the spelling in
    // which they came.
    for (const auto& header : req.headers) {
      // A named reference, not a structured binding: clang 14 cannot capture
      // those in a lambda.
      const std::string& name = header.first;
      const bool logged = std::any_of(std::begin(LOGGED_HEADERS), std::end(LOGGED_HEADERS),
                                      [&](std::string_view l) { return lower(l) == lower(name); });
      if (!logged && lower(name).starts_with("x-entity-")) headers[name] = header.second;
    }
    if (req.has_header("Authorization")) {
      const User* user = user_named_by(req);
      // A token that names no user is logged as null, which still shows that the header was there.
      headers["Authorization"] = user != nullptr ? user->user_id : Json();
    }
    return {{"kind", kind},   {"method", req.method}, {"path", req.path},
            {"query", query}, {"headers", headers},   {"client_port", req.remote_port}};
  }

  FaultPlan plan_faults(const std::string& kind, const std::string& session) {
    std::lock_guard lock(m_mutex);
    const std::uint64_t of_kind = ++m_request_counts[kind];
    const std::uint64_t of_any = ++m_request_counts["any"];
    // The pair includes the kind, so offset and chunk requests of one session are counted apart.
    // Other kinds fill entries too, but `parse_fault` allows "/session" for the upload kinds only.
    const std::uint64_t of_session = ++m_session_counts[{kind, session}];
    FaultPlan plan;
    for (const Fault& f : m_options.faults) {
      // All counters have just been raised to at least 1, so 0 is free to mean that the fault is
      // for another kind. With "upload_chunk:2:drop", a login followed by two chunks gives the
      // second chunk a count of 2 and the fault applies to it.
      const std::uint64_t count = f.kind == "any"  ? of_any
                                  : f.kind != kind ? 0
                                  : f.per_session  ? of_session
                                                   : of_kind;
      if (count == 0 || (f.nth && *f.nth != count)) continue;
      // Delays add up, so matching delays of 1 and 0.5 seconds make 1.5. Of the other actions the
      // first one in command-line order wins.
      if (f.action == Fault::Action::delay) {
        plan.delay_seconds += f.delay_seconds;
      } else if (plan.fault == nullptr) {
        plan.fault = &f;
      }
    }
    return plan;
  }

  void wait_for(double seconds) {
    std::unique_lock lock(m_mutex);
    // The mutex is released during the wait, so other requests go on. `stop` wakes it early, and
    // the request is then handled without the rest of its delay.
    m_wake.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return m_stopping; });
  }

  // True for faults that replace the answer. keep and offset leave the handler and its checks in
  // place and change just one number.
  static bool answers_instead(const Fault& fault) {
    return fault.action != Fault::Action::keep && fault.action != Fault::Action::offset;
  }

  static void answer_fault(const Fault& fault, httplib::Response& res) {
    switch (fault.action) {
      case Fault::Action::status: {
        Refused r(fault.status, "injected fault");
        r.subcode = fault.subcode;
        // Takes over the fault's own setting in place of the false that a refusal starts with.
        r.retriable = fault.retriable;
        r.user_title = "Injected fault";
        reply(res, r.status, error_answer(r));
        if (fault.retry_after) res.set_header("Retry-After", *fault.retry_after);
        return;
      }
      case Fault::Action::text:
        res.status = fault.status;
        res.set_content("injected fault", "text/plain");
        return;
      case Fault::Action::drop:
        cut_off_answer(res);
        return;
      // Not reached from `serve`: `plan_faults` puts delays into the seconds, and keep and offset
      // go to the handler.
      case Fault::Action::delay:
      case Fault::Action::keep:
      case Fault::Action::offset:
        return;
    }
  }

  // `fault`: a keep or offset fault of this request, or null.
  void handle(const Route& route, const httplib::Request& req, httplib::Response& res, Body& body,
              const Fault* fault) {
    // Hands a byte count only to the handler that the action is meant for; the others see no value
    // and work normally.
    const auto bytes_of = [&](Fault::Action action) {
      return fault != nullptr && fault->action == action ? std::optional(fault->bytes)
                                                         : std::nullopt;
    };
    if (route.kind == "login") return login(req, res, body);
    if (route.kind == "organization") return organization(req, res, route.argument);
    if (route.kind == "logging") return logging(req, res, body);
    if (route.kind == "finish_upload") return finish_upload(req, res, body);
    if (route.kind == "upload_offset") {
      return upload_offset(req, res, route.argument, bytes_of(Fault::Action::offset));
    }
    if (route.kind == "upload_chunk") {
      return upload_chunk(req, res, body, route.argument, bytes_of(Fault::Action::keep));
    }
    throw Refused(404, fmt::format("no endpoint {} {}", req.method, printable(req.path)));
  }

  const User* user_named_by(const httplib::Request& req) const {
    constexpr std::string_view scheme = "OAuth ";
    // A missing header reads as an empty text, which lacks the prefix and so names no user.
    const std::string value = req.get_header_value("Authorization");
    if (!value.starts_with(scheme)) return nullptr;
    return m_accounts.user_by_token(std::string_view(value).substr(scheme.size()));
  }

  // The handlers other than `login` call this first, so a request without a valid token gets 401
  // whatever else is wrong with it. The header is counted before it is read, as a second one would
  // go unnoticed.
  const User& authenticate(const httplib::Request& req) const {
    const std::size_t count = req.get_header_value_count("Authorization");
    if (count == 0) throw Refused(401, "missing header Authorization");
    if (count > 1) throw Refused(401, "header Authorization given more than once");
    if (!req.get_header_value("Authorization").starts_with("OAuth ")) {
      throw Refused(401, "header Authorization must be \"OAuth\", a blank and the access token");
    }
    const User* user = user_named_by(req);
    if (user == nullptr) throw Refused(401, "unknown access token");
    return *user;
  }

  // An id that does not exist gives 404, one that the user is not a member of gives 403.
  const Organization& member_organization(const std::string& id, const User& user) const {
    const Organization* org = m_accounts.organization(id);
    if (org == nullptr) throw Refused(404, fmt::format("unknown organization {}", printable(id)));
    if (org->members.count(user.email) == 0) {
      throw Refused(403, fmt::format("{} is not a member of organization {}", user.email, id));
    }
    return *org;
  }

  void login(const httplib::Request& req, httplib::Response& res, Body& body) {
    if (req.has_header("Authorization")) throw Refused(400, "login takes no header Authorization");
    check_query(req, {"access_token"});
    if (!req.has_param("access_token")) throw Refused(400, "missing query parameter access_token");
    const std::string token = req.get_param_value("access_token");
    // With a client token in the accounts file the parameter must equal it; without one any text
    // that is not empty will do.
    if (m_accounts.client_token ? token != *m_accounts.client_token : token.empty()) {
      throw Refused(401, "query parameter access_token is not the client token");
    }
    const Json request = read_json_object(req, body);
    if (member_names(request) != std::vector<std::string>{"email", "password", "locale"}) {
      throw Refused(400, "JSON members must be email, password, locale in this order");
    }
    for (const char* name : {"email", "password", "locale"}) {
      if (!request.at(name).is_string()) throw Refused(400, fmt::format("{} must be a text", name));
    }
    if (request.at("locale") != "en_US") throw Refused(400, "locale must be en_US");
    const User* user = m_accounts.user_by_email(request.at("email").get<std::string>());
    // An unknown e-mail and a wrong password lead to the same answer, so a client cannot tell
    // which it was.
    if (user == nullptr || user->password != request.at("password").get<std::string>()) {
      Refused wrong(401, "wrong e-mail or password");
      wrong.subcode = 1348028;
      wrong.user_title = "Wrong credentials";
      wrong.user_msg = "The e-mail or password you entered is incorrect.";
      throw wrong;
    }
    // The token can be dereferenced here because `parse_accounts` refuses a user who has neither a
    // token nor a prepared answer.
    reply(res, 200,
          user->login_answer
              ? *user->login_answer
              : Json{{"access_token", *user->access_token}, {"user_id", user->user_id}});
  }

  void organization(const httplib::Request& req, httplib::Response& res, const std::string& id) {
    const User& user = authenticate(req);
    check_query(req, {"fields"});
    // Compared as one string, so the same fields in another order are refused. A missing parameter
    // reads as empty and is refused too.
    if (req.get_param_value("fields") != ORGANIZATION_FIELDS) {
      throw Refused(400, fmt::format("query parameter fields must be {}", ORGANIZATION_FIELDS));
    }
    const Organization& org = member_organization(id, user);
    reply(
        res, 200,
        {{"slug", org.slug}, {"description", org.description}, {"name", org.name}, {"id", org.id}});
  }

  void logging(const httplib::Request& req, httplib::Response& res, Body& body) {
    const User& user = authenticate(req);
    check_query(req, {});
    const Json request = read_json_object(req, body);
    if (member_names(request) != std::vector<std::string>{"action_type", "properties"}) {
      throw Refused(400, "JSON members must be action_type, properties in this order");
    }
    const Json& action = request.at("action_type");
    if (!action.is_string() || std::find(std::begin(ACTION_TYPES), std::end(ACTION_TYPES),
                                         action.get<std::string>()) == std::end(ACTION_TYPES)) {
      throw Refused(400,
                    "action_type must be upload_started_upload, upload_finished_upload or "
                    "upload_failed_upload");
    }
    if (!request.at("properties").is_object()) throw Refused(400, "properties must be an object");
    const Json line = {{"user_id", user.user_id},
                       {"action_type", action},
                       {"properties", request.at("properties")}};
    {
      // The lock covers the write alone, so lines from parallel requests do not mix. The flush
      // puts the line in the file before the client has its answer.
      std::lock_guard lock(m_mutex);
      m_usage_log << to_text(line) << '\n' << std::flush;
    }
    reply(res, 200, {{"success", true}});
  }

  void finish_upload(const httplib::Request& req, httplib::Response& res, Body& body) {
    const User& user = authenticate(req);
    check_query(req, {});
    const Json request = read_json_object(req, body);
    const std::vector<std::string> names = member_names(request);
    // Equality of the lists also rules out extra members and another order. organization_id, when
    // sent, must come last.
    if (names != std::vector<std::string>{"file_handle", "file_type"} &&
        names != std::vector<std::string>{"file_handle", "file_type", "organization_id"}) {
      throw Refused(400,
                    "JSON members must be file_handle, file_type and optionally organization_id, "
                    "in this order");
    }
    const Json& handle = request.at("file_handle");
    if (!handle.is_string() || handle.get<std::string>().empty()) {
      throw Refused(400, "file_handle must be a text");
    }
    const Json& file_type = request.at("file_type");
    if (file_type != "zip" && file_type != "qnl_blackvue_video") {
      throw Refused(400, "file_type must be zip or qnl_blackvue_video");
    }
    Json organization_id;
    if (request.contains("organization_id")) {
      organization_id = request.at("organization_id");
      if (!organization_id.is_string() && !organization_id.is_number_integer()) {
        throw Refused(400, "organization_id must be a text or an integer");
      }
      // Called for its checks, which throw 404 or 403; the returned organization is not needed. An
      // integer id is compared by its digits, as in `parse_accounts`.
      member_organization(
          organization_id.is_string() ? organization_id.get<std::string>() : organization_id.dump(),
          user);
    }

    // Held to the end, so two requests with the same handle cannot both miss the search below and
    // add two clusters.
    std::lock_guard lock(m_mutex);
    const auto known = m_handles.find(handle.get<std::string>());
    if (known == m_handles.end()) {
      throw Refused(404,
                    fmt::format("unknown file_handle {}", printable(handle.get<std::string>())));
    }
    // A handle is entered together with its session, both in `upload_chunk` and in `load_state`,
    // so this lookup finds one.
    const Session& session = m_sessions.at(known->second);
    if (session.owner != user.email) throw Refused(403, "file_handle names another user's upload");
    const EntityType& type = entity_type_of_mime(session.entity_type);
    if (file_type != type.file_type) {
      throw Refused(400, fmt::format("file_type {} does not match the upload's X-Entity-Type {}",
                                     file_type.get<std::string>(), type.mime));
    }
    // Finishing the same handle again returns the cluster made the first time, so a client that
    // lost the answer can repeat the request. Nothing in the stored cluster changes, not even with
    // another organization_id.
    for (const Json& cluster : m_clusters) {
      if (cluster.at("handle") == handle) {
        return reply(res, 200, {{"cluster_id", cluster.at("cluster_id")}});
      }
    }
    const std::string cluster_id = std::to_string(m_next_cluster_id);
    m_clusters.push_back({{"cluster_id", cluster_id},
                          {"handle", handle},
                          {"session_key", session.key},
                          {"user_id", user.user_id},
                          {"file_type", file_type},
                          {"organization_id", organization_id}});
    // Raised before the file is written, so the stored number is the next unused id and a restart
    // gives no id twice.
    ++m_next_cluster_id;
    write_file_atomically(clusters_file(), to_text({{"next_cluster_id", m_next_cluster_id},
                                                    {"clusters", m_clusters}}));
    reply(res, 200, {{"cluster_id", cluster_id}});
  }

  // `claimed`: the offset to answer instead of the one held.
  void upload_offset(const httplib::Request& req, httplib::Response& res, const std::string& key,
                     std::optional<std::uint64_t> claimed) {
    const User& user = authenticate(req);
    check_query(req, {});
    check_session_key(key);
    std::lock_guard lock(m_mutex);
    const auto it = m_sessions.find(key);
    if (it != m_sessions.end() && it->second.owner != user.email) {
      throw Refused(403, fmt::format("upload session {} belongs to another user", key));
    }
    // An unknown session answers 0, which tells the client to begin at the start. A claimed offset
    // replaces the number in the answer alone: the session keeps its own, and the checks above
    // apply as usual.
    reply(res, 200, {{"offset", claimed.value_or(it == m_sessions.end() ? 0 : it->second.offset)}});
  }

  // What a chunk must agree with in the session as it stands; checked before
  // the body comes and again before it is kept, as another request may have
  // moved the session meanwhile. Called with m_mutex held.
  void check_chunk(const std::string& key, const User& user, std::uint64_t offset,
                   std::uint64_t length) const {
    const auto it = m_sessions.find(key);
    // An unknown session holds 0 bytes, so its first chunk must say Offset 0. With 500 of 1000
    // bytes held, Offset 500 passes, while 400 or 600 is refused.
    const std::uint64_t held = it == m_sessions.end() ? 0 : it->second.offset;
    if (it != m_sessions.end()) {
      if (it->second.owner != user.email) {
        throw Refused(403, fmt::format("upload session {} belongs to another user", key));
      }
      if (it->second.entity_length != length) {
        throw Refused(400, fmt::format("X-Entity-Length {} differs from the session's {}", length,
                                       it->second.entity_length));
      }
    }
    if (offset != held) {
      throw Refused(400, fmt::format("Offset {} does not match the {} bytes held", offset, held));
    }
  }

  // `keep`: how many of the chunk's bytes to keep, when not all.
  void upload_chunk(const httplib::Request& req, httplib::Response& res, Body& body,
                    const std::string& key, std::optional<std::uint64_t> keep) {
    const User& user = authenticate(req);
    check_query(req, {});
    check_session_key(key);
    // The key decides the type and the header has to agree with it, not the other way round.
    const EntityType* type = entity_type_of_key(key);
    if (type == nullptr) throw Refused(400, "session key must end with .zip or .mp4");
    const std::uint64_t offset = decimal_header(req, "Offset");
    const std::uint64_t length = decimal_header(req, "X-Entity-Length");
    if (length == 0) throw Refused(400, "X-Entity-Length must be above 0");
    if (required_header(req, "X-Entity-Name") != key) {
      throw Refused(400, "X-Entity-Name must equal the session key");
    }
    if (required_header(req, "X-Entity-Type") != type->mime) {
      throw Refused(400, fmt::format("X-Entity-Type must be {} for a session key ending {}",
                                     type->mime, type->key_ending));
    }
    const auto too_long = [&](std::uint64_t size) {
      return Refused(400, fmt::format("Offset {} and a body of {} bytes pass X-Entity-Length {}",
                                      offset, size, length));
    };
    {
      // The lock is released again before the body is read, so a slow upload does not hold up
      // other requests.
      std::lock_guard lock(m_mutex);
      check_chunk(key, user, offset, length);
    }
    // Refuses early, before anything is written: Offset 600 with a body of 500 passes a length of
    // 1000. A body sent in chunked coding has no such header and is measured after it has arrived.
    if (req.has_header("Content-Length")) {
      const auto size = parse_decimal(req.get_header_value("Content-Length"));
      if (size && offset + *size > length) throw too_long(*size);
    }

    // The body goes to a file of its own first: a request cut off midway must
    // leave the session as it was.
    const RemovedOnExit incoming{m_state / "incoming" / fmt::format("body-{}", ++m_bodies)};
    {
      // The library hands over the body 4 KiB at a time: gather it into
      // larger writes.
      std::vector<char> buffer(1 << 20);
      std::ofstream out;
      // Must come before open, since the standard library ignores a new buffer once the file is in
      // use.
      out.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      out.open(incoming.path, std::ios::binary | std::ios::trunc);
      body.read([&](std::string_view piece) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      });
      // A write that failed earlier leaves the stream in a failed state, so this one test also
      // covers the pieces written above.
      if (!out.flush()) throw std::runtime_error("cannot write " + incoming.path.string());
    }
    if (offset + body.length() > length) throw too_long(body.length());

    std::lock_guard lock(m_mutex);
    check_chunk(key, user, offset, length);
    // Creates an empty record for a new key, recognized by its empty `key` field. No record is
    // made earlier, so a refused first chunk leaves no session behind.
    Session& session = m_sessions[key];
    if (session.key.empty()) {
      session = {key, user.email, user.user_id, std::string(type->mime), length, 0, {}};
    }
    // For a body of 1000 bytes, a keep of 300 gives 300 and a keep of 5000 gives 1000. The answer
    // then reports the smaller offset, from which the client has to go on.
    const std::uint64_t kept = std::min(body.length(), keep.value_or(body.length()));
    // Bytes are appended before the offset is raised and saved. If the process ends in between,
    // the recorded offset is still the old one and the surplus is cut by the next append.
    if (kept > 0) append_bytes(session, incoming.path, kept);
    session.offset += kept;
    // The handle is made once, when the last byte arrives. A later empty chunk at the full offset
    // is accepted and gets the same handle again.
    if (session.offset == length && session.handle.empty()) {
      session.handle = new_handle();
      m_handles[session.handle] = key;
    }
    save_session(session);
    Json answer = {{"offset", session.offset}};
    if (!session.handle.empty()) answer["h"] = session.handle;
    reply(res, 200, answer);
  }

  // Called with m_mutex held. Bytes past the recorded offset (from a stand-in
  // killed while appending) are cut first.
  void append_bytes(const Session& session, const stdfs::path& incoming, std::uint64_t length) {
    stdfs::create_directories(session_dir(session.key));
    append_file(incoming, session_dir(session.key) / "bytes", session.offset, length);
  }

  // Called with m_mutex held.
  std::string new_handle() {
    static constexpr char digits[] = "0123456789abcdef";
    std::string handle = "fh_";
    // Gives 27 characters, the prefix and 24 hexadecimal digits. The remainder by 16 favours no
    // digit, as 16 divides the generator's range of 2^64 evenly.
    for (int i = 0; i < 24; ++i) handle += digits[m_random() % 16];
    return handle;
  }

  // This and the next two members are const, so worker threads read them without the mutex. The
  // order of the declarations counts, because the constructor builds each from `m_options`.
  const Options m_options;
  const Accounts m_accounts;
  const stdfs::path m_state;
  std::unique_ptr<httplib::Server> m_server;
  std::thread m_thread;
  // Written by the listening thread and read by `start` and `stop`, without the mutex.
  std::atomic<bool> m_listen_ended = false;
  // The port really bound, which differs from the option when that is 0. It is set at the end of
  // `start` and used to recognize this server's connections.
  int m_port = 0;
  std::atomic<std::uint64_t> m_bodies = 0;

  std::mutex m_mutex;  // guards all below
  // Used with `m_stopping` to end injected delays when the server stops.
  std::condition_variable m_wake;
  bool m_stopping = false;
  std::map<std::string, Session> m_sessions;
  // Has an entry for each session whose upload is complete; finish_upload finds the session
  // through it.
  std::map<std::string, std::string> m_handles;  // handle → session key
  Json m_clusters;
  std::uint64_t m_next_cluster_id = 1;
  std::map<std::string, std::uint64_t> m_request_counts;  // by kind, and "any"
  std::map<std::pair<std::string, std::string>, std::uint64_t> m_session_counts;  // kind, session
  // Connections, by client address and port, while a request of theirs is
  // handled or answered.
  std::map<std::pair<std::string, int>, int> m_busy;
  std::ofstream m_request_log;
  std::ofstream m_usage_log;
  std::mt19937_64 m_random{std::random_device{}()};
};

FakeService::FakeService(Options options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

// Defaulted here and not in the class, because unique_ptr needs the complete Impl to delete it.
FakeService::~FakeService() = default;

int FakeService::start() {
  return m_impl->start();
}

void FakeService::stop() {
  m_impl->stop();
}

}  // namespace quenlo_tools::fake_service
