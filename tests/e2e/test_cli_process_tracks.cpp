// `quenlo_tool process --geotag_source gpx|nmea` end to end: photos whose EXIF
// holds only capture times and camera details, placed on a GPX track or an
// NMEA log built in code; the description file, the log lines, the exit
// statuses, the interpolation offsets and photos outside the track.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quenlo_tools/model/capture_time.hpp"
#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "support/run_tool.hpp"
#include "support/test_dir.hpp"
#include "support/track_files.hpp"

namespace quenlo_tools::testing {
namespace {

namespace stdfs = std::filesystem;

// The path is relative to the test directory. The tests read the file back through it, and after a
// failed run they use it to check that no file was left behind.
constexpr const char* DESC_FILE = "photos/quenlo_image_description.json";

using fixtures::gpx_track;
using fixtures::nmea_sentence;
using fixtures::nmea_track;
using fixtures::track_lat;

// Each pair is a file name and a capture time in seconds from the track's start at 2021-03-04
// 12:00:00. Fractions and negative values are allowed: -12.5 gives 11:59:47.500.
void write_photos(const TestDir& dir, const std::vector<std::pair<std::string, double>>& shots) {
  stdfs::create_directories(dir / "photos");
  for (const auto& [name, seconds] : shots)
    dir.write("photos/" + name, fixtures::track_photo(seconds));
}

Record read_desc_file(const TestDir& dir) {
  return Record::parse(fs::read_file(dir / DESC_FILE));
}

// Looks a record up by file name, so the tests don't depend on the order of records in the
// description file. The result refers into `file`, which must outlive it.
const Record& record_of(const Record& file, const std::string& filename) {
  for (const Record& r : file)
    if (r["filename"] == filename) return r;
  // Static, so the reference returned for a missing name stays valid after the call. ADD_FAILURE
  // marks the test as failed but doesn't stop it, so something still has to be returned.
  static const Record none;
  ADD_FAILURE() << "no record for " << filename;
  return none;
}

// Extra options go after the source and its path, so a case lists only what it adds to the common
// command line.
std::vector<std::string> process_args(const char* source, const char* path,
                                      std::vector<std::string> more = {}) {
  std::vector<std::string> args = {
      "process", "photos", "--geotag_source", source, "--geotag_source_path", path};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Matches a whole line, level prefix and padding included; a line that merely contains the text
// doesn't count.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(CliProcessTracks, BothSourcesPlacePhotosOnTheTrack) {
  struct Case {
    const char* source;
    const char* file;
    bool details;  // orientation, make and model come from the photo's EXIF
  };
  // Both sources must give the same positions and times. They differ only in the flag: the camera
  // details are expected with gpx and must be missing with nmea.
  const Case cases[] = {{"gpx", "track.gpx", true}, {"nmea", "track.nmea", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // A fresh directory for each source, so a description file written by the gpx run can't
    // satisfy the nmea checks.
    TestDir dir;
    dir.write("track.gpx", gpx_track());
    dir.write("track.nmea", nmea_track());
    write_photos(dir, {{"a.jpg", 5}, {"b.jpg", 31.5}, {"c.jpg", 60}});
    const auto r = run_tool(dir.path(), process_args(c.source, c.file));
    EXPECT_EQ(r.status, 0) << r.err;
    // Compares the complete log, so an extra warning, a missing line or a changed order fails the
    // test too.
    EXPECT_EQ(log_lines(r.err), (std::vector<std::string>{
                                    "INFO    -        3 images read in total",
                                    "INFO    -        3 images processed and ready to be uploaded",
                                    "INFO    -        1 sequences ready to be uploaded",
                                    "INFO    - Check the image description file for details: "
                                    "photos/quenlo_image_description.json",
                                }));
    const Record file = read_desc_file(dir);
    ASSERT_EQ(file.size(), 3u);
    for (const auto& [name, seconds] : std::vector<std::pair<std::string, double>>{
             {"a.jpg", 5}, {"b.jpg", 31.5}, {"c.jpg", 60}}) {
      SCOPED_TRACE(name);
      const Record& rec = record_of(file, name);
      EXPECT_NEAR(rec["QNLLatitude"].get<double>(), track_lat(seconds), 1e-9);
      EXPECT_NEAR(rec["QNLLongitude"].get<double>(), 11.0, 1e-9);
      // Altitude rises by 1 for every 10 seconds from 500, so b.jpg at 31.5 s must get 503.15. Its
      // time falls between whole seconds, which also tests fractional capture times.
      EXPECT_NEAR(rec["QNLAltitude"].get<double>(), 500 + seconds / 10, 1e-6);
      // Longitude stays at 11.0 for every photo, so the track runs along a meridian, and a heading
      // of 0 means due north.
      EXPECT_NEAR(rec["QNLCompassHeading"]["TrueHeading"].get<double>(), 0.0, 1e-6);
      EXPECT_EQ(rec["QNLCaptureTime"],
                datetime_to_capture_time(*make_datetime(2021, 3, 4, 12, 0, 0) +
                                         seconds_to_micros(seconds)));
      // Compares presence with the flag, so for nmea the test fails if an orientation does appear.
      EXPECT_EQ(rec.contains("QNLOrientation"), c.details);
      if (c.details) {
        EXPECT_EQ(rec["QNLOrientation"], 8);
        EXPECT_EQ(rec["QNLDeviceMake"], "TrackCam");
        EXPECT_EQ(rec["QNLDeviceModel"], "T2");
      }
    }
  }
}

TEST(CliProcessTracks, PhotosOutsideTheTrackAreRecordedAndFailTheRun) {
  TestDir dir;
  dir.write("track.gpx", gpx_track(true));
  // The track ends at 12:02:00, 120 s after its start. early.jpg is therefore 12.5 s before the
  // start and late.jpg 3720 - 120 = 3600 s past the end, while inside.jpg at 65 s can be placed.
  write_photos(dir, {{"early.jpg", -12.5}, {"inside.jpg", 65}, {"late.jpg", 3720}});
  const auto r = run_tool(dir.path(), process_args("gpx", "track.gpx"));
  // One placed photo doesn't make the run a success: the status is 6, yet the description file is
  // still written with a record for all three.
  EXPECT_EQ(r.status, 6) << r.err;
  const auto lines = log_lines(r.err);
  EXPECT_TRUE(has_line(lines,
                       "WARNING - Found 2 tracks in the GPX file track.gpx. Will merge points in "
                       "all the tracks as a single track for interpolation"))
      << r.err;
  EXPECT_TRUE(has_line(lines, "WARNING -        2 images failed due to QuenloOutsideGPXTrackError"))
      << r.err;
  const Record file = read_desc_file(dir);
  ASSERT_EQ(file.size(), 3u);
  const Record& early = record_of(file, "early.jpg");
  EXPECT_EQ(early["error"]["type"], "QuenloOutsideGPXTrackError");
  EXPECT_EQ(early["error"]["message"],
            "The image timestamp is 12.5 seconds behind the GPX start point");
  // Compares the whole object, so an added or missing key fails as well. The times are strings
  // down to the millisecond.
  EXPECT_EQ(early["error"]["vars"], (Record{{"image_time", "2021_03_04_11_59_47_500"},
                                            {"gpx_start_time", "2021_03_04_12_00_00_000"},
                                            {"gpx_end_time", "2021_03_04_12_02_00_000"}}));
  EXPECT_EQ(record_of(file, "late.jpg")["error"]["message"],
            "The image timestamp is 3600.0 seconds beyond the GPX end point");
  // Across the two segments as one track.
  EXPECT_NEAR(record_of(file, "inside.jpg")["QNLLatitude"].get<double>(), track_lat(65), 1e-9);
  EXPECT_EQ(r.err.find("as if the camera clock"), std::string::npos) << "no clock hint";
}

// Protects: photos all about three hours before the track (a camera on
// another time zone) get one hint with the options that would move them.
TEST(CliProcessTracks, PhotosOffTheTrackByWholeHoursGetAHint) {
  TestDir dir;
  dir.write("track.gpx", gpx_track());
  // The photos are 10790 s and 10770 s before the track's start, but the hint must name the
  // whole-hour shift of 10800 s. That shift would put them at 10 s and 30 s on the track.
  write_photos(dir, {{"a.jpg", -3 * 3600 + 10}, {"b.jpg", -3 * 3600 + 30}});
  const auto r = run_tool(dir.path(), process_args("gpx", "track.gpx"));
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_TRUE(has_line(log_lines(r.err),
                       "WARNING - All images lie behind the GPS track, as if the camera clock were "
                       "3 hours behind the track's: --interpolation_use_gpx_start_time aligns "
                       "the earliest with the track's start, --interpolation_offset_time 10800 "
                       "shifts them all by that much"))
      << r.err;
  // The first and last match being at the same position means the phrase occurs once. The check
  // above covers the phrase being absent, when both searches would also agree.
  EXPECT_EQ(r.err.find("as if"), r.err.rfind("as if")) << "one hint: " << r.err;
}

TEST(CliProcessTracks, InterpolationOffsetAndStartTimeAlignment) {
  struct Case {
    const char* name;
    double photo_seconds;  // of the earliest photo; the second is 20 s later
    std::vector<std::string> options;
    double placed_seconds;  // where the earliest lands on the track
  };
  // The first case lands at 3610 - 3600 = 10 s. Alignment moves the earliest photo to 0 whatever
  // its own time, so 7233 becomes 0. With both options the offset is added after alignment: -500
  // becomes 0, then 2.5.
  const Case cases[] = {
      {"an hour ahead, shifted back", 3600 + 10, {"--interpolation_offset_time", "-3600"}, 10},
      {"aligned with the track start", 7200 + 33, {"--interpolation_use_gpx_start_time"}, 0},
      {"aligned, then shifted",
       -500,
       {"--interpolation_use_gpx_start_time", "--interpolation_offset_time", "2.5"},
       2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    dir.write("track.nmea", nmea_track());
    write_photos(dir, {{"a.jpg", c.photo_seconds}, {"b.jpg", c.photo_seconds + 20}});
    const auto r = run_tool(dir.path(), process_args("nmea", "track.nmea", c.options));
    EXPECT_EQ(r.status, 0) << r.err;
    const Record file = read_desc_file(dir);
    const DateTime noon = *make_datetime(2021, 3, 4, 12, 0, 0);
    for (const auto& [name, extra] :
         std::vector<std::pair<std::string, double>>{{"a.jpg", 0}, {"b.jpg", 20}}) {
      const Record& rec = record_of(file, name);
      // Both photos move by the same amount, so their 20 s gap survives: in the last case b.jpg
      // lands at 22.5 s.
      const double placed = c.placed_seconds + extra;
      EXPECT_NEAR(rec["QNLLatitude"].get<double>(), track_lat(placed), 1e-9) << name;
      // The recorded time is the shifted one, not the EXIF time: in the first case a.jpg was taken
      // at 13:00:10 and is recorded as 12:00:10.
      EXPECT_EQ(rec["QNLCaptureTime"], datetime_to_capture_time(noon + seconds_to_micros(placed)))
          << name;
    }
  }
}

TEST(CliProcessTracks, BadTrackFilesAndPathsStopTheRunWithoutAFile) {
  // All cases share this directory, so a description file left by one run would also fail the
  // existence check of the cases after it.
  TestDir dir;
  write_photos(dir, {{"a.jpg", 5}});
  stdfs::create_directories(dir / "trackdir");
  // The explicit length keeps the two trailing NUL bytes; built from the bare literal, the string
  // would end before them at 8 bytes.
  dir.write("junk.gpx", std::string("\x89PNG\r\n\x1a\n\x00\x00", 10));
  dir.write("kml.gpx", "<kml/>");
  // A GGA sentence carries a time of day but no date, so this fix alone can't be matched to photo
  // times.
  dir.write("undated.nmea", nmea_sentence("GPGGA,120000,4800.0,N,01100.0,E,1,08,0.9,1,M,,M,,"));
  dir.write("bad_sum.nmea", "$GPRMC,120000,A,4800.0,N,01100.0,E,,,040321,,*00\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string last_line;  // exact, or a prefix when it ends with "..."
  };
  // Some cases also fix the order of checks. With `nosuch` the source path is missing too, yet the
  // import directory is reported. The `nan` case uses kml.gpx, which would fail with status 1 if
  // it were parsed, but the bad option must win with status 2.
  const Case cases[] = {
      {"gpx without a path",
       {"process", "photos", "--geotag_source", "gpx"},
       3,
       "ERROR   - QuenloFileNotFoundError: Geotag source path is required"},
      {"nmea without a path",
       {"process", "photos", "--geotag_source", "nmea"},
       3,
       "ERROR   - QuenloFileNotFoundError: Geotag source path is required"},
      {"a GPX path that is a directory", process_args("gpx", "trackdir"), 3,
       "ERROR   - QuenloFileNotFoundError: GPX file not found: trackdir"},
      {"a missing NMEA file", process_args("nmea", "missing.nmea"), 3,
       "ERROR   - QuenloFileNotFoundError: NMEA file not found: missing.nmea"},
      {"the import directory is checked first",
       {"process", "nosuch", "--geotag_source", "gpx"},
       3,
       "ERROR   - QuenloFileNotFoundError: Import directory not found: nosuch"},
      {"binary junk as GPX", process_args("gpx", "junk.gpx"), 1,
       "ERROR   - ParseError: Cannot read GPX file junk.gpx: ..."},
      {"another XML document as GPX", process_args("gpx", "kml.gpx"), 1,
       "ERROR   - ParseError: Cannot read GPX file kml.gpx: not a GPX document (the root element "
       "is <kml>)"},
      {"fixes without a date", process_args("nmea", "undated.nmea"), 1,
       "ERROR   - ParseError: NMEA file undated.nmea has 1 GGA fixes but no GPRMC sentence with a "
       "date to date them"},
      {"a bad checksum", process_args("nmea", "bad_sum.nmea"), 1,
       "ERROR   - ChecksumError: bad_sum.nmea line 1: ..."},
      {"an offset that is not a number",
       process_args("gpx", "kml.gpx", {"--interpolation_offset_time", "nan"}), 2,
       "ERROR   - QuenloBadParameterError: Invalid interpolation_offset_time: nan (expected a "
       "finite number of seconds, at most 10000 years)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_tool(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const auto lines = log_lines(r.err);
    // Stops the test here because calling back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    if (c.last_line.ends_with("...")) {
      // Drops the three dots and searches backwards from position 0, which can only match at the
      // very start, so this is a prefix test.
      EXPECT_EQ(lines.back().rfind(c.last_line.substr(0, c.last_line.size() - 3), 0), 0u)
          << lines.back();
    } else {
      EXPECT_EQ(lines.back(), c.last_line);
    }
    EXPECT_FALSE(stdfs::exists(dir / DESC_FILE));
  }
}

}  // namespace
}  // namespace quenlo_tools::testing
