// `quenlo_tool authenticate` as a user runs it against the service stand-in:
// the stored file byte for byte, nothing secret in a verbose log, the wrapped
// error of a rejected login, and the interactive sign-in on a real terminal
// (echo off for the password, back on at the end, Ctrl-C included).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "quenlo_tools/support/fs.hpp"
#include "support/fake_service_process.hpp"
#include "support/pty_tool.hpp"
#include "support/run_tool.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools::testing {
namespace {

// Each test builds a ServiceSetup, which starts a service process that knows one account and
// prepares an environment pointing the tool at it. The tool then runs in the set-up's own
// temporary directory, either with its standard input supplied or on a pseudo-terminal. Results
// are judged from outside: exit status, log lines on standard error, prompts, and the text of the
// accounts file. Because that file outlives a run, a test can sign in twice or start from stored
// accounts, while a new ServiceSetup starts again with none.
constexpr const char* CLIENT_TOKEN = "TST|1234567890123456|0123456789abcdef0123456789abcdef";

// The only account the service is started with. Its user_id and access_token come back in ALICE
// below, so a change to either has to be made in both places.
const nlohmann::ordered_json ACCOUNTS = {
    {"client_token", CLIENT_TOKEN},
    {"users",
     {{{"email", "alice@example.com"},
       {"password", "pw-alice-secret"},
       {"user_id", 123},
       {"access_token", "tok-alice-secret"}}}},
};

// Holds what one scenario needs: the directory, the service and the environment for the tool. The
// service arguments are passed on when it starts, so a fault has to be chosen at construction.
struct ServiceSetup {
  explicit ServiceSetup(std::vector<std::string> service_args = {})
      : service(ACCOUNTS, std::move(service_args)),
        env{{"QUENLO_GRAPH_API_ENDPOINT", service.graph_url()},
            {"QUENLO_CLIENT_TOKEN", CLIENT_TOKEN}} {}
  // Where run_tool's environment keeps the accounts.
  std::filesystem::path config() const { return dir / ".home" / "config"; }
  // A missing file reads as an empty string, so a test can compare with "" to show that nothing
  // was stored, without asking first whether the file exists.
  std::string stored() const {
    return std::filesystem::exists(config()) ? fs::read_file(config()) : "";
  }

  // Members are initialised in the order they are declared. service has to stay above env, because
  // env's initialiser calls service.graph_url().
  TestDir dir;
  FakeServiceProcess service;
  std::map<std::string, std::string> env;
};

// The exact text after alice signs in with her password: section heading, user key, token, then a
// blank line that closes the section. Comparisons are byte for byte, so spacing and key order
// count.
constexpr const char* ALICE =
    "[alice]\nQNLSettingsUserKey = 123\nuser_upload_token = tok-alice-secret\n\n";

TEST(CliAuthenticate, StoresTheAccountOwnerOnlyAndLogsNoSecret) {
  ServiceSetup s;
  const auto r = run_tool(s.dir.path(),
                          {"--verbose", "authenticate", "--user_name", "alice", "--user_email",
                           "alice@example.com", "--user_password", "pw-alice-secret"},
                          s.env);
  EXPECT_EQ(r.status, 0) << r.err;
  // The token was not on the command line. It can only have come from the service's answer to the
  // login, which shows that the answer was used.
  EXPECT_EQ(s.stored(), ALICE);
  struct stat st {};
  ASSERT_EQ(::stat(s.config().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // These two checks come before the search for secrets. They show that the password parameter and
  // the request were logged in masked form, so the absence of the secrets is not just the absence
  // of logging.
  EXPECT_NE(r.err.find("DEBUG   - CLI param: user_password: ******"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("curl: > POST /login?access_token=****** HTTP/1.1"), std::string::npos)
      << "the transfer is in the debug log";
  // The third entry is only the middle part of CLIENT_TOKEN. It is found even if the "|"
  // separators around it were written in another form, as in an encoded URL.
  for (const char* secret : {"pw-alice-secret", "tok-alice-secret", "1234567890123456"}) {
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in\n" << r.err;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
  }

  // The same account again with an access token: the key stays, nothing is sent.
  const auto again =
      run_tool(s.dir.path(), {"authenticate", "--user_name", "alice", "--jwt", "jwt-2"}, s.env);
  EXPECT_EQ(again.status, 0) << again.err;
  // Only the token line differs from ALICE: the new sign-in updated the section and kept the user
  // key that the first one had stored.
  EXPECT_EQ(s.stored(), "[alice]\nQNLSettingsUserKey = 123\nuser_upload_token = jwt-2\n\n");
  // The one request is the login of the first run, so storing a given token did not contact the
  // service.
  EXPECT_EQ(s.service.requests().size(), 1u);
}

// Protects: what the account commands say, and the ways to give the password
// without typing it at a prompt: a script's standard input ("-"), or a prompt
// for the password alone when the e-mail address is given.
TEST(CliAuthenticate, AccountsSayWhatTheyDid) {
  // One run of the tool with all it should leave behind. out and lines are compared whole, so an
  // extra prompt or log line fails the case as well.
  struct Case {
    const char* name;
    std::vector<std::string> accounts;  // signed in before, with --jwt
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    std::vector<std::string> lines;  // "{config}" stands for the accounts file
    std::string stored;              // the accounts file; empty: alice is not in it
  };
  const std::vector<Case> cases = {
      {"the password from standard input",
       {},
       {"authenticate", "--user_name", "alice", "--user_email", "alice@example.com",
        "--user_password", "-"},
       "pw-alice-secret\n",
       0,
       "",
       {"INFO    - Signed in as alice; stored in {config}"},
       ALICE},
      {"the e-mail address given: only the password is asked for",
       {},
       {"authenticate", "--user_name", "alice", "--user_email", "alice@example.com"},
       "pw-alice-secret\n",
       0,
       "Sign in for user alice\nEnter Quenlo user password: ",
       {"INFO    - Signed in as alice; stored in {config}"},
       ALICE},
      {"an access token",
       {},
       {"authenticate", "--user_name", "alice", "--jwt", "tok"},
       "",
       0,
       "",
       {"INFO    - Stored the access token of alice in {config}"},
       "[alice]\nuser_upload_token = tok\n\n"},
      {"no password on standard input",
       {},
       {"authenticate", "--user_name", "alice", "--user_email", "alice@example.com",
        "--user_password", "-"},
       "",
       2,
       "",
       {"ERROR   - QuenloBadParameterError: --user_password - reads the password from standard "
        "input, which gave none"},
       ""},
      {"an upload without an account",
       {},
       {"upload", "photos"},
       "",
       2,
       "",
       {"ERROR   - QuenloBadParameterError: No Quenlo account found. Add one with --user_name",
        "INFO    - Hint: run `quenlo_tool authenticate` to sign in and store an account, then "
        "upload again"},
       ""},
      {"an upload with two accounts",
       {"bob", "carol"},
       {"upload", "photos"},
       "",
       2,
       "",
       {"ERROR   - QuenloBadParameterError: Found multiple Quenlo accounts. Please specify one "
        "with --user_name",
        "INFO    - Hint: the stored accounts are bob, carol"},
       ""},
  };
  // Each case gets its own ServiceSetup, so accounts stored by one case cannot satisfy or disturb
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSetup s;
    // The upload cases name this folder. It exists, so the error they meet is the one about
    // accounts and not one about a missing path.
    std::filesystem::create_directories(s.dir / "photos");
    for (const std::string& name : c.accounts) {
      ASSERT_EQ(
          run_tool(s.dir.path(), {"authenticate", "--user_name", name, "--jwt", "t"}, s.env).status,
          0);
    }
    const auto r = run_tool(s.dir.path(), c.args, s.env, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    std::vector<std::string> lines;
    // The line is taken by value because the placeholder is replaced in it, while the table is
    // const.
    for (std::string line : c.lines) {
      if (const auto at = line.find("{config}"); at != std::string::npos) {
        // 8 is the length of "{config}". The real path is known only now, since each ServiceSetup
        // has a directory of its own.
        line.replace(at, 8, s.config().string());
      }
      lines.push_back(line);
    }
    EXPECT_EQ(log_lines(r.err), lines) << r.err;
    if (c.stored.empty()) {
      // Only alice's heading is looked for, not an empty file: in the case with two accounts the
      // file rightly holds bob and carol.
      EXPECT_EQ(s.stored().find("[alice]"), std::string::npos) << s.stored();
    } else {
      EXPECT_EQ(s.stored(), c.stored);
    }
  }
}

// Covers where accounts go when no file is named, and that missing parent directories are made in
// both ways of choosing the path.
TEST(CliAuthenticate, EachClientTokenHasItsOwnFileIntoMissingDirectories) {
  ServiceSetup s;
  auto env = s.env;
  env["QUENLO_CONFIG_PATH"] = "";  // unset in effect: the token names the file
  const auto r = run_tool(s.dir.path(), {"authenticate", "--user_name", "bob", "--jwt", "t"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto configs = s.dir / ".home" / ".config" / "quenlo" / "configs";
  // The file name is the client token with each "|" turned into "_", so "TST|1234567890123456|..."
  // becomes "TST_1234567890123456_...".
  EXPECT_EQ(fs::read_file(configs / "TST_1234567890123456_0123456789abcdef0123456789abcdef"),
            "[bob]\nuser_upload_token = t\n\n");
  struct stat st {};
  ASSERT_EQ(::stat((s.dir / ".home" / ".config" / "quenlo").c_str(), &st), 0);
  // The directory made on the way is open to its owner alone, which also keeps others from listing
  // the token-named files below it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Neither "new" nor "dir" exists yet, so the run has to create both before it can write the
  // file.
  env["QUENLO_CONFIG_PATH"] = (s.dir / "new" / "dir" / "accounts.ini").string();
  EXPECT_EQ(run_tool(s.dir.path(), {"authenticate", "--user_name", "c", "--jwt", "t"}, env).status,
            0);
  EXPECT_EQ(fs::read_file(s.dir / "new" / "dir" / "accounts.ini"),
            "[c]\nuser_upload_token = t\n\n");
}

// Every sign-in has to add its section to the same file. If two runs read the old text and each
// wrote back its own version, one account would be lost.
TEST(CliAuthenticate, TwelveSignInsAtOnceKeepTwelveAccounts) {
  ServiceSetup s;
  constexpr int RUNS = 12;
  std::vector<std::unique_ptr<RunningTool>> runs;
  for (int i = 0; i < RUNS; ++i) {
    const std::string name = "user" + std::to_string(i);
    // A new-expression takes the running tool as it is made: it cannot be moved.
    runs.emplace_back(new RunningTool(start_tool(
        s.dir.path(), {"authenticate", "--user_name", name, "--jwt", "tok-" + name}, s.env)));
  }
  // Waiting starts only after all twelve have been started, which gives the runs the chance to
  // overlap. Waiting inside the first loop would run them one by one.
  for (auto& run : runs) {
    const ToolResult r = run->wait();
    EXPECT_EQ(r.status, 0) << r.err;
  }
  const std::string stored = s.stored();
  for (int i = 0; i < RUNS; ++i) {
    const std::string name = "user" + std::to_string(i);
    // The closing bracket and the blank line are part of the search, so "user1" is not found by
    // way of "user10".
    EXPECT_NE(stored.find("[" + name + "]\nuser_upload_token = tok-" + name + "\n\n"),
              std::string::npos)
        << name << " lost from\n"
        << stored;
  }
}

TEST(CliAuthenticate, ARejectedLoginEndsWithTheWrappedAnswer) {
  // The fault makes the first login fail with status 401. The same subcode makes the terminal test
  // below ask again, but here the password came as an option and the run ends.
  ServiceSetup s({"--fault", "login:1:status=401,subcode=1348028"});
  const auto r = run_tool(s.dir.path(),
                          {"authenticate", "--user_name", "alice", "--user_email",
                           "alice@example.com", "--user_password", "pw-alice-secret"},
                          s.env);
  // A refused login gives 1, unlike the 2 that bad parameters give in the other tests.
  EXPECT_EQ(r.status, 1);
  const auto lines = log_lines(r.err);
  ASSERT_GE(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0],
            "ERROR   - HTTPError: POST " + s.service.graph_url() + "/login?access_token=******");
  // The status and the JSON body follow on lines of their own, so they are looked for in the raw
  // error text.
  EXPECT_NE(r.err.find("\n> HTTP Status: 401\n{\"error\":"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("1234567890123456"), std::string::npos) << r.err;
  EXPECT_EQ(s.stored(), "");
}

TEST(CliAuthenticate, BadNamesAndTokensAreRefusedAndTheFileKept) {
  ServiceSetup s;
  // alice is stored first, so there is an entry that the bad values below could damage.
  ASSERT_EQ(
      run_tool(s.dir.path(), {"authenticate", "--user_name", "alice", "--jwt", "a"}, s.env).status,
      0);
  const std::string before = s.stored();
  // Written as they are, both values would break out of their line. The name closes its heading
  // and opens a second [alice] section; the token ends its line and brings an [alice] section with
  // another token.
  for (const auto& [name, jwt] : std::vector<std::pair<std::string, std::string>>{
           {"x]\n[alice", "t"}, {"bob", "t\n[alice]\nuser_upload_token = stolen"}}) {
    const auto r =
        run_tool(s.dir.path(), {"authenticate", "--user_name", name, "--jwt", jwt}, s.env);
    EXPECT_EQ(r.status, 2) << r.err;
    const auto lines = log_lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("ERROR   - QuenloBadParameterError: Cannot store ", 0), 0u);
    EXPECT_EQ(s.stored(), before);
  }
}

TEST(CliAuthenticate, WithoutAnswersOnStandardInputItStops) {
  ServiceSetup s;
  // Each input stops one answer short: before the name, before the e-mail address, before the
  // password.
  for (const std::string input : {"", "carol\n", "carol\nalice@example.com\n"}) {
    SCOPED_TRACE(input);
    const auto r = run_tool(s.dir.path(), {"authenticate"}, s.env, input);
    EXPECT_EQ(r.status, 2) << r.err;
    const auto lines = log_lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // rfind with position 0 is a test for a prefix. The message goes on with the prompt that got
    // no answer, which differs between the three inputs.
    EXPECT_EQ(lines[0].rfind("ERROR   - QuenloBadParameterError: Standard input ended without an "
                             "answer to \"Enter ",
                             0),
              0u)
        << lines[0];
  }
  // The same answers in full sign the user in.
  const auto r = run_tool(s.dir.path(), {"authenticate"}, s.env,
                          "alice\nalice@example.com\npw-alice-secret\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(s.stored(), ALICE);
}

TEST(CliAuthenticate, OnATerminalThePasswordIsNotShownAndRejectedOnesAskAgain) {
  // The stand-in's own answer to a wrong password, then each subcode that
  // asks again, injected into the first login of a run.
  struct Case {
    std::string fault;
    std::string first_password;
    std::string error_line;
  };
  const std::vector<Case> cases = {
      {"", "wrong-typed-secret", "ERROR   - Wrong credentials: "},
      {"login:1:status=401,subcode=1348028", "pw-alice-secret", "ERROR   - Injected fault: "},
      {"login:1:status=401,subcode=1348092", "pw-alice-secret", "ERROR   - Injected fault: "},
      {"login:1:status=400,subcode=3404005", "pw-alice-secret", "ERROR   - Injected fault: "},
      {"login:1:status=403,subcode=1348131", "pw-alice-secret", "ERROR   - Injected fault: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // An empty fault means no service arguments at all, so the service judges the typed password
    // itself.
    ServiceSetup s(c.fault.empty() ? std::vector<std::string>{}
                                   : std::vector<std::string>{"--fault", c.fault});
    PtyTool tool(s.dir.path(), {"authenticate", "--user_name", "alice"}, s.env);
    const termios before = tool.settings();
    // The first round is rejected, by the wrong password or by the injected fault, and the second
    // has to succeed with the right one. Both rounds expect the full set of prompts again.
    for (const bool first : {true, false}) {
      ASSERT_TRUE(tool.expect("Sign in for user alice")) << tool.screen();
      ASSERT_TRUE(tool.expect("Enter your Quenlo user email: ")) << tool.screen();
      tool.send_line("alice@example.com");
      ASSERT_TRUE(tool.expect("Enter Quenlo user password: ")) << tool.screen();
      tool.send_line(first ? c.first_password : "pw-alice-secret");
      if (first) {
        ASSERT_TRUE(tool.expect(c.error_line)) << tool.screen();
      }
    }
    EXPECT_EQ(tool.wait(), 0) << tool.screen();
    // Seeing the e-mail address proves that the screen captures echoed input, without which the
    // next check would mean little.
    EXPECT_NE(tool.screen().find("alice@example.com"), std::string::npos) << "the e-mail is echoed";
    // Each password typed here and the access token contain the word "secret", so one search
    // covers them all.
    EXPECT_EQ(tool.screen().find("secret"), std::string::npos) << tool.screen();
    EXPECT_EQ(s.stored(), ALICE);
    EXPECT_EQ(tool.settings().c_lflag & ECHO, before.c_lflag & ECHO);
  }
}

TEST(CliAuthenticate, CtrlCAtThePasswordPromptRestoresTheTerminal) {
  ServiceSetup s;
  PtyTool tool(s.dir.path(), {"authenticate", "--user_name", "alice"}, s.env);
  const termios before = tool.settings();
  // Echo has to be on at the start, or finding it on at the end would prove nothing.
  ASSERT_NE(before.c_lflag & ECHO, 0u);
  ASSERT_TRUE(tool.expect("Enter your Quenlo user email: ")) << tool.screen();
  tool.send_line("alice@example.com");
  ASSERT_TRUE(tool.expect("Enter Quenlo user password: ")) << tool.screen();
  // The interrupt is sent only once the password prompt has been seen.
  tool.interrupt();
  // 130 is 128 plus 2, the number of SIGINT, as shells report it.
  EXPECT_EQ(tool.wait(), 130) << tool.screen();
  EXPECT_NE(tool.screen().find("ERROR   - Interrupted: "), std::string::npos) << tool.screen();
  EXPECT_NE(tool.settings().c_lflag & ECHO, 0u) << "echo left off";
  EXPECT_EQ(s.stored(), "");
}

}  // namespace
}  // namespace quenlo_tools::testing
