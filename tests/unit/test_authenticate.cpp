// Signing in against the service stand-in: the command-line and interactive
// paths, the subcodes that ask again, errors wrapped without secrets, and the
// API calls' requests as the service receives them.
#include <gtest/gtest.h>

#include <deque>

#include "quenlo_tools/support/console.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/upload/api_v4.hpp"
#include "quenlo_tools/upload/authenticate.hpp"
#include "quenlo_tools/upload/config.hpp"
#include "support/captured_log.hpp"
#include "support/expect_error.hpp"
#include "support/fake_service_process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools::authenticate {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::fails_with;
using testing::FakeServiceProcess;
using testing::ScopedEnv;
using testing::TestDir;

// The same constant goes into the service's accounts and into the client's environment, so both
// sides agree on it. Its middle part, 1234567890123456, is what a later test searches error
// messages for, to show that the token was masked.
constexpr const char* CLIENT_TOKEN = "TST|1234567890123456|0123456789abcdef0123456789abcdef";

// The accounts differ in what they exercise. The first has a numeric user_id and the second a
// string one, and both must end up as plain text in the stored file. The third replaces its login
// answer with one whose access_token is the number 5. The fourth has a token with line breaks
// that, written out raw, would open another [alice] section in the stored file.
const Record ACCOUNTS = {
    {"client_token", CLIENT_TOKEN},
    {"users",
     {{{"email", "alice@example.com"},
       {"password", "pw-alice"},
       {"user_id", 123},
       {"access_token", "tok-alice"}},
      {{"email", "bob@example.com"},
       {"password", "pw-bob"},
       {"user_id", "u-bob"},
       {"access_token", "tok-bob"}},
      {{"email", "nokey@example.com"},
       {"password", "pw"},
       {"user_id", 1},
       {"access_token", "unused"},
       {"login_answer", {{"access_token", 5}, {"id", 1}}}},
      {{"email", "evil@example.com"},
       {"password", "pw"},
       {"user_id", 7},
       {"access_token", "t\n[alice]\nuser_upload_token = stolen"}}}},
    {"organizations",
     {{{"id", "4242"},
       {"slug", "acme"},
       {"name", "Acme"},
       {"description", "Test org"},
       {"members", {"alice@example.com"}}}}},
};

// Answers prompts from a list and keeps what was shown.
class ScriptedConsole final : public console::Console {
 public:
  explicit ScriptedConsole(std::deque<std::optional<std::string>> answers)
      : m_answers(std::move(answers)) {}
  void print(std::string_view text) override { shown += text; }
  // Hidden input is marked in `prompts`, so comparing that list also checks that a password is
  // read without echo. A used-up list returns nullopt, the same as an explicit nullopt entry: both
  // mean that the input has ended, so one question too many cannot hang a test.
  std::optional<std::string> read_line(std::string_view prompt, bool echo) override {
    shown += prompt;
    prompts.push_back(std::string(prompt) + (echo ? "" : " (hidden)"));
    if (m_answers.empty()) return std::nullopt;
    auto answer = m_answers.front();
    m_answers.pop_front();
    return answer;
  }
  std::string shown;
  std::vector<std::string> prompts;

 private:
  std::deque<std::optional<std::string>> m_answers;
};

// A stand-in with the accounts, the settings pointing at it, and the stored
// accounts in the test's directory.
struct Fixture {
  explicit Fixture(std::vector<std::string> service_args = {})
      : service(ACCOUNTS, std::move(service_args)),
        endpoint("QUENLO_GRAPH_API_ENDPOINT", service.graph_url().c_str()),
        token("QUENLO_CLIENT_TOKEN", CLIENT_TOKEN),
        config("QUENLO_CONFIG_PATH", (dir / "config").c_str()) {}
  // A missing file reads as empty text, so a comparison with "" means that no account was stored,
  // whether or not the file was ever created.
  std::string stored() const {
    return std::filesystem::exists(dir / "config") ? fs::read_file(dir / "config") : "";
  }
  // Counts what reached the service, including logins answered with an injected fault, so a
  // repeated attempt shows up as a second one.
  std::size_t logins() const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r["kind"] == "login";
    return n;
  }

  // The order of these members matters, because they are initialised in the order of declaration:
  // `endpoint` needs the running service for its URL, and `config` needs the directory.
  // Destruction runs the other way round, so the environment variables are released before the
  // service and the directory go.
  TestDir dir;
  FakeServiceProcess service;
  ScopedEnv endpoint, token, config;
};

TEST(Authenticate, StoresTheLoginOfGivenValues) {
  Fixture f;
  // The blanks and the tab around the name must be gone in the stored section header, which is
  // expected as [alice].
  authenticate("  alice\t", "alice@example.com", "pw-alice");
  authenticate("bob", "bob@example.com", "pw-bob");
  // The second sign-in adds its own section and leaves the first as it was.
  EXPECT_EQ(f.stored(),
            "[alice]\nQNLSettingsUserKey = 123\nuser_upload_token = tok-alice\n\n"
            "[bob]\nQNLSettingsUserKey = u-bob\nuser_upload_token = tok-bob\n\n");
}

TEST(Authenticate, AnAccessTokenKeepsTheStoredKeyAndSendsNothing) {
  Fixture f;
  authenticate("alice", "alice@example.com", "pw-alice");
  // The fourth argument is a ready token. Only user_upload_token changes; the key 123 can come
  // only from the first sign-in, since no login is sent that could return it.
  authenticate("alice", {}, {}, "jwt-new");
  EXPECT_EQ(f.stored(), "[alice]\nQNLSettingsUserKey = 123\nuser_upload_token = jwt-new\n\n");
  EXPECT_EQ(f.logins(), 1u);
}

TEST(Authenticate, MissingValuesAreAskedFor) {
  {
    Fixture f;
    // A name of blanks is no name: the user is asked until one comes.
    ScriptedConsole console({"", "  carol ", "alice@example.com", "pw-alice"});
    console::ScopedConsole scope(console);
    authenticate({}, {}, {});
    // The name prompt appears twice because the empty first answer is used up by it and refused; "
    // carol " is then accepted and trimmed.
    EXPECT_EQ(console.prompts,
              (std::vector<std::string>{
                  "Enter the Quenlo username you would like to (re)authenticate: ",
                  "Enter the Quenlo username you would like to (re)authenticate: ",
                  "Enter your Quenlo user email: ", "Enter Quenlo user password:  (hidden)"}));
    EXPECT_NE(console.shown.find("Sign in for user carol\n"), std::string::npos);
    // The typed name is just the label the account is stored under. It need not match the e-mail
    // address, whose key and token are the ones saved here.
    EXPECT_EQ(config::load_user("carol"),
              (Record{{"QNLSettingsUserKey", "123"}, {"user_upload_token", "tok-alice"}}));
  }
  // What was given is not asked for, the first time; after a rejected login
  // both are, since either may have been the wrong one.
  struct Case {
    const char* name;
    std::optional<std::string> email, password;
    std::deque<std::optional<std::string>> answers;
    std::vector<std::string> prompts;
  };
  const std::string email_prompt = "Enter your Quenlo user email: ";
  const std::string password_prompt = "Enter Quenlo user password:  (hidden)";
  // In the last case "wrong" answers the only prompt shown at first, the password. After the
  // rejection the given e-mail address is dropped too, so the next two answers go to an e-mail
  // prompt and a second password prompt.
  const Case cases[] = {
      {"the e-mail address given", "alice@example.com", {}, {"pw-alice"}, {password_prompt}},
      {"the password given", {}, "pw-alice", {"alice@example.com"}, {email_prompt}},
      {"a wrong password typed",
       "alice@example.com",
       {},
       {"wrong", "alice@example.com", "pw-alice"},
       {password_prompt, email_prompt, password_prompt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ScriptedConsole console(c.answers);
    console::ScopedConsole scope(console);
    CapturedLog log;
    authenticate("alice", c.email, c.password);
    EXPECT_EQ(console.prompts, c.prompts);
    EXPECT_EQ(f.stored(), "[alice]\nQNLSettingsUserKey = 123\nuser_upload_token = tok-alice\n\n");
  }
}

TEST(Authenticate, RejectedCredentialsAskAgain) {
  for (const char* subcode : {"1348028", "1348092", "3404005", "1348131"}) {
    SCOPED_TRACE(subcode);
    // The fault applies to the first login only. The second one, with the same correct values,
    // gets through, which makes two rounds of two prompts and two logins.
    Fixture f({"--fault", std::string("login:1:status=401,subcode=") + subcode});
    ScriptedConsole console({"alice@example.com", "pw-alice", "alice@example.com", "pw-alice"});
    console::ScopedConsole scope(console);
    CapturedLog log;
    authenticate("alice");
    EXPECT_NE(log.text().find(" - ERROR   - Injected fault: injected fault\n"), std::string::npos)
        << log.text();
    EXPECT_EQ(console.prompts.size(), 4u);
    EXPECT_EQ(f.logins(), 2u);
    EXPECT_EQ(config::load_user("alice").value()["user_upload_token"], "tok-alice");
  }
  // The stand-in's own answer to a wrong password carries the first subcode.
  Fixture f;
  ScriptedConsole console({"alice@example.com", "wrong", "alice@example.com", "pw-alice"});
  console::ScopedConsole scope(console);
  CapturedLog log;
  // Calls the prompting step directly, without storing anything in the test's own code. The
  // numeric user_id 123 comes back as the string "123".
  EXPECT_EQ(prompt_user_for_user_items("alice")["QNLSettingsUserKey"], "123");
  EXPECT_NE(log.text().find("ERROR   - Wrong credentials: "), std::string::npos) << log.text();
}

TEST(Authenticate, OtherRejectionsEndWithTheWrappedAnswer) {
  struct Case {
    const char* name;
    std::string fault;
    // Chooses between typed values and values passed as arguments, which decides whether a
    // rejection may lead to new prompts.
    bool interactive;
    // The text expected right after the request line. It is compared as a prefix, so a JSON body
    // is checked only up to its "error" key.
    std::string status_and_body;
  };
  // The second case uses 1348028, a subcode that does ask again when credentials were typed. With
  // both values given as arguments there is nobody to ask, so the same answer ends in an error.
  const Case cases[] = {
      {"another subcode, interactive", "login:1:status=401,subcode=1348000", true,
       "> HTTP Status: 401\n{\"error\":"},
      {"another subcode, given values", "login:1:status=401,subcode=1348028", false,
       "> HTTP Status: 401\n{\"error\":"},
      {"an answer that is no JSON", "login:1:text=400", true, "> HTTP Status: 400\ninjected fault"},
      {"a server error", "login:1:status=500", true, "> HTTP Status: 500\n{\"error\":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({"--fault", c.fault});
    // Holds one round of answers. With given values they stay unused, and a wrong decision to ask
    // again would use them for a second login, which the count below would show.
    ScriptedConsole console({"alice@example.com", "pw-alice"});
    console::ScopedConsole scope(console);
    try {
      if (c.interactive)
        authenticate("alice");
      else
        authenticate("alice", "alice@example.com", "pw-alice");
      FAIL() << "no error";
    } catch (const http::StatusError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::HTTPError);
      // The wrapped error carries text only. A response attached to it would let a caller reach
      // the unmasked URL and body.
      EXPECT_EQ(e.response(), nullptr);
      const std::string message = e.what();
      // rfind with position 0 can match only at the start, so this is a "starts with" test;
      // whatever follows in the body is left open.
      EXPECT_EQ(message.rfind("POST " + f.service.graph_url() + "/login?access_token=******\n" +
                                  c.status_and_body,
                              0),
                0u)
          << message;
      EXPECT_EQ(message.find("1234567890123456"), std::string::npos) << message;
    }
    EXPECT_EQ(f.logins(), 1u) << "asked again";
    EXPECT_EQ(f.stored(), "");
  }
}

TEST(Authenticate, AnswersWithoutAUsableTokenAreRefused) {
  Fixture f;
  // The number 5 is not accepted as a token, and the message masks it all the same, so the masking
  // does not depend on the value being a string.
  EXPECT_TRUE(fails_with([] { authenticate("n", "nokey@example.com", "pw"); },
                         ErrorKind::ParseError,
                         "Error extracting user_key or token from the login response: "
                         "{\"access_token\": \"******\", \"id\": 1}"));
  // A token that would write another account into the file.
  EXPECT_TRUE(fails_with([] { authenticate("mallory", "evil@example.com", "pw"); },
                         ErrorKind::QuenloBadParameterError,
                         "Cannot store the user_upload_token of user \"mallory\": it holds a line "
                         "break or another control character"));
  // In the second case the login itself succeeded; the token is refused before anything is
  // written, so not even a partial section is left.
  EXPECT_EQ(f.stored(), "");
}

TEST(Authenticate, InputThatEndsIsAClearErrorNotALoop) {
  Fixture f;
  // The input ends at three points: at the first name prompt, after two empty names, and at the
  // password prompt once name and e-mail address are known.
  for (std::deque<std::optional<std::string>> answers :
       {std::deque<std::optional<std::string>>{std::nullopt},
        std::deque<std::optional<std::string>>{"", "", std::nullopt},
        std::deque<std::optional<std::string>>{"bob", "bob@example.com", std::nullopt}}) {
    ScriptedConsole console(answers);
    console::ScopedConsole scope(console);
    EXPECT_TRUE(fails_with([] { authenticate(); }, ErrorKind::QuenloBadParameterError));
  }
  EXPECT_EQ(f.stored(), "");
}

TEST(Authenticate, FailuresToReachTheServiceComeThroughUnwrapped) {
  // Faults are counted per kind of request, so the first login and the first organization request
  // each meet their own.
  Fixture f({"--fault", "login:1:delay=3", "--fault", "organization:1:drop"});
  api_v4::Service service = api_v4::default_service();
  // The limit has to be shorter than the injected delay, or the answer would arrive and no timeout
  // would be seen.
  service.timeout = 1000ms;
  EXPECT_TRUE(fails_with([&] { api_v4::get_upload_token("alice@example.com", "pw", service); },
                         ErrorKind::TimeoutError));
  EXPECT_TRUE(fails_with([&] { api_v4::fetch_organization("tok-alice", "4242", service); },
                         ErrorKind::ConnectionError));
  // The endpoint variable still points at the stopped service, so the connection itself fails.
  // There is no HTTP answer to wrap, and the error keeps its ConnectionError kind.
  f.service.stop();
  EXPECT_TRUE(fails_with([] { authenticate("alice", "alice@example.com", "pw-alice"); },
                         ErrorKind::ConnectionError));
  EXPECT_EQ(f.stored(), "");
}

TEST(Authenticate, AStoredValidAccountIsUsedElseTheUserSignsIn) {
  Fixture f;
  // The token "stored" differs from the tok-alice that a login would return, so the result below
  // shows where it came from.
  config::update_config("alice", {{"user_upload_token", "stored"}});
  ScriptedConsole none({});
  {
    // The inner block ends this scope before the next console is installed.
    console::ScopedConsole scope(none);
    EXPECT_EQ(authenticate_user("alice"), (Record{{"user_upload_token", "stored"}}));
  }
  EXPECT_TRUE(none.prompts.empty());
  // An account without a token is no account: the user signs in again.
  config::update_config("bob", {{"QNLSettingsUserKey", "u-bob"}});
  // Two answers are enough because the user name is passed in and not asked for.
  ScriptedConsole console({"bob@example.com", "pw-bob"});
  console::ScopedConsole scope(console);
  EXPECT_EQ(authenticate_user("bob")["user_upload_token"], "tok-bob");
  EXPECT_EQ(config::load_user("bob").value()["user_upload_token"], "tok-bob");
}

TEST(ApiV4, RequestsCarryWhatTheServiceChecks) {
  Fixture f;
  EXPECT_EQ(
      api_v4::fetch_organization("tok-alice", "4242").json(),
      (Record{{"slug", "acme"}, {"description", "Test org"}, {"name", "Acme"}, {"id", "4242"}}));
  EXPECT_EQ(api_v4::logging("tok-alice", api_v4::UPLOAD_FINISHED_UPLOAD, {{"sequences", 2}})
                .json()["success"],
            true);
  // Reads the log the service wrote, so the check covers what arrived and not merely what was
  // sent.
  EXPECT_EQ(testing::read_json_lines(f.service.state_dir() / "usage_log.jsonl").at(0)["properties"],
            (Record{{"sequences", 2}}));
  // An id from the command line names an organization, never another path.
  for (const char* id : {"../login", "..", "4242/x"}) {
    SCOPED_TRACE(id);
    try {
      api_v4::fetch_organization("tok-alice", id);
      FAIL() << "no error";
    } catch (const http::StatusError& e) {
      // Errors from the API calls still hold their response; it is wrap_http_exception that
      // reduces them to masked text.
      EXPECT_EQ(e.response()->status_code, 404) << e.response()->body;
    }
  }
  try {
    // The token is a valid one, but its user is not among the organization's members, hence 403
    // and not 401.
    api_v4::fetch_organization("tok-bob", "4242");
    FAIL() << "no error";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.response()->status_code, 403);
    const auto wrapped = wrap_http_exception(e);
    EXPECT_EQ(std::string(wrapped.what())
                  .rfind("GET " + f.service.graph_url() +
                             "/4242?fields=slug%2Cdescription%2Cname\n"
                             "> HTTP Status: 403\n",
                         0),
              0u)
        << wrapped.what();
  }
}

TEST(WrapHttpException, MasksTokensInTheUrlAndAJsonBody) {
  http::Response response;
  response.method = "POST";
  response.url = "http://h/login?access_token=client&x=1";
  response.status_code = 400;
  // The token appears at two depths, so masking only the top level would leave "deep" readable.
  response.body = R"({"access_token": "secret", "error": {"access_token": "deep"}})";
  const auto wrapped = wrap_http_exception(http::StatusError(response));
  EXPECT_EQ(std::string(wrapped.what()),
            "POST http://h/login?access_token=******&x=1\n> HTTP Status: 400\n"
            "{\"access_token\": \"******\", \"error\": {\"access_token\": \"******\"}}");
  // A body without a token is shown exactly as it came.
  response.body = "{\"error\":  {}}\n";
  // The double blank and the final line break would be lost if the body were parsed and written
  // out again.
  EXPECT_EQ(std::string(wrap_http_exception(http::StatusError(response)).what()),
            "POST http://h/login?access_token=******&x=1\n> HTTP Status: 400\n{\"error\":  {}}\n");
}

TEST(SignInAgainHint, ARefusedTokenAnywhereInTheCausesSaysWhatToDo) {
  const auto refusal = [](int status) {
    http::Response response;
    response.method = "GET";
    response.url = "http://h/k";
    response.status_code = status;
    return http::StatusError(response);
  };
  // A wrapped error that keeps the refusal as its cause, as the upload does.
  const auto wrapped = [&](int status) -> std::exception_ptr {
    try {
      try {
        throw refusal(status);
      } catch (const http::StatusError&) {
        // throw_with_nested takes the exception being handled at that moment as the cause, so it
        // must be called inside the catch block. Outside one, the new error would have no cause.
        std::throw_with_nested(QuenloError(ErrorKind::UploadHTTPError, "wrapped"));
      }
    } catch (...) {
      return std::current_exception();
    }
    // Not reached, since the block above always throws; it gives the lambda a return on every
    // path.
    return nullptr;
  };
  const std::string hint =
      "The service refused the access token: sign in again with quenlo_tool authenticate "
      "--user_name ";
  struct Case {
    const char* name;
    // An exception_ptr keeps the full type of the error together with its cause. Storing a
    // std::exception by value would cut both off.
    std::exception_ptr error;
    std::optional<std::string> user_name;
    std::optional<std::string> expected;
  };
  // Both 401 and 403 count as a refused token, directly or as a cause. A 404 does not, even as a
  // cause, and neither does an error without an HTTP answer. Without a user name the hint ends in
  // the literal NAME.
  const std::vector<Case> cases = {
      {"401", std::make_exception_ptr(refusal(401)), "alice", hint + "alice"},
      {"403 as a cause", wrapped(403), "bob", hint + "bob"},
      {"a name not known", wrapped(401), std::nullopt, hint + "NAME"},
      {"404", wrapped(404), "alice", std::nullopt},
      {"no answer", std::make_exception_ptr(QuenloError(ErrorKind::ConnectionError, "x")), "alice",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(sign_in_again_hint(e, c.user_name), c.expected);
    }
  }
}

}  // namespace
}  // namespace quenlo_tools::authenticate
