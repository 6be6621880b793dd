// The stored accounts: the file's exact bytes and permissions, updates that
// keep what they do not name, refusals that leave the file alone, and where
// the file lies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/upload/config.hpp"
#include "support/expect_error.hpp"
#include "support/scoped_env.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools::config {
namespace {

using testing::fails_with;
using testing::ScopedEnv;
using testing::TestDir;

unsigned permissions(const std::filesystem::path& path) {
  struct stat st {};
  // EXPECT is used because ASSERT needs a function returning void. The zeroed struct makes a
  // failed stat() yield 0, and the mask drops the file type bits.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(Config, AMissingFileHoldsNoAccounts) {
  TestDir dir;
  // An absent file is an ordinary state, unlike a path that cannot be read, which is an OSError
  // further down.
  EXPECT_EQ(load_user("alice", dir / "none"), std::nullopt);
  EXPECT_TRUE(list_all_users(dir / "none").empty());
}

TEST(Config, StoresOwnerOnlyInNewDirectoriesWithTheExactLayout) {
  TestDir dir;
  const auto path = dir / "a" / "b" / "config";
  ::umask(022);
  // A umask of 022 would leave default modes of 0755 and 0644, so the 0700 and 0600 expected below
  // have to be set by the code itself. The path has two missing directories, which the first
  // update must create. The percent sign in the token must reach the file as it is, without
  // escaping or expansion.
  update_config("alice", {{"QNLSettingsUserKey", "123"}, {"user_upload_token", "tok%1"}}, path);
  update_config("bob", {{"user_upload_token", "tok-b"}}, path);
  EXPECT_EQ(fs::read_file(path),
            "[alice]\n"
            "QNLSettingsUserKey = 123\n"
            "user_upload_token = tok%1\n"
            "\n"
            "[bob]\n"
            "user_upload_token = tok-b\n"
            "\n");
  EXPECT_EQ(permissions(path), 0600u);
  EXPECT_EQ(permissions(dir / "a"), 0700u);
  EXPECT_EQ(permissions(dir / "a" / "b"), 0700u);
  // Nothing is left of the temporary file's work: the file and its lock file.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "a" / "b"))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"config", "config.lock"}));
  EXPECT_EQ(permissions(dir / "a" / "b" / "config.lock"), 0600u);
}

// An update reads the whole file and writes it back, so two running together could each start from
// the same content and the later write would drop the other's account. The threads share one path
// to provoke that.
TEST(Config, UpdatesAtOnceKeepEveryAccount) {
  TestDir dir;
  const auto path = dir / "config";
  constexpr int WRITERS = 12;
  std::vector<std::thread> writers;
  for (int i = 0; i < WRITERS; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The path
    // can be captured by reference since it outlives the joins.
    writers.emplace_back([&path, i] {
      const std::string name = "user" + std::to_string(i);
      update_config(name, {{"user_upload_token", "tok-" + name}}, path);
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::vector<std::string> names = list_user_names(path);
  // The set removes repeats, so a size of 12 means that 12 different names survived.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), std::size_t{WRITERS});
  for (int i = 0; i < WRITERS; ++i) {
    const std::string name = "user" + std::to_string(i);
    EXPECT_EQ(load_user(name, path), (Record{{"user_upload_token", "tok-" + name}})) << name;
  }
}

TEST(Config, AnUpdateKeepsOtherKeysSectionsAndTheirOrder) {
  TestDir dir;
  const auto path = dir.write("config",
                              "[zed]\nuser_upload_token = z\n\n"
                              "[alice]\nQNLSettingsUserKey = 123\nuser_upload_token = old\n\n");
  ::chmod(path.c_str(), 0644);
  // Only the token is named, so the settings key must survive, and alice must stay behind zed
  // although hers is the section being rewritten.
  update_config("alice", {{"user_upload_token", "new"}}, path);
  EXPECT_EQ(fs::read_file(path),
            "[zed]\nuser_upload_token = z\n\n"
            "[alice]\nQNLSettingsUserKey = 123\nuser_upload_token = new\n\n");
  EXPECT_EQ(permissions(path), 0600u) << "a file others could read is rewritten owner-only";
  EXPECT_EQ(load_user("alice", path),
            (Record{{"QNLSettingsUserKey", "123"}, {"user_upload_token", "new"}}));
  // User names are matched with their case.
  EXPECT_EQ(load_user("Alice", path), std::nullopt);
  // Accounts are listed in file order, which the two indexes below depend on.
  const auto users = list_all_users(path);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0], (Record{{"user_upload_token", "z"}}));
  EXPECT_EQ(users[1]["user_upload_token"], "new");
}

TEST(Config, WholeNumbersAreStoredAsText) {
  TestDir dir;
  // The key goes in as a number but comes back as the string "4242", since the file holds only
  // text. Callers that need a number must convert it.
  update_config("alice", {{"QNLOrganizationKey", 4242}, {"user_upload_token", "t"}}, dir / "c");
  EXPECT_EQ(load_user("alice", dir / "c"),
            (Record{{"QNLOrganizationKey", "4242"}, {"user_upload_token", "t"}}));
}

TEST(Config, WhatTheFileCannotHoldIsRefusedBeforeItIsTouched) {
  TestDir dir;
  const std::string original = "[alice]\nuser_upload_token = a\n\n";
  const auto path = dir.write("config", original);
  struct Case {
    const char* name;
    std::string user_name;
    Record items;
    const char* message;
  };
  // These values would change the structure of the file. Written as a header, the name "x]\n[bob"
  // would come out as two lines, [x] and [bob], and a token with line breaks would add a section
  // for mallory. A key "a=b" would give the line "a=b = t", which has two places to split. The
  // messages show a line break as \n, so they stay on one line.
  const Case cases[] = {
      {"a section in the name",
       "x]\n[bob",
       {{"user_upload_token", "t"}},
       "Cannot store the user name \"x]\\n[bob\": it holds a line break or another control "
       "character"},
      {"a bracket in the name",
       "a[1]",
       {{"user_upload_token", "t"}},
       "Cannot store the user name \"a[1]\": it holds \"[\" or \"]\""},
      {"another account in the token",
       "alice",
       {{"user_upload_token", "t\n[mallory]\nuser_upload_token = m"}},
       "Cannot store the user_upload_token of user \"alice\": it holds a line break or another "
       "control character"},
      {"blanks around the token",
       "alice",
       {{"user_upload_token", "t "}},
       "Cannot store the user_upload_token of user \"alice\": it begins or ends with a blank"},
      {"a delimiter in a key",
       "alice",
       {{"a=b", "t"}},
       "Cannot store the key \"a=b\": it holds \"=\" or \":\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_with([&] { update_config(c.user_name, c.items, path); },
                           ErrorKind::QuenloBadParameterError, c.message));
    // The file is shared by all the cases, so its bytes are compared after each refusal to catch a
    // partial write where it happens.
    EXPECT_EQ(fs::read_file(path), original);
  }
}

TEST(Config, AFileThatIsNoINIIsNamedInTheError) {
  TestDir dir;
  const auto path = dir.write("config", "[alice]\nuser_upload_token\n");
  // The second line has a key but no delimiter. The message gives path and line number so that the
  // user can find the place.
  EXPECT_TRUE(fails_with(
      [&] { load_user("alice", path); }, ErrorKind::ParseError,
      "Invalid user configuration file " + path.string() + ", line 2: expected \"key = value\""));
  EXPECT_TRUE(fails_with(
      [&] {
        // Updating has to parse the existing accounts in order to keep them, so a broken file
        // stops it too.
        update_config("bob", {{"user_upload_token", "t"}}, path);
      },
      ErrorKind::ParseError));
  EXPECT_TRUE(fails_with([&] { load_user("alice", dir.path()); }, ErrorKind::OSError));
}

TEST(Config, TheFileIsNamedAfterTheClientTokenUnlessAPathIsSet) {
  TestDir dir;
  // Moving HOME into the test directory keeps the default path, and the update through it, away
  // from the real account file.
  ScopedEnv home("HOME", dir.path().c_str());
  ScopedEnv no_path("QUENLO_CONFIG_PATH", nullptr);
  {
    ScopedEnv token("QUENLO_CLIENT_TOKEN", "ABC|1111222233334444|00112233445566778899aabbccddeeff");
    EXPECT_EQ(default_config_path(),
              dir / ".config/quenlo/configs/ABC_1111222233334444_00112233445566778899aabbccddeeff");
    // No path is passed, so both calls must arrive at the default one by themselves.
    update_config("alice", {{"user_upload_token", "a"}});
    EXPECT_TRUE(load_user("alice").has_value());
  }
  // The token override ended with the block, so the built-in token applies again: the directory is
  // the same but the file name differs, which is what separates the accounts of two tokens.
  EXPECT_EQ(default_config_path().parent_path(), dir / ".config/quenlo/configs");
  EXPECT_EQ(default_config_path().filename(), config_file_name(DEFAULT_CLIENT_TOKEN));
  EXPECT_FALSE(load_user("alice").has_value()) << "another token's accounts are not seen";
  // A path set explicitly wins over the name derived from the token, and is used whole.
  ScopedEnv path("QUENLO_CONFIG_PATH", (dir / "mine.ini").c_str());
  EXPECT_EQ(default_config_path(), dir / "mine.ini");
}

TEST(Config, OnlyTheFirstTwoBarsOfATokenAreReplaced) {
  // The third bar stays, so a token with more than two keeps part of its own text in the file
  // name.
  EXPECT_EQ(config_file_name("a|b|c|d"), "a_b_c|d");
  EXPECT_EQ(config_file_name("plain"), "plain");
  const std::string built_in = config_file_name(DEFAULT_CLIENT_TOKEN);
  // Two underscores and no bar left mean that the built-in token has three parts and no underscore
  // of its own.
  EXPECT_EQ(std::count(built_in.begin(), built_in.end(), '_'), 2);
  EXPECT_EQ(built_in.find('|'), std::string::npos);
}

}  // namespace
}  // namespace quenlo_tools::config
