/*
 * Checks how a BlackVue camera's GPS log becomes timed points, and how that log and the camera
 * model are found inside an MP4 file. The first tests hand text straight to parse_gps_log: a valid
 * RMC sentence supplies the date, the first fix supplies the UTC time, and together they give the
 * camera clock's shift in hours. Each point's time is then its camera clock plus that shift, minus
 * GPS_DELAY. The later tests put the same kind of text into "free" boxes and read it back through
 * the file-level functions, which also decide which box counts and in what order the points come.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/video/blackvue_utils.hpp"
#include "support/captured_log.hpp"
#include "support/expect_error.hpp"
#include "support/mp4_writer.hpp"
#include "support/telemetry_writer.hpp"

namespace quenlo_tools::video::blackvue_utils {
namespace {

using namespace fixtures::mp4;
using fixtures::telemetry::nmea;
using testing::CapturedLog;
using testing::fails_with;
namespace chr = std::chrono;

// Gives the milliseconds since 1970 that the log writes in brackets; 2019-10-16 06:00:00 becomes
// 1571205600000. Anything finer than a millisecond is cut off.
std::int64_t clock_of(DateTime camera) {
  return chr::duration_cast<chr::milliseconds>(camera - UNIX_EPOCH).count();
}

std::string line(std::optional<DateTime> camera, const std::string& sentence) {
  return (camera ? "[" + std::to_string(clock_of(*camera)) + "]" : std::string()) + sentence + "\n";
}

// Status 'A' marks a valid sentence and 'V' one that must not supply a date. The date is written
// day, month, year, so 161019 is 16 October 2019.
std::string rmc(const char* hhmmss, const char* ddmmyy, char status = 'A',
                const char* talker = "GP") {
  return nmea(fmt::format("{}RMC,{},{},5357.14375,N,02740.86226,E,0.1,,{},,,A", talker, hhmmss,
                          status, ddmmyy));
}

// NMEA packs degrees and minutes together: 5357.14375 is 53 degrees and 57.14375 minutes, or 53 +
// 57.14375 / 60. A quality of 0 means that there was no fix.
std::string gga(const char* hhmmss, const char* lat_minutes = "5357.14375", int quality = 1,
                const char* talker = "GP") {
  return nmea(fmt::format("{}GGA,{},{},N,02740.86226,E,{},11,0.81,222.3,M,24.8,M,,", talker, hhmmss,
                          lat_minutes, quality));
}

// The month is fixed to October 2019 to match the dates in the RMC sentences. The result is
// dereferenced unchecked, so callers must pass a date that exists.
DateTime utc(int day, int h, int m, int s, std::uint32_t us = 0) {
  return *make_datetime(2019, 10, static_cast<unsigned>(day), static_cast<unsigned>(h),
                        static_cast<unsigned>(m), static_cast<unsigned>(s), us);
}

const Microseconds GPS_DELAY = chr::milliseconds{1800};

TEST(BlackVueLog, CameraClockIsShiftedToUtcByWholeHours) {
  // The first fix is at 2019-10-16 03:00:00 UTC; the camera's clock reads
  // that moment plus `offset`.
  struct Case {
    const char* name;
    Microseconds offset;
    chr::hours shift;
  };
  // The difference is rounded to whole hours, with halves going to the even hour: 5.5 becomes 6
  // and 4.5 becomes 4. The extra second in the first case disappears in the rounding. With 25
  // hours the shift keeps the sign of the offset, so the camera's time moves further ahead instead
  // of back.
  const Case cases[] = {
      {"9 hours ahead", chr::hours{9} + chr::seconds{1}, chr::hours{-9}},
      {"5 hours behind", -chr::hours{5}, chr::hours{5}},
      {"5.5 hours rounds to 6", chr::minutes{330}, chr::hours{-6}},
      {"4.5 hours rounds to 4", chr::minutes{270}, chr::hours{-4}},
      {"a day or more is added", chr::hours{25}, chr::hours{25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DateTime camera = utc(16, 3, 0, 0) + c.offset;
    // Three lines give two points, since the RMC sentence contributes only its date.
    const std::string log = line(camera, rmc("030000.00", "161019")) +
                            line(camera, gga("030000.00")) +
                            line(camera + chr::seconds{1}, gga("030001.00", "5357.20000"));
    const std::vector<GPXPoint> points = parse_gps_log(log);
    ASSERT_EQ(points.size(), 2u);
    // The time is built from the camera clock, not from the UTC time in the sentence, so a camera
    // that is a second fast stays a second fast.
    EXPECT_EQ(points[0].time, camera + c.shift - GPS_DELAY);
    EXPECT_EQ(points[1].time, camera + chr::seconds{1} + c.shift - GPS_DELAY);
    EXPECT_DOUBLE_EQ(points[0].lat, 53 + 57.14375 / 60);
    EXPECT_DOUBLE_EQ(points[0].lon, 27 + 40.86226 / 60);
    EXPECT_EQ(points[0].alt, 222.3);
  }
  // The documented example: 12:00:01 on the camera, first fix 03:00:00.
  const std::string log = line(utc(16, 12, 0, 1), rmc("030000.00", "161019")) +
                          line(utc(16, 12, 0, 1), gga("030000.00"));
  // 12:00:01 minus 9 hours is 03:00:01, and minus the delay of 1.8 seconds that is 02:59:59.2.
  EXPECT_EQ(parse_gps_log(log).at(0).time, utc(16, 2, 59, 59, 200000));
}

TEST(BlackVueLog, LineEndingsAndClockReuse) {
  const DateTime camera = utc(16, 6, 0, 0);
  for (const char* eol : {"\n", "\r", "\r\n"}) {
    SCOPED_TRACE(::testing::PrintToString(eol));
    // The second GGA has no clock of its own: it takes the previous one.
    std::string log = "[" + std::to_string(clock_of(camera)) + "]" + rmc("030000.00", "161019") +
                      eol + "[" + std::to_string(clock_of(camera)) + "]" + gga("030000.00") + eol +
                      gga("030001.00", "5357.30000") + eol;
    const std::vector<GPXPoint> points = parse_gps_log(log);
    ASSERT_EQ(points.size(), 2u);
    // The second sentence says 03:00:01, one second later, yet both points get the same time
    // because only the camera clock counts.
    EXPECT_EQ(points[0].time, points[1].time);
  }
}

TEST(BlackVueLog, OnlyValidGpFixesBecomePoints) {
  const DateTime camera = utc(16, 3, 0, 0);
  const std::string log = line(camera, rmc("030000.00", "161019", 'V')) +    // not valid: no date
                          line(camera, gga("025959.00", "5357.00000", 0)) +  // no fix
                          line(camera, gga("030000.00", "5357.10000", 1, "GN")) +
                          line(camera, rmc("030000.00", "171019", 'A', "GN")) +
                          line(camera, rmc("030000.00", "161019")) +
                          line(camera, gga("030000.00", "5357.20000"));
  const std::vector<GPXPoint> points = parse_gps_log(log);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_DOUBLE_EQ(points[0].lat, 53 + 57.2 / 60);
  // Had the "GN" sentence of 17 October supplied the date, the shift would have been 24 hours
  // instead of none, and this time would be a day off.
  EXPECT_EQ(points[0].time, camera - GPS_DELAY);

  EXPECT_TRUE(parse_gps_log(line(camera, gga("030000.00", "", 0))).empty());
  EXPECT_TRUE(parse_gps_log("").empty());
}

TEST(BlackVueLog, DamagedLinesAreSkipped) {
  const DateTime camera = utc(16, 6, 0, 0);
  std::string bad_gga = line(camera, gga("030001.00"));
  // The latitude is changed after the checksum was computed, so the sentence still looks well
  // formed and only the checksum gives it away.
  bad_gga.replace(bad_gga.find("5357"), 4, "5358");  // the checksum no longer matches
  // Six lines, of which the third and the last give points. The fourth is a sentence cut short
  // with the start of another inside it, which must not be taken for a fix.
  const std::string log = line(camera, rmc("030000.00", "161019")) +
                          "[1571205600000]\xaa\xaa\xb2\x9a\x1d$GPGGA,junk\n" +
                          line(camera, gga("030000.00")) +
                          line(camera, "$GPGSA,A,3,10,24,$GPGGA,0300") + bad_gga +
                          line(camera + chr::seconds{2}, gga("030002.00", "5357.40000"));
  const CapturedLog captured(log::Level::debug);
  const std::vector<GPXPoint> points = parse_gps_log(log);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_DOUBLE_EQ(points[1].lat, 53 + 57.4 / 60);
  EXPECT_NE(captured.text().find("GPS log line 2 is not UTF-8; skipped"), std::string::npos);
  EXPECT_NE(captured.text().find("GPS log line 5 skipped: NMEA: checksum mismatch"),
            std::string::npos);
}

TEST(BlackVueLog, RmcFailuresWarnUnlessTheChecksumIsWrong) {
  const DateTime camera = utc(16, 3, 0, 0);
  std::string bad_sum = rmc("030000.00", "151019");
  // Swaps the last checksum digit for one that is certain to differ.
  bad_sum.back() = bad_sum.back() == '0' ? '1' : '0';
  // The first sentence has a wrong checksum and is passed over without a warning, the second is
  // malformed and warns, and the third finally supplies the date. Using the 15 October date of the
  // first would move the point by 24 hours.
  const std::string log = line(camera, bad_sum) +
                          line(camera, "$GPRMC,030000.00,A,,,,,,,991019,,,") +
                          line(camera, rmc("030000.00", "161019")) + line(camera, gga("030000.00"));
  const CapturedLog captured;
  const std::vector<GPXPoint> points = parse_gps_log(log);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].time, camera - GPS_DELAY);  // the date of the third line
  const std::string out = captured.text();
  const std::string warning =
      "WARNING - Warning: Error in parsing gps trace to extract date information, nmea parsing "
      "failed";
  ASSERT_NE(out.find(warning), std::string::npos);
  // The second search starts one character after the first hit, so it finds only a further
  // warning.
  EXPECT_EQ(out.find(warning, out.find(warning) + 1),
            std::string::npos);  // once: not for the checksum
}

TEST(BlackVueLog, StructuralFailuresEndTheParse) {
  const DateTime camera = utc(16, 3, 0, 0);
  struct Case {
    const char* name;
    std::string log;
    const char* message;
  };
  // Unlike damaged lines, these logs leave no way to time the points, so parsing throws instead of
  // skipping. The 20-digit clock does not even fit into 64 bits, so it has to be caught while the
  // number is being read.
  const Case cases[] = {
      {"GGA before any camera clock", gga("030000.00") + "\n" + line(camera, gga("030001.00")),
       "GPS log line 1: GGA sentence without a camera clock before it"},
      {"fixes without a valid RMC date", line(camera, gga("030000.00")),
       "GPS log has valid GGA fixes but no valid RMC date"},
      {"camera clock beyond the year 9999", "[99999999999999999999]" + gga("030000.00") + "\n",
       "GPS log line 1: camera clock out of range"},
      {"first fix without UTC time",
       line(camera, rmc("030000.00", "161019")) + line(camera, gga("")),
       "GPS log line 2: first fix without UTC time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_with([&] { parse_gps_log(c.log); }, ErrorKind::ParseError, c.message));
  }
}

// ---- Files ----------------------------------------------------------------------

std::vector<GPXPoint> points_of(const std::string& file) {
  io::MemorySource s(file);
  return parse_gps_points(s);
}

std::string model_of(const std::string& file) {
  io::MemorySource s(file);
  return find_camera_model(s);
}

// The extra boxes sit at the top level of a file with one tiny track, beside its other boxes.
std::string video_with(const std::string& boxes_after_ftyp) {
  Track t;
  t.samples = {"frame"};
  return make_mp4({t}, {.moov_first = true, .large_mdat = false, .extra_boxes = boxes_after_ftyp});
}

// The smallest log that yields a point: one date and one fix under the same camera clock.
std::string log_at(DateTime camera, const char* hhmmss, const char* lat_minutes) {
  return line(camera, rmc(hhmmss, "161019")) + line(camera, gga(hhmmss, lat_minutes));
}

TEST(BlackVueFile, WhichFreeBoxHoldsTheLog) {
  const DateTime camera = utc(16, 3, 0, 0);
  const std::string good = log_at(camera, "030000.00", "5357.10000");
  // A readable log that gives no points, which is a different case from having no log at all.
  const std::string no_fix = line(camera, gga("030000.00", "", 0));

  EXPECT_TRUE(points_of(video_with("")).empty());
  EXPECT_EQ(points_of(video_with(blackvue_free({good}))).size(), 1u);
  // A "free" box without a log is passed over.
  EXPECT_EQ(points_of(video_with(box("free", box("skip", "x")) + blackvue_free({good}))).size(),
            1u);
  // The first "free" box with a log decides, even when it gives no point.
  EXPECT_TRUE(points_of(video_with(blackvue_free({no_fix}) + blackvue_free({good}))).empty());
  // A "free" box running to the end of the file.
  EXPECT_EQ(points_of(make_mp4({}) + box_to_end("free", box("gps ", good))).size(), 1u);
  // Padding that is not a sequence of boxes stops the search with an error.
  EXPECT_TRUE(fails_with(
      [&] { points_of(video_with(box("free", std::string(32, '\0')) + blackvue_free({good}))); },
      ErrorKind::RangeError, "request 8 bytes but 0 bytes remain"));
  // A child claiming more than its "free" box holds.
  EXPECT_TRUE(fails_with(
      [&] { points_of(video_with(box("free", raw_box(100, "gps ", good.substr(0, 10))))); },
      ErrorKind::RangeError));
}

TEST(BlackVueFile, LogsOfOneFreeBoxAreParsedApartThenSorted) {
  // Two logs whose cameras are 3 and -2 hours off UTC: each finds its own shift.
  const std::string east = log_at(utc(16, 6, 0, 2), "030002.00", "5357.20000") +
                           line(utc(16, 6, 0, 4), gga("030004.00", "5357.40000"));
  // This camera reads 01:00:01 at 03:00:01 UTC, so its shift is +2 hours, while the other log
  // needs -3. Parsed as one text, both would get the shift of the first fix, and these points
  // would land five hours early.
  const std::string west = log_at(utc(16, 1, 0, 1), "030001.00", "5357.10000") +
                           line(utc(16, 1, 0, 3), gga("030003.00", "5357.30000"));
  const std::vector<GPXPoint> points = points_of(video_with(blackvue_free({east, west})));
  ASSERT_EQ(points.size(), 4u);
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(i);
    // In the order of the logs the seconds would be 2, 4, 1, 3; sorted they run from 1 to 4.
    EXPECT_EQ(points[i].time, utc(16, 3, 0, static_cast<int>(i + 1)) - GPS_DELAY);
  }
}

TEST(BlackVueFile, CameraModel) {
  struct Case {
    const char* name;
    std::string boxes;
    const char* model;
  };
  // The model is the second field between semicolons. An empty one lets the search go on to the
  // next "cprt" box of the same "free" box, but never to another "free" box, unlike the search for
  // the log. Text that is not UTF-8 counts as no model.
  const Case cases[] = {
      {"no free box", "", ""},
      {"three fields", blackvue_free({}, "1.006;DR900S-2CH;1.0"), "DR900S-2CH"},
      {"empty second field, nothing after", blackvue_free({}, "x;;y"), ""},
      {"no separator", blackvue_free({}, "DR900S"), ""},
      {"empty second field, then a model",
       container("free", {box("cprt", "x;;y"), box("gps ", ""), box("cprt", "a;DR750;b")}),
       "DR750"},
      {"second field not UTF-8", blackvue_free({}, "x;\xff\xfe;y"), ""},
      {"only the first free box counts",
       box("free", box("abcd", "")) + blackvue_free({}, "1;DR900S;2"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model_of(video_with(c.boxes)), c.model);
  }
}

TEST(BlackVueFile, Stationary) {
  // The limit itself already counts as moving.
  EXPECT_TRUE(is_video_stationary(9.99));
  EXPECT_FALSE(is_video_stationary(10.0));
}

TEST(BlackVueFile, EveryPrefixParsesOrFailsCleanly) {
  const DateTime camera = utc(16, 3, 0, 0);
  const std::string file = video_with(blackvue_free(
      {log_at(camera, "030000.00", "5357.10000") + line(camera, gga("030001.00", "5357.2"))},
      "1;DR900S;2"));
  // Cuts the file at each possible length, from empty up to and including the whole file.
  for (std::size_t n = 0; n <= file.size(); ++n) {
    const std::string prefix = file.substr(0, n);
    // Only QuenloError is accepted here, so any other exception from a truncated box or sentence
    // fails the test.
    try {
      points_of(prefix);
      model_of(prefix);
    } catch (const QuenloError&) {
    }
  }
}

}  // namespace
}  // namespace quenlo_tools::video::blackvue_utils
