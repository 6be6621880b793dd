// The whole program run in-process: what a command prints goes to the
// streams it is given, not to the process's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "quenlo_tools/commands/command.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/progress.hpp"
#include "support/exif_fixture.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools::commands {
namespace {

using testing::TestDir;

// The program points the log and the progress bars at the streams it runs
// with; they go back to standard error when the test is done with them.
class InProcessRun {
 public:
  ~InProcessRun() {
    log::configure(log::Level::info);
    progress::set_output(nullptr, false);
  }
  int run(const std::vector<std::string>& args) { return main(args, Io{out, err, false}); }

  std::ostringstream out;
  std::ostringstream err;
};

TEST(Entry, ACommandPrintsToTheStreamsItIsGiven) {
  TestDir dir;
  dir.write("a.jpg", fixtures::jpeg_with_exif({
                         {"Exif.GPSInfo.GPSLatitudeRef", "Ascii", "N"},
                         {"Exif.GPSInfo.GPSLatitude", "Rational", "48/1 51/1 0/1"},
                         {"Exif.GPSInfo.GPSLongitudeRef", "Ascii", "E"},
                         {"Exif.GPSInfo.GPSLongitude", "Rational", "2/1 21/1 0/1"},
                         {"Exif.Photo.DateTimeOriginal", "Ascii", "2021:03:04 12:34:56"},
                     }));
  InProcessRun run;
  ASSERT_EQ(run.run({"process", dir.path().string(), "--desc_path", "-"}), 0) << run.err.str();
  const auto descs = nlohmann::json::parse(run.out.str());
  ASSERT_EQ(descs.size(), 1u) << run.out.str();
  EXPECT_EQ(descs[0]["filename"], "a.jpg");
  EXPECT_DOUBLE_EQ(descs[0]["QNLLatitude"].get<double>(), 48.85);
  EXPECT_NE(run.err.str().find("1 images processed and ready to be uploaded"), std::string::npos)
      << run.err.str();

  InProcessRun failing;
  EXPECT_EQ(failing.run({"process", (dir.path() / "missing").string()}), 3);
  EXPECT_TRUE(failing.out.str().empty());
  EXPECT_NE(failing.err.str().find("missing"), std::string::npos) << failing.err.str();
}

}  // namespace
}  // namespace quenlo_tools::commands
