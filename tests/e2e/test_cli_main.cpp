// The program's outer behaviour: version, help, malformed command lines,
// settings from the environment and the log format.
#include <gtest/gtest.h>

#include <regex>

#include "support/pty_tool.hpp"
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

// Protects: a mistyped command line gets one line of usage, the words that
// were not understood in the order typed, a suggestion when one is close, and
// where the command's own help is; nothing on standard output, status 2.
TEST(CliMain, AMistypedCommandLineGetsAShortAnswer) {
  TestDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"nosuch"},
       "usage: quenlo_tool [-h] [--version] [--verbose] COMMAND ...\n"
       "quenlo_tool: error: unrecognized arguments: nosuch\n"
       "see `quenlo_tool --help`\n"},
      {{"proces", "x"},
       "usage: quenlo_tool [-h] [--version] [--verbose] COMMAND ...\n"
       "quenlo_tool: error: unrecognized arguments: proces x\n"
       "`proces`: did you mean `process`?\n"
       "see `quenlo_tool --help`\n"},
      {{"process", "x", "--geotag_sourc", "gpx"},
       "usage: quenlo_tool process [-h] [options] import_path\n"
       "quenlo_tool process: error: unrecognized arguments: --geotag_sourc gpx\n"
       "`--geotag_sourc`: did you mean `--geotag_source`?\n"
       "see `quenlo_tool process --help`\n"},
      {{"upload", "x", "--dryrun"},
       "usage: quenlo_tool upload [-h] [options] import_path [import_path ...]\n"
       "quenlo_tool upload: error: unrecognized arguments: --dryrun\n"
       "did you mean `--dry_run`?\n"
       "see `quenlo_tool upload --help`\n"},
      {{"--verbos", "sample_video", "v", "frames", "more"},
       "usage: quenlo_tool sample_video [-h] [options] video_import_path [import_path]\n"
       "quenlo_tool sample_video: error: unrecognized arguments: --verbos more\n"
       "`--verbos`: did you mean `--verbose`?\n"
       "see `quenlo_tool sample_video --help`\n"},
      {{"zip", "photos"},
       "usage: quenlo_tool zip [-h] [options] import_path zip_dir\n"
       "quenlo_tool zip: error: the following arguments are required: zip_dir\n"
       "see `quenlo_tool zip --help`\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const auto r = run_tool(dir.path(), c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Protects: the hyphen spelling of an option and --verbose after the command
// word do what the documented spellings do.
TEST(CliMain, HyphenSpellingsAndAVerboseAfterTheCommandWord) {
  TestDir dir;
  dir.write("photos/notes.txt", "");
  const auto r = run_tool(dir.path(), {"process", "photos", "--skip-process-errors", "--desc-path",
                                       "-", "--cutoff-time=30", "--verbose"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  const auto lines = log_lines(r.err);
  for (const char* line :
       {"DEBUG   - CLI param: verbose: True", "DEBUG   - CLI param: skip_process_errors: True",
        "DEBUG   - CLI param: desc_path: -", "DEBUG   - CLI param: cutoff_time: 30.0"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << r.err;
  }
}

// Protects: headings are bold on a terminal only, never with NO_COLOR set;
// the hyphen spellings stay out of the help; each command's help ends with
// examples.
TEST(CliMain, HelpIsBoldOnlyOnATerminalAndEndsWithExamples) {
  struct Case {
    const char* name;
    bool terminal;
    std::string no_color;  // "" counts as unset
    bool bold;
  };
  const Case cases[] = {
      {"terminal", true, "", true},
      {"terminal with NO_COLOR", true, "1", false},
      {"pipe", false, "", false},
  };
  const std::string bold_heading = "\x1b[1mPROCESS EXIF OPTIONS\x1b[0m:";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    std::string out;
    if (c.terminal) {
      PtyTool tool(dir.path(), {"process", "--help"}, {{"NO_COLOR", c.no_color}});
      EXPECT_EQ(tool.wait(), 0);
      out = tool.screen();
    } else {
      const auto r = run_tool(dir.path(), {"process", "--help"}, {{"NO_COLOR", c.no_color}});
      EXPECT_EQ(r.status, 0);
      out = r.out;
    }
    EXPECT_EQ(out.find(bold_heading) != std::string::npos, c.bold) << out;
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.bold) << out;
    EXPECT_NE(out.find("PROCESS EXIF OPTIONS"), std::string::npos);
    EXPECT_EQ(out.find("--skip-process-errors"), std::string::npos) << out;
    const auto examples = out.find("examples:");
    ASSERT_NE(examples, std::string::npos) << out;
    EXPECT_NE(out.find("quenlo_tool process photos --geotag_source gpx --geotag_source_path "
                       "track.gpx",
                       examples),
              std::string::npos)
        << out;
  }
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
