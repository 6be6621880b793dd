// The HTTP client against a small server in the test: what it sends, how it
// streams a body, the kinds of failure (a peer never reached, a transfer cut
// off, a certificate that cannot be trusted), time-outs that cut off silence
// but not a slow transfer, TLS against a private authority, a debug log
// without secrets (a proxy's password included), and "Retry-After".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/http.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "support/captured_log.hpp"
#include "support/expect_error.hpp"
#include "support/scoped_env.hpp"
#include "support/test_dir.hpp"
#include "support/test_server.hpp"
#include "support/tls_authority.hpp"

namespace quenlo_tools::http {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::fails_with;

using testing::TestServer;

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, SendsHeadersAndReusesItsConnection) {
  TestServer server;
  std::vector<int> ports;
  std::string agent, auth, content_type;
  server->Get("/org", [&](const httplib::Request& req, httplib::Response& res) {
    ports.push_back(req.remote_port);
    agent = req.get_header_value("User-Agent");
    auth = req.get_header_value("Authorization");
    content_type = req.get_header_value("Content-Type");
    res.set_content(R"({"name": "Acme", "q": ")" + req.get_param_value("fields") + "\"}",
                    "application/json");
  });
  const std::string base = server.start();
  Client client("quenlo_tools/0.9.0");
  Request request = get(with_query(base + "/org", {{"fields", "slug,name"}}));
  request.headers = {{"Authorization", "OAuth tok"}};
  const Response first = client.send(request);
  const Response second = client.send(request);
  EXPECT_EQ(first.status_code, 200);
  EXPECT_EQ(first.json()["name"], "Acme");
  EXPECT_EQ(first.json()["q"], "slug,name");
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(agent, "quenlo_tools/0.9.0");
  EXPECT_EQ(auth, "OAuth tok");
  EXPECT_EQ(content_type, "");
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]) << "the second request opened a new connection";
}

TEST(HttpClient, StreamsABodyFromASourceAtItsPosition) {
  TestServer server;
  std::string received;
  std::string content_type;
  server->Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
    received = req.body;
    content_type = req.get_header_value("Content-Type");
    res.set_content("{}", "application/json");
  });
  const std::string base = server.start();
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  io::MemorySource source(data);
  source.seek(1000);
  Request request;
  request.method = "POST";
  request.url = base + "/up";
  request.body_source = &source;
  request.body_length = 2 * 1024 * 1024;
  Client client("test");
  client.send(request);
  EXPECT_EQ(received, data.substr(1000, 2 * 1024 * 1024));
  EXPECT_EQ(source.tell(), 1000u + 2 * 1024 * 1024);
  // No form type is made up for raw bytes.
  EXPECT_EQ(content_type, "");

  // A source that ends before the promised length is the caller's failure,
  // not a short request.
  io::MemorySource short_source(std::string_view(data).substr(0, 10));
  request.body_source = &short_source;
  request.body_length = 11;
  EXPECT_TRUE(fails_with([&] { client.send(request); }, ErrorKind::OSError,
                         "The request body ended after 10 of 11 bytes"));
}

TEST(HttpClient, AStatusOf400OrMoreCarriesTheAnswer) {
  TestServer server;
  server->Post("/login", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error": {"error_subcode": 1348028}})", "application/json");
  });
  server->Get("/boom", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("down", "text/plain");
  });
  const std::string base = server.start();
  Client client("test");
  Request login;
  login.method = "POST";
  login.url = with_query(base + "/login", {{"access_token", "QNL|123|secret"}, {"x", "1"}});
  login.body = R"({"email": "a"})";
  try {
    client.send(login);
    FAIL() << "no error";
  } catch (const StatusError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::HTTPStatusError);
    ASSERT_NE(e.response(), nullptr);
    EXPECT_EQ(e.response()->status_code, 401);
    EXPECT_EQ(e.response()->method, "POST");
    EXPECT_EQ(e.response()->url, login.url);
    EXPECT_EQ(e.response()->json()["error"]["error_subcode"], 1348028);
    EXPECT_EQ(std::string(e.what()),
              "401 Client Error for url: " + base + "/login?access_token=******&x=1");
  }
  try {
    client.send(get(base + "/boom"));
    FAIL() << "no error";
  } catch (const StatusError& e) {
    EXPECT_EQ(e.response()->body, "down");
    EXPECT_EQ(std::string(e.what()), "503 Server Error for url: " + base + "/boom");
    EXPECT_TRUE(fails_with([&] { e.response()->json(); }, ErrorKind::ParseError,
                           "The answer of GET " + base + "/boom is not JSON"));
  }
}

TEST(HttpClient, ARefusedConnectionIsAConnectionError) {
  // A port that was free a moment ago: nothing listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  const int port = ntohs(address.sin_port);
  Client client("test");
  const std::string url =
      "http://me:pw-s3cret@127.0.0.1:" + std::to_string(port) + "/x?access_token=s3cret";
  try {
    client.send(get(url));
    FAIL() << "no error";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ConnectionError) << e.what();
    EXPECT_TRUE(e.unreachable());
    EXPECT_EQ(e.url(), url);
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
  }

  // Reached, then cut off: not the same failure.
  TestServer server;
  server->Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write("half", 4);
                               return false;
                             });
  });
  const std::string base = server.start();
  try {
    client.send(get(base + "/cut"));
    FAIL() << "no error";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ConnectionError) << e.what();
    EXPECT_FALSE(e.unreachable());
  }
}

TEST(HttpClient, SilenceTimesOutButASlowMovingAnswerDoesNot) {
  TestServer server;
  server->Get("/silent", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(2500ms);
    res.set_content("late", "text/plain");
  });
  server->Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(10, "text/plain",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) std::this_thread::sleep_for(300ms);
                               sink.write("x", 1);
                               return true;
                             });
  });
  const std::string base = server.start();
  Client client("test");
  Request silent = get(base + "/silent");
  silent.timeout = 1000ms;
  EXPECT_TRUE(fails_with([&] { client.send(silent); }, ErrorKind::TimeoutError));
  // Ten bytes over about three seconds, never a second without one.
  Request trickle = get(base + "/trickle");
  trickle.timeout = 1000ms;
  EXPECT_EQ(client.send(trickle).body, "xxxxxxxxxx");
}

TEST(HttpClient, CtrlCEndsAWaitingRequest) {
  TestServer server;
  server->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(3000ms);
    res.set_content("late", "text/plain");
  });
  const std::string base = server.start();
  Client client("test");
  interrupt::InterruptScope scope;
  std::thread interrupter([] {
    std::this_thread::sleep_for(300ms);
    ::kill(::getpid(), SIGINT);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(fails_with([&] { client.send(get(base + "/slow")); }, ErrorKind::Interrupted));
  interrupter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms) << "the wait was not cut short";
}

TEST(HttpClient, TheDebugLogShowsNoSecret) {
  TestServer server;
  server->Post("/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "session=cookie-secret");
    res.set_content(R"({"access_token": "answer-secret"})", "application/json");
  });
  const std::string base = server.start();
  Client client("test");
  Request login;
  login.method = "POST";
  login.url = with_query(base + "/login", {{"access_token", "client-secret"}});
  login.headers = {{"Authorization", "OAuth header-secret"}, {"Content-Type", "application/json"}};
  login.body = R"({"password": "body-secret"})";
  CapturedLog log(log::Level::debug);
  client.send(login);
  const std::string text = log.text();
  EXPECT_NE(text.find("> POST /login?access_token=****** HTTP/1.1"), std::string::npos) << text;
  EXPECT_NE(text.find("< HTTP/1.1 200 OK"), std::string::npos) << text;
  for (const char* secret : {"client-secret", "header-secret", "body-secret", "answer-secret",
                             "cookie-secret", "Authorization"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

TEST(HttpClient, GoesThroughTheProxyOfTheEnvironmentAndLogsNoPasswordOfIt) {
  TestServer proxy;
  std::string target, host, credentials;
  proxy->Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    host = req.get_header_value("Host");
    credentials = req.get_header_value("Proxy-Authorization");
    res.set_content("{}", "application/json");
  });
  const std::string proxy_url = proxy.start();
  const std::string with_password = "http://user:proxy-secret@" + proxy_url.substr(7);
  testing::ScopedEnv no_proxy("no_proxy", nullptr), no_proxy_upper("NO_PROXY", nullptr);
  testing::ScopedEnv http_proxy("http_proxy", with_password.c_str());
  Client client("test");
  CapturedLog log(log::Level::debug);
  EXPECT_EQ(client.send(get("http://service.invalid/x?y=1")).status_code, 200);
  EXPECT_EQ(target, "http://service.invalid/x?y=1");
  EXPECT_EQ(host, "service.invalid");
  EXPECT_EQ(credentials, "Basic dXNlcjpwcm94eS1zZWNyZXQ=") << "user:proxy-secret";
  const std::string text = log.text();
  EXPECT_NE(text.find("http://******@" + proxy_url.substr(7)), std::string::npos) << text;
  for (const char* secret : {"proxy-secret", "dXNlcjpwcm94eS1zZWNyZXQ"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

// An HTTPS server on 127.0.0.1 with a certificate of the test's own authority.
class TlsServer {
 public:
  explicit TlsServer(const testing::TlsServerFiles& files)
      : m_server(files.cert.c_str(), files.key.c_str()) {
    m_server.set_keep_alive_max_count(1);
    m_server.Get("/x", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TlsServer() {
    m_server.stop();
    m_thread.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/x"; }

 private:
  httplib::SSLServer m_server;
  std::thread m_thread;
  int m_port = 0;
};

TEST(HttpClient, TrustsTheAuthoritiesItIsGivenAndNoOtherCertificate) {
  testing::TestDir dir;
  testing::TlsAuthority authority(dir / "ca");
  testing::TlsAuthority stranger(dir / "stranger");
  const std::string not_trusted = "cannot be trusted. If a private certificate authority signs it";
  struct Case {
    const char* name;
    testing::TlsServerFiles server;
    Trust trust;
    std::optional<std::string> failure;  // a part of the message
  };
  const std::vector<Case> cases = {
      {"the authority's file",
       authority.issue("good", {"IP:127.0.0.1"}),
       {authority.cert_file().string(), ""},
       std::nullopt},
      {"the authority's directory",
       authority.issue("good2", {"IP:127.0.0.1"}),
       {"", authority.cert_dir().string()},
       std::nullopt},
      {"the system's authorities only",
       authority.issue("good3", {"IP:127.0.0.1"}),
       {},
       not_trusted},
      {"another authority",
       stranger.issue("other", {"IP:127.0.0.1"}),
       {authority.cert_file().string(), ""},
       not_trusted},
      {"another host's name",
       authority.issue("wrong", {"DNS:other.example"}),
       {authority.cert_file().string(), ""},
       not_trusted},
      {"expired",
       authority.issue("old", {"IP:127.0.0.1"}, /*expired=*/true),
       {authority.cert_file().string(), ""},
       not_trusted},
      {"authorities that cannot be read",
       authority.issue("good4", {"IP:127.0.0.1"}),
       {(dir / "missing.pem").string(), ""},
       "The certificates of the trusted authorities cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.server);
    Client client("test", c.trust);
    try {
      EXPECT_EQ(client.send(get(server.url())).status_code, 200);
      EXPECT_FALSE(c.failure) << "trusted";
    } catch (const TransferError& e) {
      ASSERT_TRUE(c.failure) << e.what();
      EXPECT_EQ(e.kind(), ErrorKind::CertificateError) << e.what();
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("GET " + server.url() + ": ", 0), 0u) << what;
      EXPECT_NE(what.find(*c.failure), std::string::npos) << what;
      if (*c.failure == not_trusted) {
        EXPECT_NE(what.find("The TLS certificate of 127.0.0.1 cannot be trusted"),
                  std::string::npos);
        EXPECT_NE(what.find("SSL_CERT_FILE or CURL_CA_BUNDLE"), std::string::npos);
      }
    }
  }
}

TEST(HttpUrls, RetryAfterIsSecondsOrADate) {
  using std::chrono::seconds;
  // 07:28:00 that day is 90 seconds ahead.
  const auto now = std::chrono::sys_days{std::chrono::year{2015} / 10 / 21} +
                   std::chrono::hours{7} + std::chrono::minutes{26} + std::chrono::seconds{30};
  struct Case {
    const char* value;
    std::optional<long long> seconds;
  };
  const Case cases[] = {
      {"120", 120},
      {" 0 ", 0},
      {"99999999999999999999999999", 366LL * 24 * 3600},  // no overflow
      {"Wed, 21 Oct 2015 07:28:00 GMT", 90},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", 90},
      {"Wed Oct 21 07:28:00 2015", 90},
      {"Wed Oct  2 07:28:00 2015", 0},  // passed
      {"Tue, 20 Oct 2015 07:28:00 GMT", 0},
      {"Wed, 21 Oct 2015 07:28:00.5 GMT", std::nullopt},
      {"Wed, 31 Feb 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 25:28:00 GMT", std::nullopt},
      {"Wed, 21 Foo 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 GMT", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto pause = retry_after(c.value, now);
    ASSERT_EQ(pause.has_value(), c.seconds.has_value());
    if (pause) {
      EXPECT_EQ(pause->count(), *c.seconds);
    }
  }
}

TEST(HttpUrls, QueriesAreEncodedAndTokensMasked) {
  EXPECT_EQ(percent_encode("a b/c?d&e=f~g.h-i_j|1,2"), "a%20b%2Fc%3Fd%26e%3Df~g.h-i_j%7C1%2C2");
  EXPECT_EQ(with_query("http://h/p", {{"fields", "slug,name"}, {"a b", "1"}}),
            "http://h/p?fields=slug%2Cname&a%20b=1");
  EXPECT_EQ(with_query("http://h/p?x=1", {{"y", "2"}}), "http://h/p?x=1&y=2");
  struct Case {
    const char* name;
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"first parameter", "http://h/l?access_token=abc&x=1", "http://h/l?access_token=******&x=1"},
      {"later parameter", "http://h/l?x=1&access_token=abc", "http://h/l?x=1&access_token=******"},
      {"twice", "http://h/?access_token=a&access_token=b",
       "http://h/?access_token=******&access_token=******"},
      {"inside a request line", "POST /l?access_token=a%7Cb HTTP/1.1",
       "POST /l?access_token=****** HTTP/1.1"},
      {"a longer name is another parameter", "http://h/?my_access_token=a",
       "http://h/?my_access_token=a"},
      {"in the path it is no parameter", "http://h/access_token=a", "http://h/access_token=a"},
      {"no value", "http://h/?access_token", "http://h/?access_token"},
      {"empty value", "http://h/?access_token=", "http://h/?access_token=******"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_query_parameter(c.text), c.masked);
  }

  const Case user_info[] = {
      {"a password", "http://user:pw@h:3128/p", "http://******@h:3128/p"},
      {"a user alone (may be a token)", "https://tok@h/", "https://******@h/"},
      {"an '@' in the path hides what comes before it", "https://h:1/p@x?a=b@c",
       "https://******@x?a=b@c"},
      {"no scheme", "user:pw@proxy:3128", "******@proxy:3128"},
      {"an e-mail address", "mail alice@example.com", "mail alice@example.com"},
      {"curl's line", "Uses proxy env variable http_proxy == 'http://u:p@h:1'",
       "Uses proxy env variable http_proxy == 'http://******@h:1'"},
      {"an '@' in the password", "http://u:p@ss@h/", "http://******@h/"},
      {"a '/' in the password", "http://u:pa/ss@h/", "http://******@h/"},
      {"an '@' in the query", "http://h/p?mail=a@b", "http://h/p?mail=a@b"},
      {"two URLs", "from http://a:1@x to \"https://b:2@y\"",
       "from http://******@x to \"https://******@y\""},
      {"with a token", "http://u:p@h/l?access_token=t", "http://******@h/l?access_token=******"},
  };
  for (const Case& c : user_info) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_secrets(c.text), c.masked);
  }
}

}  // namespace
}  // namespace quenlo_tools::http
