// The loopback stand-in of the service, run as the tests of the uploader run
// it (a child process on a free port) and spoken to with an HTTP client of its
// own: the strict checks answer with a message that names the fault, uploads
// resume across restarts, and injected faults reach the client as a real
// client would see them.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_service_process.hpp"
#include "support/test_dir.hpp"
#include "support/tls_authority.hpp"

namespace quenlo_tools::testing {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Must equal the client_token in accounts(), or the logins below are refused. The bars in it are
// the reason it is percent-encoded when it goes into a query.
const std::string CLIENT_TOKEN = "QNL|1234567890123456|0123456789abcdef0123456789abcdef";

// The two users differ on purpose: alice has a numeric user_id and is the one member of
// organization 4242, while bob has a text user_id, no organization and a login_answer that
// replaces the usual reply to a login. The raw string keeps the backslash and n as two characters,
// which the JSON parser then reads as a line break.
Json accounts() {
  return Json::parse(R"({
    "client_token": "QNL|1234567890123456|0123456789abcdef0123456789abcdef",
    "users": [
      {"email": "alice@example.com", "password": "pw-alice", "user_id": 123,
       "access_token": "tok-alice"},
      {"email": "bob@example.com", "password": "pw-bob", "user_id": "u-bob",
       "access_token": "tok-bob", "login_answer": {"token": "two\nlines", "user_id": null}}
    ],
    "organizations": [
      {"id": "4242", "slug": "acme", "name": "Acme Mapping", "description": "Test org",
       "members": ["alice@example.com"]}
    ]
  })");
}

// Reads in binary mode so that uploaded bytes compare unchanged. A file that cannot be opened
// gives an empty string and no error, so a comparison with expected contents fails.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bytes that differ from place to place, so a chunk kept at the wrong offset shows.
std::string payload(std::size_t size) {
  std::string bytes(size, '\0');
  // i * 7 alone repeats after 256 bytes; adding i / 251 shifts the pattern along. Byte 0 is 0,
  // while byte 256 is (1792 + 1) % 256 = 1.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

// Keeps its connection between requests, as the uploader's client does.
httplib::Client client_of(const FakeServiceProcess& service) {
  httplib::Client client("127.0.0.1", service.port());
  client.set_keep_alive(true);
  // Headers and body go out in two writes; with Nagle's algorithm the body
  // would wait for the stand-in's delayed ACK (libcurl sets this by default).
  client.set_tcp_nodelay(true);
  // Thirty seconds is far more than these answers need; it keeps a service that hangs from
  // blocking the test run for good.
  client.set_read_timeout(30, 0);
  return client;
}

httplib::Headers auth(const std::string& token) {
  return {{"Authorization", "OAuth " + token}};
}

httplib::Result login(httplib::Client& client, const std::string& email,
                      const std::string& password) {
  // Json is the ordered variant, so the members go out as written here. The service insists on
  // email, password, locale in this order and answers 400 to another one.
  const Json body = {{"email", email}, {"password", password}, {"locale", "en_US"}};
  return client.Post("/login?access_token=" + httplib::detail::encode_query_param(CLIENT_TOKEN),
                     body.dump(), "application/json");
}

// The offset is where these bytes start in the whole upload, and the length is that of the whole
// upload, not of this chunk. With the offset equal to the length and no bytes, the call is the
// closing request of a transfer.
httplib::Result post_chunk(httplib::Client& client, const std::string& token,
                           const std::string& key, std::size_t offset, std::size_t length,
                           const std::string& bytes) {
  httplib::Headers headers = auth(token);
  headers.emplace("Offset", std::to_string(offset));
  headers.emplace("X-Entity-Length", std::to_string(length));
  headers.emplace("X-Entity-Name", key);
  // The service checks the type against the ending of the key, so it is derived from the key here:
  // video/mp4 for .mp4, application/zip for the rest.
  headers.emplace("X-Entity-Type", key.ends_with(".mp4") ? "video/mp4" : "application/zip");
  return client.Post("/quenlo_public_uploads/" + key, headers, bytes, "application/octet-stream");
}

// Asks how many bytes of the session the service holds, which is the offset the next chunk has to
// carry. A session that was never started answers 0.
httplib::Result get_offset(httplib::Client& client, const std::string& token,
                           const std::string& key) {
  return client.Get("/quenlo_public_uploads/" + key, auth(token));
}

// Sends the members in the order the caller gives them; the service wants file_handle, file_type
// and then organization_id.
httplib::Result finish(httplib::Client& client, const std::string& token, const Json& body) {
  return client.Post("/finish_upload", auth(token), body.dump(), "application/json");
}

// The answer's body when the transfer worked; a failure message otherwise.
std::string body_of(const httplib::Result& result) {
  return result ? result->body : "no answer: " + httplib::to_string(result.error());
}

// -1 is no HTTP status, so a failed transfer cannot match an expected code.
int status_of(const httplib::Result& result) {
  return result ? result->status : -1;
}

// Keeps the order of the log, so tests can compare the result with the order in which they sent
// their requests.
std::vector<Json> of_kind(const std::vector<Json>& records, const std::string& kind) {
  std::vector<Json> out;
  for (const Json& r : records) {
    if (r.at("kind") == kind) out.push_back(r);
  }
  return out;
}

TEST(FakeService, PrintsItsPortAndAnswersLogins) {
  FakeServiceProcess service(accounts());
  EXPECT_EQ(service.graph_url(), "http://127.0.0.1:" + std::to_string(service.port()));
  EXPECT_EQ(service.upload_url(), service.graph_url() + "/quenlo_public_uploads");
  // The state holds users' uploads, so its directory is open to its owner alone.
  EXPECT_EQ(std::filesystem::status(service.state_dir()).permissions(),
            std::filesystem::perms::owner_all);

  // Answers are compared as text, so the order of the members counts too. A wrong password and an
  // unknown e-mail share this one answer, so it does not tell which of the two was wrong.
  const std::string wrong_credentials =
      R"({"error":{"message":"wrong e-mail or password","type":"OAuthException","code":401,)"
      R"("error_subcode":1348028,"error_user_title":"Wrong credentials",)"
      R"("error_user_msg":"The e-mail or password you entered is incorrect."},)"
      R"("debug_info":{"retriable":false}})";
  struct Case {
    const char* name;
    std::string email, password;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"token and user id", "alice@example.com", "pw-alice", 200,
       R"({"access_token":"tok-alice","user_id":123})"},
      {"the account's own answer, verbatim", "bob@example.com", "pw-bob", 200,
       R"({"token":"two\nlines","user_id":null})"},
      {"wrong password", "alice@example.com", "pw-bob", 401, wrong_credentials},
      {"unknown e-mail", "carol@example.com", "pw-alice", 401, wrong_credentials},
  };
  auto client = client_of(service);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = login(client, c.email, c.password);
    EXPECT_EQ(status_of(result), c.status);
    EXPECT_EQ(body_of(result), c.answer);
  }

  // Stopped before its error output is read, when nothing more can be added to it. The log lines
  // end in the path and the status: the query, which carries the client token, is left out.
  EXPECT_EQ(service.stop(), 0);
  EXPECT_THAT(service.err(), HasSubstr("POST /login 200\n"));
  EXPECT_THAT(service.err(), HasSubstr("POST /login 401\n"));
}

TEST(FakeService, RefusesWrongRequestsSayingWhatIsWrong) {
  // The lowered limit lets a body of 70000 bytes be refused as too large without a huge request.
  FakeServiceProcess service(accounts(), {"--max-body", "65536"});
  const std::string login_path =
      "/login?access_token=" + httplib::detail::encode_query_param(CLIENT_TOKEN);
  const std::string org_path = "/4242?fields=slug%2Cdescription%2Cname";
  const httplib::Headers alice = auth("tok-alice");
  // Headers is a multimap, so this adds to the headers and replaces none; a name found in both
  // would be sent twice.
  const auto with = [](httplib::Headers headers, httplib::Headers more) {
    headers.insert(more.begin(), more.end());
    return headers;
  };
  // Takes the numbers as text, unlike post_chunk, so that a malformed one such as "+0" can be
  // sent.
  const auto chunk_headers = [&](const std::string& key, const std::string& offset,
                                 const std::string& length, const std::string& type) {
    return with(alice, {{"Offset", offset},
                        {"X-Entity-Length", length},
                        {"X-Entity-Name", key},
                        {"X-Entity-Type", type}});
  };
  const httplib::Headers json = {{"Content-Type", "application/json"}};
  // Left open after the second member, so each case can finish it in its own way. Sent as it
  // stands it is 51 bytes long, which is why the parser reports byte 52, the first one it lacks.
  const std::string alice_login = R"({"email":"alice@example.com","password":"pw-alice",)";

  struct Case {
    const char* name;
    std::string method, path;
    httplib::Headers headers;
    std::string body;
    int status;
    std::string message;
  };
  // A token that is absent or unknown gives 401, a known user without the right gives 403, an
  // unknown organization or handle 404, and a malformed request 400. The finish cases with a
  // faulty body name the unknown handle fh_nope and still expect 400, which pins down that the
  // body is checked before the handle is looked up.
  const Case cases[] = {
      {"login members out of order", "POST", login_path, json,
       R"({"password":"pw-alice","email":"alice@example.com","locale":"en_US"})", 400,
       "JSON members must be email, password, locale in this order"},
      {"login member given twice", "POST", login_path, json,
       alice_login + R"("email":"bob@example.com","locale":"en_US"})", 400,
       "JSON member email given twice"},
      {"login body cut short", "POST", login_path, json, alice_login, 400,
       "body is not JSON (at byte 52)"},
      {"login with another locale", "POST", login_path, json, alice_login + R"("locale":"de_DE"})",
       400, "locale must be en_US"},
      {"login as form data",
       "POST",
       login_path,
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "email=alice%40example.com&password=pw-alice&locale=en_US",
       400,
       "Content-Type must be application/json"},
      {"login with an access token", "POST", login_path, with(json, alice),
       alice_login + R"("locale":"en_US"})", 400, "login takes no header Authorization"},
      {"login with another client token", "POST", "/login?access_token=QNL%7C1%7C2", json,
       alice_login + R"("locale":"en_US"})", 401,
       "query parameter access_token is not the client token"},
      {"organization without a token",
       "GET",
       org_path,
       {},
       "",
       401,
       "missing header Authorization"},
      {"organization with an unknown token", "GET", org_path, auth("tok-nobody"), "", 401,
       "unknown access token"},
      {"organization with another scheme",
       "GET",
       org_path,
       {{"Authorization", "Bearer tok-alice"}},
       "",
       401,
       "header Authorization must be \"OAuth\", a blank and the access token"},
      {"organization with other fields", "GET", "/4242?fields=name", alice, "", 400,
       "query parameter fields must be slug,description,name"},
      {"organization of a non-member", "GET", org_path, auth("tok-bob"), "", 403,
       "bob@example.com is not a member of organization 4242"},
      {"unknown organization", "GET", "/99?fields=slug%2Cdescription%2Cname", alice, "", 404,
       "unknown organization 99"},
      {"logging an unknown action", "POST", "/logging", with(json, alice),
       R"({"action_type":"upload_paused","properties":{}})", 400,
       "action_type must be upload_started_upload, upload_finished_upload or "
       "upload_failed_upload"},
      {"logging properties that are a list", "POST", "/logging", with(json, alice),
       R"({"action_type":"upload_started_upload","properties":[]})", 400,
       "properties must be an object"},
      {"logging with the token in the query", "POST", "/logging?access_token=tok-alice",
       with(json, alice), R"({"action_type":"upload_started_upload","properties":{}})", 400,
       "unexpected query parameter access_token"},
      {"chunk without X-Entity-Name", "POST", "/quenlo_public_uploads/a.zip",
       with(alice,
            {{"Offset", "0"}, {"X-Entity-Length", "5"}, {"X-Entity-Type", "application/zip"}}),
       "01234", 400, "missing header X-Entity-Name"},
      {"chunk at a wrong offset", "POST", "/quenlo_public_uploads/a.zip",
       chunk_headers("a.zip", "5", "10", "application/zip"), "56789", 400,
       "Offset 5 does not match the 0 bytes held"},
      {"chunk with a signed offset", "POST", "/quenlo_public_uploads/a.zip",
       chunk_headers("a.zip", "+0", "10", "application/zip"), "01234", 400,
       "header Offset must be a decimal number"},
      {"chunk of the wrong entity type", "POST", "/quenlo_public_uploads/a.zip",
       chunk_headers("a.zip", "0", "10", "video/mp4"), "01234", 400,
       "X-Entity-Type must be application/zip for a session key ending .zip"},
      {"chunk named after another session", "POST", "/quenlo_public_uploads/a.zip",
       chunk_headers("b.zip", "0", "10", "application/zip"), "01234", 400,
       "X-Entity-Name must equal the session key"},
      {"chunk of an empty entity", "POST", "/quenlo_public_uploads/a.zip",
       chunk_headers("a.zip", "0", "0", "application/zip"), "", 400,
       "X-Entity-Length must be above 0"},
      {"chunk past the entity length", "POST", "/quenlo_public_uploads/a.zip",
       chunk_headers("a.zip", "0", "3", "application/zip"), "01234", 400,
       "Offset 0 and a body of 5 bytes pass X-Entity-Length 3"},
      {"chunk over the body limit", "POST", "/quenlo_public_uploads/a.zip",
       chunk_headers("a.zip", "0", "100000", "application/zip"), std::string(70000, 'x'), 413,
       "request body larger than 65536 bytes"},
      {"chunk for a key of another kind", "POST", "/quenlo_public_uploads/a.tar",
       chunk_headers("a.tar", "0", "10", "application/zip"), "01234", 400,
       "session key must end with .zip or .mp4"},
      {"key climbing out of the state", "POST", "/quenlo_public_uploads/../x.zip",
       chunk_headers("../x.zip", "0", "10", "application/zip"), "01234", 400,
       "session key may hold only letters, digits, '.', '_' and '-'"},
      {"key climbing out, slash encoded", "POST", "/quenlo_public_uploads/..%2Fx.zip",
       chunk_headers("../x.zip", "0", "10", "application/zip"), "01234", 400,
       "session key may hold only letters, digits, '.', '_' and '-'"},
      {"offset of the parent directory", "GET", "/quenlo_public_uploads/..", alice, "", 400,
       "session key must not start with '.'"},
      {"finish an unknown handle", "POST", "/finish_upload", with(json, alice),
       R"({"file_handle":"fh_nope","file_type":"zip"})", 404, "unknown file_handle fh_nope"},
      {"finish with members out of order", "POST", "/finish_upload", with(json, alice),
       R"({"file_type":"zip","file_handle":"fh_nope"})", 400,
       "JSON members must be file_handle, file_type and optionally organization_id, in this "
       "order"},
      {"finish with a null organization", "POST", "/finish_upload", with(json, alice),
       R"({"file_handle":"fh_nope","file_type":"zip","organization_id":null})", 400,
       "organization_id must be a text or an integer"},
      {"finish another file type", "POST", "/finish_upload", with(json, alice),
       R"({"file_handle":"fh_nope","file_type":"tar"})", 400,
       "file_type must be zip or qnl_blackvue_video"},
      {"unknown endpoint", "POST", "/upload", with(json, alice), "{}", 404,
       "no endpoint POST /upload"},
  };
  // One connection for all: a refusal that left its body unread would
  // garble the requests after it.
  auto client = client_of(service);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    request.headers = c.headers;
    request.body = c.body;
    const auto result = client.send(request);
    // Stops the test here, since the checks below dereference the result.
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status);
    Json answer = Json::parse(result->body);
    EXPECT_EQ(answer["error"]["message"], c.message);
    EXPECT_EQ(answer["error"]["type"], "OAuthException");
    EXPECT_EQ(answer["error"]["code"], c.status);
    EXPECT_EQ(answer["debug_info"]["retriable"], false);
    // Requests go out one after another, so the last record belongs to the answer just received.
    // This relies on the service writing the record before the client has its answer.
    Json logged = service.requests().back();
    EXPECT_EQ(logged["status"], c.status);
    EXPECT_EQ(logged["message"], c.message);
  }
  // Nothing refused was kept, inside the state directory or beside it.
  EXPECT_TRUE(std::filesystem::is_empty(service.state_dir() / "sessions"));
  EXPECT_FALSE(std::filesystem::exists(service.state_dir().parent_path() / "x.zip"));
  // Finishing an upload creates this file, so its presence would mean that a refused finish had
  // been counted.
  EXPECT_FALSE(std::filesystem::exists(service.state_dir() / "clusters.json"));
}

TEST(FakeService, UploadsInChunksThenFinishesOnce) {
  FakeServiceProcess service(accounts());
  auto client = client_of(service);
  const std::string key = "sequence_1.zip";
  // Sent below as 120000 and then 180000 bytes, so the second chunk must land at an offset other
  // than 0.
  const std::string bytes = payload(300000);
  const std::size_t size = bytes.size();

  EXPECT_EQ(body_of(get_offset(client, "tok-alice", key)), R"({"offset":0})");
  EXPECT_EQ(body_of(post_chunk(client, "tok-alice", key, 0, size, bytes.substr(0, 120000))),
            R"({"offset":120000})");
  EXPECT_EQ(body_of(get_offset(client, "tok-alice", key)), R"({"offset":120000})");

  // The session is alice's from her first chunk on.
  const auto foreign = post_chunk(client, "tok-bob", key, 120000, size, bytes.substr(120000));
  // The offset, the length and the name in bob's request are all right, so the owner is the one
  // thing left to refuse. The next check shows that he may not even ask for the offset.
  EXPECT_EQ(status_of(foreign), 403);
  EXPECT_THAT(body_of(foreign), HasSubstr("upload session sequence_1.zip belongs to another user"));
  EXPECT_EQ(status_of(get_offset(client, "tok-bob", key)), 403);

  // This chunk brings the bytes held to X-Entity-Length, and from then on the answer carries the
  // handle h besides the offset. The first chunk's answer had the offset alone.
  Json whole = Json::parse(
      body_of(post_chunk(client, "tok-alice", key, 120000, size, bytes.substr(120000))));
  EXPECT_EQ(whole["offset"], size);
  ASSERT_TRUE(whole["h"].is_string());
  const std::string handle = whole["h"].get<std::string>();
  EXPECT_THAT(handle, StartsWith("fh_"));
  // The closing empty POST of a transfer carries the handle again.
  EXPECT_EQ(body_of(post_chunk(client, "tok-alice", key, size, size, "")),
            Json({{"offset", size}, {"h", handle}}).dump());
  // Bob's refused chunk held the same bytes for the same place, so a service that had kept it
  // would show a file that is too long here.
  EXPECT_EQ(read_file(service.state_dir() / "sessions" / key / "bytes"), bytes);

  std::vector<std::string> offsets;
  for (const Json& r : of_kind(service.requests(), "upload_chunk")) {
    // Leaves out bob's refused chunk, which is logged with the offset 120000 as well. The 300000
    // that remains at the end is the empty closing request.
    if (r.at("status") == 200) offsets.push_back(r.at("headers").at("Offset"));
  }
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", "120000", "300000"}));

  const Json finish_zip = {{"file_handle", handle}, {"file_type", "zip"}};
  // Finishing is idempotent: the second call returns the cluster the first one made, so a client
  // that lost the answer can ask again.
  EXPECT_EQ(body_of(finish(client, "tok-alice", finish_zip)), R"({"cluster_id":"1"})");
  EXPECT_EQ(body_of(finish(client, "tok-alice", finish_zip)), R"({"cluster_id":"1"})");
  // The handle belongs to an upload sent as application/zip, so finishing it as a video is refused
  // although it was already finished as a zip.
  const auto as_video =
      finish(client, "tok-alice", {{"file_handle", handle}, {"file_type", "qnl_blackvue_video"}});
  EXPECT_EQ(status_of(as_video), 400);
  EXPECT_THAT(body_of(as_video),
              HasSubstr("file_type qnl_blackvue_video does not match the upload's X-Entity-Type "
                        "application/zip"));
  const auto by_bob = finish(client, "tok-bob", finish_zip);
  EXPECT_EQ(status_of(by_bob), 403);
  EXPECT_THAT(body_of(by_bob), HasSubstr("file_handle names another user's upload"));

  // A video in one chunk, finished for an organization given as a number.
  const std::string video = payload(5000);
  // One chunk as long as the whole upload completes it at once, so the handle comes with the first
  // answer.
  Json one = Json::parse(body_of(post_chunk(client, "tok-alice", "clip.mp4", 0, 5000, video)));
  ASSERT_TRUE(one["h"].is_string());
  EXPECT_NE(one["h"], handle);
  // The accounts list this organization's id as text, while here it is a number; both must match.
  // The number is stored as it was given.
  EXPECT_EQ(body_of(finish(client, "tok-alice",
                           {{"file_handle", one["h"]},
                            {"file_type", "qnl_blackvue_video"},
                            {"organization_id", 4242}})),
            R"({"cluster_id":"2"})");

  const Json clusters = Json::parse(read_file(service.state_dir() / "clusters.json"));
  // Two clusters were made, with the ids 1 and 2. The repeated finish and the two refused ones
  // must not have used up a number, or this would be above 3.
  EXPECT_EQ(clusters["next_cluster_id"], 3);
  ASSERT_EQ(clusters["clusters"].size(), 2u);
  EXPECT_EQ(clusters["clusters"][0]["session_key"], key);
  EXPECT_EQ(clusters["clusters"][1]["organization_id"], 4242);
  EXPECT_EQ(clusters["clusters"][1]["user_id"], 123);
}

TEST(FakeService, LogsUsageEventsOfTheSignedInUser) {
  FakeServiceProcess service(accounts());
  auto client = client_of(service);
  const Json event = {{"action_type", "upload_started_upload"},
                      {"properties", {{"entity_size", 10}, {"file_type", "zip"}}}};
  // The event names no user; the service takes the user_id from the access token, which is why
  // u-bob leads the expected line.
  const auto result = client.Post("/logging", auth("tok-bob"), event.dump(), "application/json");
  EXPECT_EQ(body_of(result), R"({"success":true})");
  const auto lines = read_json_lines(service.state_dir() / "usage_log.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].dump(), R"({"user_id":"u-bob","action_type":"upload_started_upload",)"
                             R"("properties":{"entity_size":10,"file_type":"zip"}})");
}

// Covers what must outlive the process: the bytes of a half-sent session, the handle of a whole
// one, the cluster of a finished one and the next cluster number. The inner blocks end each client
// before the restart, so no open connection to the old process is carried over, and each new
// client asks the service for its port again.
TEST(FakeService, RestartResumesSessionsAndClusters) {
  FakeServiceProcess service(accounts());
  const std::string bytes = payload(2500);
  {
    auto client = client_of(service);
    ASSERT_EQ(status_of(post_chunk(client, "tok-alice", "a.zip", 0, 2500, bytes.substr(0, 1000))),
              200);
  }
  service.restart();
  std::string handle;
  {
    auto client = client_of(service);
    // The 1000 bytes came in before the restart, so the client can go on from there and need not
    // send them again.
    EXPECT_EQ(body_of(get_offset(client, "tok-alice", "a.zip")), R"({"offset":1000})");
    Json whole = Json::parse(
        body_of(post_chunk(client, "tok-alice", "a.zip", 1000, 2500, bytes.substr(1000))));
    ASSERT_TRUE(whole["h"].is_string());
    handle = whole["h"].get<std::string>();
  }
  service.restart();
  {
    auto client = client_of(service);
    // The closing request must return the handle given out before the second restart; a handle
    // made anew would break a client that kept the old one.
    EXPECT_EQ(body_of(post_chunk(client, "tok-alice", "a.zip", 2500, 2500, "")),
              Json({{"offset", 2500}, {"h", handle}}).dump());
    EXPECT_EQ(body_of(finish(client, "tok-alice", {{"file_handle", handle}, {"file_type", "zip"}})),
              R"({"cluster_id":"1"})");
  }
  service.restart();
  auto client = client_of(service);
  // The repeated finish still yields cluster 1 in the third run, and the new upload after it gets
  // 2, so both the clusters and their counter were read back.
  EXPECT_EQ(body_of(finish(client, "tok-alice", {{"file_handle", handle}, {"file_type", "zip"}})),
            R"({"cluster_id":"1"})");
  Json other = Json::parse(body_of(post_chunk(client, "tok-alice", "b.zip", 0, 3, "abc")));
  EXPECT_EQ(
      body_of(finish(client, "tok-alice", {{"file_handle", other["h"]}, {"file_type", "zip"}})),
      R"({"cluster_id":"2"})");
  // The file was put together by two runs, 1000 bytes in the first and 1500 in the second. The
  // four chunk requests counted below are those two, the empty closing one and the one for b.zip.
  EXPECT_EQ(read_file(service.state_dir() / "sessions" / "a.zip" / "bytes"), bytes);
  // The request log goes on across runs.
  EXPECT_EQ(of_kind(service.requests(), "upload_chunk").size(), 4u);
}

TEST(FakeService, ADroppedAnswerIsAFailedTransferAndKeepsTheOffset) {
  // A fault is written KIND:N:ACTION, where N counts the requests of that kind from 1. Each kind
  // has its own count, so the first chunk and the first login are both dropped although other
  // requests come between them.
  FakeServiceProcess service(accounts(),
                             {"--fault", "upload_chunk:1:drop", "--fault", "login:1:drop"});
  auto client = client_of(service);

  const auto dropped = post_chunk(client, "tok-alice", "a.zip", 0, 10, "0123456789");
  ASSERT_FALSE(dropped) << "a short answer passed for a whole one: " << dropped->body;
  // The connection was made and the request sent; it is reading the answer that fails, as it would
  // for a client whose connection broke.
  EXPECT_EQ(dropped.error(), httplib::Error::Read);
  // None of the dropped chunk's ten bytes were kept, so the retry has to start at 0 again. Had
  // they been kept, a chunk with offset 0 would be refused.
  EXPECT_EQ(body_of(get_offset(client, "tok-alice", "a.zip")), R"({"offset":0})");
  Json retried =
      Json::parse(body_of(post_chunk(client, "tok-alice", "a.zip", 0, 10, "0123456789")));
  EXPECT_EQ(retried["offset"], 10);

  const auto dropped_login = login(client, "alice@example.com", "pw-alice");
  EXPECT_FALSE(dropped_login);
  EXPECT_EQ(body_of(login(client, "alice@example.com", "pw-alice")),
            R"({"access_token":"tok-alice","user_id":123})");

  auto chunks = of_kind(service.requests(), "upload_chunk");
  // A dropped request is logged like the others, with the full ten bytes it brought, so tests of
  // the uploader can count the attempts.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0]["fault"], "drop");
  EXPECT_EQ(chunks[0]["body_length"], 10);
  EXPECT_FALSE(chunks[1].contains("fault"));
}

TEST(FakeService, ARequestCutOffMidwayLeavesTheOffset) {
  FakeServiceProcess service(accounts());
  // A client that announces ten bytes, sends four and stops sending.
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(service.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Written by hand because an HTTP client would not send a body shorter than its own
  // Content-Length: the header promises ten bytes and 0123 follows.
  const std::string request =
      "POST /quenlo_public_uploads/a.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: OAuth tok-alice\r\nOffset: 0\r\nX-Entity-Length: 10\r\n"
      "X-Entity-Name: a.zip\r\nX-Entity-Type: application/zip\r\nContent-Length: 10\r\n\r\n0123";
  ASSERT_EQ(write(sock, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Closes the sending half alone. The service sees the end of the input after four bytes, while
  // this side can still read and so notice when the service closes the connection.
  shutdown(sock, SHUT_WR);
  // The stand-in closes the connection once it has given up on the request
  // (and logged it); it sends no answer to a client that stopped sending.
  char buffer[4096];
  while (read(sock, buffer, sizeof buffer) > 0) {
  }
  close(sock);
  auto chunks = of_kind(service.requests(), "upload_chunk");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]["status"], 400);
  EXPECT_EQ(chunks[0]["message"], "request body cut off after 4 bytes");
  EXPECT_EQ(chunks[0]["body_length"], 4);

  auto client = client_of(service);
  // The four bytes that did arrive must not count, or the whole chunk sent next at offset 0 would
  // be refused.
  EXPECT_EQ(body_of(get_offset(client, "tok-alice", "a.zip")), R"({"offset":0})");
  EXPECT_EQ(status_of(post_chunk(client, "tok-alice", "a.zip", 0, 10, "0123456789")), 200);
  EXPECT_EQ(read_file(service.state_dir() / "sessions" / "a.zip" / "bytes"), "0123456789");
}

TEST(FakeService, DelaysAnAnswerThenAnswersNormally) {
  // The star applies the fault to every organization request, so the patient client below is
  // delayed by a second as well and has to get a normal answer after it.
  FakeServiceProcess service(accounts(), {"--fault", "organization:*:delay=1"});
  const std::string path = "/4242?fields=slug%2Cdescription%2Cname";
  // Only a delayed answer can outwait a client that gives up after 0.2 s.
  httplib::Client impatient("127.0.0.1", service.port());
  // The arguments are seconds and microseconds.
  impatient.set_read_timeout(0, 200000);
  const auto given_up = impatient.Get(path, auth("tok-alice"));
  EXPECT_FALSE(given_up);
  EXPECT_EQ(given_up.error(), httplib::Error::Read);

  auto client = client_of(service);
  const auto result = client.Get(path, auth("tok-alice"));
  EXPECT_EQ(status_of(result), 200);
  EXPECT_EQ(body_of(result),
            R"({"slug":"acme","description":"Test org","name":"Acme Mapping","id":"4242"})");
  // The impatient request may not be logged yet; the patient one is.
  const auto records = service.requests();
  ASSERT_FALSE(records.empty());
  // Holds whether one or two records are there by now: each has the delay noted and the normal
  // status 200.
  for (const Json& r : records) {
    EXPECT_EQ(r.value("fault", ""), "delay");
    EXPECT_EQ(r.at("status"), 200);
  }
}

TEST(FakeService, InjectsStatusesAndTextsByKindAndCount) {
  // Counts run per kind, and any counts all requests together. The seven cases below send four
  // logins, one chunk and two offset requests, so any:7 falls on the second offset request. A
  // request added to the table or moved in it shifts these counts.
  FakeServiceProcess service(
      accounts(), {"--fault", "login:1:status=401,subcode=1348092", "--fault",
                   "login:2:status=503,retriable=true", "--fault", "login:3:text=502", "--fault",
                   "upload_chunk:*:status=500", "--fault", "any:7:status=429"});
  auto client = client_of(service);
  struct Case {
    const char* name;
    // Holds the request as a function, so that building the table sends nothing; the requests go
    // out in table order when the loop calls them.
    std::function<httplib::Result()> send;
    int status;
    std::string content_type;
    std::string body;
  };
  const auto alice_login = [&] { return login(client, "alice@example.com", "pw-alice"); };
  const auto chunk = [&] { return post_chunk(client, "tok-alice", "a.zip", 0, 3, "abc"); };
  const auto offset = [&] { return get_offset(client, "tok-alice", "a.zip"); };
  // The subcode and debug_info appear only in the answers whose fault sets subcode or retriable. A
  // text fault sends the bare words as text/plain, for clients that expect JSON to stumble over.
  // The offset of 0 after the refused chunk shows that a status fault keeps nothing.
  const Case cases[] = {
      {"status with a subcode", alice_login, 401, "application/json",
       R"({"error":{"message":"injected fault","type":"OAuthException","code":401,)"
       R"("error_subcode":1348092,"error_user_title":"Injected fault",)"
       R"("error_user_msg":"injected fault"}})"},
      {"status said to be retriable", alice_login, 503, "application/json",
       R"({"error":{"message":"injected fault","type":"OAuthException","code":503,)"
       R"("error_user_title":"Injected fault","error_user_msg":"injected fault"},)"
       R"("debug_info":{"retriable":true}})"},
      {"text", alice_login, 502, "text/plain", "injected fault"},
      {"no fault for the fourth login", alice_login, 200, "application/json",
       R"({"access_token":"tok-alice","user_id":123})"},
      {"every chunk refused", chunk, 500, "application/json",
       R"({"error":{"message":"injected fault","type":"OAuthException","code":500,)"
       R"("error_user_title":"Injected fault","error_user_msg":"injected fault"}})"},
      {"which kept no byte", offset, 200, "application/json", R"({"offset":0})"},
      {"the seventh request of any kind", offset, 429, "application/json",
       R"({"error":{"message":"injected fault","type":"OAuthException","code":429,)"
       R"("error_user_title":"Injected fault","error_user_msg":"injected fault"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.send();
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->get_header_value("Content-Type"), c.content_type);
    EXPECT_EQ(result->body, c.body);
  }
  std::vector<std::string> faults;
  // A record without a fault is noted as "-", so the list shows for each request in turn whether
  // it was hit. The log names the kind of action and not its code: 401 and 503 both read as
  // status.
  for (const Json& r : service.requests()) faults.push_back(r.value("fault", "-"));
  EXPECT_EQ(faults,
            (std::vector<std::string>{"status", "status", "text", "-", "status", "-", "status"}));
}

// With uploads in flight at once the order of requests across sessions is
// anyone's: "N/session" counts each session's requests apart.
TEST(FakeService, CountsEachSessionApartWhenAsked) {
  FakeServiceProcess service(accounts(), {"--fault", "upload_offset:2/session:status=503"});
  auto client = client_of(service);
  // Each session's own second request fails. Counted over both sessions, the second request would
  // be the first one for b.zip, which has to succeed here. The last request for a.zip is its third
  // and succeeds again.
  const std::pair<const char*, int> requests[] = {
      {"a.zip", 200}, {"b.zip", 200}, {"b.zip", 503}, {"a.zip", 503}, {"a.zip", 200},
  };
  for (const auto& [session, status] : requests) {
    SCOPED_TRACE(session);
    const auto result = get_offset(client, "tok-alice", session);
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, status);
  }
}

TEST(FakeService, KeepsPartOfAChunkClaimsAStaleOffsetAndAsksForAPause) {
  // The counts are those of each kind: the first and third chunk and the second offset request are
  // hit, and the requests between them run normally.
  FakeServiceProcess service(
      accounts(), {"--fault", "upload_chunk:1:keep=2", "--fault", "upload_offset:2:offset=0",
                   "--fault", "upload_chunk:3:status=429,retry_after=7"});
  auto client = client_of(service);
  const auto kept = post_chunk(client, "tok-alice", "p.zip", 0, 6, "abc");
  EXPECT_EQ(body_of(kept), R"({"offset":2})") << "two of the three bytes kept";
  EXPECT_EQ(body_of(get_offset(client, "tok-alice", "p.zip")), R"({"offset":2})");
  // Only the answer is false; the service still holds two bytes, as the next chunk shows by being
  // accepted at offset 2.
  EXPECT_EQ(body_of(get_offset(client, "tok-alice", "p.zip")), R"({"offset":0})")
      << "the stale count";
  // Sends c again, because the first chunk brought abc and only ab was kept. 2 held and 2 sent
  // make 4.
  EXPECT_EQ(body_of(post_chunk(client, "tok-alice", "p.zip", 2, 6, "cd")), R"({"offset":4})");
  const auto pause = post_chunk(client, "tok-alice", "p.zip", 4, 6, "ef");
  EXPECT_EQ(status_of(pause), 429);
  // The result is tested first, since a failed transfer has no answer to take a header from.
  EXPECT_EQ(pause ? pause->get_header_value("Retry-After") : "", "7");
  // The chunk refused with 429 left nothing behind, so ef is absent and the client would have to
  // send it after the pause.
  EXPECT_EQ(read_file(service.state_dir() / "sessions/p.zip/bytes"), "abcd");
  std::vector<std::string> faults;
  for (const Json& r : service.requests()) faults.push_back(r.value("fault", "-"));
  EXPECT_EQ(faults, (std::vector<std::string>{"keep", "-", "offset", "-", "status"}));
}

TEST(FakeService, SpeaksHttpsWithTheCertificateItIsGiven) {
  TestDir dir;
  TlsAuthority authority(dir / "ca");
  // The certificate is issued for the loopback address itself, because the client connects by
  // address and compares it with the names in the certificate.
  const TlsServerFiles files = authority.issue("server", {"IP:127.0.0.1"});
  FakeServiceProcess service(accounts(),
                             {"--tls-cert", files.cert.string(), "--tls-key", files.key.string()});
  EXPECT_EQ(service.graph_url(), "https://127.0.0.1:" + std::to_string(service.port()));
  // Built from the URL, not from host and port as in client_of, because the https scheme is what
  // makes httplib use TLS.
  httplib::Client client(service.graph_url());
  // The test's own authority is unknown to the system, so verification would fail without its
  // certificate. With verification switched on, an answer proves that the service presented the
  // certificate it was given.
  client.set_ca_cert_path(authority.cert_file().c_str());
  client.enable_server_certificate_verification(true);
  EXPECT_EQ(body_of(get_offset(client, "tok-alice", "t.zip")), R"({"offset":0})");
}

TEST(FakeService, ServesManyRequestsOverOneConnection) {
  FakeServiceProcess service(accounts());
  auto client = client_of(service);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(status_of(get_offset(client, "tok-alice", "a.zip")), 200) << "request " << i;
  }
  const auto records = service.requests();
  ASSERT_EQ(records.size(), 20u);
  // Each new connection would normally come from another client port, so one port for all twenty
  // records means the connection was kept open.
  for (const Json& r : records) EXPECT_EQ(r["client_port"], records.front()["client_port"]);
}

TEST(FakeService, KeepsSecretsOutOfItsLogs) {
  // Sends good and bad credentials by each way they can reach the service: JSON body, query and
  // Authorization header. The answers are ignored, because the logs are what is checked.
  FakeServiceProcess service(accounts());
  auto client = client_of(service);
  login(client, "alice@example.com", "pw-alice");
  login(client, "alice@example.com", "pw-wrong-secret");
  // The client token itself is wrong here, so the refusal concerns the query, where a message
  // could easily quote the value.
  client.Post("/login?access_token=QNL%7Cother-client-secret",
              R"({"email":"a","password":"b","locale":"en_US"})", "application/json");
  // A JSON parser's message quotes the text it stopped at.
  client.Post("/login?access_token=" + httplib::detail::encode_query_param(CLIENT_TOKEN),
              R"({"email":"alice@example.com","password":"pw-alice)", "application/json");
  client.Get("/4242?fields=slug%2Cdescription%2Cname", auth("tok-alice"));
  client.Get("/4242?fields=slug%2Cdescription%2Cname", auth("tok-unknown-secret"));
  client.Post("/logging", auth("tok-alice"),
              R"({"action_type":"upload_started_upload","properties":{}})", "application/json");
  post_chunk(client, "tok-alice", "a.zip", 0, 3, "abc");
  ASSERT_EQ(service.stop(), 0);

  std::string logs = service.err();
  // Gathers the error output and the files under the state directory, so a log file added later is
  // searched too. Files named bytes are left out, as they hold uploaded content and are no logs.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(service.state_dir())) {
    if (entry.is_regular_file() && entry.path().filename() != "bytes") {
      logs += read_file(entry.path());
    }
  }
  // Parts are enough: the digits are the middle of the client token, so a token logged only in
  // part is found as well.
  for (const char* secret : {"pw-alice", "pw-wrong-secret", "tok-alice", "tok-unknown-secret",
                             "1234567890123456", "other-client-secret"}) {
    SCOPED_TRACE(secret);
    EXPECT_THAT(logs, ::testing::Not(HasSubstr(secret)));
  }
  std::vector<Json> named;
  for (const Json& r : service.requests()) {
    if (r["headers"].contains("Authorization")) named.push_back(r["headers"]["Authorization"]);
  }
  // In place of the token the log holds the user_id it belongs to, 123 for alice, and null for a
  // token nobody has. The logins carry no Authorization header and so do not appear.
  EXPECT_EQ(named, (std::vector<Json>{123, Json(), 123, 123}));
}

TEST(FakeService, RefusesBadCommandLinesAndAccounts) {
  TestDir dir;
  const std::string good = dir.write("good.json", accounts().dump()).string();
  const std::string state = (dir / "state").string();
  // Writes the accounts file while the table below is being built, so the files exist before the
  // first run.
  const auto with_accounts = [&](const char* name, const std::string& text) {
    return std::vector<std::string>{"--accounts", dir.write(name, text).string(), "--state", state};
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // Each row has one fault, and everything else in it is well formed as far as that fault allows.
  // The broken JSON is 11 bytes long, so the parser reports byte 12, the first one it lacks. The
  // row for the certificate that is none passes the accounts file as certificate and key: it
  // exists and can be read, so the refusal must come from its contents. The fault numbered 0 also
  // shows the --fault=VALUE form.
  const Case cases[] = {
      {"no accounts", {"--state", state}, "missing --accounts FILE"},
      {"no state", {"--accounts", good}, "missing --state DIR"},
      {"unknown option",
       {"--accounts", good, "--state", state, "--verbose"},
       "unknown option --verbose"},
      {"a value missing", {"--accounts", good, "--state"}, "--state needs a value DIR"},
      {"port out of range",
       {"--accounts", good, "--state", state, "--port", "70000"},
       "--port must be a number from 0 to 65535"},
      {"a host others can reach",
       {"--accounts", good, "--state", state, "--host", "192.0.2.1"},
       "--host 192.0.2.1 is not a loopback address"},
      {"a fault of no kind",
       {"--accounts", good, "--state", state, "--fault", "upload:1:drop"},
       "bad --fault upload:1:drop: KIND must be any, login,"},
      {"a fault before the first",
       {"--accounts", good, "--state", state, "--fault=login:0:drop"},
       "bad --fault login:0:drop: N must be a number from 1 or *"},
      {"a sign-in counted per session",
       {"--accounts", good, "--state", state, "--fault", "login:1/session:drop"},
       "bad --fault login:1/session:drop: N/session counts upload_offset or upload_chunk "
       "requests"},
      {"an unknown action",
       {"--accounts", good, "--state", state, "--fault", "login:1:explode"},
       "bad --fault login:1:explode: ACTION must be status=CODE, text=CODE, drop, "
       "delay=SECONDS, keep=BYTES or offset=BYTES"},
      {"a part of a chunk kept at a login",
       {"--accounts", good, "--state", state, "--fault", "login:1:keep=3"},
       "bad --fault login:1:keep=3: keep is for upload_chunk, offset for upload_offset"},
      {"a certificate without its key",
       {"--accounts", good, "--state", state, "--tls-cert", good},
       "--tls-cert and --tls-key go together"},
      {"a certificate that is none",
       {"--accounts", good, "--state", state, "--tls-cert", good, "--tls-key", good},
       "cannot serve HTTPS with the certificate " + good},
      {"a subcode on a text",
       {"--accounts", good, "--state", state, "--fault", "login:1:text=500,subcode=3"},
       "bad --fault login:1:text=500,subcode=3: only status takes more settings"},
      {"a delay in words",
       {"--accounts", good, "--state", state, "--fault", "any:*:delay=soon"},
       "bad --fault any:*:delay=soon: SECONDS must be a decimal number from 0 to 3600"},
      {"no accounts file",
       {"--accounts", (dir / "none.json").string(), "--state", state},
       "cannot read the accounts file " + (dir / "none.json").string()},
      {"accounts that are not JSON", with_accounts("broken.json", "{\"users\": ["),
       "the accounts file " + (dir / "broken.json").string() + " is not JSON (at byte 12)"},
      {"a user without a password",
       with_accounts("nopw.json",
                     R"({"users": [{"email": "a@b", "user_id": 1, "access_token": "t"}]})"),
       "accounts file: users[0] lacks the text member password"},
      {"a member who is no user",
       with_accounts("member.json", R"({"users": [], "organizations": [{"id": 1, "slug": "s",
           "name": "n", "description": "d", "members": ["x@y"]}]})"),
       "accounts file: organizations[0] members[0] is not the e-mail of a user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the program to its end, so a command line that was wrongly accepted would start serving
    // instead of returning a status.
    const FakeServiceRun run = run_fake_service(c.args);
    EXPECT_EQ(run.status, 2);
    // Standard output must stay empty on a refusal, so a caller that waits there for the service's
    // start-up output does not mistake an error for it.
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith("quenlo_fake_service: "));
    EXPECT_THAT(run.err, HasSubstr(c.message));
    // One line break means one message: neither a usage text nor a second error follows it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  // Help that was asked for is no error: it ends with status 0 and goes to standard output, where
  // the refusals above leave nothing.
  const FakeServiceRun help = run_fake_service({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("usage: quenlo_fake_service --accounts FILE --state DIR"));
}

}  // namespace
}  // namespace quenlo_tools::testing
