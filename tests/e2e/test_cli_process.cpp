// `quenlo_tool process` end to end, on folders of JPEGs whose EXIF is built in
// code: the description file (byte for byte against golden/<case>/ once the
// random sequence identifiers are numbered), the summary lines, the exit
// statuses, where sequences are cut, duplicates, offsets, standard output,
// and the EXIF written back into the photos.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <utility>
#include <vector>

#include "quenlo_tools/exif/exif_read.hpp"
#include "quenlo_tools/model/capture_time.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/zip.hpp"
#include "support/exif_fixture.hpp"
#include "support/jpeg_builder.hpp"
#include "support/run_tool.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools::testing {
namespace {

namespace stdfs = std::filesystem;
using fixtures::ExifEntry;

// Each test describes its photos as Shot values, which photo turns into JPEG bytes and
// write_photos stores below "photos". The tool then runs as a separate process in the temporary
// directory and is judged by its exit status, its log lines and the JSON it leaves at this path. A
// later run in the same directory replaces that file, so a test that needs the earlier text reads
// it first. Sequence identifiers differ between runs, so tests number them or only ask which
// photos share one.
constexpr const char* DESC_FILE = "photos/quenlo_image_description.json";

// One photo: where (metres north and east of a fixed spot) and when (seconds
// after 2021-03-04 12:00:00) it was taken, and what its EXIF holds.
struct Shot {
  std::string name;  // below the import directory
  double north = 0;
  double seconds = 0;
  // Without a value the direction tag is left out altogether, which is not the same as a heading
  // of 0.
  std::optional<double> heading;
  double east = 0;
  bool gps = true;
  bool time = true;
};

// Degrees as EXIF degrees, minutes and seconds with 1/10000 s resolution.
std::string dms(double degrees) {
  // The casts cut towards zero, which suits the positive degrees that photo passes. For 48 degrees
  // plus 100 m north, 48.00089928, the result is "48/1 0/1 32374/10000". One unit of the last
  // number is about 3 mm of latitude, fine enough for the duplicate tests, where photos lie 3 to 5
  // cm apart.
  const auto whole = static_cast<long>(degrees);
  const double minutes = (degrees - static_cast<double>(whole)) * 60;
  const auto whole_minutes = static_cast<long>(minutes);
  const auto seconds = std::lround((minutes - static_cast<double>(whole_minutes)) * 60 * 10000);
  return fmt::format("{}/1 {}/1 {}/10000", whole, whole_minutes, seconds);
}

// Mind the order of the arguments: north, seconds, heading, then east. An offset to the east
// therefore needs a heading or std::nullopt before it.
Shot at(std::string name, double north, double seconds,
        std::optional<double> heading = std::nullopt, double east = 0) {
  Shot s;
  s.name = std::move(name);
  s.north = north;
  s.seconds = seconds;
  s.heading = heading;
  s.east = east;
  return s;
}
// Takes and returns a copy, so it can be wrapped around at() and combined with no_time() in either
// order.
Shot no_gps(Shot s) {
  s.gps = false;
  return s;
}
Shot no_time(Shot s) {
  s.time = false;
  return s;
}

// Builds the JPEG in memory. A tag that the shot switches off is left out, not written empty, so
// the tool meets a photo that really lacks it.
std::string photo(const Shot& s) {
  std::vector<ExifEntry> entries = {{"Exif.Image.Make", "Ascii", "TestCam"},
                                    {"Exif.Image.Model", "Ascii", "T1"}};
  if (s.time) {
    // The time is kept to the millisecond in two tags. For seconds = 59.999 the date tag ends in
    // 12:00:59 and the sub-second tag holds 999, the first three digits of the fraction.
    const DateTime t = *make_datetime(2021, 3, 4, 12, 0, 0) + seconds_to_micros(s.seconds);
    entries.push_back(
        {"Exif.Photo.DateTimeOriginal", "Ascii", format_datetime(t, "%Y:%m:%d %H:%M:%S")});
    entries.push_back(
        {"Exif.Photo.SubSecTimeOriginal", "Ascii", format_datetime(t, "%f").substr(0, 3)});
  }
  if (s.gps) {
    entries.push_back({"Exif.GPSInfo.GPSLatitudeRef", "Ascii", "N"});
    // About 111,200 m make one degree of latitude, and at 48 degrees north about 74,400 m make one
    // of longitude. Each direction needs its own divisor for the metres in a Shot to come out as
    // metres on the ground.
    entries.push_back({"Exif.GPSInfo.GPSLatitude", "Rational", dms(48.0 + s.north / 111'200.0)});
    entries.push_back({"Exif.GPSInfo.GPSLongitudeRef", "Ascii", "E"});
    entries.push_back({"Exif.GPSInfo.GPSLongitude", "Rational", dms(11.0 + s.east / 74'400.0)});
  }
  // The heading is stored in hundredths of a degree, so 90.0 becomes "9000/100".
  if (s.heading) {
    entries.push_back({"Exif.GPSInfo.GPSImgDirection", "Rational",
                       fmt::format("{}/100", std::lround(*s.heading * 100))});
  }
  return fixtures::jpeg_with_exif(entries);
}

// The folder is made apart from the photos, so the import directory exists whatever the list
// holds.
void write_photos(const TestDir& dir, const std::vector<Shot>& shots) {
  std::filesystem::create_directories(dir / "photos");
  for (const Shot& s : shots) dir.write("photos/" + s.name, photo(s));
}

std::string read_text(const stdfs::path& path) {
  return fs::read_file(path);
}

// Returns a new Record each time. Pointers that find_record takes from it are good only as long as
// that Record lives.
Record read_desc_file(const TestDir& dir) {
  return Record::parse(read_text(dir / DESC_FILE));
}

// Each distinct sequence identifier replaced by <uuid-N>, numbered in order of
// first appearance, so that a golden file still shows which images share one.
std::string number_uuids(const std::string& text) {
  // The fixed 4 and the [89ab] select random (version 4) identifiers; other hexadecimal text in
  // the file is left as it is. The pattern is static, so it is compiled once for all calls.
  static const std::regex uuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::map<std::string, int> seen;
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), uuid), end; it != end; ++it) {
    // Copies the text between the previous match and this one. last moves behind each match, and
    // the append after the loop adds what follows the final one.
    out.append(last, (*it)[0].first);
    // emplace changes nothing when the identifier is already known and returns the entry it has,
    // so the number stays the same. Identifiers A, B, A give 1, 2, 1.
    const auto [entry, added] = seen.emplace(it->str(), static_cast<int>(seen.size()) + 1);
    out += fmt::format("<uuid-{}>", entry->second);
    last = (*it)[0].second;
  }
  out.append(last, text.cend());
  return out;
}

// Compares with golden/<name>/quenlo_image_description.json; with
// QUENLO_UPDATE_GOLDEN=1 in the environment the golden file is rewritten.
void expect_golden(const TestDir& dir, const std::string& name) {
  const stdfs::path golden =
      stdfs::path(QUENLO_GOLDEN_DIR) / name / "quenlo_image_description.json";
  const std::string actual = number_uuids(read_text(dir / DESC_FILE));
  // Only the exact value "1" rewrites the file; any other value leaves it alone and compares as
  // usual.
  if (const char* update = std::getenv("QUENLO_UPDATE_GOLDEN");
      update && update == std::string("1")) {
    stdfs::create_directories(golden.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the comparison below reads the file back. After an update that comparison sees the text just
    // written.
    std::ofstream(golden, std::ios::binary) << actual;
  }
  EXPECT_EQ(actual, read_text(golden)) << "golden file " << golden;
}

std::vector<std::string> messages(const ToolResult& r) {
  return log_lines(r.err);
}

// filename -> QNLSequenceUUID of the descriptions in the file.
std::map<std::string, std::string> sequence_of(const Record& file) {
  // Error records are passed over because they are not part of a sequence. A photo that failed is
  // therefore missing from the map, and at() on its name throws, which fails the test.
  std::map<std::string, std::string> out;
  for (const Record& r : file)
    if (!is_error(r)) out[r["filename"]] = r["QNLSequenceUUID"];
  return out;
}

// Finds descriptions and error records alike. The result points into file and is null when no
// record has the name, so callers must keep file alive while they use it.
const Record* find_record(const Record& file, const std::string& filename) {
  for (const Record& r : file)
    if (r["filename"] == filename) return &r;
  return nullptr;
}

// Folders, a pause that cuts a sequence, and a chain of duplicates.
TEST(CliProcess, SequencesAndDuplicatesMatchTheGoldenFile) {
  TestDir dir;
  write_photos(dir, {
                        at("top.jpg", 0, 0, 90.0),
                        at("a/1.jpg", 0, 10),
                        at("a/2.jpg", 10, 11),
                        at("a/3.jpg", 20, 12),
                        at("a/4.jpg", 30, 80),  // 68 s later: a new sequence
                        at("b/A.jpg", 100, 20, 10.0),
                        at("b/B.jpg", 100.05, 21, 12.0),  // duplicate of A
                        at("b/C.jpg", 100.03, 22, 11.0),  // compared with A: duplicate
                        at("b/D.jpg", 115, 23),
                    });
  const auto r = run_tool(dir.path(), {"process", "photos"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Nine photos less the two duplicates B and C leave seven. The four sequences are top.jpg alone,
  // a/1 to a/3, a/4 after its pause, and b/A with b/D.
  EXPECT_EQ(messages(r), (std::vector<std::string>{
                             "INFO    -        9 images read in total",
                             "INFO    -        7 images processed and ready to be uploaded",
                             "INFO    -        4 sequences ready to be uploaded",
                             "WARNING -        2 images skipped due to QuenloDuplicationError",
                             "INFO    - Check the image description file for details: "
                             "photos/quenlo_image_description.json",
                         }));
  expect_golden(dir, "sequences");
}

// Every kind of bad photo becomes a record; the file is written, then the run
// fails with status 6.
TEST(CliProcess, FailedImagesAreRecordedAndFailTheRun) {
  // Eight of the files below are listed as images. Two come through, good.jpg and the one timed by
  // its name. Four lack a position or a time, lat91.jpg has a latitude beyond 90, and text.jpg
  // cannot be read, which makes the six failures.
  TestDir dir;
  write_photos(dir, {
                        at("good.jpg", 0, 0, 45.0),
                        no_gps(at("nogps.jpg", 0, 1)),
                        no_time(at("notime.jpg", 5, 2)),
                        no_gps(no_time(at("neither.jpg", 5, 2))),
                        // No date tag, but a file name that is a capture time.
                        no_time(at("2021_03_04_12_00_05_123.jpg", 10, 0)),
                    });
  dir.write("photos/text.jpg", "not a JPEG at all");
  dir.write(
      "photos/lat91.jpg",
      fixtures::jpeg_with_exif({{"Exif.GPSInfo.GPSLatitude", "Rational", "91/1 0/1 0/1"},
                                {"Exif.GPSInfo.GPSLongitude", "Rational", "11/1 0/1 0/1"},
                                {"Exif.Photo.DateTimeOriginal", "Ascii", "2021:03:04 12:00:09"}}));
  // A camera that did not know the time: a blank date is no date.
  dir.write(
      "photos/blank_date.jpg",
      fixtures::jpeg_with_exif({{"Exif.GPSInfo.GPSLatitude", "Rational", "48/1 0/1 0/1"},
                                {"Exif.GPSInfo.GPSLongitude", "Rational", "11/1 0/1 0/1"},
                                {"Exif.Photo.DateTimeOriginal", "Ascii", "0000:00:00 00:00:00"}}));
  dir.write("photos/notes.txt", "not an image, not listed");

  const auto r = run_tool(dir.path(), {"process", "photos"});
  EXPECT_EQ(r.status, 6) << r.err;
  const auto lines = messages(r);
  // Needed before front() and begin() + 1 below, which are both undefined on an empty vector.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      lines.front().rfind("WARNING - Unknown error reading EXIF from image photos/text.jpg", 0), 0u)
      << r.err;
  // The first line is left out because only its beginning is fixed; the rest of the summary is
  // compared in full.
  const std::vector<std::string> summary(lines.begin() + 1, lines.end());
  EXPECT_EQ(summary,
            (std::vector<std::string>{
                "INFO    -        8 images read in total",
                "INFO    -        2 images processed and ready to be uploaded",
                "INFO    -        1 sequences ready to be uploaded",
                "WARNING -        4 images failed due to QuenloGeoTaggingError",
                "WARNING -        1 images failed due to ValidationError",
                "WARNING -        1 images failed due to ExifError",
                "INFO    - Check the image description file for details: "
                "photos/quenlo_image_description.json",
                "ERROR   - QuenloProcessError: Failed to process 6 images. To skip these errors, "
                "specify --skip_process_errors",
            }));
  expect_golden(dir, "failures");

  // The same run with --skip_process_errors succeeds and says "skipped".
  const auto skipped = run_tool(dir.path(), {"process", "photos", "--skip_process_errors"});
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  // Index 4 follows the EXIF warning and the three INFO counts, so it is the first of the lines
  // that say "failed" without the option.
  EXPECT_EQ(messages(skipped).at(4),
            "WARNING -        4 images skipped due to QuenloGeoTaggingError");
  // The same golden file as above: the option changes the wording and the exit status, not the
  // records that are written.
  expect_golden(dir, "failures");
}

// One directory serves all cases, which works because none of them may write the description file;
// a file left by one would fail the check in its own round.
TEST(CliProcess, ExitStatusesOfBadInvocations) {
  TestDir dir;
  write_photos(dir, {at("a.jpg", 0, 0)});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* last_line;  // exact last log line, or empty to skip
  };
  const Case cases[] = {
      {"missing import directory",
       {"process", "nosuch"},
       3,
       "ERROR   - QuenloFileNotFoundError: Import directory not found: nosuch"},
      {"a file as import directory",
       {"process", "photos/a.jpg"},
       3,
       "ERROR   - QuenloFileNotFoundError: Import directory not found: photos/a.jpg"},
      {"GPS accuracy that is no number",
       {"process", "photos", "--GPS_accuracy", "abc"},
       2,
       "ERROR   - QuenloBadParameterError: Invalid GPS_accuracy: \"abc\" (expected a finite "
       "number of meters, 0 or more)"},
      {"boolean meta tag of an unknown spelling",
       {"process", "photos", "--custom_meta_data", "night,boolean,maybe"},
       2,
       "ERROR   - QuenloBadParameterError: Unable to parse \"night\" in the custom metatags as "
       "booleans: \"maybe\""},
      {"time offset that is not finite",
       {"process", "photos", "--offset_time", "nan"},
       2,
       "ERROR   - QuenloBadParameterError: Invalid offset_time: nan (expected a finite number of "
       "seconds, at most 10000 years)"},
      {"angle offset that is not finite",
       {"process", "photos", "--offset_angle", "-inf"},
       2,
       "ERROR   - QuenloBadParameterError: Invalid offset_angle: -inf (expected a finite number of "
       "degrees)"},
      {"orientation outside the choices", {"process", "photos", "--orientation", "45"}, 2, ""},
      {"a geotag source outside the choices",
       {"process", "photos", "--geotag_source", "kml"},
       2,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_tool(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Tests the first character, so an empty string skips the comparison. The two cases that do so
    // are values outside an option's choices, where only the status is checked.
    if (*c.last_line) {
      const auto lines = messages(r);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), c.last_line);
    }
    // None of them gets as far as writing a description file.
    EXPECT_FALSE(stdfs::exists(dir / DESC_FILE));
  }
}

// Numbers that would change the result silently (every photo its own
// sequence, cutting switched off, a negative accuracy in the file) are
// refused before any photo is read, from the command line or the environment.
TEST(CliProcess, NonsenseNumbersAreRefusedBeforeAnyWork) {
  TestDir dir;
  write_photos(dir, {at("a.jpg", 0, 0)});
  struct Case {
    std::vector<std::string> options;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // nan is listed besides the negative numbers because each ordered comparison with it is false: a
  // plain test for "less than 0" would let it through.
  const Case cases[] = {
      {{"--cutoff_distance", "-5"}, {}, "Invalid --cutoff_distance: -5"},
      {{"--cutoff_time", "-1"}, {}, "Invalid --cutoff_time: -1"},
      {{"--cutoff_time", "nan"}, {}, "Invalid --cutoff_time: nan"},
      {{"--duplicate_distance", "-0.5"}, {}, "Invalid --duplicate_distance: -0.5"},
      {{"--duplicate_angle", "inf"}, {}, "Invalid --duplicate_angle: inf"},
      {{"--GPS_accuracy", "-3"}, {}, "Invalid GPS_accuracy: \"-3\""},
      {{},
       {{"QUENLO_TOOLS_CUTOFF_DISTANCE", "-5"}},
       "Environment variable QUENLO_TOOLS_CUTOFF_DISTANCE must be a finite number, 0 or more, "
       "got \"-5\""},
      {{},
       {{"QUENLO_TOOLS_DUPLICATE_ANGLE", "nan"}},
       "Environment variable QUENLO_TOOLS_DUPLICATE_ANGLE must be a finite number, 0 or more, "
       "got \"nan\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"process", "photos"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = run_tool(dir.path(), args, c.env);
    EXPECT_EQ(r.status, 2) << r.err;
    const auto lines = messages(r);
    // A single line means that the run stopped at the error: no warning about a photo and no
    // summary came before it.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // Only the start is compared, since some messages go on to say which values are accepted.
    EXPECT_EQ(lines.back().rfind("ERROR   - QuenloBadParameterError: " + c.error, 0), 0u)
        << lines.back();
    EXPECT_FALSE(stdfs::exists(dir / DESC_FILE));
  }
}

// What a full disk or a closed descriptor does to the description file sent
// to standard output: an error and a failed run, never "check -".
TEST(CliProcess, AStandardOutputThatCannotBeWrittenFailsTheRun) {
  TestDir dir;
  write_photos(dir, {at("a.jpg", 0, 0, 5.0)});
  struct Case {
    const char* name;
    // Changes descriptor 1 for the tool and returns whether that worked, so that a failed
    // preparation is not taken for a result.
    std::function<bool()> prepare;
    const char* reason;
  };
  const Case cases[] = {
      {"a full device",
       [] {
         // On Linux /dev/full can be opened like a normal file, but writes to it fail with "no
         // space left", error 28. The failure therefore shows up while writing and not while
         // opening.
         const int full = ::open("/dev/full", O_WRONLY);
         return full >= 0 && ::dup2(full, STDOUT_FILENO) == STDOUT_FILENO;
       },
       "[Errno 28] No space left on device"},
      {"closed", [] { return ::close(STDOUT_FILENO) == 0; }, "[Errno 9] Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r =
        run_tool_prepared(dir.path(), {"process", "photos", "--desc_path", "-"}, {}, c.prepare);
    EXPECT_EQ(r.status, 1) << r.err;
    const auto lines = messages(r);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              std::string("ERROR   - OSError: Failed to write the image descriptions to standard "
                          "output: ") +
                  c.reason);
    // The usual closing hint would send the user to output that is not there.
    EXPECT_EQ(r.err.find("Check the image description file"), std::string::npos) << r.err;
  }
}

// File names that are not UTF-8 stay apart in the file and lead back to
// their photos: zip, which reads the file, finds both.
TEST(CliProcess, NamesThatAreNotUtf8StayApartAndLeadBackToTheirFiles) {
  TestDir dir;
  // The two names differ only in one byte, 0xff or 0xfe, neither of which can occur in UTF-8.
  // Replacing such bytes with one common substitute would make the names equal.
  write_photos(dir, {at("x\xff.jpg", 0, 0, 5.0), at("x\xfe.jpg", 10, 1, 5.0)});
  const auto r = run_tool(dir.path(), {"process", "photos"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = read_text(dir / DESC_FILE);
  EXPECT_NE(text.find(R"("filename": "x\udcff.jpg")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("filename": "x\udcfe.jpg")"), std::string::npos) << text;

  const auto zipped = run_tool(dir.path(), {"zip", "photos", "zips"});
  ASSERT_EQ(zipped.status, 0) << zipped.err;
  std::vector<stdfs::path> archives;
  for (const auto& e : stdfs::directory_iterator(dir / "zips")) archives.push_back(e.path());
  // The photos are 10 m and 1 s apart and form one sequence, which gives one archive. Its two
  // entries show that both names led back to a file.
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(zip::entry_names(archives.front()).size(), 2u);
}

// Only regular files are photos: a FIFO would block open() for ever, and a
// device is no photo either. Each gets its error record; the run goes on.
TEST(CliProcess, AFifoOrADeviceNamedLikeAPhotoIsAnErrorRecordNotAHang) {
  TestDir dir;
  write_photos(dir, {at("a.jpg", 0, 0, 5.0)});
  ASSERT_EQ(::mkfifo((dir / "photos" / "pipe.jpg").c_str(), 0600), 0);
  // The link has a photo's name but leads to a device that delivers zeros without end, so reading
  // it to its end would not finish.
  stdfs::create_symlink("/dev/zero", dir / "photos" / "zero.jpg");
  const auto r = run_tool(dir.path(), {"process", "photos"});
  EXPECT_EQ(r.status, 6) << r.err;
  const Record file = read_desc_file(dir);
  for (const char* name : {"pipe.jpg", "zero.jpg"}) {
    SCOPED_TRACE(name);
    const Record* record = find_record(file, name);
    // An ASSERT and not an EXPECT, because the lines below dereference the pointer.
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(is_error(*record));
    EXPECT_EQ((*record)["error"]["message"].get<std::string>().rfind("Not a regular file", 0), 0u)
        << *record;
  }
  ASSERT_NE(find_record(file, "a.jpg"), nullptr);
  EXPECT_FALSE(is_error(*find_record(file, "a.jpg")));
}

// A folder of photos that cannot be read is named in a warning, not skipped
// in silence. Root reads every folder, so as root the tool runs as "nobody".
TEST(CliProcess, AnUnreadableFolderIsReportedNotSkippedSilently) {
  TestDir dir;
  write_photos(dir, {at("a.jpg", 0, 0, 5.0), at("locked/b.jpg", 10, 1, 5.0)});
  const uid_t nobody = 65534;
  // The effective user decides what can be read. Any other user is already stopped by mode 0 on
  // the folder, so the switch to "nobody" is made for root alone.
  const bool as_root = ::geteuid() == 0;
  // The loop climbs from "photos" up to and including the test's own folder and stops at that
  // folder's parent, which is left unchanged.
  if (as_root) {
    // The other user must reach the test's folder and write the file there.
    for (stdfs::path p = dir / "photos"; p != dir.path().parent_path(); p = p.parent_path()) {
      ::chmod(p.c_str(), 0777);
    }
    ::chmod((dir / "photos" / "a.jpg").c_str(), 0644);
  }
  ASSERT_EQ(::chmod((dir / "photos" / "locked").c_str(), 0), 0);
  // The group has to be changed first: once the user is no longer root, setgid would be refused.
  // For a user other than root the function does nothing and reports success.
  const auto r = run_tool_prepared(dir.path(), {"process", "photos"}, {}, [&] {
    return !as_root || (::setgid(nobody) == 0 && ::setuid(nobody) == 0);
  });
  ::chmod((dir / "photos" / "locked").c_str(), 0755);
  // This status is taken as a sign that the user could not be changed, as in a restricted
  // container, and so the test is skipped. The folder's mode has been restored by then, so it can
  // be removed.
  if (r.status == 125) GTEST_SKIP() << "cannot run the tool as another user here";
  // An unreadable folder gives a warning but does not fail the run, unlike an unreadable photo.
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = messages(r);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARNING - Cannot read directory photos/locked: Permission denied; the "
                      "files in it are left out"),
            lines.end())
      << r.err;
  // Only a.jpg is counted; b.jpg behind the locked folder does not appear in the total.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO    -        1 images read in total"),
            lines.end())
      << r.err;
}

// Hidden temporary files of the run (".NAME.jpg.XXXXXX" beside photos being
// rewritten, ".quenlo_image_description.json.XXXXXX") below `dir`.
std::vector<std::string> hidden_files(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.front() == '.') out.push_back(name);
  }
  return out;
}

// Ctrl-C, SIGTERM or SIGHUP while photos are rewritten: status 130, no
// temporary file left, every photo whole and the previous description file
// as it was.
TEST(CliProcess, ASignalEndsTheRunWithNothingHalfDone) {
  const std::pair<int, const char*> cases[] = {
      {SIGINT, "stopped by SIGINT"},
      {SIGTERM, "stopped by SIGTERM"},
      {SIGHUP, "stopped by SIGHUP"},
  };
  for (const auto& [signo, message] : cases) {
    SCOPED_TRACE(message);
    TestDir dir;
    std::vector<Shot> shots;
    // Two hundred photos give the second run enough work for the signal to arrive in the middle of
    // it. They stand 5 m and 1 s apart.
    for (int i = 0; i < 200; ++i) shots.push_back(at(fmt::format("p{:03}.jpg", i), i * 5.0, i));
    write_photos(dir, shots);
    // A complete first run leaves the description file that the interrupted run must not touch.
    ASSERT_EQ(run_tool(dir.path(), {"process", "photos"}).status, 0);
    const std::string previous = read_text(dir / DESC_FILE);

    auto tool = start_tool(
        dir.path(), {"process", "photos", "--overwrite_all_EXIF_tags", "--offset_time", "3600"});
    // The first photo being rewritten shows the run is at work.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The loop polls without sleeping because a temporary file may exist only for a moment. The
    // deadline ends it after 60 seconds if none is ever seen.
    while (hidden_files(dir / "photos").empty() && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_EQ(::kill(tool.pid(), signo), 0);
    const auto r = tool.wait();
    // Also shows that the signal came in time: a run that had already finished would have returned
    // another status.
    ASSERT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(messages(r).back(), std::string("ERROR   - Interrupted: ") + message);
    EXPECT_EQ(hidden_files(dir / "photos"), std::vector<std::string>{});
    // Some photos may have been rewritten by now, but the description file still has to be the
    // text of the first run.
    EXPECT_EQ(read_text(dir / DESC_FILE), previous);
    for (const Shot& shot : shots) {
      // Only asks that the EXIF can still be read. Whether a photo has the old or the shifted time
      // depends on when the signal arrived, so the time itself is not compared.
      EXPECT_NO_THROW(ExifRead((dir / "photos" / shot.name).string()).extract_capture_time())
          << shot.name;
    }
  }
}

TEST(CliProcess, AnEmptyDirectoryGivesAnEmptyFile) {
  TestDir dir;
  stdfs::create_directories(dir / "photos");
  const auto r = run_tool(dir.path(), {"process", "photos"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The file has no newline at its end; the standard output variant, tested further down, adds
  // one.
  EXPECT_EQ(read_text(dir / DESC_FILE), "[]");
  // With no images the lines about processed images and sequences are absent, and an empty folder
  // is a warning, not a failure.
  EXPECT_EQ(messages(r), (std::vector<std::string>{
                             "WARNING - No images found in photos",
                             "INFO    -        0 images read in total",
                             "INFO    - Check the image description file for details: "
                             "photos/quenlo_image_description.json",
                         }));
}

// Both cutoffs are inclusive: a step of exactly the cutoff starts a sequence.
TEST(CliProcess, SequencesAreCutAtExactlyTheCutoffs) {
  TestDir dir;
  write_photos(dir, {
                        at("t0.jpg", 0, 0), at("t1.jpg", 1, 60.0),  // exactly 60 s: cut
                        at("t2.jpg", 2, 119.999),                   // 59.999 s: same sequence
                        at("t3.jpg", 3, 150),                       // 30.001 s: same sequence
                        at("t4.jpg", 403, 151),                     // 400 m: cut at 300 m
                        at("t5.jpg", 602, 152),                     // 199 m: same sequence
                    });
  // Both cutoffs are given, so the result does not depend on the defaults. The steps of 1 m in the
  // first four photos leave time as the only cause of a cut there.
  const auto r = run_tool(dir.path(),
                          {"process", "photos", "--cutoff_time", "60", "--cutoff_distance", "300"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto seq = sequence_of(read_desc_file(dir));
  EXPECT_NE(seq.at("t0.jpg"), seq.at("t1.jpg"));
  EXPECT_EQ(seq.at("t1.jpg"), seq.at("t2.jpg"));
  EXPECT_EQ(seq.at("t2.jpg"), seq.at("t3.jpg"));
  EXPECT_NE(seq.at("t3.jpg"), seq.at("t4.jpg"));
  EXPECT_EQ(seq.at("t4.jpg"), seq.at("t5.jpg"));
  // The checks above compare neighbours only. The set also rules out that the third sequence
  // carries the identifier of the first.
  EXPECT_EQ(std::set<std::string>({seq.at("t0.jpg"), seq.at("t1.jpg"), seq.at("t4.jpg")}).size(),
            3u);

  // The environment's cutoff is the default; 70 s lets t0 and t1 share.
  const auto env = run_tool(dir.path(), {"process", "photos", "--cutoff_distance", "300"},
                            {{"QUENLO_TOOLS_CUTOFF_TIME", "70"}});
  ASSERT_EQ(env.status, 0) << env.err;
  const auto seq70 = sequence_of(read_desc_file(dir));
  EXPECT_EQ(seq70.at("t0.jpg"), seq70.at("t1.jpg"));
}

TEST(CliProcess, SequencesAreCappedAt500Images) {
  TestDir dir;
  std::vector<Shot> shots;
  // Steps of 2 m and 1 s are far below the cutoffs, so only the limit on the number of images can
  // split the photos: 1001 gives 500, 500 and 1.
  for (int i = 0; i < 1001; ++i)
    shots.push_back(at(fmt::format("p{:04d}.jpg", i), i * 2.0, i * 1.0));
  write_photos(dir, shots);
  const auto r = run_tool(dir.path(), {"process", "photos"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Record file = read_desc_file(dir);
  ASSERT_EQ(file.size(), 1001u);
  // Counts neighbouring records with the same identifier. An identifier that came back later would
  // open another entry, so three entries also show that each sequence stands together in the file.
  std::vector<std::pair<std::string, int>> runs;
  for (const Record& record : file) {
    const std::string id = record["QNLSequenceUUID"];
    if (runs.empty() || runs.back().first != id) runs.emplace_back(id, 0);
    ++runs.back().second;
  }
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].second, 500);
  EXPECT_EQ(runs[1].second, 500);
  EXPECT_EQ(runs[2].second, 1);
  // Counting from 0, this is the 501st photo and the first of the second sequence, so the photos
  // stay in order across the cut.
  EXPECT_EQ(file[500]["filename"], "p0500.jpg");
}

TEST(CliProcess, OffsetsShiftTimesAndTurnHeadings) {
  TestDir dir;
  write_photos(dir, {
                        at("a/1.jpg", 0, 59.999, 350.0), at("a/2.jpg", 5, 61, 10.0),
                        at("b/lone.jpg", 0, 0),  // alone in its folder: no direction
                    });
  const auto r =
      run_tool(dir.path(), {"process", "photos", "--offset_time", "1.5", "--offset_angle", "20"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Record file = read_desc_file(dir);
  const Record& first = *find_record(file, "a/1.jpg");
  // 59.999 s plus the offset of 1.5 s is 61.499 s after 12:00:00, so both the minute and the
  // milliseconds have to carry over.
  EXPECT_EQ(first["QNLCaptureTime"], "2021_03_04_12_01_01_499");
  // 350 plus 20 is 370, which wraps round to 10.
  EXPECT_EQ(first["QNLCompassHeading"], compass_heading(10.0));
  EXPECT_EQ(find_record(file, "a/2.jpg")->at("QNLCompassHeading"), compass_heading(30.0));
  const Record& lone = *find_record(file, "b/lone.jpg");
  // With no direction of its own and no neighbour to point at, the photo starts from 0, and the
  // offset is added to that.
  EXPECT_EQ(lone["QNLCompassHeading"], compass_heading(20.0));
  EXPECT_EQ(lone["QNLCaptureTime"], "2021_03_04_12_00_01_500");

  // A minute back from 12:00:00 gives 11:59:00, not a time that includes the 1.5 s of the run
  // before: the offsets went into the description file, and the photos kept their times.
  const auto back = run_tool(dir.path(), {"process", "photos", "--offset_time", "-60"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(find_record(read_desc_file(dir), "b/lone.jpg")->at("QNLCaptureTime"),
            "2021_03_04_11_59_00_000");
  // Without offsets every description still leaves with a heading.
  EXPECT_EQ(find_record(read_desc_file(dir), "b/lone.jpg")->at("QNLCompassHeading"),
            compass_heading(0.0));
}

TEST(CliProcess, DashWritesTheDescriptionsToStandardOutput) {
  TestDir dir;
  write_photos(dir, {at("a.jpg", 0, 0, 5.0), at("b.jpg", 5, 1, 5.0)});
  const auto file_run = run_tool(dir.path(), {"process", "photos"});
  ASSERT_EQ(file_run.status, 0) << file_run.err;
  const std::string in_file = number_uuids(read_text(dir / DESC_FILE));
  // Removed so that the check for its absence after the second run says something about that run.
  stdfs::remove(dir / DESC_FILE);

  const auto r = run_tool(dir.path(), {"process", "photos", "--desc_path", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Both texts have their identifiers numbered, since each run draws new ones. What is left has to
  // be equal except for the newline that ends the output.
  EXPECT_EQ(number_uuids(r.out), in_file + "\n");
  EXPECT_FALSE(stdfs::exists(dir / DESC_FILE));
  EXPECT_EQ(messages(r).back(), "INFO    - Check the image description file for details: -");
}

TEST(CliProcess, TheDescriptionFileIsReplacedWholeAtAChosenPath) {
  TestDir dir;
  write_photos(dir, {at("a.jpg", 0, 0)});
  // Overwriting this file from the start without shortening it would leave a tail of "x" behind
  // the JSON, and the parse below would fail.
  dir.write("out/desc.json", std::string(100'000, 'x'));  // an older, longer file
  const auto r = run_tool(dir.path(), {"process", "photos", "--desc_path", "out/desc.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Record file = Record::parse(read_text(dir / "out/desc.json"));
  ASSERT_EQ(file.size(), 1u);
  // Nothing but the file itself is left in its directory.
  std::vector<std::string> names;
  // A temporary file that was written first and not renamed or removed would show up in this
  // listing.
  for (const auto& entry : stdfs::directory_iterator(dir / "out"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"desc.json"});
  EXPECT_FALSE(stdfs::exists(dir / DESC_FILE));

  // A pipe stays a pipe: the descriptions go through it.
  const auto fifo = dir / "out/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets this open return although nobody writes yet. The read end has to be open
  // before the tool runs, or the tool's own open for writing would wait for a reader.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const auto piped = run_tool(dir.path(), {"process", "photos", "--desc_path", "out/pipe"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  std::string received(64 * 1024, '\0');
  // The tool has ended, so what it wrote is waiting in the pipe, and the single description fits
  // easily into the buffer.
  const ssize_t n = ::read(reader, received.data(), received.size());
  ::close(reader);
  // A failed read returns -1, which must not be turned into a huge size. An empty string is left
  // instead, and parsing it fails the test.
  received.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(Record::parse(received).size(), 1u);
  // Replacing the target by renaming a new file over it, as suits a regular file, would have
  // turned the pipe into a plain file.
  EXPECT_TRUE(stdfs::is_fifo(fifo));

  // A target that cannot be written ends the run with a clear error.
  const auto bad = run_tool(dir.path(), {"process", "photos", "--desc_path", "nosuch/desc.json"});
  // The missing folder is not created for a description path, and the failure gives status 1, not
  // the 6 of failed images.
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(messages(bad).back().find("OSError: [Errno 2] No such file or directory"),
            std::string::npos)
      << bad.err;
}

// What a photo's EXIF says, read straight from the file and not from the tool's report. An empty
// optional means that the tag could not be found.
struct ReadBack {
  std::optional<DateTime> time;
  std::optional<double> lat, lon, direction;
  int orientation;
};

ReadBack read_back(const stdfs::path& path) {
  const ExifRead exif(path.string());
  // Longitude comes first here, while ReadBack lists latitude first. Both are plain numbers, so
  // swapping them in the return below would still compile.
  const auto [lon, lat] = exif.extract_lon_lat();
  return {exif.extract_capture_time(), lat, lon, exif.extract_direction(),
          exif.extract_orientation()};
}

TEST(CliProcess, OverwriteFlagsWriteOnlyWhatTheyName) {
  TestDir dir;
  write_photos(dir, {at("1.jpg", 0, 0), at("2.jpg", 0, 1, std::nullopt, 10)});
  // Taken before the first run. The later checks of the time measure against it, and the next line
  // makes sure that a direction found afterwards was written by the tool.
  const ReadBack before = read_back(dir / "photos/1.jpg");
  ASSERT_FALSE(before.direction);

  // Direction alone: every image gets one (the first points east at the
  // second, which copies it); time and orientation are untouched.
  auto r = run_tool(dir.path(), {"process", "photos", "--overwrite_EXIF_direction_tag",
                                 "--offset_time", "3600", "--orientation", "90"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The log keeps which photos were changed, and how.
  const auto lines = messages(r);
  for (const char* line : {"INFO    - Overwrote the EXIF direction of photos/1.jpg",
                           "INFO    - Overwrote the EXIF direction of photos/2.jpg"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << r.err;
  }
  for (const char* name : {"photos/1.jpg", "photos/2.jpg"}) {
    SCOPED_TRACE(name);
    const ReadBack after = read_back(dir / name);
    ASSERT_TRUE(after.direction);
    EXPECT_NEAR(*after.direction, 90.0, 0.02);  // hundredths, truncated
    // Still 1, although the run was given an orientation of 90: without the matching overwrite
    // option the value does not reach the photo.
    EXPECT_EQ(after.orientation, 1);
  }
  // The same holds for the offset of one hour, which was given but not written. The next run
  // therefore starts from the original time.
  EXPECT_EQ(read_back(dir / "photos/1.jpg").time, before.time);

  // All tags: the shifted time, the position, the direction, the orientation.
  r = run_tool(dir.path(), {"process", "photos", "--overwrite_all_EXIF_tags", "--offset_time",
                            "3600.25", "--offset_angle", "180", "--orientation", "90"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("INFO    - Overwrote the EXIF capture time, GPS position, direction, "
                       "orientation of photos/1.jpg\n"),
            std::string::npos)
      << r.err;
  const Record file = read_desc_file(dir);
  const Record& desc = *find_record(file, "1.jpg");
  const ReadBack after = read_back(dir / "photos/1.jpg");
  // The offset of 3600.25 s is counted once from the time before both runs, and its quarter of a
  // second has to survive in the sub-second tag.
  EXPECT_EQ(after.time, *before.time + std::chrono::seconds(3600) + std::chrono::milliseconds(250));
  EXPECT_EQ(datetime_to_capture_time(*after.time), desc["QNLCaptureTime"]);
  // The tolerance is about a tenth of a millimetre on the ground, so the position written back has
  // to match the description almost exactly.
  EXPECT_NEAR(*after.lat, desc["QNLLatitude"].get<double>(), 1e-9);
  EXPECT_NEAR(*after.lon, desc["QNLLongitude"].get<double>(), 1e-9);
  // The first run left 90 in the photo, and this one adds its offset of 180.
  EXPECT_NEAR(*after.direction, 270.0, 0.02);
  // EXIF stores the orientation as a code, in which 1 means upright and 8 stands for the 90
  // degrees given here.
  EXPECT_EQ(after.orientation, 8);
}

TEST(CliProcess, BlackVueMakeDecidesDuplicatesByDistanceAlone) {
  TestDir dir;
  // The photos are 5 cm apart, close enough for duplicates, but their headings differ by 90
  // degrees. The angle alone decides, unless the make switches it off.
  write_photos(dir, {at("A.jpg", 0, 0, 10.0), at("B.jpg", 0.05, 1, 100.0)});
  struct Case {
    std::vector<std::string> extra;
    bool duplicate;
  };
  // The make counts in either spelling and wins over an explicit angle of 10. An angle of exactly
  // 90 equals the difference and makes a duplicate, so that limit is inclusive.
  const Case cases[] = {
      {{}, false},
      {{"--device_make", "BLACKVUE"}, true},
      {{"--device_make", "BlackVue", "--duplicate_angle", "10"}, true},
      {{"--duplicate_angle", "90"}, true},
      {{"--device_make", "Other"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.extra, " ")));
    std::vector<std::string> args = {"process", "photos"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = run_tool(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Record file = read_desc_file(dir);
    // A duplicate is written as an error record, so the kind of B's record tells how it was
    // judged.
    EXPECT_EQ(is_error(*find_record(file, "B.jpg")), c.duplicate);
  }
}

TEST(CliProcess, SkipSubfoldersListsTheTopDirectoryOnly) {
  TestDir dir;
  write_photos(dir, {at("top.jpg", 0, 0), at("sub/deep.jpg", 0, 1), at(".hidden/x.jpg", 0, 2)});
  auto r = run_tool(dir.path(), {"process", "photos"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_desc_file(dir).size(), 2u);  // hidden folders are never walked
  // The same photos are read again, and this run's file replaces the one with two records.
  r = run_tool(dir.path(), {"process", "photos", "--skip_subfolders"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Record file = read_desc_file(dir);
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["filename"], "top.jpg");
}

TEST(CliProcess, MetadataOptionsReachTheFile) {
  TestDir dir;
  write_photos(dir, {at("trip/a.jpg", 0, 0, 1.0)});
  // Custom tags are separated by ";" and each one has the form name,type,value. The make is
  // deliberately not among the options, so the result shows where it comes from without one.
  const auto r =
      run_tool(dir.path(), {"process", "photos", "--device_model", "M", "--GPS_accuracy", "3",
                            "--camera_uuid", "cam", "--add_file_name", "--exclude_import_path",
                            "--windows_path", "--custom_meta_data", "n,long,7;ok,boolean,Yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Record desc = read_desc_file(dir)[0];
  // The make is taken from the photo's EXIF, while the model given on the command line replaces
  // the "T1" that stands there.
  EXPECT_EQ(desc["QNLDeviceMake"], "TestCam");
  EXPECT_EQ(desc["QNLDeviceModel"], "M");
  EXPECT_EQ(desc["QNLGPSAccuracyMeters"], 3.0);
  EXPECT_EQ(desc["QNLCameraUUID"], "cam");
  // The name begins below the import directory, without "photos", and uses a backslash between its
  // parts.
  EXPECT_EQ(desc["QNLFilename"], "trip\\a.jpg");
  EXPECT_EQ(desc["QNLMetaTags"]["longs"], Record::parse(R"([{"key": "n", "value": 7}])"));
  // The spelling "Yes" has been turned into a JSON true, and "7" above into a number, not a
  // string.
  EXPECT_EQ(desc["QNLMetaTags"]["booleans"], Record::parse(R"([{"key": "ok", "value": true}])"));
}

TEST(CliProcess, VerboseRunLogsParametersAndDrawsNoBars) {
  TestDir dir;
  write_photos(dir, {at("a.jpg", 0, 0)});
  const auto r = run_tool(dir.path(), {"--verbose", "process", "photos"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = messages(r);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG   - CLI param: geotag_source: exif"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG   - Found 1 images in photos"),
            lines.end());
  // The titles of the progress bars are looked for in the whole error text, since a bar would not
  // have to be a log line.
  EXPECT_EQ(r.err.find("Processing:"), std::string::npos);
  EXPECT_EQ(r.err.find("Test EXIF writing:"), std::string::npos);
}

// (Bold headings on a terminal: CliMain.HelpIsBoldOnlyOnATerminalAndEndsWithExamples.)
TEST(CliProcess, HelpListsTheFourGroupsInOrder) {
  TestDir dir;
  const auto r = run_tool(dir.path(), {"process", "--help"});
  ASSERT_EQ(r.status, 0);
  std::size_t at = 0;
  for (const char* group : {"PROCESS EXIF OPTIONS", "PROCESS METADATA OPTIONS",
                            "PROCESS GEOTAGGING OPTIONS", "PROCESS SEQUENCE OPTIONS"}) {
    // Each search starts where the previous heading was found, so a group out of order is missed.
    // The newlines on both sides require the heading to stand alone on its line and not just be
    // mentioned in a text.
    const auto found = r.out.find(std::string("\n") + group + ":\n", at);
    ASSERT_NE(found, std::string::npos) << group << "\n" << r.out;
    at = found;
  }
  // Options that are split across lines are found once the layout is undone.
  const std::string flat = std::regex_replace(r.out, std::regex("\\s+"), " ");
  for (const char* text :
       {"--geotag_source {exif,gpx,gopro_videos,nmea,blackvue_videos,camm}",
        "geotagging. [default: exif]",
        "Only works for geotagging from gpx, gopro_videos, nmea, blackvue_videos, camm. [default "
        "0.0]",
        "CUTOFF_DISTANCE. [default: 600.0]", "--orientation {0,90,180,270}",
        "[default: {IMPORT_PATH}/quenlo_image_description.json]", "Skip process errors."}) {
    EXPECT_NE(flat.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quenlo_tools::testing
