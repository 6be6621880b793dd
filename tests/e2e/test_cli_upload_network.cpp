// `upload` on networks other than the plain loopback, as users meet them:
// HTTPS against a private authority given through each certificate variable
// (and refused without it or for another host's name), a real proxy that asks
// for a password which never reaches the log, a service that cannot be
// reached, a refused access token, and a server that asks for a pause.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/described_photos.hpp"
#include "support/fake_service_process.hpp"
#include "support/http_proxy.hpp"
#include "support/run_tool.hpp"
#include "support/test_dir.hpp"
#include "support/tls_authority.hpp"

namespace quenlo_tools::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Each fake service below starts from this one table, so the outcome of a sign-in rests on the
// token a test stores: uploads with tok-alice go through, tok-stale is answered with a 401.
const nlohmann::ordered_json ACCOUNTS = test_accounts({"alice"}, true);

// Every variable the network road reads, empty: whatever the machine running
// the tests has set stays out.
Env quiet_network() {
  Env env;
  for (const char* name :
       {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "http_proxy", "https_proxy",
        "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    // Tests put their own proxy or certificate values over these entries, so this map has to be
    // the starting point and not be merged in last.
    env[name] = "";
  }
  return env;
}

// The map is taken by value and the default is built anew on each call, so a test can change the
// result without touching another run's environment.
Env endpoints(const FakeServiceProcess& service, Env env = quiet_network()) {
  env["QUENLO_GRAPH_API_ENDPOINT"] = service.graph_url();
  env["QUENLO_UPLOAD_ENDPOINT"] = service.upload_url();
  return env;
}

// ASSERT_EQ needs a function returning void. When it fails it leaves only this helper: the test is
// marked as failed, but its next statements still run.
void sign_in(const TestDir& dir, const std::string& token) {
  ASSERT_EQ(run_tool(dir.path(), {"authenticate", "--user_name", "alice", "--jwt", token}).status,
            0);
}

// The search moves on by one character, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The counts belong to the photos each test writes, {{"s", 1}}: one sequence of one image. Change
// those and this text, padding included, has to follow.
const std::string UPLOADED = "INFO    -        1  sequences (1 images) uploaded";

TEST(CliUploadNetwork, HttpsTrustsTheAuthorityOfEachVariableAndNoOtherCertificate) {
  TestDir dir;
  sign_in(dir, "tok-alice");
  write_described_photos(dir / "photos", {{"s", 1}});
  TlsAuthority authority(dir / "ca");
  const TlsServerFiles good = authority.issue("good", {"IP:127.0.0.1"});
  const TlsServerFiles wrong = authority.issue("wrong", {"DNS:other.example"});
  FakeServiceProcess trusted(ACCOUNTS,
                             {"--tls-cert", good.cert.string(), "--tls-key", good.key.string()});
  FakeServiceProcess misnamed(ACCOUNTS,
                              {"--tls-cert", wrong.cert.string(), "--tls-key", wrong.key.string()});
  const std::string file = authority.cert_file().string();
  struct Case {
    const char* name;
    // A reference, so the services have to be declared before the table and outlive it.
    const FakeServiceProcess& service;
    Env trust;
    bool uploads;
  };
  // In the precedence case SSL_CERT_FILE names none.pem, which this test never creates: the upload
  // can succeed only if CURL_CA_BUNDLE supplies the authority. The first case adds nothing, which
  // leaves all the certificate variables empty.
  const Case cases[] = {
      {"the system's authorities only", trusted, {}, false},
      {"SSL_CERT_FILE", trusted, {{"SSL_CERT_FILE", file}}, true},
      {"SSL_CERT_DIR", trusted, {{"SSL_CERT_DIR", authority.cert_dir().string()}}, true},
      {"CURL_CA_BUNDLE", trusted, {{"CURL_CA_BUNDLE", file}}, true},
      {"CURL_CA_BUNDLE before SSL_CERT_FILE",
       trusted,
       {{"CURL_CA_BUNDLE", file}, {"SSL_CERT_FILE", (dir / "none.pem").string()}},
       true},
      {"another host's name", misnamed, {{"SSL_CERT_FILE", file}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = endpoints(c.service);
    // Has to come after endpoints(), whose empty values it replaces; the other way round each case
    // would run without its authority.
    for (const auto& [name, value] : c.trust) env[name] = value;
    // Without a history every run sends again.
    env["QUENLO_UPLOAD_HISTORY_PATH"] = "";
    const ToolResult r = run_tool(dir.path(), {"upload", "photos"}, env);
    if (c.uploads) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find(UPLOADED), std::string::npos) << r.err;
      continue;
    }
    // At once: no retry, one error naming the host and what to do.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("Retrying in"), std::string::npos) << r.err;
    const std::string error =
        "ERROR   - CertificateError: GET " + c.service.upload_url() + "/qnl_tools_";
    ASSERT_NE(r.err.find(error), std::string::npos) << r.err;
    // Cut from the error onwards, so the advice is accepted only when it follows the error and not
    // from elsewhere in the log.
    const std::string tail = r.err.substr(r.err.find(error));
    EXPECT_NE(tail.find("\nThe TLS certificate of 127.0.0.1 cannot be trusted. If a private "
                        "certificate authority signs it (a company proxy's, for one), give that "
                        "authority's certificate (PEM) in SSL_CERT_FILE or CURL_CA_BUNDLE, or a "
                        "directory of such certificates in SSL_CERT_DIR\n"),
              std::string::npos)
        << tail;
  }
  // Each comparison adds 0 or 1. The count comes from what the service itself recorded, so it
  // would show a request sent in spite of the wrong name even if the tool's log did not.
  std::size_t chunks = 0;
  for (const auto& r : misnamed.requests()) chunks += r["kind"] == "upload_offset";
  EXPECT_EQ(chunks, 0u) << "nothing passed the handshake";
}

TEST(CliUploadNetwork, ThroughARealProxyWithAPasswordThatNeverShows) {
  if (!HttpProxy::program()) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps)";
  TestDir dir;
  sign_in(dir, "tok-alice");
  write_described_photos(dir / "photos", {{"s", 1}});
  FakeServiceProcess service(ACCOUNTS);
  const std::string password = "proxy-pw-4711";
  HttpProxy proxy(dir / "proxy", "quenlo", password);
  Env env = endpoints(service);
  env["http_proxy"] = proxy.url();
  const ToolResult r = run_tool(dir.path(), {"--verbose", "upload", "photos"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(UPLOADED), std::string::npos) << r.err;
  // The proxy carried every request; the log names it, without its password.
  const std::string used = "Uses proxy env variable http_proxy == 'http://******@127.0.0.1:" +
                           std::to_string(proxy.port()) + "'";
  EXPECT_NE(r.err.find(used), std::string::npos) << r.err;
  // The proxy's own log is the proof of the route, since an upload that went straight to the
  // service would also end with status 0.
  EXPECT_NE(proxy.log().find("POST " + service.upload_url() + "/qnl_tools_"), std::string::npos)
      << proxy.log();
  // "quenlo:proxy-pw-4711" as a Basic credential, too.
  for (const std::string& secret : {password, std::string("cXSefslmQgKam8p4OAX7GGH3EDS")}) {
    // The encoded form is searched without its closing "=": 20 bytes give 27 characters and one of
    // padding, so it is found with or without it.
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in\n" << r.err;
  }
}

TEST(CliUploadNetwork, AServiceThatCannotBeReachedIsNamedOnceAndRetriedUntilCtrlC) {
  TestDir dir;
  sign_in(dir, "tok-alice");
  write_described_photos(dir / "photos", {{"s", 1}});
  FakeServiceProcess service(ACCOUNTS);
  // A port nothing listens on any more.
  FakeServiceProcess gone(ACCOUNTS);
  // The port is read while the service still runs; stopping it then leaves an address that was
  // valid a moment ago.
  const std::string closed = "127.0.0.1:" + std::to_string(gone.port());
  // Fatal on failure, because a service still listening there would make both cases meaningless.
  ASSERT_EQ(gone.stop(), 0);
  const std::string endpoint = "http://" + closed + "/quenlo_public_uploads";
  struct Case {
    const char* name;
    Env env;
    std::string hint;
  };
  // Only the upload endpoint moves to the closed port. The proxy variables stay empty, hence
  // "directly" in the expected line.
  Env endpoint_gone = endpoints(service);
  endpoint_gone["QUENLO_UPLOAD_ENDPOINT"] = endpoint;
  // Here the endpoint is alive and only the proxy is gone, so the warning has to name both, with
  // the user and password masked.
  Env proxy_gone = endpoints(service);
  proxy_gone["http_proxy"] = "http://me:proxy-secret@" + closed;
  const Case cases[] = {
      {"the endpoint", endpoint_gone,
       "WARNING - Cannot reach " + endpoint +
           ", the endpoint that QUENLO_UPLOAD_ENDPOINT sets, directly (no proxy variable for "
           "http is set): retrying until it answers; Ctrl-C stops"},
      {"the proxy", proxy_gone,
       "WARNING - Cannot reach " + service.upload_url() +
           ", the endpoint that QUENLO_UPLOAD_ENDPOINT sets, through the proxy http://******@" +
           closed + " that http_proxy sets: retrying until it answers; Ctrl-C stops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The signal below goes to the negative pid, which means a process group, so the tool has to
    // lead a group of its own.
    RunningTool tool = start_tool(dir.path(), {"upload", "photos"}, c.env, {}, true);
    // Two failures, so the line is seen to come once.
    EXPECT_TRUE(tool.wait_for_err("INFO    - Retrying in 4 seconds (2/200)", 60s));
    ::kill(-tool.pid(), SIGINT);
    const ToolResult r = tool.wait();
    // 130 is the shell's convention for an end by signal: 128 plus 2, the number of SIGINT.
    EXPECT_EQ(r.status, 130) << r.err;
    const auto lines = log_lines(r.err);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.hint), 1) << r.err;
    // The exact line was counted above; this also catches a second warning in other words.
    EXPECT_EQ(count_of(r.err, "Cannot reach"), 1u) << r.err;
    EXPECT_EQ(r.err.find("proxy-secret"), std::string::npos) << r.err;
  }
}

TEST(CliUploadNetwork, ARefusedAccessTokenSaysHowToSignInAgain) {
  TestDir dir;
  sign_in(dir, "tok-stale");
  write_described_photos(dir / "photos", {{"s", 1}});
  FakeServiceProcess service(ACCOUNTS);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  // With an organization key the graph endpoint is asked first, so the refusal comes from there
  // and as an HTTPError. The other two cases meet it at the upload endpoint.
  const Case cases[] = {
      {"the one stored account",
       {"upload", "photos"},
       "ERROR   - UploadHTTPError: GET " + service.upload_url() + "/qnl_tools_"},
      {"a named account",
       {"upload", "photos", "--user_name", "alice"},
       "ERROR   - UploadHTTPError: GET " + service.upload_url() + "/qnl_tools_"},
      {"an organization's lookup",
       {"upload", "photos", "--organization_key", "4242"},
       "ERROR   - HTTPError: GET " + service.graph_url() + "/4242?fields="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult r = run_tool(dir.path(), c.args, endpoints(service));
    EXPECT_EQ(r.status, 1) << r.err;
    const auto error = r.err.find(c.error);
    ASSERT_NE(error, std::string::npos) << r.err;
    // The message as before, then what to do as its last line.
    const std::string message = r.err.substr(error);
    EXPECT_NE(message.find("\n> HTTP Status: 401\n"), std::string::npos) << message;
    const std::string hint =
        "\nThe service refused the access token: sign in again with quenlo_tool authenticate "
        "--user_name alice\n";
    // Guards the subtraction below: sizes are unsigned, so a shorter message would wrap round to a
    // huge position and substr would throw.
    ASSERT_GE(message.size(), hint.size());
    // The message runs to the end of the error output, so the hint has to be the last thing
    // printed.
    EXPECT_EQ(message.substr(message.size() - hint.size()), hint) << message;
  }
}

TEST(CliUploadNetwork, A429WaitsAsLongAsTheServerAsksThenGoesOn) {
  TestDir dir;
  sign_in(dir, "tok-alice");
  write_described_photos(dir / "photos", {{"s", 1}});
  // The retry_after=1 given here is what the "Retrying in 1 seconds" line has to repeat; the final
  // status and the upload line then show that the run recovered.
  FakeServiceProcess service(ACCOUNTS, {"--fault", "upload_chunk:1:status=429,retry_after=1"});
  const ToolResult r = run_tool(dir.path(), {"upload", "photos"}, endpoints(service));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = log_lines(r.err);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO    - Retrying in 1 seconds (1/200)"),
            lines.end())
      << r.err;
  EXPECT_NE(r.err.find(UPLOADED), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quenlo_tools::testing
