// Reading NMEA logs into a track: dating fixes by RMC sentences, which lines
// count, skipped fixes, refused logs, and the NMEA source placing photos.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/geotag/geotag_from_nmea_file.hpp"
#include "support/exif_fixture.hpp"
#include "support/expect_error.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools::geotag {
namespace {

using testing::fails_with;
using testing::TestDir;

// December 2024 is fixed and the day comes first, because these tests are about fixes on either
// side of midnight.
DateTime at(unsigned day, unsigned hour, unsigned minute, unsigned second,
            std::uint32_t micros = 0) {
  return *make_datetime(2024, 12, day, hour, minute, second, micros);
}

// A sentence with its checksum.
std::string sentence(const std::string& body) {
  // The checksum is the XOR of the characters between "$" and "*", written as two uppercase hex
  // digits: the body "AB" gives 0x41 ^ 0x42 = 03, so "$AB*03".
  unsigned sum = 0;
  for (const char c : body) sum ^= static_cast<unsigned char>(c);
  return fmt::format("${}*{:02X}", body, sum);
}

// The date is day, month and two-digit year, so "301224" is 30 December 2024.
std::string rmc(const char* time, const char* date) {
  return sentence(
      fmt::format("GPRMC,{},A,4807.038,N,01131.000,E,022.4,084.4,{},003.1,W", time, date));
}

// Latitude and longitude include their hemisphere letter after a comma, so passing "," empties
// both fields and keeps the number of fields right. An empty altitude gives a fix without one.
std::string gga(const char* time, const char* lat = "4807.038,N", const char* lon = "01131.000,E",
                const char* alt = "545.4") {
  return sentence(fmt::format("GPGGA,{},{},{},1,08,0.9,{},M,46.9,M,,", time, lat, lon, alt));
}

// NMEA packs degrees and minutes together: 4807.038 is 48 degrees and 7.038 minutes, 01131.000 is
// 11 degrees and 31 minutes.
const double LAT = 48 + 7.038 / 60;
const double LON = 11 + 31.0 / 60;

// A GGA fix has a time but no date. Fixes ahead of the first dated RMC borrow its date, later ones
// use the last date seen, so 23:59:59.5 stays on the 30th and 00:00:00.25 falls on the 31st. An
// RMC without a date leaves the current one in force.
TEST(NMEALog, FixesAreDatedByTheMostRecentRMCSentence) {
  const std::string log = gga("235958") + "\r\n" +            // before any RMC: its date
                          rmc("235959", "301224") + "\r\n" +  //
                          gga("235959.5") + "\n" +            //
                          rmc("000000", "311224") + "\n" +    // midnight
                          gga("000000.25", "4807.038,S", "01131.000,W", "") + "\n" +
                          sentence("GPRMC,000001,V,,,,,,,,,") + "\n" +  // no date: kept
                          "12:00:01 " + gga("000001") + "\n" +          // a logger's prefix
                          sentence("GPGSV,3,1,11,03,03,111,00") + "\n";
  const std::vector<GPXPoint> expected = {
      {at(30, 23, 59, 58), LAT, LON, 545.4},
      {at(30, 23, 59, 59, 500000), LAT, LON, 545.4},
      {at(31, 0, 0, 0, 250000), -LAT, -LON, std::nullopt},
      {at(31, 0, 0, 1), LAT, LON, 545.4},
  };
  const auto points = nmea_points_from_text(log, "t.nmea");
  ASSERT_EQ(points.size(), expected.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(points[i].time, expected[i].time);
    EXPECT_NEAR(points[i].lat, expected[i].lat, 1e-12);
    EXPECT_NEAR(points[i].lon, expected[i].lon, 1e-12);
    // Only the presence of an altitude is compared here, not its value.
    EXPECT_EQ(points[i].alt.has_value(), expected[i].alt.has_value());
  }
  TestDir dir;
  // Reading from a file must give exactly the points that the same text gives in memory.
  EXPECT_EQ(get_lat_lon_time_from_nmea(dir.write("t.nmea", log).string()), points);
}

// The log has the latest fix first and the two fixes of 12:00:00 with the higher latitude first,
// so both keys of the sort are needed to pass.
TEST(NMEALog, PointsAreSortedByTimeThenPosition) {
  const std::string log = rmc("120000", "010124") + "\n" + gga("120001", "4807.038,N") + "\n" +
                          gga("120000", "4807.039,N") + "\n" + gga("120000", "4807.038,N") + "\n";
  const auto points = nmea_points_from_text(log, "t.nmea");
  ASSERT_EQ(points.size(), 3u);
  EXPECT_TRUE(std::is_sorted(points.begin(), points.end()));
  EXPECT_LT(points[0].lat, points[1].lat);
  EXPECT_EQ(points[2].time - points[0].time, std::chrono::seconds(1));
}

// These lines are passed over without an error. Sentences from talkers other than GP are ignored,
// so a log with nothing else has no fixes to date and is merely empty.
TEST(NMEALog, LinesThatGiveNoPoint) {
  struct Case {
    const char* name;
    std::string log;
  };
  const std::string date = rmc("120000", "010124") + "\n";
  // The cut at 24 characters leaves "$GPGGA,120001,4807.038,N", a complete latitude with nothing
  // after it, and is skipped. The junk string is built with its length of 16 because it starts
  // with a zero byte, which would otherwise end it at once.
  const Case cases[] = {
      {"an empty log", ""},
      {"only other talkers",
       sentence("GNRMC,120000,A,4807.038,N,01131.000,E,022.4,084.4,010124,003.1,W") + "\n" +
           sentence("GNGGA,120000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,") + "\n" +
           sentence("GLGGA,120000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,") + "\n"},
      {"a fix with an empty position", date + gga("120001", ",", ",") + "\n"},
      {"a fix without a time", date + gga("") + "\n"},
      {"a fix without $", date + gga("120001").substr(1) + "\n"},
      {"a fix cut after its latitude", date + gga("120001").substr(0, 24) + "\n"},
      {"binary junk", std::string("\x00\xff\x1bGPGG\x80\n\r\r\n\x7f$GP", 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(nmea_points_from_text(c.log, "t.nmea").empty());
  }
}

// A fix that is present but malformed, or that cannot be dated, stops the reading with an error,
// unlike the lines skipped in the test above.
TEST(NMEALog, RefusedLogsNameTheFileAndLine) {
  struct Case {
    const char* name;
    std::string log;
    ErrorKind kind;
    const char* message;  // a part of the message
  };
  const std::string date = rmc("120000", "010124") + "\n";
  std::string bad_sum = gga("120001");
  // Replaces the last digit with one that is sure to differ, whatever the correct checksum is.
  bad_sum.back() = bad_sum.back() == '0' ? '1' : '0';
  const Case cases[] = {
      {"fixes without any RMC sentence", gga("120001") + "\n" + gga("120002") + "\n",
       ErrorKind::ParseError,
       "NMEA file t.nmea has 2 GGA fixes but no GPRMC sentence with a date to date them"},
      {"fixes without a dated RMC sentence",
       sentence("GPRMC,000001,V,,,,,,,,,") + "\n" + gga("120001") + "\n", ErrorKind::ParseError,
       "NMEA file t.nmea has 1 GGA fixes"},
      {"a bad checksum", date + bad_sum + "\n", ErrorKind::ChecksumError, "t.nmea line 2: "},
      {"a line cut in a position", date + gga("120001").substr(0, 22) + "\n" + gga("120002") + "\n",
       ErrorKind::ParseError, "t.nmea line 2: "},
      {"binary bytes in a fix", date + "$GPGGA,12\x01\xff" + "\n", ErrorKind::ParseError,
       "t.nmea line 2: "},
      {"a time out of range", date + gga("250000") + "\n", ErrorKind::ParseError,
       "t.nmea line 2: "},
      {"a latitude out of range", date + gga("120001", "9107.038,N") + "\n", ErrorKind::ParseError,
       "t.nmea line 2: "},
      {"a bad date", rmc("120000", "320124") + "\n", ErrorKind::ParseError, "t.nmea line 1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      nmea_points_from_text(c.log, "t.nmea");
      // Reached only if nothing was thrown; without it a log that is wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const QuenloError& e) {
      const std::string message = e.what();
      EXPECT_EQ(e.kind(), c.kind) << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      // The message has to stay on one line even when the faulty input contains odd bytes.
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
  TestDir dir;
  // The name is never written to the directory, and a file that cannot be opened is an OSError,
  // not a ParseError.
  EXPECT_TRUE(fails_with([&] { get_lat_lon_time_from_nmea((dir / "none.nmea").string()); },
                         ErrorKind::OSError));
}

// A log of several megabytes is read in blocks on several threads: dates set
// in one block carry into the next, lines cut by a block boundary are whole,
// and an error far into the log names its own line.
TEST(NMEALog, LongLogsReadAsOne) {
  constexpr int FIXES = 40000;  // per day, about 2.5 MB each
  // Spaces the fixes a hundredth of a second apart from ten past the hour. The last, i = 39999, is
  // 6 minutes and 39.99 seconds later, at 16:39.99.
  const auto time_of = [](int hour, int i) {
    return fmt::format("{:02d}{:02d}{:02d}.{:02d}", hour, 10 + i / 6000, i / 100 % 60, i % 100);
  };
  std::string log;
  // These come before any RMC and must take the date of the first one, 30 December.
  for (int i = 0; i < 5; ++i) log += gga(time_of(22, i).c_str()) + "\r\n";
  log += rmc("225959", "301224") + "\r\n";
  for (int i = 0; i < FIXES; ++i) {
    log += gga(time_of(23, i).c_str()) + "\n";
    // Scatters undated sentences through the day; none of them may reset the date that a block has
    // carried over.
    if (i % 1000 == 0) log += sentence("GPRMC,000001,V,,,,,,,,,") + "\n";  // no date: kept
  }
  log += rmc("000000", "311224") + "\n";
  // The second day lies south of the equator, so the sign of the latitude shows which half of the
  // log a point came from.
  for (int i = 0; i < FIXES; ++i) log += gga(time_of(0, i).c_str(), "4807.038,S") + "\n";

  const auto points = nmea_points_from_text(log, "t.nmea");
  ASSERT_EQ(points.size(), 5u + 2 * FIXES);
  EXPECT_TRUE(std::is_sorted(points.begin(), points.end()));
  EXPECT_EQ(points.front().time, at(30, 22, 10, 0));
  // The points keep their file order because the times rise throughout: 5 early ones, then 40000
  // for each day. The indexes below look at both sides of midnight.
  EXPECT_EQ(points[5].time, at(30, 23, 10, 0));
  EXPECT_EQ(points[5 + FIXES - 1].time, at(30, 23, 16, 39, 990000));
  EXPECT_EQ(points[5 + FIXES].time, at(31, 0, 10, 0));
  EXPECT_EQ(points.back().time, at(31, 0, 16, 39, 990000));
  const auto southern =
      std::count_if(points.begin(), points.end(), [](const GPXPoint& p) { return p.lat < 0; });
  EXPECT_EQ(southern, FIXES);
  TestDir dir;
  EXPECT_EQ(get_lat_lon_time_from_nmea(dir.write("t.nmea", log).string()), points);

  // The same log with a bad line near its end; a bad date after a line of
  // several blocks.
  const auto error_of = [](const auto& read) -> std::string {
    try {
      read();
    } catch (const QuenloError& e) {
      return std::string(e.kind_name()) + ": " + e.what();
    }
    return "no error";
  };
  // Each line of the log ends in a newline, so this is its number of lines and the broken line
  // added below is the next one.
  const auto lines = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  // Thirty characters reach as far as "01131" in the longitude, and the added "Z" makes it the bad
  // coordinate named in the message. A good fix follows, so the fault is not simply in the last
  // line.
  const std::string broken = log + gga("001700").substr(0, 30) + "Z\n" + gga("001701") + "\n";
  const std::string expected =
      fmt::format("ParseError: t.nmea line {}: NMEA: bad coordinate '01131Z'", lines + 1);
  EXPECT_EQ(error_of([&] { nmea_points_from_text(broken, "t.nmea"); }), expected);
  const std::string path = dir.write("t.nmea", broken).string();
  EXPECT_EQ(error_of([&] { get_lat_lon_time_from_nmea(path); }),
            fmt::format("ParseError: {} line {}: NMEA: bad coordinate '01131Z'", path, lines + 1));
  const std::string undated =
      gga("120000") + "\n" + std::string(3 << 20, '#') + "\n" + rmc("120001", "320124") + "\n";
  EXPECT_EQ(error_of([&] { nmea_points_from_text(undated, "t.nmea"); }),
            "ParseError: t.nmea line 3: NMEA: no such date '320124'");
}

// However the log is cut into blocks, it reads the same: points, or the
// error with its line number.
TEST(NMEALog, BlockSizesDoNotChangeTheReading) {
  const std::string date = rmc("235959", "301224") + "\r\n";
  std::string bad_sum = gga("000002");
  bad_sum.back() = bad_sum.back() == '0' ? '1' : '0';
  const std::string logs[] = {
      gga("235958") + "\r\n" + date + gga("235959.5") + "\n" + rmc("000000", "311224") + "\n" +
          "12:00:01 " + gga("000001") + "\n" + gga("000002", ",", ","),
      date + gga("000001") + "\n\n\n" + bad_sum + "\n" + gga("000003") + "\n",
      gga("120000") + "\n" + gga("120001") + "\n",
      date + gga("000001").substr(0, 30) + "Z\n",
      "",
      "\n\n",
  };
  for (const std::string& log : logs) {
    SCOPED_TRACE(log);
    std::string whole_error;
    std::vector<GPXPoint> whole;
    try {
      // Reads with the default block size and serves as the reference: either these points or this
      // error message.
      whole = nmea_points_from_text(log, "t.nmea");
    } catch (const QuenloError& e) {
      whole_error = e.what();
    }
    // Blocks of 1 to 3 bytes cut inside sentences and between "\r" and "\n"; the larger ones cut
    // at irregular places.
    for (const std::size_t block_bytes : {1, 2, 3, 17, 64}) {
      SCOPED_TRACE(block_bytes);
      try {
        EXPECT_EQ(nmea_points_from_text(log, "t.nmea", block_bytes), whole);
        // Reached when the reading in blocks succeeded, so it fails if the reference reading had
        // thrown.
        EXPECT_EQ(whole_error, "");
      } catch (const QuenloError& e) {
        // An error is right only if the reference gave the same text, line number included; an
        // empty reference means that the small blocks introduced it.
        EXPECT_EQ(e.what(), whole_error);
      }
    }
  }
}

// The photo at midnight lies halfway between fixes at 23:59:59 and 00:00:01, which only works if
// each is dated by its own RMC. The latitude goes from 0 to 1 minute, so it is 0.5 / 60 degrees.
TEST(GeotagFromNMEAFile, PlacesPhotosWithoutTheirEXIFDetails) {
  TestDir dir;
  const auto log =
      dir.write("t.nmea", rmc("235959", "301224") + "\n" + gga("235959", "0000.000,N") + "\n" +
                              rmc("000000", "311224") + "\n" + gga("000001", "0001.000,N") + "\n");
  dir.write("a.jpg", fixtures::jpeg_with_exif(
                         {{"Exif.Photo.DateTimeOriginal", "Ascii", "2024:12:31 00:00:00"},
                          {"Exif.Image.Make", "Ascii", "Maker"},
                          {"Exif.Image.Orientation", "Short", "3"}}));
  GeotagFromNMEAFile source(dir.path().string(), {"a.jpg"}, log.string(), {});
  const Records out = source.to_description();
  ASSERT_EQ(out.size(), 1u);
  // The photo has a make and an orientation, but neither appears here: this source adds none of
  // the details that the GPX file source does.
  const Record expected = {{"QNLLatitude", 0.5 / 60},
                           {"QNLLongitude", LON},
                           {"QNLCaptureTime", "2024_12_31_00_00_00_000"},
                           {"QNLAltitude", 545.4},
                           {"QNLCompassHeading", {{"TrueHeading", 0.0}, {"MagneticHeading", 0.0}}},
                           {"filename", "a.jpg"}};
  EXPECT_EQ(out[0].dump(), expected.dump());
}

}  // namespace
}  // namespace quenlo_tools::geotag
