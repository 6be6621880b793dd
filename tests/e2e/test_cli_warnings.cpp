// What the tool says where a run would otherwise go wrong quietly: an option
// that has no effect, a folder with nothing in it, a track file of the other
// kind, a zone offset that is dropped, a geotag source that cannot place
// video frames, failed images that share one cause, and an upload with
// nothing ready. Each case checks the exact lines, in order, each said once.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/exif_fixture.hpp"
#include "support/run_tool.hpp"
#include "support/test_dir.hpp"
#include "support/track_files.hpp"

namespace quenlo_tools::testing {
namespace {

using fixtures::gpx_track;
using fixtures::nmea_track;
using fixtures::track_photo;

// Photos at these seconds after 12:00:00, without a position of their own.
std::function<void(const TestDir&)> photos_at(std::vector<double> seconds,
                                              std::function<void(const TestDir&)> more = {}) {
  // Both arguments are captured by value: the case table keeps this function and calls it long
  // after the call of photos_at has ended.
  return [seconds, more](const TestDir& dir) {
    for (std::size_t i = 0; i < seconds.size(); ++i) {
      // Photos are named by their index, 0.jpg, 1.jpg and so on, so two equal times still give two
      // files. A time may be negative: -7200 + 10 stands for 10:00:10.
      dir.write("photos/" + std::to_string(i) + ".jpg", track_photo(seconds[i]));
    }
    // `more` is empty by default, and calling an empty std::function throws. It runs after the
    // photos are written, to add a track or another photo beside them.
    if (more) more(dir);
  };
}

// A setup that writes one file, its path relative to the test directory. It serves as a case's
// whole setup or as the `more` of photos_at.
std::function<void(const TestDir&)> file(std::string name, std::string content) {
  return [name, content](const TestDir& dir) { dir.write(name, content); };
}

// The hint depends on the cause and not on the error type: the case with two different causes also
// fails with QuenloGeoTaggingError alone, yet must end without this line. It has no closing "...",
// so it is compared as a whole.
const std::string NO_GPS_HINT =
    "INFO    - Hint: every failed image failed for the same reason: its EXIF holds no GPS "
    "position; to place the images on a GPS track instead, use --geotag_source gpx or nmea with "
    "--geotag_source_path TRACK_FILE (for frames sampled from videos: --geotag_source "
    "gopro_videos, blackvue_videos or camm)";

// One run of the tool and what it must leave in its log. Log lines that match none of the expected
// ones are tolerated, so a case names just the lines it is about.
struct Case {
  const char* name;
  // May be empty; the run then starts with nothing but an empty photos folder.
  std::function<void(const TestDir&)> setup;
  std::vector<std::string> args;
  // The exit status. In these cases 6 goes with images that failed to process, 3 with a path that
  // does not exist and 1 with a track file that cannot be parsed, while a mere warning leaves it
  // at 0.
  int status;
  // Each appears once, in this order; one ending in "..." is a line's start.
  std::vector<std::string> lines;
  // Compared by matches() too, so it may end in "..." like the others; it is not counted or
  // ordered against `lines`.
  std::string last;  // the last log line
};

// Compares a log line with an expected one. "ERROR   - ParseError: Cannot read GPX file track.gpx:
// ..." accepts any line that begins with the text before the dots, so the parser's own wording may
// vary.
bool matches(const std::string& line, const std::string& expected) {
  const std::string_view dots = "...";
  // The size is checked first because the subtraction is unsigned: for a text shorter than three
  // characters it would wrap around, and compare() would throw for a position past the end.
  if (expected.size() >= dots.size() &&
      expected.compare(expected.size() - dots.size(), dots.size(), dots) == 0) {
    // With position 0, rfind looks at the line's start and nowhere else, which makes it a test for
    // a prefix.
    return line.rfind(expected.substr(0, expected.size() - dots.size()), 0) == 0;
  }
  return line == expected;
}

TEST(CliWarnings, NoSilentWrongResults) {
  const std::vector<Case> cases = {
      {"a source path that the EXIF source does not read",
       photos_at({0}),
       {"process", "photos", "--geotag_source_path", "track.gpx"},
       6,
       {"WARNING - --geotag_source_path track.gpx is ignored: --geotag_source exif does not read "
        "it (only gpx, gopro_videos, nmea, blackvue_videos, camm do)",
        "WARNING -        1 images failed due to QuenloGeoTaggingError",
        "ERROR   - QuenloProcessError: Failed to process 1 images. To skip these errors, specify "
        "--skip_process_errors"},
       NO_GPS_HINT},
      {"failed images with different causes get no hint",
       photos_at({0}, file("photos/gps_only.jpg",
                           fixtures::jpeg_with_exif(
                               {{"Exif.GPSInfo.GPSLatitudeRef", "Ascii", "N"},
                                {"Exif.GPSInfo.GPSLatitude", "Rational", "48/1 0/1 0/1"},
                                {"Exif.GPSInfo.GPSLongitudeRef", "Ascii", "E"},
                                {"Exif.GPSInfo.GPSLongitude", "Rational", "11/1 0/1 0/1"}}))),
       {"process", "photos"},
       6,
       {"WARNING -        2 images failed due to QuenloGeoTaggingError"},
       "ERROR   - QuenloProcessError: Failed to process 2 images. To skip these errors, specify "
       "--skip_process_errors"},
      {"a folder without images",
       file("photos/notes.txt", "no photo here"),
       {"process", "photos"},
       0,
       {"WARNING - No images found in photos", "INFO    -        0 images read in total"},
       "INFO    - Check the image description file for details: "
       "photos/quenlo_image_description.json"},
      {"photos outside the track",
       photos_at({600, 610}, file("track.gpx", gpx_track())),
       {"process", "photos", "--geotag_source", "gpx", "--geotag_source_path", "track.gpx"},
       6,
       {"WARNING -        2 images failed due to QuenloOutsideGPXTrackError"},
       "INFO    - Hint: every failed image failed for the same reason: its capture time lies "
       "outside the GPS track; if the camera clock was off, shift the images with "
       "--interpolation_offset_time SECONDS, or align the earliest with the track's start with "
       "--interpolation_use_gpx_start_time"},
      {"an NMEA log given as GPX",
       photos_at({15}, file("track.gpx", nmea_track())),
       {"process", "photos", "--geotag_source", "gpx", "--geotag_source_path", "track.gpx"},
       1,
       {"ERROR   - ParseError: Cannot read GPX file track.gpx: ..."},
       "INFO    - Hint: track.gpx looks like an NMEA log: read it with --geotag_source nmea"},
      {"a GPX file given as an NMEA log",
       photos_at({15}, file("track.nmea", gpx_track())),
       {"process", "photos", "--geotag_source", "nmea", "--geotag_source_path", "track.nmea"},
       6,
       {"WARNING - The NMEA file track.nmea holds no $GPGGA fixes and looks like a GPX file: read "
        "it with --geotag_source gpx",
        "WARNING -        1 images failed due to QuenloGPXEmptyError"},
       "INFO    - Hint: every failed image failed for the same reason: the geotag source holds no "
       "GPS points; check that --geotag_source names the kind of file or video given with "
       "--geotag_source_path"},
      {"track times with a zone offset",
       photos_at({15, 25}, file("track.gpx", gpx_track(true, "+02:00"))),
       {"process", "photos", "--geotag_source", "gpx", "--geotag_source_path", "track.gpx"},
       0,
       {"WARNING - Found 2 tracks in the GPX file track.gpx. Will merge points in all the tracks "
        "as a single track for interpolation",
        "WARNING - The times in the GPX file track.gpx carry the zone offset +02:00, which is "
        "dropped: each is read as the clock time written, as the photos' capture times are",
        "INFO    -        2 images processed and ready to be uploaded"},
       "INFO    - Check the image description file for details: "
       "photos/quenlo_image_description.json"},
      {"a camera clock off a track whose zone offset was dropped",
       photos_at({-7200 + 10, -7200 + 30}, file("track.gpx", gpx_track(false, "+02:00"))),
       {"process", "photos", "--geotag_source", "gpx", "--geotag_source_path", "track.gpx"},
       6,
       {"WARNING - The times in the GPX file track.gpx carry the zone offset +02:00, which is "
        "dropped: each is read as the clock time written, as the photos' capture times are",
        "WARNING - All images lie behind the GPS track, as if the camera clock were 2 hours "
        "behind the track's: --interpolation_use_gpx_start_time aligns the earliest with the "
        "track's start, --interpolation_offset_time 7200 shifts them all by that much (the "
        "track's times carried the zone offset +02:00, which was dropped)"},
       "INFO    - Hint: ..."},
      {"video frames with a source that cannot place them, said before sampling",
       {},
       {"video_process", "nowhere.mp4"},
       3,
       {"WARNING - --geotag_source exif cannot place sampled video frames: they carry a capture "
        "time but no position. Use a video source (gopro_videos, blackvue_videos, camm) or a "
        "track file (gpx, nmea with --geotag_source_path)"},
       "ERROR   - QuenloFileNotFoundError: Video file or directory not found: nowhere.mp4"},
      {"an upload of images that all failed",
       [](const TestDir& dir) {
         dir.write(".home/config", "[alice]\nuser_upload_token = t\n");
         // The record alone is enough for this case: a.jpg itself is never written. Its single
         // error record is where the "all 1 failed" of the expected warning comes from.
         dir.write("photos/quenlo_image_description.json",
                   R"([{"error": {"type": "QuenloGeoTaggingError", "message": "m"},)"
                   R"( "filename": "a.jpg"}])");
       },
       {"upload", "photos"},
       0,
       {"INFO    - Uploading import path: photos",
        "WARNING - No image in photos/quenlo_image_description.json is ready to upload: all 1 "
        "failed when processed (see their \"error\" records)"},
       "INFO    - Nothing uploaded. Bye."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that no photo, track or description file of one case
    // reaches the next.
    TestDir dir;
    // Made before the setup runs, so the folder exists even where a case writes nothing into it.
    std::filesystem::create_directories(dir / "photos");
    if (c.setup) c.setup(dir);
    const auto r = run_tool(dir.path(), c.args);
    // A wrong status does not end the case: the log lines below are still compared and tell more
    // about what went wrong.
    EXPECT_EQ(r.status, c.status) << r.err;
    const auto lines = log_lines(r.err);
    // The last line is read below, which an empty list does not have. Being an ASSERT, this ends
    // the whole test and not just the one case.
    ASSERT_FALSE(lines.empty()) << r.err;
    // Where the search for the next expected line starts. It moves past each line found, which is
    // what enforces the order.
    auto from = lines.begin();
    for (const std::string& expected : c.lines) {
      const auto is = [&](const std::string& line) { return matches(line, expected); };
      // Counted over the whole log and not from `from` on, so a warning said twice fails even when
      // its first appearance is in the right place.
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), is), 1) << expected << "\n" << r.err;
      // If the second expected line stands at index 1 and the third at index 0, the search for the
      // third starts at index 2 and does not find it.
      const auto at = std::find_if(from, lines.end(), is);
      EXPECT_NE(at, lines.end()) << "missing or out of order: " << expected << "\n" << r.err;
      // After a miss `from` stays where it was, so the remaining expected lines are still judged
      // on their own; stepping past end() would be undefined.
      if (at != lines.end()) from = at + 1;
    }
    EXPECT_TRUE(matches(lines.back(), c.last)) << r.err;
  }
}

}  // namespace
}  // namespace quenlo_tools::testing
