/*
 * Writes tags with ExifEdit and checks them by reading the image back with ExifRead. A test makes
 * an edit from JPEG bytes or a path, calls the add functions, then dumps the bytes or writes a
 * file; the reader's tags or extracted values are compared with exact rationals, texts or
 * tolerances. Failures are turned into text by verdict, so a test can check the kind and the
 * message together. Later tests cover blocks that are too large, entries that cannot be stored,
 * the bytes around the EXIF segment, files on disk and, where it is installed, exiftool.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/exif/exif_read.hpp"
#include "quenlo_tools/exif/exif_write.hpp"
#include "quenlo_tools/exif/image_file.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/log.hpp"
#include "support/captured_log.hpp"
#include "support/exif_fixture.hpp"
#include "support/jpeg_builder.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools {
namespace {

using fixtures::ExifEntry;
using testing::CapturedLog;
using Rationals = std::vector<geo::Rational>;

DateTime at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
            std::uint32_t us = 0) {
  return *make_datetime(y, mo, d, h, mi, s, us);
}

// Every tag of an image as the reader sees it.
ExifTags tags_of(const std::string& image) {
  return ExifRead::from_bytes(image, true).tags();
}

// Each call starts a new edit from a new image, so a tag added for one case of a table cannot
// satisfy the checks of the next.
ExifEdit blank_edit() {
  return ExifEdit::from_bytes(fixtures::tiny_jpeg());
}

// "ok", or the failure's kind name and message.
std::string verdict(const std::function<void()>& f) {
  // Catches QuenloError alone. An exception of another type leaves this function and fails the
  // test, so it cannot pass for an expected refusal.
  try {
    f();
  } catch (const QuenloError& e) {
    return std::string(e.kind_name()) + ": " + e.what();
  }
  return "ok";
}

TEST(ExifEditEncodings, PositionIsDegreesMinutesAndTruncatedSeconds) {
  struct Case {
    double lat, lon;
    const char* lat_ref;
    Rationals lat_value;
    const char* lon_ref;
    Rationals lon_value;
  };
  // For 48.8566 the whole part is 48 degrees, 0.8566 × 60 = 51.396 gives 51 minutes, and 0.396 ×
  // 60 = 23.76 seconds is stored as 237600000/10000000. For 2.3522 the seconds are 7.92, but the
  // floating-point product falls just short and is cut, not rounded, hence 79199999 and not
  // 79200000. The sign goes into the reference letter alone; a coordinate of 0 is not above zero,
  // so it gets S or W.
  const Case cases[] = {
      {48.8566,
       2.3522,
       "N",
       {{48, 1}, {51, 1}, {237600000, 10000000}},
       "E",
       {{2, 1}, {21, 1}, {79199999, 10000000}}},
      {-33.8688,
       151.2093,
       "S",
       {{33, 1}, {52, 1}, {76800000, 10000000}},
       "E",
       {{151, 1}, {12, 1}, {334800000, 10000000}}},
      {0.0, 0.0, "S", {{0, 1}, {0, 1}, {0, 10000000}}, "W", {{0, 1}, {0, 1}, {0, 10000000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lat);
    ExifEdit edit = blank_edit();
    edit.add_lat_lon(c.lat, c.lon);
    const ExifTags tags = tags_of(edit.dump_image_bytes());
    EXPECT_EQ(tags.at("GPS GPSLatitudeRef").text, c.lat_ref);
    EXPECT_EQ(tags.at("GPS GPSLatitude").rationals, c.lat_value);
    EXPECT_EQ(tags.at("GPS GPSLongitudeRef").text, c.lon_ref);
    EXPECT_EQ(tags.at("GPS GPSLongitude").rationals, c.lon_value);
  }
}

// Altitude and direction are stored in hundredths, cut and not rounded: 1234.567 becomes
// 123456/100. Altitude keeps its size in the rational and its sign in the reference byte, 1 for
// zero or below and 0 above. A direction is first brought into 0 to 360 by a floored modulo, so
// -90 becomes 270 and is stored as 27000/100.
TEST(ExifEditEncodings, AltitudeDirectionAndOrientation) {
  struct Case {
    const char* name;
    std::function<void(ExifEdit&)> add;
    const char* key;
    Rationals value;
    const char* ref_key;
    std::int64_t ref;  // BYTE reference, or -1 for the text "T"
  };
  const Case cases[] = {
      {"altitude below sea level",
       [](ExifEdit& e) { e.add_altitude(-12.345); },
       "GPS GPSAltitude",
       {{1234, 100}},
       "GPS GPSAltitudeRef",
       1},
      {"altitude 0 counts as below",
       [](ExifEdit& e) { e.add_altitude(0); },
       "GPS GPSAltitude",
       {{0, 100}},
       "GPS GPSAltitudeRef",
       1},
      {"altitude above",
       [](ExifEdit& e) { e.add_altitude(1234.567); },
       "GPS GPSAltitude",
       {{123456, 100}},
       "GPS GPSAltitudeRef",
       0},
      {"direction floored modulo",
       [](ExifEdit& e) { e.add_direction(-90); },
       "GPS GPSImgDirection",
       {{27000, 100}},
       "GPS GPSImgDirectionRef",
       -1},
      {"direction truncated",
       [](ExifEdit& e) { e.add_direction(359.999); },
       "GPS GPSImgDirection",
       {{35999, 100}},
       "GPS GPSImgDirectionRef",
       -1},
      {"direction 360 is 0",
       [](ExifEdit& e) { e.add_direction(360); },
       "GPS GPSImgDirection",
       {{0, 100}},
       "GPS GPSImgDirectionRef",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExifEdit edit = blank_edit();
    c.add(edit);
    const ExifTags tags = tags_of(edit.dump_image_bytes());
    EXPECT_EQ(tags.at(c.key).rationals, c.value);
    if (c.ref < 0) {
      EXPECT_EQ(tags.at(c.ref_key).text, "T");
    } else {
      EXPECT_EQ(tags.at(c.ref_key).integers, std::vector<std::int64_t>{c.ref});
    }
  }

  // One edit takes the refused and then the accepted values, so a refusal must leave it usable. 0
  // and 9 lie just outside the accepted range, 1 and 8 are its ends.
  ExifEdit edit = blank_edit();
  for (int bad : {0, 9}) {
    EXPECT_EQ(verdict([&] { edit.add_orientation(bad); }),
              "ValueError: orientation value " + std::to_string(bad) + " must be in range(1, 9)");
  }
  for (int good : {1, 8}) {
    edit.add_orientation(good);
    EXPECT_EQ(ExifRead::from_bytes(edit.dump_image_bytes()).extract_orientation(), good);
  }
  // NaN and infinity have no degrees or hundredths to store. The first ten characters are the kind
  // name, so the wording of the message is left open.
  EXPECT_EQ(verdict([&] { edit.add_lat_lon(NAN, 0); }).substr(0, 10), "ValueError");
  EXPECT_EQ(verdict([&] { edit.add_direction(INFINITY); }).substr(0, 10), "ValueError");
}

TEST(ExifEditEncodings, DateTimeOriginalCarriesMilliseconds) {
  // Starts from a file with old sub-seconds in three tags, because a reader that finds one of them
  // would add it to the new time. After the edit the Exif directory's SubSecTimeOriginal must be
  // replaced, and the copy in IFD0 and SubSecTimeDigitized must be gone. The microseconds 789999
  // are cut to 789 milliseconds; rounding would give 790.
  ExifEdit edit = ExifEdit::from_bytes(fixtures::jpeg_with_exif(
      {{"Exif.Image.0x9291", "Ascii", "900"},  // SubSecTimeOriginal in IFD0
       {"Exif.Photo.SubSecTimeOriginal", "Ascii", "500"},
       {"Exif.Photo.SubSecTimeDigitized", "Ascii", "400"},
       {"Exif.Photo.DateTimeOriginal", "Ascii", "1999:01:01 00:00:00"}}));
  edit.add_date_time_original(at(2021, 3, 4, 12, 34, 56, 789999));
  ExifTags tags = tags_of(edit.dump_image_bytes());
  EXPECT_EQ(tags.at("EXIF DateTimeOriginal").text, "2021:03:04 12:34:56.789");
  EXPECT_EQ(tags.at("EXIF SubSecTimeOriginal").text, "789");
  EXPECT_FALSE(tags.contains("Image SubSecTimeOriginal"));
  EXPECT_FALSE(tags.contains("EXIF SubSecTimeDigitized"));

  // A whole second: the old sub-seconds (500) must not come back.
  edit.add_date_time_original(at(2021, 3, 4, 12, 34, 57));
  // The same edit is used a second time, so the 789 written above must not survive either: with it
  // the time read back would end in 57.789 and differ from the whole second.
  EXPECT_EQ(ExifRead::from_bytes(edit.dump_image_bytes()).extract_capture_time(),
            at(2021, 3, 4, 12, 34, 57));
}

TEST(ExifEditEncodings, DescriptionIsAsciiJson) {
  ExifEdit edit = blank_edit();
  // The text must keep the order of the members, write 48.0 with its fraction so that it stays a
  // floating-point number, and escape the é, since the tag holds ASCII.
  const Record desc = {{"QNLLatitude", 48.0}, {"QNLOrientation", 8}, {"QNLCameraMake", "café"}};
  edit.add_image_description(desc);
  EXPECT_EQ(tags_of(edit.dump_image_bytes()).at("Image ImageDescription").text,
            R"({"QNLLatitude": 48.0, "QNLOrientation": 8, "QNLCameraMake": "caf\u00e9"})");
}

TEST(ExifEditRoundTrip, TheReaderReadsWhatTheWriterWrote) {
  struct Case {
    double lat, lon, altitude, direction;
    DateTime time;
    int orientation;
  };
  // The first row has microseconds that must be cut, the second a time of exactly one millisecond.
  // In the third, 89.9999999 degrees gives 59 minutes and 59.99964 seconds, so seconds rounded to
  // a few digits would reach 60; its date is a leap day with no sub-seconds at all.
  const Case cases[] = {
      {48.8566, 2.3522, 35.25, 123.45, at(2021, 3, 4, 12, 34, 56, 789999), 6},
      {-33.8688, -151.2093, -10.5, 359.999, at(2019, 12, 31, 23, 59, 59, 1000), 1},
      {89.9999999, 179.9999999, 8848.86, 0, at(2000, 2, 29, 0, 0, 0), 8},
  };
  // Over a camera file that already holds all these tags.
  const std::string camera =
      fixtures::jpeg_with_exif({{"Exif.Image.Make", "Ascii", "Canon"},
                                {"Exif.Photo.DateTimeOriginal", "Ascii", "2010:01:01 00:00:00"},
                                {"Exif.Photo.SubSecTimeOriginal", "Ascii", "5"},
                                {"Exif.GPSInfo.GPSLatitude", "Rational", "1/1 2/1 3/1"},
                                {"Exif.GPSInfo.GPSLatitudeRef", "Ascii", "S"},
                                {"Exif.GPSInfo.GPSImgDirection", "Rational", "5/1"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lat);
    ExifEdit edit = ExifEdit::from_bytes(camera);
    edit.add_lat_lon(c.lat, c.lon);
    edit.add_altitude(c.altitude);
    edit.add_direction(c.direction);
    edit.add_date_time_original(c.time);
    edit.add_orientation(c.orientation);
    edit.add_image_description(Record{{"QNLCaptureTime", "x"}});
    const ExifRead back = ExifRead::from_bytes(edit.dump_image_bytes());
    // The reader returns longitude first, while add_lat_lon takes latitude first.
    const auto [lon, lat] = back.extract_lon_lat();
    // Seconds × 10^7, truncated: within 1e-7 s of arc.
    EXPECT_NEAR(*lat, c.lat, 1e-7 / 3600 * 2);
    // 1e-7 s of arc is about 2.8e-11 degrees; twice that leaves room for floating-point error on
    // top of the cut.
    EXPECT_NEAR(*lon, c.lon, 1e-7 / 3600 * 2);
    // Cutting to hundredths loses less than 0.01: a direction of 359.999 comes back as 359.99,
    // which is 0.009 off.
    EXPECT_NEAR(*back.extract_altitude(), c.altitude, 0.01);
    EXPECT_NEAR(*back.extract_direction(), std::fmod(c.direction, 360.0), 0.01);
    // The expected time is floored to milliseconds because the writer drops the rest: 0.789999 s
    // comes back as 0.789 s.
    EXPECT_EQ(back.extract_capture_time(), std::chrono::floor<std::chrono::milliseconds>(c.time));
    EXPECT_EQ(back.extract_orientation(), c.orientation);
    EXPECT_EQ(back.extract_make(), "Canon");
  }
}

TEST(ExifEditSafeDump, DropsTheThumbnailOnceWhenTheBlockIsTooLarge) {
  // The length field of a JPEG segment has two bytes, so an EXIF block has to stay below 64 KiB.
  // This thumbnail and the description of 40000 characters pass that limit together, while the
  // description alone fits, so dropping the thumbnail is enough to rescue the dump.
  const std::string thumbnail = fixtures::jpeg_of_size(30000);
  const std::string photo = fixtures::jpeg_with_exif_block(
      fixtures::exif_block({{"Exif.Image.Make", "Ascii", "Canon"}}, thumbnail));
  ASSERT_TRUE(tags_of(photo).contains("Thumbnail JPEGInterchangeFormat") ||
              ExifRead::from_bytes(photo, true).tags().contains("Thumbnail JPEGInterchangeFormat"));

  const CapturedLog log(log::Level::debug);
  ExifEdit edit = ExifEdit::from_bytes(photo);
  edit.add_image_description(Record{{"QNLText", std::string(40000, 'x')}});
  const std::string out = edit.dump_image_bytes();
  const ExifTags tags = ExifRead::from_bytes(out, true).tags();
  EXPECT_TRUE(tags.contains("Image ImageDescription"));
  EXPECT_EQ(tags.at("Image Make").text, "Canon");
  EXPECT_FALSE(tags.contains("Thumbnail JPEGInterchangeFormat"));
  EXPECT_NE(log.text().find("InvalidImageDataError on dumping -- removing thumbnail and 1st: "),
            std::string::npos);

  // Too large even without it: the failure is passed on.
  edit.add_image_description(Record{{"QNLText", std::string(70000, 'x')}});
  EXPECT_EQ(verdict([&] { edit.dump_image_bytes(); }).substr(0, 22), "InvalidImageDataError:");
}

// An entry the library cannot store is taken out and the dump is tried again, unless it is a tag
// the writer itself writes, as GPSLatitudeRef is: then the dump fails and names the tag.
TEST(ExifEditSafeDump, RemovesUnserialisableTagsButNotTheWrittenOnes) {
  // Type 0 is no TIFF type: a damaged entry the library cannot store.
  struct Case {
    const char* name;
    std::string block;
    const char* expected;  // "ok", or the start of the failure
  };
  // Each raw entry is tag, type, count and value; 0x0112 with the value 6 is the orientation that
  // has to survive. The second row uses number 0x0002, which means GPSLatitude only inside the GPS
  // directory, so an entry must be judged by its directory as well as its number.
  const Case cases[] = {
      {"in the Exif directory", fixtures::raw_exif_block({{0x0112, 3, 1, 6}}, {{0x9999, 0, 1, 0}}),
       "ok"},
      {"numbered like GPSLatitude, in the interoperability directory",
       fixtures::raw_exif_block({{0x0112, 3, 1, 6}}, {}, {}, {{0x0002, 0, 1, 0}}), "ok"},
      {"GPSLatitudeRef itself",
       fixtures::raw_exif_block({{0x0112, 3, 1, 6}}, {}, {{0x0001, 0, 2, 0x4E}}),
       "ExifError: Cannot serialise EXIF: Exif.GPSInfo.GPSLatitudeRef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CapturedLog log(log::Level::debug);
    ExifEdit edit = ExifEdit::from_bytes(fixtures::jpeg_with_exif_block(c.block));
    edit.add_image_description(Record{{"QNLCaptureTime", "x"}});
    std::string out;
    const std::string v = verdict([&] { out = edit.dump_image_bytes(); });
    EXPECT_EQ(v.substr(0, std::string_view(c.expected).size()), c.expected);
    // Expected in the failing case too: the message is logged before the writer finds that it may
    // not remove that tag.
    EXPECT_NE(log.text().find("Found invalid EXIF tag -- removing it and retry: "),
              std::string::npos);
    if (v == "ok") {
      const ExifRead back = ExifRead::from_bytes(out);
      EXPECT_EQ(back.extract_orientation(), 6);
      EXPECT_TRUE(tags_of(out).contains("Image ImageDescription"));
    }
  }
}

TEST(ExifEditImage, KeepsEverythingButTheExifSegment) {
  // The zero byte is added as a string of its own, because a literal that contained it would be
  // cut there on conversion to std::string. This segment gets marker 0xE1, the one EXIF uses as
  // well, so the writer has to tell the two apart by their contents.
  const std::string xmp = "http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') + "<x:xmpmeta/>";
  const std::string icc = "ICC_PROFILE" + std::string(1, '\0') + "\x01\x01" + std::string(500, 'c');
  const std::string image = fixtures::with_segment(
      fixtures::with_segment(fixtures::jpeg_of_size(5000), 0xE2, icc), 0xE1, xmp);
  // Cuts the EXIF segment out at the place the scanner reports, so that what is left can be
  // compared byte for byte. An image without one comes back unchanged.
  const auto without_exif = [](const std::string& jpeg) {
    io::MemorySource source(jpeg);
    const auto layout = image_file::scan_jpeg(source, ErrorKind::ExifError);
    std::string rest = jpeg;
    if (layout.exif) rest.erase(layout.exif->offset, layout.exif->size);
    return rest;
  };
  // The first image has no EXIF segment, so one must be inserted; the second has one that must be
  // replaced.
  for (const std::string& original :
       {image, fixtures::jpeg_with_exif({{"Exif.Image.Make", "Ascii", "Canon"}}, image)}) {
    ExifEdit edit = ExifEdit::from_bytes(original);
    edit.add_lat_lon(1, 2);
    const std::string out = edit.dump_image_bytes();
    EXPECT_EQ(without_exif(out), without_exif(original));
    EXPECT_EQ(out.substr(0, 20), original.substr(0, 20));  // SOI and JFIF stay first
    EXPECT_TRUE(ExifRead::from_bytes(out).extract_lon_lat().first.has_value());
  }
}

TEST(ExifEditImage, WritesFilesAtomicallyAndLeavesTheSourceAlone) {
  testing::TestDir dir;
  const std::string original = fixtures::jpeg_with_exif({{"Exif.Image.Make", "Ascii", "Canon"}});
  const auto photo = dir.write("photo.jpg", original);

  ExifEdit edit(photo.string());
  edit.add_orientation(3);
  // Kept as the yardstick for the rest of the test: both forms of write must store exactly these
  // bytes.
  const std::string dumped = edit.dump_image_bytes();
  EXPECT_EQ(fs::read_file(photo), original);

  edit.write((dir / "copy.jpg").string());
  EXPECT_EQ(fs::read_file(dir / "copy.jpg"), dumped);
  EXPECT_EQ(fs::read_file(photo), original);
  // Without a path the edit writes back to the file it was opened from.
  edit.write();
  EXPECT_EQ(fs::read_file(photo), dumped);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // no leftovers

  // A failed store leaves the target as it was.
  edit.add_image_description(Record{{"QNLText", std::string(70000, 'x')}});
  EXPECT_EQ(verdict([&] { edit.write(); }).substr(0, 21), "InvalidImageDataError");
  EXPECT_EQ(fs::read_file(photo), dumped);

  // An edit made from bytes has no file of its own, so write without a path has no target.
  ExifEdit bytes = ExifEdit::from_bytes(original);
  EXPECT_EQ(verdict([&] { bytes.write(); }), "ValueError: Unable to write image into bytes");
  EXPECT_EQ(verdict([&] { ExifEdit((dir / "missing.jpg").string()); }).substr(0, 8), "OSError:");
}

TEST(ExifEditImage, CheckEmbeddableGivesTheVerdictOfDumping) {
  const std::string valid = fixtures::jpeg_with_exif({{"Exif.Image.Make", "Ascii", "Canon"}},
                                                     fixtures::jpeg_of_size(100000));
  const std::string tiff = fixtures::exif_block({{"Exif.Image.Make", "Ascii", "Canon"}});
  // The start marker takes 2 bytes and the JFIF APP0 segment 18, so offset 20 falls between two
  // segments.
  std::string junk_between = fixtures::tiny_jpeg();
  junk_between.insert(20, "junk");  // after the APP0 segment
  struct Case {
    const char* name;
    std::string image;
    std::size_t description_size;
  };
  const Case cases[] = {
      {"valid JPEG", valid, 100},
      {"junk between segments", junk_between, 100},
      {"not a JPEG", tiff, 100},
      {"block too large", valid, 70000},
      {"truncated before the image data", valid.substr(0, 150), 100},
      {"segment length beyond the end", valid.substr(0, 30), 100},
  };
  testing::TestDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("image.jpg", c.image).string();
    const Record desc{{"QNLText", std::string(c.description_size, 'd')}};
    // Builds a new edit for each run, so nothing a dump changes can reach the check. Opening the
    // image happens inside verdict as well: an image refused that early yields a text to compare
    // like the others.
    const auto run = [&](bool from_path, bool check) {
      return verdict([&] {
        ExifEdit edit = from_path ? ExifEdit(path) : ExifEdit::from_bytes(c.image);
        edit.add_image_description(desc);
        if (check) {
          edit.check_embeddable();
        } else {
          edit.dump_image_bytes();
        }
      });
    };
    for (bool from_path : {false, true}) {
      // The two verdicts are compared with each other and not with a fixed text, so
      // check_embeddable must fail with the same kind and message as the dump, whether the image
      // came from a path or from bytes.
      EXPECT_EQ(run(from_path, true), run(from_path, false)) << (from_path ? "path" : "bytes");
    }
  }
}

// exiftool, where installed, reads what we wrote as we meant it.
TEST(ExifEditInterop, ExiftoolReadsTheWrittenTags) {
  if (std::system("exiftool -ver > /dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool not installed";
  testing::TestDir dir;
  const auto photo = dir.write("photo.jpg", fixtures::tiny_jpeg());
  ExifEdit edit(photo.string());
  edit.add_lat_lon(-33.8688, 151.2093);
  edit.add_altitude(-12.5);
  edit.add_direction(-90);
  edit.add_date_time_original(at(2021, 3, 4, 12, 34, 56, 789999));
  edit.add_image_description(Record{{"QNLCameraMake", "café"}});
  edit.write();

  // With -n the values are plain numbers, and with -s3 they come without names, one per line in
  // the order asked for; the indexes below rely on that order.
  const std::string command =
      "exiftool -n -s3 -GPSLatitude -GPSLongitude -GPSAltitude -GPSImgDirection "
      "-GPSImgDirectionRef "
      "-DateTimeOriginal -SubSecTimeOriginal -ImageDescription '" +
      photo.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  ASSERT_EQ(::pclose(pipe), 0);
  std::istringstream lines(output);
  std::vector<std::string> values;
  for (std::string line; std::getline(lines, line);) values.push_back(line);
  // A tag that was not written would leave out its line and shift the ones after it, so the count
  // is settled before the values are indexed.
  ASSERT_EQ(values.size(), 8u) << output;
  EXPECT_NEAR(std::stod(values[0]), -33.8688, 1e-7);
  EXPECT_NEAR(std::stod(values[1]), 151.2093, 1e-7);
  EXPECT_DOUBLE_EQ(std::stod(values[2]), -12.5);
  // The -90 given above, brought into the range 0 to 360.
  EXPECT_DOUBLE_EQ(std::stod(values[3]), 270.0);
  EXPECT_EQ(values[4], "T");
  EXPECT_EQ(values[5], "2021:03:04 12:34:56.789");
  EXPECT_EQ(values[6], "789");
  EXPECT_EQ(values[7], R"({"QNLCameraMake": "caf\u00e9"})");
}

}  // namespace
}  // namespace quenlo_tools
