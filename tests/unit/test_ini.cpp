// INI documents: what reads, what is refused with its line, the exact text
// written, and the checks that keep written text readable as it was.
#include <gtest/gtest.h>

#include "quenlo_tools/support/ini.hpp"
#include "support/expect_error.hpp"

namespace quenlo_tools::ini {
namespace {

using testing::fails_with;

TEST(Ini, ReadsSectionsKeysAndValuesAsWritten) {
  const Document d = parse(
      "# stored accounts\n"
      "[Alice]\r\n"
      "QNLSettingsUserKey = 123\n"
      "user_upload_token=abc%def=ghi\n"
      "  ; an indented comment\n"
      "\n"
      "[bob smith]\n"
      "empty =\n"
      "colon: x = y\n");
  ASSERT_EQ(d.sections.size(), 2u);
  EXPECT_EQ(d.sections[0].name, "Alice");
  EXPECT_EQ(d.sections[0].entries,
            (std::vector<std::pair<std::string, std::string>>{
                {"QNLSettingsUserKey", "123"}, {"user_upload_token", "abc%def=ghi"}}));
  EXPECT_EQ(d.sections[1].name, "bob smith");
  EXPECT_EQ(*d.sections[1].find("empty"), "");
  EXPECT_EQ(*d.sections[1].find("colon"), "x = y");
  EXPECT_EQ(d.find("alice"), nullptr) << "names keep their case";
  EXPECT_EQ(d.sections[0].find("qnlsettingsuserkey"), nullptr) << "keys keep their case";
}

TEST(Ini, RefusesWhatIsNoINIWithItsLine) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"key before a section", "a = 1\n", "line 1: a key outside a section"},
      {"no delimiter", "[s]\n\njust words\n", "line 3: expected \"key = value\""},
      {"empty key", "[s]\n= v\n", "line 2: a value without a key"},
      {"open header", "[s\n", "line 1: a section header must be [name]"},
      {"empty header", "[]\n", "line 1: a section header must be [name]"},
      {"section twice", "[s]\n[t]\n[s]\n", "line 3: section [s] is given twice"},
      {"key twice", "[s]\nk = 1\nk = 2\n", "line 3: key k is given twice in section [s]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_with([&] { parse(c.text); }, ErrorKind::ParseError, c.message));
  }
}

TEST(Ini, WritesEachSectionWithABlankLineAfterIt) {
  Document d;
  d.section("alice").set("QNLSettingsUserKey", "123");
  d.section("alice").set("user_upload_token", "t%1");
  d.section("bob").set("user_upload_token", "");
  d.section("alice").set("user_upload_token", "t2");
  EXPECT_EQ(write(d),
            "[alice]\n"
            "QNLSettingsUserKey = 123\n"
            "user_upload_token = t2\n"
            "\n"
            "[bob]\n"
            "user_upload_token = \n"
            "\n");
  EXPECT_EQ(parse(write(d)), d);
  EXPECT_EQ(write(Document{}), "");
}

TEST(Ini, TellsWhatCannotBeWrittenWithoutShowingIt) {
  struct Case {
    const char* name;
    std::optional<std::string> (*check)(std::string_view);
    std::string text;
    bool writable;
  };
  const Case cases[] = {
      {"plain name", section_name_problem, "alice", true},
      {"name with inner blank and unicode", section_name_problem, "Jos\xc3\xa9 M", true},
      {"name with a line break", section_name_problem, "a\n[b]", false},
      {"name with a bracket", section_name_problem, "a]b", false},
      {"name with a tab", section_name_problem, "a\tb", false},
      {"name with a blank at the end", section_name_problem, "zq ", false},
      {"empty name", section_name_problem, "", false},
      {"the defaults section", section_name_problem, "DEFAULT", false},
      {"key", key_problem, "user_upload_token", true},
      {"key with =", key_problem, "a=b", false},
      {"key with :", key_problem, "a:b", false},
      {"key like a comment", key_problem, "#a", false},
      {"token with percent and equals", value_problem, "ab%c=d/e+f", true},
      {"empty value", value_problem, "", true},
      {"value with a carriage return", value_problem, "abc\r", false},
      {"value with a line break", value_problem, "abc\n[bob]\nuser_upload_token = x", false},
      {"value with DEL", value_problem, "a\x7f", false},
      {"value with a leading blank", value_problem, " abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto problem = c.check(c.text);
    EXPECT_EQ(!problem.has_value(), c.writable) << problem.value_or("");
    if (problem && !c.text.empty()) {
      EXPECT_EQ(problem->find(c.text), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quenlo_tools::ini
