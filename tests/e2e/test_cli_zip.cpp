// `quenlo_tool zip` as a user runs it: one archive per sequence named by its
// content, the same names on every run, descriptions from standard input, and
// the errors of a missing directory, a missing or broken description file.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <thread>

#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/zip.hpp"
#include "quenlo_tools/utils.hpp"
#include "support/jpeg_builder.hpp"
#include "support/run_tool.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools::testing {
namespace {

// Photos of two sequences and an error record, as `process` leaves them.
std::string make_photos(const TestDir& dir) {
  for (int i = 0; i < 3; ++i) {
    dir.write("photos/sub/p" + std::to_string(i) + ".jpg",
              fixtures::jpeg_of_size(400 + static_cast<std::size_t>(i)));
  }
  const std::string descriptions = R"([
    {"QNLLatitude": 1.0, "QNLLongitude": 2.0, "QNLCaptureTime": "2021_01_01_00_00_02_000",
     "filename": "sub/p0.jpg", "QNLSequenceUUID": "one"},
    {"QNLLatitude": 1.0, "QNLLongitude": 2.0, "QNLCaptureTime": "2021_01_01_00_00_01_000",
     "filename": "sub/p1.jpg", "QNLSequenceUUID": "one"},
    {"QNLLatitude": 1.0, "QNLLongitude": 2.0, "QNLCaptureTime": "2021_01_01_00_00_03_000",
     "filename": "sub/p2.jpg", "QNLSequenceUUID": "two"},
    {"error": {"type": "QuenloGeoTaggingError", "message": "no GPS"}, "filename": "sub/x.jpg"}
  ])";
  dir.write("photos/quenlo_image_description.json", descriptions);
  return descriptions;
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

std::string digest(const TestDir& dir, const std::string& photo) {
  return utils::file_md5sum((dir / "photos" / "sub" / photo).string());
}

TEST(CliZip, WritesOneArchivePerSequenceNamedByItsContent) {
  TestDir dir;
  make_photos(dir);
  const auto r = run_tool(dir.path(), {"zip", "photos", "out/zips"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(log_lines(r.err), std::vector<std::string>{
                                  "INFO    - Wrote 2 sequence archives (3 images) into out/zips"});
  const std::string one =
      "qnl_tools_" + utils::md5sum_bytes(digest(dir, "p1.jpg") + digest(dir, "p0.jpg")) + ".zip";
  const std::string two = "qnl_tools_" + utils::md5sum_bytes(digest(dir, "p2.jpg")) + ".zip";
  EXPECT_EQ(names_in(dir / "out/zips"), (std::set<std::string>{one, two}));
  EXPECT_EQ(
      zip::entry_names(dir / "out/zips" / one),
      (std::vector<std::string>{digest(dir, "p1.jpg") + ".jpg", digest(dir, "p0.jpg") + ".jpg"}));
  const std::string bytes = fs::read_file(dir / "out/zips" / one);

  // Again, the descriptions from standard input: the same files, the same bytes.
  const auto again = run_tool(dir.path(), {"zip", "photos", "out/zips", "--desc_path", "-"}, {},
                              fs::read_file(dir / "photos/quenlo_image_description.json"));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(names_in(dir / "out/zips"), (std::set<std::string>{one, two}));
  EXPECT_EQ(fs::read_file(dir / "out/zips" / one), bytes);
}

TEST(CliZip, TellsWhatIsMissingOrBroken) {
  TestDir dir;
  make_photos(dir);
  dir.write("broken.json", "[{");
  dir.write("errors_only.json", R"([{"error": {"type": "T", "message": "m"}, "filename": "a"}])");
  dir.write("photos/empty/.keep", "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"no such directory",
       {"zip", "nowhere", "out"},
       3,
       "ERROR   - QuenloFileNotFoundError: Import directory not found: nowhere"},
      {"no description file",
       {"zip", "photos/empty", "out"},
       3,
       "ERROR   - QuenloFileNotFoundError: Image description file "
       "photos/empty/quenlo_image_description.json not found. Please process the image "
       "directory first"},
      {"not JSON",
       {"zip", "photos", "out", "--desc_path", "broken.json"},
       4,
       "ERROR   - QuenloInvalidDescriptionFile: Invalid JSON file broken.json: "},
      {"nothing to zip",
       {"zip", "photos", "out", "--desc_path", "errors_only.json"},
       0,
       "WARNING - No images found in errors_only.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_tool(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const auto lines = log_lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
  const auto r = run_tool(dir.path(), {"zip", "photos", "out", "--desc_path", "-"}, {}, "not json");
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(log_lines(r.err).at(0).rfind(
                "ERROR   - QuenloInvalidDescriptionFile: Invalid JSON stream from stdin: ", 0),
            0u)
      << r.err;
}

TEST(CliZip, CtrlCWhileWritingLeavesNoFile) {
  TestDir dir;
  // Enough photos that the archive takes a while to write.
  std::string descriptions = "[";
  for (int i = 0; i < 1500; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    dir.write("photos/" + name, fixtures::jpeg_of_size(100'000 + static_cast<std::size_t>(i)));
    descriptions +=
        std::string(i ? "," : "") +
        R"({"QNLLatitude": 1, "QNLLongitude": 2, "QNLCaptureTime": "2021_01_01_00_00_00_000", "QNLSequenceUUID": "s", "filename": ")" +
        name + "\"}";
  }
  dir.write("photos/quenlo_image_description.json", descriptions + "]");
  std::filesystem::create_directories(dir / "out");
  RunningTool tool = start_tool(dir.path(), {"zip", "photos", "out"}, {}, {}, true);
  // Wait until the archive is being written, then press Ctrl-C.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::filesystem::is_empty(dir / "out") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(-tool.pid(), SIGINT);
  const auto r = tool.wait();
  if (r.status == 0) GTEST_SKIP() << "the archive was complete before the signal came";
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(r.err.find("ERROR   - Interrupted: "), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir / "out")) << "a file was left behind";
}

}  // namespace
}  // namespace quenlo_tools::testing
