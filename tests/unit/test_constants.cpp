/*
 * Checks how read_settings() turns environment variables into a Settings value. The environment is
 * the shared state: a ScopedEnv changes one variable for the length of its scope, and
 * read_settings() has to be called inside that scope to see the change. Bad numeric limits are
 * refused during reading with an error that names the variable, so later stages need not check
 * them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/exceptions.hpp"
#include "support/scoped_env.hpp"

namespace quenlo_tools {
namespace {

using testing::ScopedEnv;

TEST(Settings, DefaultsAndOverrides) {
  // Read before the overrides are in place. These values also assume that the surrounding
  // environment does not set the variables.
  const Settings defaults = read_settings();
  EXPECT_EQ(defaults.CUTOFF_DISTANCE, 600.0);
  EXPECT_EQ(defaults.IMAGE_DESCRIPTION_FILENAME, "quenlo_image_description.json");
  ScopedEnv time("QUENLO_TOOLS_CUTOFF_TIME", "120");
  ScopedEnv name("QUENLO_TOOLS_IMAGE_DESCRIPTION_FILENAME", "desc.json");
  const Settings s = read_settings();
  EXPECT_EQ(s.CUTOFF_TIME, 120.0);
  EXPECT_EQ(s.IMAGE_DESCRIPTION_FILENAME, "desc.json");
}

TEST(Settings, ANumberThatIsNotANumberNamesTheVariable) {
  ScopedEnv bad("QUENLO_TOOLS_DUPLICATE_ANGLE", "five");
  try {
    read_settings();
    FAIL();
  } catch (const QuenloError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::QuenloBadParameterError);
    // Only the variable's name is looked for, since it tells the user which setting to correct.
    EXPECT_NE(std::string(e.what()).find("QUENLO_TOOLS_DUPLICATE_ANGLE"), std::string::npos);
  }
}

// A negative or NaN limit would not fail later: it would switch cutting or
// duplicate marking silently all on or all off.
TEST(Settings, LimitsMustBeFiniteAndNotNegative) {
  // "nan" and "inf" are accepted by common number parsers, so they need a check of their own. A
  // sign test is not enough for NaN, because nan < 0 is false.
  const std::pair<const char*, const char*> refused[] = {
      {"QUENLO_TOOLS_CUTOFF_DISTANCE", "-5"},   {"QUENLO_TOOLS_CUTOFF_TIME", "nan"},
      {"QUENLO_TOOLS_CUTOFF_TIME", "-1"},       {"QUENLO_TOOLS_DUPLICATE_DISTANCE", "inf"},
      {"QUENLO_TOOLS_DUPLICATE_ANGLE", "-0.5"},
  };
  for (const auto& [name, value] : refused) {
    SCOPED_TRACE(name);
    ScopedEnv bad(name, value);
    try {
      read_settings();
      // ADD_FAILURE records the problem and lets the remaining pairs run, where FAIL would leave
      // the test.
      ADD_FAILURE() << "accepted " << value;
    } catch (const QuenloError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::QuenloBadParameterError);
      EXPECT_EQ(std::string(e.what()), std::string("Environment variable ") + name +
                                           " must be a finite number, 0 or more, got \"" + value +
                                           "\"");
    }
  }
  // Zero is the lowest value allowed, so it must pass where -0.5 does not.
  ScopedEnv zero("QUENLO_TOOLS_CUTOFF_DISTANCE", "0");
  EXPECT_EQ(read_settings().CUTOFF_DISTANCE, 0.0);
}

TEST(Settings, TheServiceAndUploadVariables) {
  // A case sets or unsets one variable and then judges the whole Settings value, so a predicate
  // can also look at fields that the variable must leave alone.
  struct Case {
    const char* name;
    const char* variable;
    const char* value;  // null: unset
    std::function<bool(const Settings&)> holds;
  };
  // Fixed for the whole test, so that the default history path is the same on every machine.
  ScopedEnv xdg("XDG_DATA_HOME", "/data");
  // An empty text means something different from one variable to another: an endpoint falls back
  // to the built-in one, the history is turned off, and the logging switch counts as not set. The
  // switches differ as well: the developer ones need exactly "YES", while
  // QUENLO_DISABLE_API_LOGGING takes effect with any text, even "no". NODE_CHANNEL_FD is kept as
  // text and not checked here, so "three" passes through, and "-1" stands for no channel.
  const Case cases[] = {
      {"built-in hosts", "QUENLO_GRAPH_API_ENDPOINT", nullptr,
       [](const Settings& s) {
         return s.GRAPH_API_ENDPOINT == "https://graph.quenlo.com" &&
                s.UPLOAD_ENDPOINT == "https://rupload.quenlo.com/quenlo_public_uploads" &&
                s.CLIENT_TOKEN == DEFAULT_CLIENT_TOKEN;
       }},
      {"an endpoint", "QUENLO_GRAPH_API_ENDPOINT", "http://127.0.0.1:9",
       [](const Settings& s) { return s.GRAPH_API_ENDPOINT == "http://127.0.0.1:9"; }},
      {"an empty endpoint keeps the built-in one", "QUENLO_UPLOAD_ENDPOINT", "",
       [](const Settings& s) { return s.UPLOAD_ENDPOINT == DEFAULT_UPLOAD_ENDPOINT; }},
      {"history in the data directory", "QUENLO_UPLOAD_HISTORY_PATH", nullptr,
       [](const Settings& s) {
         return s.UPLOAD_HISTORY_PATH == "/data/quenlo_tools/upload_history";
       }},
      {"an empty history path turns it off", "QUENLO_UPLOAD_HISTORY_PATH", "",
       [](const Settings& s) { return s.UPLOAD_HISTORY_PATH.empty(); }},
      {"a developer switch is on with YES", "QUENLO__DISABLE_BLACKVUE_CHECK", "YES",
       [](const Settings& s) { return s.DISABLE_BLACKVUE_CHECK; }},
      {"and off with yes", "QUENLO__DISABLE_BLACKVUE_CHECK", "yes",
       [](const Settings& s) { return !s.DISABLE_BLACKVUE_CHECK; }},
      {"dry-run history switch", "QUENLO__ENABLE_UPLOAD_HISTORY_FOR_DRY_RUN", "YES",
       [](const Settings& s) { return s.ENABLE_UPLOAD_HISTORY_FOR_DRY_RUN; }},
      {"any text turns the usage log off", "QUENLO_DISABLE_API_LOGGING", "no",
       [](const Settings& s) { return s.DISABLE_API_LOGGING; }},
      {"an empty text does not", "QUENLO_DISABLE_API_LOGGING", "",
       [](const Settings& s) { return !s.DISABLE_API_LOGGING; }},
      {"no IPC channel", "NODE_CHANNEL_FD", nullptr,
       [](const Settings& s) { return s.NODE_CHANNEL_FD == "-1"; }},
      {"an IPC channel as given", "NODE_CHANNEL_FD", "three",
       [](const Settings& s) { return s.NODE_CHANNEL_FD == "three"; }},
      {"FFmpeg as given", "QUENLO_FFMPEG_PATH", "/opt/ff",
       [](const Settings& s) { return s.FFMPEG_PATH == "/opt/ff" && s.FFPROBE_PATH == "ffprobe"; }},
      {"a file of authorities", "SSL_CERT_FILE", "/etc/corp.pem",
       [](const Settings& s) { return s.SSL_CERT_FILE == "/etc/corp.pem"; }},
      {"a directory of authorities", "SSL_CERT_DIR", "/etc/corp",
       [](const Settings& s) { return s.SSL_CERT_DIR == "/etc/corp"; }},
      {"curl's bundle", "CURL_CA_BUNDLE", "/etc/b.pem",
       [](const Settings& s) { return s.CURL_CA_BUNDLE == "/etc/b.pem"; }},
      {"a proxy, under its own name", "https_proxy", "http://p:1",
       [](const Settings& s) {
         // The lookup goes by scheme and also reports which variable supplied the value, so that
         // name can be shown to the user.
         const auto proxy = proxy_variable(s, "https");
         return proxy && proxy->name == "https_proxy" && proxy->value == "http://p:1";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so a case does not see the variable of the one before it.
    ScopedEnv variable(c.variable, c.value);
    EXPECT_TRUE(c.holds(read_settings()));
  }
}

TEST(Settings, UserDataDirFollowsXdg) {
  ScopedEnv xdg("XDG_DATA_HOME", "/data/home");
  // The program's own directory name is added to the XDG base, so the variable names the parent.
  EXPECT_EQ(user_data_dir(), "/data/home/quenlo_tools");
}

}  // namespace
}  // namespace quenlo_tools
