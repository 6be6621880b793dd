/*
 * Checks how image metadata becomes a capture time, GPS time, position, altitude, direction,
 * camera name and orientation. Most tests build a JPEG from a short list of tags, read it with
 * ExifRead and expect one of three outcomes from an extractor: a value, an absent value or a
 * QuenloError of a given kind. The walk tests feed raw TIFF blocks to walk_lookup_tags and compare
 * it with decode_exif_block cut down to the same keys, so both readers must agree on whatever the
 * walk accepts, and the walk must decline the rest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/exif/exif_read.hpp"
#include "quenlo_tools/support/log.hpp"
#include "support/captured_log.hpp"
#include "support/exif_fixture.hpp"
#include "support/jpeg_builder.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools {
namespace {

using fixtures::ExifEntry;
using testing::CapturedLog;
using Entries = std::vector<ExifEntry>;

// The result is dereferenced unchecked, so the arguments must form a real date and time. The last
// one is in microseconds: half a second is 500000.
DateTime at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
            std::uint32_t us = 0) {
  return *make_datetime(y, mo, d, h, mi, s, us);
}

// Reads from memory, so no file name can stand in for a missing date and an absent time in the
// tables really comes from the tags.
ExifRead read(const Entries& entries) {
  return ExifRead::from_bytes(fixtures::jpeg_with_exif(entries));
}

ExifEntry ascii(std::string key, std::string value) {
  return {std::move(key), "Ascii", std::move(value)};
}

// The kind of the QuenloError `f` throws, or absent when it returns.
template <class F>
std::optional<ErrorKind> error_kind(F&& f) {
  // Only QuenloError is caught. An exception of another type escapes and fails the test, so
  // comparing kinds also checks the exception's type.
  try {
    f();
  } catch (const QuenloError& e) {
    return e.kind();
  }
  return std::nullopt;
}

TEST(ExifReadCaptureTime, RepairsAndCombinesTheDateTags) {
  struct Case {
    const char* name;
    Entries entries;
    // Absent means that no usable date was found, which is not a failure; text that is present but
    // malformed throws and has its own test.
    std::optional<DateTime> expected;
  };
  // Sub-second digits are a decimal fraction, not a count: "123" is 123000 microseconds and "25"
  // is 250000. For a GoPro the leading blank holds a place like a zero, so " 12" reads as .012, or
  // 12000. Carries run upward: in 12:60:60 the seconds make the minute 61, which makes the time
  // 13:01:00. A string with NULs inside is built with an explicit length, because the constructor
  // from a plain literal stops at the first NUL.
  const Case cases[] = {
      {"hour 24 rolls into the next day",
       {ascii("Exif.Photo.DateTimeOriginal", "2019:12:31 24:00:05")},
       at(2020, 1, 1, 0, 0, 5)},
      {"minute and second 60 roll over",
       {ascii("Exif.Photo.DateTimeOriginal", "2021:03:04 12:60:60")},
       at(2021, 3, 4, 13, 1, 0)},
      {"sub-second tag added",
       {ascii("Exif.Photo.DateTimeOriginal", "2021:03:04 12:34:56"),
        ascii("Exif.Photo.SubSecTimeOriginal", "123")},
       at(2021, 3, 4, 12, 34, 56, 123000)},
      {"no sub-second tag",
       {ascii("Exif.Photo.DateTimeOriginal", "2021:03:04 12:34:56")},
       at(2021, 3, 4, 12, 34, 56)},
      {"fraction in the text wins over the tags",
       {ascii("Exif.Photo.DateTimeOriginal", "2021:03:04 12:34:56.5"),
        ascii("Exif.Photo.SubSecTimeOriginal", "999")},
       at(2021, 3, 4, 12, 34, 56, 500000)},
      {"a zero fraction in the text reads the tags",
       {ascii("Exif.Photo.DateTimeOriginal", "2021:03:04 12:34:56.000"),
        ascii("Exif.Photo.SubSecTimeOriginal", "25")},
       at(2021, 3, 4, 12, 34, 56, 250000)},
      {"fraction digits keep their place",
       {ascii("Exif.Photo.DateTimeOriginal", "2021:03:04 12:34:56.050")},
       at(2021, 3, 4, 12, 34, 56, 50000)},
      {"eight groups take no fraction from the text",
       {ascii("Exif.Photo.DateTimeOriginal", "2021:03:04 12:34:56.5.7"),
        ascii("Exif.Photo.SubSecTimeOriginal", "1")},
       at(2021, 3, 4, 12, 34, 56, 100000)},
      {"sub-seconds do not follow the date key used",
       {ascii("Exif.Photo.DateTimeDigitized", "2021:03:04 12:34:56"),
        ascii("Exif.Photo.SubSecTimeOriginal", "75")},
       at(2021, 3, 4, 12, 34, 56, 750000)},
      {"original before digitized before modified",
       {ascii("Exif.Image.DateTime", "2001:01:01 00:00:00"),
        ascii("Exif.Photo.DateTimeDigitized", "2002:02:02 00:00:00"),
        ascii("Exif.Photo.DateTimeOriginal", "2003:03:03 00:00:00")},
       at(2003, 3, 3, 0, 0, 0)},
      {"DateTimeOriginal in IFD0",
       {ascii("Exif.Image.DateTimeOriginal", "2021:03:04 01:02:03")},
       at(2021, 3, 4, 1, 2, 3)},
      {"GoPro pads sub-seconds with blanks",
       {ascii("Exif.Image.Make", "GoPro"),
        ascii("Exif.Photo.DateTimeOriginal", "2021:03:04 12:34:56"),
        ascii("Exif.Photo.SubSecTimeOriginal", " 12")},
       at(2021, 3, 4, 12, 34, 56, 12000)},
      {"trailing blanks and NULs of sub-seconds dropped",
       {ascii("Exif.Photo.DateTimeOriginal", "2021:03:04 12:34:56"),
        ascii("Exif.Photo.SubSecTimeOriginal", std::string("12  \0\0", 6))},
       at(2021, 3, 4, 12, 34, 56, 120000)},
      {"ISO text with Z",
       {ascii("Exif.Photo.DateTimeOriginal", "2021-03-04T12:34:56Z")},
       at(2021, 3, 4, 12, 34, 56)},
      {"ISO text with fraction and zone, zone dropped",
       {ascii("Exif.Photo.DateTimeOriginal", "2021-03-04T12:34:56.250+02:00")},
       at(2021, 3, 4, 12, 34, 56, 250000)},
      {"EXIF text with a negative zone",
       {ascii("Exif.Photo.DateTimeOriginal", "2021:03:04 12:34:56-0500"),
        ascii("Exif.Photo.SubSecTimeOriginal", "5")},
       at(2021, 3, 4, 12, 34, 56, 500000)},
      {"blank date gives way to the next key",
       {ascii("Exif.Photo.DateTimeOriginal", "    :  :     :  :  "),
        ascii("Exif.Photo.DateTimeDigitized", "2003:09:10 20:59:18")},
       at(2003, 9, 10, 20, 59, 18)},
      {"zero date gives way to the next key",
       {ascii("Exif.Photo.DateTimeOriginal", "0000:00:00 00:00:00"),
        ascii("Exif.Image.DateTime", "2003:09:10 20:59:18")},
       at(2003, 9, 10, 20, 59, 18)},
      {"GPS date first: the GPS time",
       {ascii("Exif.GPSInfo.GPSDateStamp", "2021:03:04"),
        {"Exif.GPSInfo.GPSTimeStamp", "Rational", "12/1 34/1 5678/100"}},
       at(2021, 3, 4, 12, 34, 56, 780000)},
      {"GPS date first without time stamp: absent",
       {ascii("Exif.GPSInfo.GPSDateStamp", "2021:03:04")},
       std::nullopt},
      {"no date at all", {ascii("Exif.Image.Make", "Canon")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.entries).extract_capture_time(), c.expected);
  }
}

TEST(ExifReadCaptureTime, FailsOnMalformedText) {
  // Text that cannot be read raises an error instead of giving way to the next key as a blank or
  // zero date does. The " 12" row has the same sub-seconds as the GoPro row of the table above and
  // differs in the make, so the make alone decides whether the blank is accepted. The eleven-digit
  // hour does not fit in 32 bits and must still end as a ValueError, and "1e5" must not pass as a
  // number just because a floating-point parser would take it.
  const Entries cases[] = {
      {ascii("Exif.Photo.DateTimeOriginal", "2021:03:04 12:34")},     // five groups
      {ascii("Exif.Photo.DateTimeOriginal", "2021:02:30 12:34:56")},  // no such day
      {ascii("Exif.Photo.DateTimeOriginal", "21:03:04 12:34:56")},    // two-digit year
      {ascii("Exif.Photo.DateTimeOriginal", "2021:03:04 99999999999:00:00")},
      {ascii("Exif.Image.Make", "Canon"),
       ascii("Exif.Photo.DateTimeOriginal", "2021:03:04 12:34:56"),
       ascii("Exif.Photo.SubSecTimeOriginal", " 12")},  // leading blank, not a GoPro
      {ascii("Exif.Photo.DateTimeOriginal", "2021:03:04 12:34:56"),
       ascii("Exif.Photo.SubSecTimeOriginal", "1e5")},
  };
  for (const auto& entries : cases) {
    // The offending tag is the last one in each row, so its value is enough to identify the case.
    SCOPED_TRACE(entries.back().value);
    // Reading happens outside the guarded call: these files must load, and the error has to come
    // from the extraction.
    const ExifRead exif = read(entries);
    EXPECT_EQ(error_kind([&] { exif.extract_capture_time(); }), ErrorKind::ValueError);
  }
}

TEST(ExifReadCaptureTime, FallsBackToTheFileName) {
  testing::TestDir dir;
  // The image does carry EXIF data, only no date, so the fallback is tested apart from the case of
  // a file without any tags.
  const std::string no_date = fixtures::jpeg_with_exif({ascii("Exif.Image.Make", "Canon")});
  struct Case {
    // Serves both as the label of the case and as the name of the file written to disk, from which
    // the time is read.
    const char* name;
    std::optional<DateTime> expected;
  };
  // The last group is a fraction of a second, so _789 gives 789000 microseconds and _7 gives
  // 700000, not 7000. The name is held to stricter rules than the date tags: hour 24 rolls into
  // the next day there but is refused here, and a refused name yields an absent time, not an
  // error.
  const Case cases[] = {
      {"2021_03_04_12_34_56_789.jpg", at(2021, 3, 4, 12, 34, 56, 789000)},
      {"2021_03_04_12_34_56_7.jpg", at(2021, 3, 4, 12, 34, 56, 700000)},
      {"2021_03_04_12_34_56.jpg", std::nullopt},       // no fraction group
      {"2021_03_04_12_34_56_7890.jpg", std::nullopt},  // more than three fraction digits
      {"2021_03_04_24_34_56_789.jpg", std::nullopt},   // hour 24
      {"holiday.jpg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExifRead(dir.write(c.name, no_date).string()).extract_capture_time(), c.expected);
  }
  // A date tag wins over the name; bytes have no name.
  const auto dated =
      dir.write("2021_03_04_12_34_56_789.jpeg",
                fixtures::jpeg_with_exif({ascii("Exif.Image.DateTime", "2000:01:01 00:00:00")}));
  // The name would give 2021, so getting the year 2000 proves that it was not used.
  EXPECT_EQ(ExifRead(dated.string()).extract_capture_time(), at(2000, 1, 1, 0, 0, 0));
  EXPECT_EQ(ExifRead::from_bytes(no_date).extract_capture_time(), std::nullopt);
}

TEST(ExifReadGpsTime, CombinesDateAndTimeStamp) {
  struct Case {
    const char* name;
    std::string date;
    std::string stamp;
    std::optional<DateTime> expected;  // absent with `fails` set means a ValueError
    bool fails = false;
  };
  // Hours and minutes lose their fractions, which are not carried down: 25/2 is 12.5 and gives 12,
  // 119/2 is 59.5 and gives 59, and the seconds stay 0. Seconds keep theirs: 5678/100 is 56.78, so
  // 56 seconds and 780000 microseconds. 17240/1000 must come out as exactly 240000, where
  // truncating a floating-point product could end one lower. There is no rolling over here, so
  // second 60 is an error. A date of zeros counts as missing, but an impossible one such as 31
  // September is an error.
  const Case cases[] = {
      {"fraction of the second", "2021:03:04", "12/1 34/1 5678/100",
       at(2021, 3, 4, 12, 34, 56, 780000)},
      {"exact microseconds", "2021:03:04", "1/1 2/1 17240/1000", at(2021, 3, 4, 1, 2, 17, 240000)},
      {"hour and minute truncated", "2021:03:04", "25/2 119/2 0/1", at(2021, 3, 4, 12, 59, 0)},
      {"blank date", "0000:00:00", "12/1 34/1 56/1", std::nullopt},
      {"zero denominator", "2021:03:04", "12/0 34/1 56/1", std::nullopt, true},
      {"hour out of range", "2021:03:04", "24/1 0/1 0/1", std::nullopt, true},
      {"second out of range", "2021:03:04", "23/1 59/1 60/1", std::nullopt, true},
      {"date with a time", "2008:05:08 09:54:28", "9/1 54/1 28/1", std::nullopt, true},
      {"not a real date", "2014:09:31", "9/1 54/1 28/1", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExifRead exif = read({ascii("Exif.GPSInfo.GPSDateStamp", c.date),
                                {"Exif.GPSInfo.GPSTimeStamp", "Rational", c.stamp}});
    if (c.fails) {
      EXPECT_EQ(error_kind([&] { exif.extract_gps_time(); }), ErrorKind::ValueError);
    } else {
      EXPECT_EQ(exif.extract_gps_time(), c.expected);
    }
  }
  // Without a time stamp the result is absent; the date alone is not taken as midnight.
  EXPECT_EQ(read({ascii("Exif.GPSInfo.GPSDateStamp", "2021:03:04")}).extract_gps_time(),
            std::nullopt);
}

TEST(ExifReadPosition, SignsByHemisphere) {
  // 51 minutes are 0.85 degrees and 24 seconds about 0.00667, so the value is close to 48.85667.
  // The rows write the 24 seconds as 2400/100, which also tests the division.
  constexpr double PARIS = 48 + 51 / 60.0 + 24 / 3600.0;
  struct Case {
    const char* name;
    Entries entries;
    std::optional<double> lat;
    std::optional<double> lon;
  };
  const std::string dms = "48/1 51/1 2400/100";
  // The reference letter sets the sign and may be in either case; without one the value stays
  // positive. Position is all or nothing: a latitude with a zero denominator takes the valid
  // longitude down with it, and a longitude alone is not reported.
  const Case cases[] = {
      {"south and west",
       {{"Exif.GPSInfo.GPSLatitude", "Rational", dms},
        ascii("Exif.GPSInfo.GPSLatitudeRef", "S"),
        {"Exif.GPSInfo.GPSLongitude", "Rational", "2/1 0/1 0/1"},
        ascii("Exif.GPSInfo.GPSLongitudeRef", "W")},
       -PARIS,
       -2.0},
      {"missing references count as north and east",
       {{"Exif.GPSInfo.GPSLatitude", "Rational", dms},
        {"Exif.GPSInfo.GPSLongitude", "Rational", "2/1 0/1 0/1"}},
       PARIS,
       2.0},
      {"lower-case references",
       {{"Exif.GPSInfo.GPSLatitude", "Rational", dms},
        ascii("Exif.GPSInfo.GPSLatitudeRef", "n"),
        {"Exif.GPSInfo.GPSLongitude", "Rational", "2/1 0/1 0/1"},
        ascii("Exif.GPSInfo.GPSLongitudeRef", "w")},
       PARIS,
       -2.0},
      {"zero denominator: no position",
       {{"Exif.GPSInfo.GPSLatitude", "Rational", "48/1 51/0 24/1"},
        {"Exif.GPSInfo.GPSLongitude", "Rational", "2/1 0/1 0/1"}},
       std::nullopt,
       std::nullopt},
      {"longitude alone is no position",
       {{"Exif.GPSInfo.GPSLongitude", "Rational", dms}},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Longitude comes first in the returned pair, the reverse of the order used in the table.
    // Swapping the two names would still compile.
    const auto [lon, lat] = read(c.entries).extract_lon_lat();
    // Presence is asserted first, because the comparisons below dereference the expected value
    // whenever the actual one exists.
    ASSERT_EQ(lat.has_value(), c.lat.has_value());
    ASSERT_EQ(lon.has_value(), c.lon.has_value());
    if (lat) {
      // Allows a few units in the last place, since degrees, minutes and seconds may be summed in
      // another order than in the constant above.
      EXPECT_DOUBLE_EQ(*lat, *c.lat);
    }
    if (lon) {
      EXPECT_DOUBLE_EQ(*lon, *c.lon);
    }
  }
  // Two numbers instead of three are a malformed coordinate and raise an error, unlike a zero
  // denominator, which only makes the position absent.
  const ExifRead two = read({{"Exif.GPSInfo.GPSLatitude", "Rational", "48/1 51/1"},
                             {"Exif.GPSInfo.GPSLongitude", "Rational", "2/1 0/1 0/1"}});
  EXPECT_EQ(error_kind([&] { two.extract_lon_lat(); }), ErrorKind::ValueError);
}

TEST(ExifReadAltitudeAndDirection, ApplyReferencesAndRepairs) {
  struct Case {
    const char* name;
    Entries entries;
    std::optional<double> altitude;
    std::optional<double> direction;
  };
  // Reference 1 negates the altitude and 2 does not. A direction above 360 is repaired by flipping
  // its bits: 370 is 101110010 in binary, the flipped nine bits are 141, and minus 141 degrees is
  // 219 on the circle. Exactly 360 is not treated that way and wraps to 0. A track is used only
  // when the image direction gives nothing, as with the denominator 0.
  const Case cases[] = {
      {"below sea level",
       {{"Exif.GPSInfo.GPSAltitude", "Rational", "1234/10"},
        {"Exif.GPSInfo.GPSAltitudeRef", "Byte", "1"}},
       -123.4,
       std::nullopt},
      {"reference 2 keeps the sign",
       {{"Exif.GPSInfo.GPSAltitude", "Rational", "1234/10"},
        {"Exif.GPSInfo.GPSAltitudeRef", "Byte", "2"}},
       123.4,
       std::nullopt},
      {"zero denominator",
       {{"Exif.GPSInfo.GPSAltitude", "Rational", "5/0"}},
       std::nullopt,
       std::nullopt},
      {"image direction before track",
       {{"Exif.GPSInfo.GPSImgDirection", "Rational", "9050/100"},
        {"Exif.GPSInfo.GPSTrack", "Rational", "10/1"}},
       std::nullopt,
       90.5},
      {"track when the image direction is unusable",
       {{"Exif.GPSInfo.GPSImgDirection", "Rational", "90/0"},
        {"Exif.GPSInfo.GPSTrack", "Rational", "10/1"}},
       std::nullopt,
       10.0},
      {"a value above 360 is an inverted bit pattern",
       {{"Exif.GPSInfo.GPSImgDirection", "Rational", "370/1"}},
       std::nullopt,
       219.0},
      {"360 is north", {{"Exif.GPSInfo.GPSImgDirection", "Rational", "360/1"}}, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExifRead exif = read(c.entries);
    // Both extractors run on each row, so the absent columns also show that altitude tags do not
    // leak into the direction or the other way round. Exact comparison works because 1234/10 is a
    // single division, rounded to the same double as the literal.
    EXPECT_EQ(exif.extract_altitude(), c.altitude);
    EXPECT_EQ(exif.extract_direction(), c.direction);
  }
  // Text where a number belongs is reported as an ExifError, not as a ValueError, and only when
  // the altitude is asked for: the read itself succeeds.
  const ExifRead text_altitude = read({ascii("Exif.GPSInfo.GPSAltitude", "high")});
  EXPECT_EQ(error_kind([&] { text_altitude.extract_altitude(); }), ErrorKind::ExifError);
}

TEST(ExifReadCamera, MakeModelAndOrientation) {
  struct Case {
    const char* name;
    Entries entries;
    std::optional<std::string> make;
    std::optional<std::string> model;
    // Not optional: a missing tag or a value outside 1 to 8, such as 0 or 9, is reported as 1.
    int orientation;
  };
  // Lens tags win over the camera's own, but only if something is left after blanks and NULs are
  // stripped: the lens model of three blanks and a NUL becomes empty, so X100 is used. The length
  // 21 is 19 characters, the trailing blank included, plus two NULs, which a plain literal would
  // lose.
  const Case cases[] = {
      {"lens tags first",
       {ascii("Exif.Photo.LensMake", "Sony"), ascii("Exif.Image.Make", "Canon"),
        ascii("Exif.Photo.LensModel", "FE 24mm"), ascii("Exif.Image.Model", "EOS 5D")},
       "Sony",
       "FE 24mm",
       1},
      {"padding dropped",
       {ascii("Exif.Image.Make", std::string("PENTAX Corporation \0\0", 21)),
        ascii("Exif.Image.Model", "PENTAX K10D        ")},
       "PENTAX Corporation",
       "PENTAX K10D",
       1},
      {"an empty lens model does not hide the camera model",
       {ascii("Exif.Photo.LensModel", std::string("   \0", 4)),
        ascii("Exif.Image.Model", "X100"),
        {"Exif.Image.Orientation", "Short", "6"}},
       std::nullopt,
       "X100",
       6},
      {"orientation 0 is 1",
       {{"Exif.Image.Orientation", "Short", "0"}},
       std::nullopt,
       std::nullopt,
       1},
      {"orientation 9 is 1",
       {{"Exif.Image.Orientation", "Short", "9"}},
       std::nullopt,
       std::nullopt,
       1},
      {"orientation 8", {{"Exif.Image.Orientation", "Short", "8"}}, std::nullopt, std::nullopt, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExifRead exif = read(c.entries);
    EXPECT_EQ(exif.extract_make(), c.make);
    EXPECT_EQ(exif.extract_model(), c.model);
    EXPECT_EQ(exif.extract_orientation(), c.orientation);
  }
}

TEST(ExifReadFile, KeysFollowTheDirectories) {
  // DateTime (0x0132) stored in the Exif directory still has its name.
  const std::string jpeg = fixtures::jpeg_with_exif_block(fixtures::raw_exif_block(
      {{0x0112, 3, 1, 3}}, {{0x0132, 3, 1, 7}}, {{0x0005, 1, 1, 1}}, {{0x0002, 7, 4, 0x30303130}}));
  // The expected lists below are in sorted order, as tags() is iterated by key; a new tag has to
  // be added at its sorted place.
  const auto keys_of = [](const ExifRead& exif) {
    std::vector<std::string> keys;
    for (const auto& [key, tag] : exif.tags()) keys.push_back(key);
    return keys;
  };
  // With details on, the pointers to other directories and the interoperability directory are
  // listed too. The prefix of a key names the directory in which the tag was found, hence EXIF
  // DateTime for a tag that usually sits under Image.
  EXPECT_EQ(keys_of(ExifRead::from_bytes(jpeg, true)),
            (std::vector<std::string>{
                "EXIF DateTime", "EXIF InteroperabilityTag", "GPS GPSAltitudeRef", "Image ExifTag",
                "Image GPSTag", "Image Orientation", "Interoperability InteroperabilityVersion"}));
  // Without details, only what the lookups read.
  EXPECT_EQ(keys_of(ExifRead::from_bytes(jpeg)),
            (std::vector<std::string>{"EXIF DateTime", "GPS GPSAltitudeRef", "Image Orientation"}));
}

// The tags the lookups read, as the library finds them.
ExifTags library_lookup_tags(std::string_view block) {
  // The full decode also returns keys the lookups do not use, which the walk leaves out. They are
  // removed before comparing, or nearly any block would differ.
  ExifTags all = decode_exif_block(block, false);
  std::erase_if(all, [](const auto& item) { return !is_lookup_key(item.first); });
  return all;
}

TEST(ExifReadWalk, NamesEveryTagAsTheLibraryDoes) {
  // Every tag number in each directory, 200 to a block, as a SHORT: the walk
  // finds what the library finds under the keys the lookups read, and nothing
  // else. The pointers to other directories are left out.
  const std::vector<std::uint16_t> pointers[] = {
      {0x8769, 0x8825, 0x014a, 0xc634}, {0xa005, 0x927c}, {}};
  // Collects keys over all blocks. Comparing block by block would not notice a key that both
  // readers miss, so the final check against a written list is needed.
  std::set<std::string> found;
  // 0 is IFD0, 1 the Exif directory and 2 the GPS directory, matching the order of the pointer
  // lists above and of the arguments of tiff_block.
  for (int dir = 0; dir < 3; ++dir) {
    // The counter is wider than a tag number on purpose: the last block starts at 65400, and the
    // next step to 65600 would wrap to 64 in 16 bits and never end the loop. That last block holds
    // only 136 tags, which is why the inner bound is capped at 0x10000.
    for (std::uint32_t first = 0; first <= 0xFFFF; first += 200) {
      std::vector<fixtures::TiffEntry> entries;
      for (std::uint32_t tag = first; tag < std::min<std::uint32_t>(first + 200, 0x10000); ++tag) {
        const auto t = static_cast<std::uint16_t>(tag);
        // The value of a pointer is an offset to follow, and the small test values would send the
        // readers to arbitrary places in the block.
        if (std::find(pointers[dir].begin(), pointers[dir].end(), t) != pointers[dir].end()) {
          continue;
        }
        // The value is the low byte of the tag number. Within 200 consecutive tags these bytes are
        // all different, so a value taken from a neighbouring entry shows up as a mismatch.
        entries.push_back({t, 3, 1, fixtures::tiff_numbers(false, 2, {tag & 0xFF})});
      }
      const std::vector<fixtures::TiffEntry> none;
      const std::string block = fixtures::tiff_block(
          false, dir == 0 ? entries : none, dir == 1 ? entries : none, dir == 2 ? entries : none);
      SCOPED_TRACE(::testing::Message() << "directory " << dir << " from tag " << first);
      const auto walked = walk_lookup_tags(block);
      // An absent result means the walk declined the block. These blocks are ordinary, so that is
      // a failure here, and the dereference below depends on a result being there.
      ASSERT_TRUE(walked);
      EXPECT_EQ(*walked, library_lookup_tags(block));
      for (const auto& [key, tag] : *walked) found.insert(key);
    }
  }
  // The keys of the lookup lists, but those no directory gives.
  EXPECT_EQ(found, (std::set<std::string>{"EXIF DateTime",
                                          "EXIF DateTimeDigitized",
                                          "EXIF DateTimeOriginal",
                                          "EXIF LensMake",
                                          "EXIF LensModel",
                                          "EXIF SubSecTime",
                                          "EXIF SubSecTimeDigitized",
                                          "EXIF SubSecTimeOriginal",
                                          "GPS GPSAltitude",
                                          "GPS GPSAltitudeRef",
                                          "GPS GPSDate",
                                          "GPS GPSImgDirection",
                                          "GPS GPSLatitude",
                                          "GPS GPSLatitudeRef",
                                          "GPS GPSLongitude",
                                          "GPS GPSLongitudeRef",
                                          "GPS GPSTimeStamp",
                                          "GPS GPSTrack",
                                          "Image DateTime",
                                          "Image DateTimeDigitized",
                                          "Image DateTimeOriginal",
                                          "Image Make",
                                          "Image Model",
                                          "Image Orientation",
                                          "Image SubSecTime",
                                          "Image SubSecTimeDigitized",
                                          "Image SubSecTimeOriginal"}));
}

TEST(ExifReadWalk, DecodesEveryTypeAsTheLibraryDoes) {
  // Each of the twelve types in both byte orders, with no value, values that
  // fit in the entry and values stored after the directories; bytes with the
  // sign bit set, an ASCII text with a NUL inside, a repeated tag.
  for (const bool big : {false, true}) {
    for (std::uint16_t type = 1; type <= 12; ++type) {
      // An entry has room for four bytes. Three one-byte values fit, three SHORTs need six bytes
      // and are stored elsewhere, and five values overflow whatever the type, so the counts reach
      // both sides of the limit.
      for (const std::uint32_t count : {0U, 1U, 3U, 5U}) {
        // Size in bytes of one value of the type; the stored value must be exactly this times the
        // count.
        const std::size_t width = type == 5 || type == 10 || type == 12  ? 8
                                  : type == 4 || type == 9 || type == 11 ? 4
                                  : type == 3 || type == 8               ? 2
                                                                         : 1;
        std::string value;
        for (std::size_t i = 0; i < width * count; ++i) {
          // Bytes 3, 10, 17 and so on are zero, which puts a NUL inside longer texts. The others
          // start at 0x80, 0xA5, 0xCA and wrap at 256, so several have the sign bit set and signed
          // types come out negative.
          value += static_cast<char>(i % 7 == 3 ? 0 : 0x80 + 37 * i);
        }
        SCOPED_TRACE(::testing::Message()
                     << (big ? "MM" : "II") << " type " << type << " count " << count);
        // Tag 0x010f occurs twice in IFD0 with different contents. The test does not say which one
        // counts, only that both readers settle it in the same way.
        const std::string block =
            fixtures::tiff_block(big, {{0x010f, type, count, value}, {0x010f, 2, 4, "2nd"}},
                                 {{0xa434, type, count, value}}, {{0x0002, type, count, value}});
        const auto walked = walk_lookup_tags(block);
        ASSERT_TRUE(walked);
        EXPECT_EQ(*walked, library_lookup_tags(block));
      }
    }
  }
  // Undefined bytes are kept only up to a size.
  for (const std::uint32_t count : {1024U, 1025U}) {
    // The two sizes are one byte apart, so the walk has to cut off at the same place as the
    // library.
    const std::string block =
        fixtures::tiff_block(false, {{0x0110, 7, count, std::string(count, 'x')}});
    const auto walked = walk_lookup_tags(block);
    ASSERT_TRUE(walked);
    EXPECT_EQ(*walked, library_lookup_tags(block));
  }
}

TEST(ExifReadWalk, LeavesTheUnusualToTheLibrary) {
  // Blocks the walk does not read itself; the reading is then the library's,
  // failures included.
  const auto le = [](std::size_t width, std::uint64_t v) {
    return fixtures::tiff_numbers(false, width, {v});
  };
  // Three fractions, 48/1 51/1 0/1, take 24 bytes. That is more than fits in an entry, so the
  // value is stored after the directories, where cutting the block can remove it.
  const std::string latitude = le(4, 48) + le(4, 1) + le(4, 51) + le(4, 1) + le(4, 0) + le(4, 1);
  // Overwrites four bytes in a copy of the block, so the plain block stays intact for other cases.
  // At position 4 the TIFF header keeps the offset of IFD0, and 4000 lies far past the end.
  const auto with_ifd0 = [&](std::string block, std::size_t at, std::uint64_t v) {
    block.replace(at, 4, le(4, v));
    return block;
  };
  const std::string plain =
      fixtures::tiff_block(false, {{0x0112, 3, 1, le(2, 6)}}, {}, {{0x0002, 5, 3, latitude}});
  std::string many_entries = plain;
  // IFD0 follows the eight-byte header and begins with its entry count. The count now claims 300
  // entries, while the bytes behind it are unchanged.
  many_entries.replace(8, 2, le(2, 300));
  struct Case {
    const char* name;
    std::string block;
  };
  const Case cases[] = {
      {"no TIFF header", "XX*\0" + plain.substr(4)},
      {"IFD0 beyond the end", with_ifd0(plain, 4, 4000)},
      {"a directory of 300 entries", many_entries},
      {"a value beyond the end",
       fixtures::tiff_block(false, {}, {}, {{0x0002, 5, 3, latitude}}).substr(0, 60)},
      {"a type outside the twelve", fixtures::tiff_block(false, {{0x0112, 13, 1, le(4, 6)}})},
      {"an unknown type", fixtures::tiff_block(false, {{0x0112, 99, 1, le(4, 6)}})},
      {"the Exif and GPS directories at one place",
       fixtures::tiff_block(false, {{0x8769, 4, 1, le(4, 8)}}, {}, {{0x0002, 5, 3, latitude}})},
      {"a pointer of two values",
       fixtures::tiff_block(false, {{0x8825, 4, 2, le(4, 26) + le(4, 26)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declining is an absent result, not an empty set of tags; an empty set would be taken for a
    // finished reading and the library would not be asked.
    EXPECT_FALSE(walk_lookup_tags(c.block));
    // Boils a reading down to one string, the joined keys or the error message, so that a failure
    // can be compared like a success. Values are not compared here, only the keys and their order.
    const auto outcome = [](auto&& read) -> std::string {
      try {
        std::string keys;
        for (const auto& [key, tag] : read()) keys += key + ";";
        return keys;
      } catch (const QuenloError& e) {
        return e.what();
      }
    };
    // The first reading goes through a JPEG and the normal entry point, the second hands the bare
    // block to the library. Equal strings show that ExifRead passes on the library's result or its
    // message unchanged.
    EXPECT_EQ(outcome([&] {
                return ExifRead::from_bytes(fixtures::jpeg_with_exif_block(c.block)).tags();
              }),
              outcome([&] { return library_lookup_tags(c.block); }));
  }
}

TEST(ExifReadFile, ReadsOnlyTheMetadata) {
  // Cut right after the EXIF segment: nothing past it is needed.
  const std::string jpeg =
      fixtures::jpeg_with_exif({ascii("Exif.Photo.DateTimeOriginal", "2021:03:04 12:34:56")},
                               fixtures::jpeg_of_size(1 << 20));
  // SOI and the APP0 of tiny_jpeg() take 20 bytes; the EXIF segment follows.
  const std::size_t exif_end =
      22 + ((static_cast<unsigned char>(jpeg[22]) << 8) | static_cast<unsigned char>(jpeg[23]));
  // The two bytes at 22 hold the segment length, high byte first. The length counts itself but not
  // the marker at 20, so 22 plus the length is the first byte after the segment.
  const ExifRead cut = ExifRead::from_bytes(std::string_view(jpeg).substr(0, exif_end));
  EXPECT_EQ(cut.extract_capture_time(), at(2021, 3, 4, 12, 34, 56));
}

TEST(ExifReadFile, DamagedInputFailsCleanly) {
  const std::string good =
      fixtures::jpeg_with_exif({ascii("Exif.Photo.DateTimeOriginal", "2021:03:04 12:34:56"),
                                {"Exif.GPSInfo.GPSLatitude", "Rational", "48/1 51/1 2400/100"},
                                {"Exif.GPSInfo.GPSLongitude", "Rational", "2/1 0/1 0/1"}});
  // Bytes that are no image, or no bytes at all, are an ExifError; a file that cannot be opened is
  // an OSError, so callers can tell the two apart.
  EXPECT_EQ(error_kind([] { ExifRead::from_bytes("plain text, no image"); }), ErrorKind::ExifError);
  EXPECT_EQ(error_kind([] { ExifRead::from_bytes(""); }), ErrorKind::ExifError);
  EXPECT_EQ(error_kind([] { ExifRead("/nonexistent/photo.jpg"); }), ErrorKind::OSError);
  // Every prefix: a clean failure, or tags read from what is there.
  for (std::size_t n = 0; n <= good.size(); ++n) {
    // Extraction is inside the guarded call as well, since a cut value may only be noticed when it
    // is used.
    const auto kind = error_kind([&] {
      const ExifRead exif = ExifRead::from_bytes(std::string_view(good).substr(0, n));
      exif.extract_capture_time();
      exif.extract_lon_lat();
    });
    if (kind) {
      // A ValueError would mean that a half-read value had been taken for malformed text. Prefixes
      // that raise nothing are accepted whatever they yield.
      EXPECT_EQ(*kind, ErrorKind::ExifError) << "prefix " << n;
    }
  }
  // No EXIF at all: nothing to find, no failure.
  const ExifRead none = ExifRead::from_bytes(fixtures::tiny_jpeg());
  EXPECT_EQ(none.extract_capture_time(), std::nullopt);
  EXPECT_EQ(none.extract_lon_lat(),
            std::make_pair(std::optional<double>(), std::optional<double>()));
  // Orientation has a default even without any EXIF data, while time and position are absent.
  EXPECT_EQ(none.extract_orientation(), 1);
}

TEST(ExifReadFile, LibraryMessagesGoToTheDebugLog) {
  // Set up before reading, and at debug level: the library's messages are logged at that level and
  // would be dropped under a higher one.
  const CapturedLog captured(log::Level::debug);
  // An orientation of undefined type 0 is left to the library, which complains.
  ExifRead::from_bytes(
      fixtures::jpeg_with_exif_block(fixtures::raw_exif_block({{0x0112, 0, 1, 0}})));
  EXPECT_NE(captured.text().find("DEBUG   - exiv2: "), std::string::npos) << captured.text();
}

TEST(ExifReadFile, ReadsTiffFiles) {
  testing::TestDir dir;
  // An EXIF block has the layout of a TIFF file, so its bytes serve as the whole file with no JPEG
  // segment around them.
  const auto path =
      dir.write("scan.tif", fixtures::exif_block({{"Exif.Image.Orientation", "Short", "3"}}));
  EXPECT_EQ(ExifRead(path.string()).extract_orientation(), 3);
}

}  // namespace
}  // namespace quenlo_tools
