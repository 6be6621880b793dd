// The program's outer behaviour: version, help, malformed command lines,
// settings from the environment and the log format.
#include <gtest/gtest.h>

#include <regex>

#include "support/run_tool.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools::testing {
namespace {

TEST(CliMain, VersionPrintsTheVersionLine) {
  TestDir dir;
  const auto r = run_tool(dir.path(), {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "quenlo_tools version 0.9.0\n");
  EXPECT_EQ(r.err, "");
}

TEST(CliMain, NoSubcommandPrintsHelpAndSucceeds) {
  TestDir dir;
  const auto r = run_tool(dir.path(), {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: quenlo_tool", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("--verbose"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST(CliMain, VerboseAloneLogsItsParameter) {
  TestDir dir;
  const auto r = run_tool(dir.path(), {"--verbose"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(log_lines(r.err), std::vector<std::string>{"DEBUG   - CLI param: verbose: True"});
  // The whole record: local time with milliseconds, padded level, message.
  EXPECT_TRUE(std::regex_match(
      r.err,
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - DEBUG   - CLI param: verbose: True\n)")))
      << r.err;
}

TEST(CliMain, UnknownSubcommandIsAUsageError) {
  TestDir dir;
  const auto r = run_tool(dir.path(), {"nosuch"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("usage: quenlo_tool", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("quenlo_tool: error: "), std::string::npos);
}

TEST(CliMain, ABadNumericSettingStopsBeforeAnyWork) {
  TestDir dir;
  const auto r = run_tool(dir.path(), {"--version"}, {{"QUENLO_TOOLS_CUTOFF_TIME", "soon"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  const auto lines = log_lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0],
            "ERROR   - QuenloBadParameterError: Environment variable QUENLO_TOOLS_CUTOFF_TIME must "
            "be a number, got \"soon\"");
}

}  // namespace
}  // namespace quenlo_tools::testing
