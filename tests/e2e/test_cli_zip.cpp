// `quenlo_tool zip` as a user runs it: one archive per sequence named by its
// content, the same names on every run, the bytes of the archive an upload
// streams and of the former libzip writer, descriptions from standard input,
// the errors of a missing directory, a missing or broken description file,
// and nothing left (nor readable by others meanwhile) after Ctrl-C or kill -9.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <thread>

#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/digest.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/zip.hpp"
#include "quenlo_tools/upload/sequence_archive.hpp"
#include "support/jpeg_builder.hpp"
#include "support/run_tool.hpp"
#include "support/test_dir.hpp"
#include "support/zip_oracle.hpp"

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

// The descriptions of one sequence as `zip` reads them, the paths joined.
Records sequence_of(const TestDir& dir, const std::string& uuid) {
  Records sequence;
  for (Record desc : Record::parse(fs::read_file(dir / "photos/quenlo_image_description.json"))) {
    if (!desc.contains("QNLSequenceUUID") || desc["QNLSequenceUUID"] != uuid) continue;
    desc["filename"] = (dir / "photos" / desc["filename"].get<std::string>()).string();
    sequence.push_back(desc);
  }
  return sequence;
}

// The file `zip` writes, the archive an upload streams from the photos and
// the one the former libzip writer made are the same bytes.
TEST(CliZip, TheFileIsTheUploadedArchiveByteForByte) {
  TestDir dir;
  make_photos(dir);
  const auto r = run_tool(dir.path(), {"zip", "photos", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Records one = sequence_of(dir, "one");
  const sequence_archive::SequenceArchive streamed(one);
  const auto source = streamed.open();
  const std::string written =
      fs::read_file(dir / "out" / ("qnl_tools_" + streamed.upload_md5sum() + ".zip"));
  EXPECT_TRUE(written == source->read_up_to(source->size()));
  EXPECT_EQ(fixtures::write_sequence_archive_with_libzip(one, dir / "libzip.zip"),
            streamed.upload_md5sum());
  EXPECT_TRUE(written == fs::read_file(dir / "libzip.zip"));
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

// Photos enough that the archive takes a while to write: one sequence.
void make_many_photos(const TestDir& dir) {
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
}

// Waits until `tool` holds a file open in `out` (the archive being written)
// and gives what /proc shows of it; none when the tool ended first.
std::vector<OpenFile> wait_for_archive(const RunningTool& tool, const std::filesystem::path& out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<OpenFile> files = open_files_in(tool.pid(), out);
    if (!files.empty() || !std::filesystem::exists("/proc/" + std::to_string(tool.pid()))) {
      return files;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {};
}

// While it is written, the archive has no name in the directory and only
// its owner can read it; Ctrl-C leaves nothing, and neither does kill -9.
TEST(CliZip, InterruptedOrKilledWhileWritingLeavesNothing) {
  TestDir dir;
  make_many_photos(dir);
  for (const int signal : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(signal == SIGINT ? "Ctrl-C" : "kill -9");
    RunningTool tool = start_tool(dir.path(), {"zip", "photos", "out"}, {}, {}, true);
    const std::vector<OpenFile> open = wait_for_archive(tool, dir / "out");
    ASSERT_EQ(open.size(), 1u) << "the archive was never seen being written";
    EXPECT_EQ(open[0].mode, 0600u) << open[0].link;
    EXPECT_NE(open[0].link.find(" (deleted)"), std::string::npos) << open[0].link;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out")) << "the archive has a name already";
    ::kill(-tool.pid(), signal);
    const auto r = tool.wait();
    if (r.status == 0) GTEST_SKIP() << "the archive was complete before the signal came";
    if (signal == SIGINT) {
      EXPECT_EQ(r.status, 130) << r.err;
      EXPECT_NE(r.err.find("ERROR   - Interrupted: "), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 128 + SIGKILL);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out")) << "a file was left behind";
  }
}

}  // namespace
}  // namespace quenlo_tools::testing
