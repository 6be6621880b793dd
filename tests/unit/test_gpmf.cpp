/*
 * Feeds GPMF byte strings, built in memory by the fixture writers and the small helpers here,
 * through parse_bin and compares the GPSRecords that come out, or the kind and message of the
 * error. The helpers let a test choose type, element size, repeat count and data separately, which
 * is how the malformed items are made. GPS5 points leave the parser without a time and get one
 * from interpolate_times, whereas GPS9 points bring their own, so the two are tested apart. The
 * last test cuts a stream at every length.
 */
#include <gtest/gtest.h>

#include <bit>
#include <chrono>

#include "quenlo_tools/video/gpmf.hpp"
#include "support/expect_error.hpp"
#include "support/mp4_writer.hpp"
#include "support/telemetry_writer.hpp"

namespace quenlo_tools::video::gpmf {
namespace {

using namespace fixtures::telemetry;
using fixtures::mp4::be16;
using fixtures::mp4::be32;
using fixtures::mp4::be64;
using testing::fails_with;

std::vector<GPSRecord> parse(const std::string& data) {
  io::MemorySource source(data);
  return parse_bin(source);
}

// Only the latitude changes, by 1e-5 degrees a fix, so the points stay distinguishable; the
// members not listed keep the defaults of GpsFix.
std::vector<GpsFix> fixes(int n, double lat0) {
  std::vector<GpsFix> out;
  for (int i = 0; i < n; ++i) out.push_back({lat0 + i * 1e-5, 8.5456, 420.5, 1.25, 1.5});
  return out;
}

// The day is fixed to 12 April 2019, matching the GPSU strings that start with 190412. The result
// of make_datetime is dereferenced unchecked, so the parts must form a valid time.
DateTime at(int h, int m, int s, std::uint32_t us = 0) {
  return *make_datetime(2019, 4, 12, static_cast<unsigned>(h), static_cast<unsigned>(m),
                        static_cast<unsigned>(s), us);
}

// The divisors every GPS stream sets, as an item of its own.
std::string scal() {
  return gpmf_item("SCAL", 'l', 4, 5,
                   be32(10000000) + be32(10000000) + be32(1000) + be32(1000) + be32(100));
}

// Takes raw integers, before scaling. With the divisors of scal() the fixed values give 420500 /
// 1000 = 420.5, 1250 / 1000 = 1.25 and 150 / 100 = 1.5.
std::string gps5(int32_t lat, int32_t lon) {
  return gpmf_item("GPS5", 'l', 20, 1,
                   be32(static_cast<std::uint32_t>(lat)) + be32(static_cast<std::uint32_t>(lon)) +
                       be32(420500) + be32(1250) + be32(150));
}

TEST(Gpmf, OneRecordPerPayloadTheLastAtTheEndOfTheData) {
  const std::string data = gopro_payload("190412100203.123", fixes(18, 47.3977514)) +
                           gopro_payload("190412100204.123", fixes(18, 47.5));
  const std::vector<GPSRecord> records = parse(data);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].time, at(10, 2, 3, 123000));
  EXPECT_EQ(records[1].time, at(10, 2, 4, 123000));
  ASSERT_EQ(records[0].gps.size(), 18u);
  ASSERT_EQ(records[1].gps.size(), 18u);
  const GPSPoint& p = records[0].gps[0];
  // Exact comparison works because the raw integer 473977514 and the divisor 10000000 are both
  // exact doubles, so one division gives the double nearest to 47.3977514, the same as the
  // literal. Multiplying by a reciprocal could miss it in the last bit.
  EXPECT_EQ(p.lat, 47.3977514);
  EXPECT_EQ(p.lon, 8.5456);
  EXPECT_EQ(p.alt, 420.5);
  EXPECT_EQ(p.spd, 1.25);
  EXPECT_EQ(p.s3d, 1.5);
  // Parsing leaves GPS5 points untimed; interpolate_times fills them in later.
  EXPECT_FALSE(p.time);
}

TEST(Gpmf, PayloadWithoutGps5GivesNoRecord) {
  const std::string data = gopro_payload("190412100203.123", {}) + gopro_payload("", fixes(2, 1));
  const std::vector<GPSRecord> records = parse(data);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].time);  // the GPSU of the first payload does not carry over
  EXPECT_EQ(records[0].gps.size(), 2u);
}

TEST(Gpmf, ScaleSizesAndTheScaleTableAcrossStreams) {
  // 16-bit divisors, then a later SCAL that replaces only its first two.
  const std::string data =
      gpmf_item("DVID", 'L', 4, 1, be32(1)) +
      gpmf_item("SCAL", 's', 2, 5, be16(1000) + be16(1000) + be16(10) + be16(10) + be16(10)) +
      gpmf_item("SCAL", 'l', 4, 2, be32(100) + be32(100)) + gps5(12345, -12345);
  const std::vector<GPSRecord> records = parse(data);
  ASSERT_EQ(records.size(), 1u);
  // The second SCAL supplies divisors 0 and 1, so 12345 / 100 = 123.45. Divisor 2 is still the 10
  // of the first SCAL, hence an altitude of 420500 / 10 = 42050.
  EXPECT_EQ(records[0].gps[0].lat, 123.45);
  EXPECT_EQ(records[0].gps[0].lon, -123.45);
  EXPECT_EQ(records[0].gps[0].alt, 42050.0);

  EXPECT_TRUE(fails_with([] { parse(gpmf_item("SCAL", 'J', 8, 1, std::string(8, '\1'))); },
                         ErrorKind::ParseError, "unknown scal size"));
}

TEST(Gpmf, PaddingAndUnsignedSizes) {
  // Items of 5 bytes (3 of padding), 8 bytes (none), size 255 and a repeat
  // above 32767 before the GPS stream: each is skipped by its exact length.
  const std::string data = gpmf_item("DVID", 'L', 4, 1, be32(1)) +
                           gpmf_item("ABCD", 'c', 5, 1, "12345") +
                           gpmf_item("EFGH", 'c', 8, 1, "12345678") +
                           gpmf_item("BIGS", 'c', 255, 1, std::string(255, 'x')) +
                           gpmf_item("MANY", 'b', 1, 40000, std::string(40000, 'y')) + scal() +
                           gps5(473977514, 85456000);
  // Holds only if the writer pads its items to four bytes: the 5-byte item takes 8 and the
  // 255-byte one 256. A reader taking the repeat as signed 16-bit would see 40000 as -25536 and
  // lose its place before the GPS items.
  ASSERT_EQ(data.size() % 4, 0u);
  const std::vector<GPSRecord> records = parse(data);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].gps[0].lat, 47.3977514);
}

TEST(Gpmf, MalformedGpsItemsFail) {
  struct Case {
    const char* name;
    std::string data;
    const char* message;
  };
  // Every case must raise ParseError with its message. In the cut GPS5, the 20 bytes kept are an
  // 8-byte header and 12 bytes of data, which is where "12 of 20" comes from.
  const Case cases[] = {
      {"GPS5 before any SCAL", gps5(1, 1), "GPS5 needs scale divisor 0 but no SCAL has set it"},
      {"a divisor of 0", gpmf_item("SCAL", 'l', 4, 5, std::string(20, '\0')) + gps5(1, 1),
       "GPS5 scale divisor 0 is 0"},
      {"GPS5 cut short", scal() + gps5(1, 1).substr(0, 20),
       "GPS5 element 0 cut short: 12 of 20 bytes"},
      {"GPS5 of 16-byte elements", scal() + gpmf_item("GPS5", 'l', 16, 1, std::string(16, '\0')),
       "GPS5 element of 16 bytes, expected 20"},
      {"GPSU not UTF-8", gpmf_item("GPSU", 'U', 16, 1, "19041210020\xff.123"), "GPSU is not UTF-8"},
      {"GPSU month 13", gpmf_item("GPSU", 'U', 16, 1, "191312100203.123"),
       "bad GPSU time '191312100203.123'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_with([&] { parse(c.data); }, ErrorKind::ParseError, c.message));
  }
  // Data ending inside an item without an action is just the end.
  const std::string cut = gopro_payload("190412100203.123", fixes(3, 1)) +
                          gpmf_item("ACCL", 's', 6, 100, std::string(600, 'a')).substr(0, 50);
  // The cut item announces 6 * 100 = 600 bytes but only 42 follow its header. The payload before
  // it must still give its record.
  EXPECT_EQ(parse(cut).size(), 1u);
}

// The divisors a GPS9 stream sets: degrees, metres, speeds, days, seconds
// to the millisecond, DOP to the hundredth, fix.
std::string scal9() {
  std::string divisors;
  for (const std::uint32_t d : {10000000, 10000000, 1000, 1000, 100, 1, 1000, 100, 1}) {
    divisors += be32(d);
  }
  return gpmf_item("SCAL", 'l', 4, 9, divisors);
}

// The cast keeps the two's complement bits, so -1 is written as four 0xff bytes.
std::string i32(std::int32_t v) {
  return be32(static_cast<std::uint32_t>(v));
}

// A GPS9 element of the cameras' layout "lllllllSS".
std::string gps9_element(std::int32_t days, std::int32_t milliseconds, std::uint16_t fix) {
  // Seven 4-byte and two 2-byte fields make 32 bytes. With scal9() the fixed ones read as
  // 48.8566123, 2.3522456, 35.123, 1.25 and 1.5, and the DOP as 125 / 100 = 1.25.
  return i32(488566123) + i32(23522456) + i32(35123) + i32(1250) + i32(150) + i32(days) +
         i32(milliseconds) + be16(125) + be16(fix);
}

// The size is passed separately from the type string, so a test can make the two disagree. TYPE is
// written as one element as long as the string.
std::string gps9(std::string_view type, std::uint8_t size, std::string_view element) {
  return gpmf_item("TYPE", 'c', static_cast<std::uint8_t>(type.size()), 1, type) + scal9() +
         gpmf_item("GPS9", '?', size, 1, element);
}

TEST(Gpmf, Gps9SamplesCarryTheirOwnTimeDopAndFixBesideGps5AndGpsf) {
  const DateTime t0 = *make_datetime(2025, 1, 7, 10, 33, 2, 100000);
  std::vector<GpsFix> f = fixes(3, 48.8566123);
  // The samples lie 100 ms apart, at 10:33:02.1, .2 and .3. Sample 0 keeps the default DOP and fix
  // of GpsFix, which the checks below expect to be 1.25 and 3.
  for (std::size_t i = 0; i < f.size(); ++i) f[i].time = t0 + std::chrono::milliseconds(100 * i);
  f[1].fix = 0;
  f[2].fix = 2;
  f[2].dop = 9.99;
  struct Case {
    const char* name;
    GoProStreams streams;
    std::size_t gps5_points;
    std::optional<std::uint32_t> gpsf;
  };
  // The GPS9 samples must come out the same whatever stands beside them. A missing GPSF leaves the
  // record's fix empty, while a GPSF of 0 is a value and must be kept as 0.
  const Case cases[] = {
      {"GPS9 alone, as a HERO13 writes it", {.gps5 = false, .gps9 = true}, 0, std::nullopt},
      {"GPS5 with its GPSF beside GPS9", {.gps5 = true, .gpsf = 3, .gps9 = true}, 3, 3},
      {"GPSF 0", {.gps5 = true, .gpsf = 0, .gps9 = true}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<GPSRecord> records = parse(gopro_payload("250107103302.100", f, c.streams));
    ASSERT_EQ(records.size(), 1u);
    const GPSRecord& r = records[0];
    EXPECT_EQ(r.gps.size(), c.gps5_points);
    EXPECT_EQ(r.fix, c.gpsf);
    ASSERT_EQ(r.gps9.size(), 3u);
    const GPSPoint& p = r.gps9[0];
    EXPECT_EQ(p.lat, 48.8566123);
    EXPECT_EQ(p.lon, 8.5456);
    EXPECT_EQ(p.alt, 420.5);
    EXPECT_EQ(p.spd, 1.25);
    EXPECT_EQ(p.s3d, 1.5);
    EXPECT_EQ(p.time, t0);
    EXPECT_EQ(p.dop, 1.25);
    EXPECT_EQ(p.fix, 3u);
    EXPECT_EQ(r.gps9[1].time, *make_datetime(2025, 1, 7, 10, 33, 2, 200000));
    EXPECT_EQ(r.gps9[1].fix, 0u);
    EXPECT_EQ(r.gps9[2].time, *make_datetime(2025, 1, 7, 10, 33, 2, 300000));
    EXPECT_EQ(r.gps9[2].fix, 2u);
    EXPECT_EQ(r.gps9[2].dop, 9.99);
  }
}

TEST(Gpmf, Gps9LayoutIsReadFromItsType) {
  // Not the cameras' layout: a floating-point altitude, 16-bit speeds, a
  // 64-bit day count, an unsigned second count, a one-byte fix and a tenth
  // field that nothing reads.
  std::string divisors;
  // Ten divisors, one for each character of the TYPE. They differ from those of scal9(), for
  // example 10 instead of 100 for the DOP, so 125 reads as 12.5 here.
  for (const std::uint32_t d : {10000000, 10000000, 1, 100, 100, 1, 1000, 10, 1, 1}) {
    divisors += be32(d);
  }
  const std::string element = i32(-338568100) + i32(1512093300) +
                              be32(std::bit_cast<std::uint32_t>(12.5f)) +
                              be16(static_cast<std::uint16_t>(-150)) + be16(250) + be64(9138) +
                              be32(86399999) + be16(125) + std::string("\3\7", 2);
  // The layout llfsSjLSBb adds up to 4 + 4 + 4 + 2 + 2 + 8 + 4 + 2 + 1 + 1 = 32 bytes, the element
  // size given to the GPS9 item.
  ASSERT_EQ(element.size(), 32u);
  // Here TYPE is ten elements of one byte, where gps9() writes one element of many bytes; both
  // forms must give the same kind of layout string.
  const std::string data = gpmf_item("TYPE", 'c', 1, 10, "llfsSjLSBb") +
                           gpmf_item("SCAL", 'l', 4, 10, divisors) +
                           gpmf_item("GPS9", '?', 32, 1, element);
  const std::vector<GPSRecord> records = parse(data);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].gps9.size(), 1u);
  const GPSPoint& p = records[0].gps9[0];
  EXPECT_EQ(p.lat, -33.85681);
  EXPECT_EQ(p.lon, 151.20933);
  EXPECT_EQ(p.alt, 12.5);
  EXPECT_EQ(p.spd, -1.5);
  EXPECT_EQ(p.s3d, 2.5);
  // Days count from 1 January 2000: 9132 of them reach 1 January 2025 and six more 7 January.
  // 86399999 / 1000 is 86399.999 seconds, one millisecond before midnight.
  EXPECT_EQ(p.time, *make_datetime(2025, 1, 7, 23, 59, 59, 999000));
  EXPECT_EQ(p.dop, 12.5);
  EXPECT_EQ(p.fix, 3u);
}

TEST(Gpmf, MalformedGps9AndGpsfFail) {
  const std::string good = gps9_element(9138, 38000000, 3);
  struct Case {
    const char* name;
    std::string data;
    const char* message;
  };
  // Each case breaks one rule and keeps the others, so that the intended check is the one that
  // answers. Eight l fields still fill 32 bytes, leaving only the field count wrong, and scal()
  // sets divisors 0 to 4, so the day field is the first without one. The cut case keeps a 20-byte
  // TYPE item (8 + 9 + 3 of padding), the 44-byte SCAL, the 8-byte GPS9 header and 12 bytes of
  // data.
  const Case cases[] = {
      {"no TYPE", scal9() + gpmf_item("GPS9", '?', 32, 1, good),
       "GPS9 without a TYPE giving its layout"},
      {"the TYPE of the stream before",
       gpmf_container("STRM", gpmf_item("TYPE", 'c', 9, 1, "lllllllSS")) +
           gpmf_container("STRM", scal9() + gpmf_item("GPS9", '?', 32, 1, good)),
       "GPS9 without a TYPE giving its layout"},
      {"a TYPE larger than the elements", gps9("lllllllSSS", 32, good),
       "GPS9 TYPE 'lllllllSSS' describes 34 bytes, but its elements have 32"},
      {"elements larger than the TYPE", gps9("lllllllSS", 34, good + "xx"),
       "GPS9 TYPE 'lllllllSS' describes 32 bytes, but its elements have 34"},
      {"an unknown type", gps9("lllllllS\x01", 32, good),
       "GPS9 TYPE 'lllllllS\\x01' has the unknown type '\\x01'"},
      {"eight fields", gps9("llllllll", 32, good),
       "GPS9 TYPE 'llllllll' has 8 fields, expected at least 9"},
      {"a divisor missing",
       scal() + gpmf_item("TYPE", 'c', 9, 1, "lllllllSS") + gpmf_item("GPS9", '?', 32, 1, good),
       "GPS9 needs scale divisor 5 but no SCAL has set it"},
      {"a negative fix", gps9("lllllllSl", 34, good.substr(0, 30) + i32(-1)),
       "GPS9 fix -1.0 is not a fix value"},
      {"a day before 2000", gps9("lllllllSS", 32, gps9_element(-1, 0, 3)),
       "GPS9 time out of range: day -1.0, second 0.0"},
      {"GPS9 cut short", gps9("lllllllSS", 32, good).substr(0, 20 + 44 + 8 + 12),
       "GPS9 element 0 cut short: 12 of 32 bytes"},
      {"GPSF of 16 bits", gpmf_item("GPSF", 'S', 2, 1, be16(3)),
       "GPSF element of 2 bytes, expected 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_with([&] { parse(c.data); }, ErrorKind::ParseError, c.message));
  }
  // A GPS9 item without samples needs no layout.
  EXPECT_TRUE(parse(gpmf_item("GPS9", '?', 32, 0, "")).empty());
}

TEST(Gpmf, GpsuForms) {
  struct Case {
    const char* text;
    std::optional<DateTime> want;
  };
  // Two-digit years up to 68 fall in the 2000s and 69 in the 1900s. The fraction needs one to six
  // digits and is read as a decimal fraction, so .5 is 500000 microseconds, not 5. Impossible
  // dates and hour 24 are errors rather than being carried over.
  const Case cases[] = {
      {"190412100203.123", at(10, 2, 3, 123000)},
      {"190412100203.5", at(10, 2, 3, 500000)},
      {"190412100203.123456", at(10, 2, 3, 123456)},
      {"680101000000.000", make_datetime(2068, 1, 1, 0, 0, 0)},
      {"690101000000.000", make_datetime(1969, 1, 1, 0, 0, 0)},
      {"190412100203", std::nullopt},
      {"190412100203.", std::nullopt},
      {"190412100203.1234567", std::nullopt},
      {"19041210020a.123", std::nullopt},
      {"190230100203.123", std::nullopt},
      {"190412240000.000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.want) {
      EXPECT_EQ(parse_gpsu(c.text), *c.want);
    } else {
      EXPECT_TRUE(fails_with([&] { parse_gpsu(c.text); }, ErrorKind::ParseError));
    }
  }
}

TEST(Gpmf, InterpolateTimesSpreadsPointsToTheMicrosecond) {
  GPSRecord r{at(10, 0, 0), std::vector<GPSPoint>(18)};
  interpolate_times(r, at(10, 0, 1));
  EXPECT_EQ(r.gps[0].time, at(10, 0, 0));
  EXPECT_EQ(r.gps[1].time, at(10, 0, 0, 55556));
  // The step is rounded before it is multiplied: 1000000 / 18 gives 55556, and 17 * 55556 =
  // 944452. Rounding each point by itself would give 944444.
  EXPECT_EQ(r.gps[17].time, at(10, 0, 0, 944452));

  GPSRecord two{at(10, 0, 0), std::vector<GPSPoint>(2)};
  interpolate_times(two, at(10, 0, 3));
  EXPECT_EQ(two.gps[1].time, at(10, 0, 1, 500000));

  // Steps of 1.5 and 2.5 microseconds round to the even 2; -1.5 to -2.
  struct Tie {
    std::int64_t span_us;
    std::int64_t step_us;
  };
  // With eight points the step is the span divided by 8. The 20 tells half-to-even from rounding
  // halves up, which would give 3, and the 28 (3.5, to 4) tells it from truncation. The negative
  // span covers a next time that lies earlier.
  for (const Tie t : {Tie{12, 2}, Tie{20, 2}, Tie{-12, -2}, Tie{28, 4}}) {
    SCOPED_TRACE(t.span_us);
    GPSRecord eight{at(10, 0, 0), std::vector<GPSPoint>(8)};
    interpolate_times(eight, at(10, 0, 0) + Microseconds{t.span_us});
    EXPECT_EQ(*eight.gps[1].time - at(10, 0, 0), Microseconds{t.step_us});
  }

  // There is no start to count from, so this is a ValueError about the argument, not a ParseError.
  GPSRecord untimed{std::nullopt, std::vector<GPSPoint>(1)};
  EXPECT_TRUE(fails_with([&] { interpolate_times(untimed, at(10, 0, 0)); }, ErrorKind::ValueError));
}

TEST(Gpmf, EveryPrefixParsesOrFailsCleanly) {
  std::vector<GpsFix> both = fixes(2, 48);
  for (GpsFix& f : both) f.time = *make_datetime(2019, 4, 12, 10, 2, 4);
  const std::string data =
      gopro_payload("190412100203.123", fixes(3, 47), {.gpsf = 3}) +
      gopro_payload("190412100204.123", both, {.gps5 = true, .gpsf = 0, .gps9 = true});
  // No result is checked: a prefix may give records or a QuenloError, but another exception or a
  // crash fails the test. The bound is inclusive, so the complete data is tried as well.
  for (std::size_t n = 0; n <= data.size(); ++n) {
    try {
      for (GPSRecord& r : parse(data.substr(0, n))) {
        if (r.time) interpolate_times(r, *r.time + std::chrono::seconds{1});
      }
    } catch (const QuenloError&) {
    }
  }
}

}  // namespace
}  // namespace quenlo_tools::video::gpmf
