// What watches an upload: the statistics and their summary, the history's
// paths and files.
#include <gtest/gtest.h>

#include <thread>

#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/upload/history.hpp"
#include "quenlo_tools/upload/listeners.hpp"
#include "quenlo_tools/upload/upload.hpp"
#include "support/expect_error.hpp"
#include "support/scoped_env.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools::upload {
namespace {

using namespace std::chrono_literals;
using testing::fails_with;
using testing::ScopedEnv;
using testing::TestDir;

constexpr std::uint64_t MiB = 1024 * 1024;

TEST(UploadSummary, SizesTimesAndSpeedOverTheRecords) {
  const Record none = summarize({});
  EXPECT_EQ(none, (Record{{"images", 0},
                          {"sequences", 0},
                          {"size", 0.0},
                          {"uploaded_size", 0.0},
                          {"speed", 0.0},
                          {"time", 0.0}}));
  // 6 MiB of 10 were held already: 4 MiB went in 2 s; a ZIP file without an
  // image count adds none.
  const Record resumed = {{"sequence_image_count", 12},
                          {"entity_size", 10 * MiB},
                          {"upload_first_offset", 6 * MiB},
                          {"upload_total_time", 2.0}};
  const Record zip = {
      {"entity_size", MiB / 2}, {"upload_first_offset", 0}, {"upload_total_time", 0.5}};
  const Record summary = summarize({resumed, zip});
  EXPECT_EQ(summary["images"], 12);
  EXPECT_EQ(summary["sequences"], 2);
  EXPECT_EQ(summary["size"], 10.5);
  EXPECT_EQ(summary["uploaded_size"], 4.5);
  EXPECT_EQ(summary["time"], 2.5);
  EXPECT_EQ(summary["speed"], 1.8);
  EXPECT_EQ(summarize({resumed})["uploaded_size"], 4.0);
}

// With several uploads in flight the summary's time is the batch's time on
// the clock, not the uploads' times added up; one after another, it is their
// sum to the last digit.
TEST(UploadSummary, UploadsThatOverlapCountTheirTimeOnce) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> spans;
    double factor;
  };
  const Case cases[] = {
      {"none", {}, 1.0},
      {"one after another", {{0.1, 0.3}, {0.3, 0.7}, {1.0, 2.9}}, 1.0},
      {"four at once", {{5, 7}, {5, 7}, {5, 7}, {5, 7}}, 0.25},
      {"half over each other", {{0, 2}, {1, 3}}, 0.75},
      {"one inside another", {{0, 4}, {1, 2}}, 0.8},
      {"instant ones", {{3, 3}, {3, 3}}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(overlap_factor(c.spans), c.factor);
  }
  // Two uploads of 2 s each over the same 2 s, one of them after a retry
  // whose pause is not counted: 3 s of attempts in 2 s on the clock.
  const Record a = {{"entity_size", MiB},
                    {"upload_start_time", 100.0},
                    {"upload_end_time", 102.0},
                    {"upload_total_time", 2.0}};
  const Record b = {{"entity_size", MiB},
                    {"upload_start_time", 100.0},
                    {"upload_end_time", 102.0},
                    {"upload_total_time", 1.0}};
  const Record summary = summarize({a, b});
  EXPECT_EQ(summary["time"], 1.5);
  EXPECT_EQ(summary["speed"], 1.3333);
}

TEST(UploadStatistics, OnlyTheAttemptsCountNotThePausesBetweenThem) {
  uploader::EventEmitter emitter;
  const auto stats = setup_api_stats(emitter);
  uploader::Progress payload = {{"entity_size", 100}, {"md5sum", "abcd"}};
  const auto emit = [&](std::string_view event) { emitter.emit(event, payload); };
  emit(uploader::UPLOAD_START);
  payload["offset"] = 40;
  emit(uploader::UPLOAD_FETCH_OFFSET);
  emit(uploader::UPLOAD_INTERRUPTED);
  EXPECT_FALSE(payload.contains("upload_last_restart_time"));
  emit(uploader::UPLOAD_INTERRUPTED);  // an attempt whose offset query failed
  const auto before_pause = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  const double pause =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - before_pause).count();
  payload["offset"] = 70;
  emit(uploader::UPLOAD_FETCH_OFFSET);
  emit(uploader::UPLOAD_END);
  payload["cluster_id"] = "9";
  emit(uploader::UPLOAD_FINISHED);

  ASSERT_EQ(stats->size(), 1u);
  const Record& record = stats->front();
  EXPECT_EQ(record["upload_first_offset"], 40) << "the smallest offset any attempt began at";
  EXPECT_EQ(record["cluster_id"], "9") << "finish_upload's answer reaches the record";
  const double elapsed =
      record["upload_end_time"].get<double>() - record["upload_start_time"].get<double>();
  EXPECT_LE(record["upload_total_time"].get<double>(), elapsed - pause + 1e-3);
  EXPECT_GE(record["upload_total_time"].get<double>(), 0.0);
}

TEST(UploadHistory, PathsFromHashesAndFilesWrittenWhole) {
  TestDir dir;
  ScopedEnv history("QUENLO_UPLOAD_HISTORY_PATH", (dir / "h").c_str());
  EXPECT_EQ(history_desc_path("0123abcdEF"), dir / "h" / "01" / "23abcdEF.json");
  for (const char* bad : {"", "abc", "12345g", "../../x", "0123 "}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(fails_with([&] { history_desc_path(bad); }, ErrorKind::ValueError,
                           std::string("Invalid md5sum ") + bad));
  }
  EXPECT_FALSE(is_uploaded("0123abcd"));
  const Record params = {{"import_path", "p"}, {"desc_path", nullptr}};
  write_history("0123abcd", params, {{"md5sum", "0123abcd"}, {"note", "\xc3\xa9"}});
  EXPECT_TRUE(is_uploaded("0123abcd"));
  EXPECT_EQ(fs::read_file(dir / "h" / "01" / "23abcd.json"),
            R"({"params": {"import_path": "p", "desc_path": null}, )"
            R"("summary": {"md5sum": "0123abcd", "note": "\u00e9"}})");
  write_history("0123abcd", params, Record::object(), Records{{{"filename", "a.jpg"}}});
  EXPECT_EQ(fs::read_file(dir / "h" / "01" / "23abcd.json"),
            R"({"params": {"import_path": "p", "desc_path": null}, "summary": {}, )"
            R"("descs": [{"filename": "a.jpg"}]})");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "h" / "01"), {}), 1)
      << "no temporary file left";

  ScopedEnv off("QUENLO_UPLOAD_HISTORY_PATH", "");
  EXPECT_FALSE(is_uploaded("0123abcd"));
  write_history("ffff0000", params, Record::object());
  EXPECT_FALSE(std::filesystem::exists(dir / "h" / "ff"));
}

TEST(UploadDispatch, ADirectoryWithAnotherKindIsRefused) {
  TestDir dir;
  std::filesystem::create_directories(dir / "d");
  EXPECT_TRUE(fails_with(
      [&] {
        upload((dir / "d").string(), "videos", Record{{"user_upload_token", "t"}});
      },
      ErrorKind::QuenloBadParameterError, "Invalid file type videos"));
}

TEST(UploadPaths, AFilenameMustStayInsideTheImportDirectory) {
  struct Case {
    const char* filename;
    bool inside;
  };
  const Case cases[] = {
      {"a.jpg", true},
      {"sub/a.jpg", true},
      {"./sub//a.jpg", true},
      {"sub/../a.jpg", true},
      {"..a.jpg", true},
      {"sub/..", true},
      {"../a.jpg", false},
      {"sub/../../a.jpg", false},
      {"..", false},
      {"/etc/passwd", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    EXPECT_EQ(names_a_file_inside(c.filename), c.inside);
  }
  const Records descs = {{{"filename", "a.jpg"}}, {{"filename", "../../home/me/.ssh/id"}}};
  EXPECT_TRUE(fails_with([&] { check_names_inside("photos", descs); },
                         ErrorKind::QuenloInvalidDescriptionFile,
                         "Image outside the import directory photos: ../../home/me/.ssh/id (a "
                         "description's \"filename\" is relative to that directory and may not "
                         "leave it)"));
  EXPECT_NO_THROW(check_names_inside("photos", {descs[0]}));
}

// The option wins over the setting, which wins over the default (here with
// no parent on an IPC channel; a parent's one-at-a-time is CliUploadIpc's).
TEST(UploadConcurrency, TheOptionThenTheSettingThenFour) {
  struct Case {
    const char* name;
    std::optional<unsigned> option;
    const char* setting;  // null: unset
    unsigned in_flight;
  };
  const Case cases[] = {
      {"neither", std::nullopt, nullptr, 4},
      {"the setting", std::nullopt, "8", 8},
      {"the option over the setting", 2, "8", 2},
      {"the option alone", 1, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv setting("QUENLO_UPLOAD_CONCURRENCY", c.setting);
    EXPECT_EQ(upload_concurrency(c.option), c.in_flight);
  }
}

}  // namespace
}  // namespace quenlo_tools::upload
