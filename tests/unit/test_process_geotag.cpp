// The geotag stage's checks and the EXIF source's per-image records; the test
// write of the finalize stage.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/geotag/geotag_from_exif.hpp"
#include "quenlo_tools/process/process_finalize.hpp"
#include "quenlo_tools/process/process_geotag_properties.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/support/log.hpp"
#include "support/captured_log.hpp"
#include "support/exif_fixture.hpp"
#include "support/jpeg_builder.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools {
namespace {

using testing::CapturedLog;
using testing::TestDir;

// Builds a JPEG whose position reads as -33.5, 151.25: 33/1 30/1 0/1 is 33 + 30/60 = 33.5,
// negative because of the S reference, and 151 + 15/60 = 151.25. No longitude reference is set,
// and the tests below expect a positive longitude without one. They also spell out this position
// and time, so a change here has to be carried into their expected records.
std::string geotagged_jpeg(std::vector<fixtures::ExifEntry> extra = {}) {
  std::vector<fixtures::ExifEntry> entries = {
      {"Exif.GPSInfo.GPSLatitudeRef", "Ascii", "S"},
      {"Exif.GPSInfo.GPSLatitude", "Rational", "33/1 30/1 0/1"},
      {"Exif.GPSInfo.GPSLongitude", "Rational", "151/1 15/1 0/1"},
      {"Exif.Photo.DateTimeOriginal", "Ascii", "2021:03:04 12:34:56"},
  };
  // Extras go behind the base entries, so a caller names just the tags it adds.
  entries.insert(entries.end(), extra.begin(), extra.end());
  return fixtures::jpeg_with_exif(entries);
}

// Each case compares the whole message. Where a case breaks two rules at once, the message tells
// which check came first.
TEST(ProcessGeotag, PathChecksComeInTheDocumentedOrder) {
  TestDir dir;
  dir.write("photos/a.jpg", geotagged_jpeg());
  dir.write("track.gpx", "<gpx/>");
  const std::string photos = (dir / "photos").string();
  const std::string missing = (dir / "missing").string();
  struct Case {
    const char* name;
    std::string import_path, source;
    std::optional<std::string> source_path, video_import_path;
    std::string message;
  };
  // The first case has neither an import directory nor a track path, and must report the
  // directory. The third gives an existing directory as the NMEA file, which is refused like a
  // path that does not exist. In the last two the path in the message shows which of the two
  // options was used.
  const Case cases[] = {
      {"the import directory first, whatever the source", missing, "gpx", std::nullopt,
       std::nullopt, "Import directory not found: " + missing},
      {"a track file is required", photos, "gpx", std::nullopt, std::nullopt,
       "Geotag source path is required"},
      {"a track file must be a file", photos, "nmea", photos, std::nullopt,
       "NMEA file not found: " + photos},
      {"a missing track file", photos, "gpx", missing, std::nullopt,
       "GPX file not found: " + missing},
      {"video sources need a path or the video import path", photos, "camm", std::nullopt,
       std::nullopt, "Geotag source path is required"},
      {"the video import path stands in", photos, "gopro_videos", std::nullopt, missing,
       "GoPro video file or directory not found: " + missing},
      {"the source path wins over the video import path", photos, "blackvue_videos", missing,
       photos, "BlackVue video file or directory not found: " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GeotagOptions o;
    o.import_path = c.import_path;
    o.geotag_source = c.source;
    o.geotag_source_path = c.source_path;
    o.video_import_path = c.video_import_path;
    try {
      process_geotag_properties(o);
      // ADD_FAILURE records the failure without throwing or returning, so the remaining cases
      // still run.
      ADD_FAILURE() << "no error";
    } catch (const QuenloError& e) {
      // An option that was not given and a path that does not exist share this kind; the text
      // alone tells them apart.
      EXPECT_EQ(e.kind(), ErrorKind::QuenloFileNotFoundError);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ProcessGeotag, OnlyBuiltSourcesAreOfferedButAllTrackSourcesAreNamed) {
  // The order of the names counts, since vectors are compared element by element. The second list
  // is the first one without exif, which reads the images themselves and needs no track.
  EXPECT_EQ(geotag_source_names(), (std::vector<std::string>{"exif", "gpx", "gopro_videos", "nmea",
                                                             "blackvue_videos", "camm"}));
  EXPECT_EQ(track_geotag_source_names(),
            (std::vector<std::string>{"gpx", "gopro_videos", "nmea", "blackvue_videos", "camm"}));
  GeotagOptions o;
  // The current directory passes the import directory check, which comes first, so the unknown
  // source name is what gets reported.
  o.import_path = ".";
  o.geotag_source = "nosuch";
  EXPECT_THROW(process_geotag_properties(o), std::logic_error);
}

// With a video import path, a track source gets only the frames sampled
// from those videos, from every subdirectory; skip_subfolders limits which
// videos count.
TEST(ProcessGeotag, TrackSourcesWithVideosGetOnlyTheirFrames) {
  TestDir dir;
  dir.write("videos/A.mp4", "");
  dir.write("videos/nested/B.mp4", "");
  // A.mp4 and B.mp4 exist under videos, each with a frame in a folder of the same name. C.mp4 has
  // a frame folder but no video, and other.jpg lies in no video's folder, so neither of these two
  // may be listed.
  for (const char* frame : {"frames/A.mp4/A_000001.jpg", "frames/x/B.mp4/B_000001.jpg",
                            "frames/C.mp4/C_000001.jpg", "frames/other.jpg"}) {
    dir.write(frame, geotagged_jpeg());
  }
  dir.write("log.nmea", "");
  struct Case {
    bool skip_subfolders;
    std::vector<std::string> images;
  };
  // With skip_subfolders, videos/nested/B.mp4 no longer counts and its frame drops out with it.
  // The frame of A.mp4 stays although it lies in a subfolder of the import path.
  const Case cases[] = {{false, {"A.mp4/A_000001.jpg", "x/B.mp4/B_000001.jpg"}},
                        {true, {"A.mp4/A_000001.jpg"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip_subfolders);
    GeotagOptions o;
    o.import_path = (dir / "frames").string();
    o.geotag_source = "nmea";
    o.geotag_source_path = (dir / "log.nmea").string();
    o.video_import_path = (dir / "videos").string();
    o.skip_subfolders = c.skip_subfolders;
    std::vector<std::string> images;
    // An empty log: every listed image gets the empty-track record.
    for (const Record& r : process_geotag_properties(o)) {
      // An error record keeps its filename at the top level, so the records still tell which
      // images were picked.
      EXPECT_EQ(r["error"]["type"], "QuenloGPXEmptyError");
      images.push_back(r["filename"]);
    }
    EXPECT_EQ(images, c.images);
  }
}

TEST(ProcessGeotag, InvalidDescriptionsBecomeValidationErrorRecords) {
  // 90 and -180 are the outermost latitude and longitude, so this description also pins the limits
  // as inclusive.
  Record valid = {{"QNLLatitude", 90.0},
                  {"QNLLongitude", -180.0},
                  {"QNLCaptureTime", "2021_03_04_05_06_07_891"},
                  {"filename", "a.jpg"}};
  const Record copy = valid;
  EXPECT_EQ(validate_and_fail_desc(valid), copy);

  Record invalid = copy;
  // One degree past the limit is enough; the other fields stay valid, so the latitude alone causes
  // the error.
  invalid["QNLLatitude"] = 91.0;
  const Record out = validate_and_fail_desc(invalid);
  // The error has to be the first key. With a size of 2, just the error and the filename are left
  // at the top level, and the coordinates and time are gone from there.
  EXPECT_EQ(out.begin().key(), "error");
  EXPECT_EQ(out["error"]["type"], "ValidationError");
  EXPECT_EQ(out["filename"], "a.jpg");
  EXPECT_EQ(out.size(), 2u);
}

TEST(ProcessGeotag, TheExifSourceGivesOneRecordPerImageInOrder) {
  TestDir dir;
  dir.write("a.jpg", geotagged_jpeg({{"Exif.GPSInfo.GPSImgDirection", "Rational", "90/1"},
                                     {"Exif.GPSInfo.GPSAltitude", "Rational", "1234/10"},
                                     {"Exif.GPSInfo.GPSAltitudeRef", "Byte", "1"},
                                     {"Exif.Image.Orientation", "Short", "6"},
                                     {"Exif.Image.Make", "Ascii", "Cam"},
                                     {"Exif.Image.Model", "Ascii", "M"}}));
  dir.write("b.jpg", geotagged_jpeg());
  CapturedLog log;
  // The list is neither in alphabetical order nor in the order of writing, so the results can
  // match it only by following the list itself: b.jpg is out[0], gone.jpg out[1] and a.jpg out[2].
  geotag::GeotagFromEXIF source(dir.path().string(), {"b.jpg", "gone.jpg", "a.jpg"});
  const Records out = source.to_description();
  ASSERT_EQ(out.size(), 3u);

  // The altitude 1234/10 is 123.4, and the reference of 1 puts it below sea level, hence -123.4.
  // The time has no fraction of a second in the EXIF data, so its milliseconds are 000.
  const Record expected_a = {{"QNLLatitude", -33.5},
                             {"QNLLongitude", 151.25},
                             {"QNLCaptureTime", "2021_03_04_12_34_56_000"},
                             {"filename", "a.jpg"},
                             {"QNLCompassHeading", compass_heading(90.0)},
                             {"QNLAltitude", -123.4},
                             {"QNLOrientation", 6},
                             {"QNLDeviceMake", "Cam"},
                             {"QNLDeviceModel", "M"}};
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(out[2].dump(), expected_a.dump());
  // Without direction, altitude, make and model those keys are absent; the
  // orientation defaults to 1.
  const Record expected_b = {{"QNLLatitude", -33.5},
                             {"QNLLongitude", 151.25},
                             {"QNLCaptureTime", "2021_03_04_12_34_56_000"},
                             {"filename", "b.jpg"},
                             {"QNLOrientation", 1}};
  EXPECT_EQ(out[0].dump(), expected_b.dump());

  // An unreadable image yields an error record in its own place, so the images after it are still
  // read and keep their positions.
  EXPECT_EQ(out[1]["filename"], "gone.jpg");
  EXPECT_EQ(out[1]["error"]["type"], "OSError");
  const std::string gone = (dir / "gone.jpg").string();
  EXPECT_NE(log.text().find("WARNING - Unknown error reading EXIF from image " + gone),
            std::string::npos)
      << log.text();
  // The directory holds two images, yet an empty list gives no records: the source works from the
  // list and does not scan the directory.
  EXPECT_TRUE(geotag::GeotagFromEXIF(dir.path().string(), {}).to_description().empty());
}

TEST(ProcessGeotag, TheTestWriteFailsImagesWhoseDescriptionCannotBeEmbedded) {
  TestDir dir;
  const std::string jpeg = geotagged_jpeg();
  dir.write("ok.jpg", jpeg);
  dir.write("big.jpg", jpeg);
  // The length is passed because the bytes contain NULs; without it the string would end after the
  // first three characters.
  dir.write("tiff.tif", std::string("II*\0\x08\0\0\0\0\0", 10));
  Record desc = {{"QNLLatitude", -33.5},
                 {"QNLLongitude", 151.25},
                 {"QNLCaptureTime", "2021_03_04_12_34_56_000"},
                 {"filename", "ok.jpg"}};
  CapturedLog log;
  // The call gets a copy, so desc stays as the reference for the comparison and as the base of the
  // two failing descriptions.
  Record ok = desc;
  EXPECT_EQ(verify_exif_write(dir.path().string(), ok), desc);

  // A description larger than an EXIF segment can hold (a long custom tag).
  Record big = desc;
  big["filename"] = "big.jpg";
  // A JPEG segment stores its length in two bytes, which allows at most 65,535, so a value of
  // 70,000 characters cannot fit whatever else is in the description.
  big["QNLMetaTags"] = {{"strings", {{{"key", "k"}, {"value", std::string(70'000, 'x')}}}}};
  const Record failed = verify_exif_write(dir.path().string(), big);
  EXPECT_EQ(failed["error"]["type"], "InvalidImageDataError");
  EXPECT_EQ(failed["filename"], "big.jpg");

  Record tiff = desc;
  tiff["filename"] = "tiff.tif";
  EXPECT_EQ(verify_exif_write(dir.path().string(), tiff)["error"]["type"], "InvalidImageDataError");
  // Neither is an unknown failure worth a warning, and no photo changed.
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(fs::read_file(dir / "big.jpg"), jpeg);
}

// Images are test-written on several threads: the records keep the list's
// order, and the warnings of unexpected failures come in that order too.
TEST(ProcessGeotag, TheTestWriteOfManyImagesKeepsTheirOrder) {
  TestDir dir;
  const std::string jpeg = geotagged_jpeg();
  Records descs;
  std::vector<std::string> expected_types;
  std::string expected_warnings;
  for (int i = 0; i < 600; ++i) {
    Record desc = {{"QNLLatitude", -33.5 + i * 1e-4},
                   {"QNLLongitude", 151.25},
                   {"QNLCaptureTime", "2021_03_04_12_34_56_000"},
                   {"filename", "p" + std::to_string(i) + ".jpg"}};
    // Three outcomes are mixed over the list: 67 images do not exist (multiples of 9), 41 have a
    // tag that is too large (other multiples of 13) and 492 succeed. The test for 9 comes first,
    // so 117, a multiple of both, counts as not existing.
    if (i % 9 == 0) {
      desc["filename"] = "missing" + std::to_string(i) + ".jpg";
      expected_types.push_back("OSError");
      // Collected in list order and without separators, so one comparison later covers the number,
      // the paths and the order of the warnings.
      expected_warnings += "Unknown error test writing image " +
                           (dir / desc["filename"].get<std::string>()).string();
    } else {
      dir.write(desc["filename"].get<std::string>(), jpeg);
      if (i % 13 == 0) {
        desc["QNLMetaTags"] = {{"strings", {{{"key", "k"}, {"value", std::string(70'000, 'x')}}}}};
        expected_types.push_back("InvalidImageDataError");
      } else {
        // An empty type stands for an image that must come through without an error.
        expected_types.push_back("");
      }
    }
    descs.push_back(std::move(desc));
  }
  FinalizeOptions options;
  options.import_path = dir.path().string();
  // The list contains failures on purpose, and the test needs the stage to write its records
  // rather than stop on them.
  options.skip_process_errors = true;
  options.desc_path = "-";
  CapturedLog log;
  std::ostringstream out;
  process_finalize(options, descs, out);

  // Parsing the whole stream also shows that nothing but the JSON went to the output.
  const Record written = Record::parse(out.str());
  ASSERT_EQ(written.size(), descs.size());
  std::string warnings;
  std::istringstream lines(log.text());
  // Cuts each warning from its fixed text up to the next colon, which leaves out the cause that
  // follows the path. This works as long as the test directory's path has no colon. Other log
  // lines are skipped.
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("Unknown error test writing image ");
    if (at != std::string::npos) warnings += line.substr(at, line.find(':', at) - at);
  }
  EXPECT_EQ(warnings, expected_warnings);
  for (std::size_t i = 0; i < descs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(written[i]["filename"], descs[i]["filename"]);
    const Record* error = written[i].contains("error") ? &written[i]["error"] : nullptr;
    EXPECT_EQ(error ? (*error)["type"].get<std::string>() : "", expected_types[i]);
    if (!error) {
      // The latitude differs from image to image by 0.0001 degrees, so a description that ended up
      // under another image's name would show here.
      EXPECT_EQ(written[i]["QNLLatitude"], descs[i]["QNLLatitude"]);
    }
  }
}

// A Ctrl-C before the file is in place keeps the previous one whole and
// leaves nothing beside it; a standard output that cannot take the text fails
// the stage instead of passing for written.
TEST(ProcessGeotag, TheDescriptionFileIsWrittenWholeOrNotAtAll) {
  TestDir dir;
  dir.write("a.jpg", geotagged_jpeg());
  const Records descs = {{{"QNLLatitude", -33.5},
                          {"QNLLongitude", 151.25},
                          {"QNLCaptureTime", "2021_03_04_12_34_56_000"},
                          {"filename", "a.jpg"}}};
  FinalizeOptions options;
  options.import_path = dir.path().string();
  const auto previous = dir.write("quenlo_image_description.json", "previous");
  std::ostringstream unused;
  {
    // The scope has to exist before the signal is raised, as the default action of SIGINT would
    // end the test program. It is closed before the second half, which must fail because of its
    // stream and not because of this interrupt.
    const interrupt::InterruptScope scope;
    ASSERT_EQ(::raise(SIGINT), 0);
    try {
      process_finalize(options, descs, unused);
      ADD_FAILURE() << "not interrupted";
    } catch (const QuenloError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Interrupted);
    }
  }
  EXPECT_EQ(fs::read_file(previous), "previous");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  // A directory iterator gives entries in no fixed order. Exactly these two names means that no
  // temporary file was left behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "quenlo_image_description.json"}));

  options.desc_path = "-";
  std::ostringstream broken;
  // With badbit set, every write to the stream fails without an exception, so the stage has to
  // look at the stream's state to notice.
  broken.setstate(std::ios::badbit);
  try {
    process_finalize(options, descs, broken);
    ADD_FAILURE() << "a failed write passed";
  } catch (const QuenloError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::OSError);
    // Searching backwards from position 0 can match just at the start, so this is a prefix test
    // and leaves the rest of the message open.
    EXPECT_EQ(
        std::string(e.what()).rfind("Failed to write the image descriptions to standard output", 0),
        0u)
        << e.what();
  }
}

}  // namespace
}  // namespace quenlo_tools
