/*
 * Feeds literal NMEA sentences to parse() and checks either the values or the kind of error that
 * comes out. A Sentence carries the talker, the type and the raw fields, with the decoded GGA or
 * RMC as optionals beside them. Bodies passed through nmea() gain the dollar and a matching
 * checksum, so a failure comes from the field under test. The last test holds decode() to the same
 * values and error texts as parse(), so the two must change together.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/tracks/nmea.hpp"
#include "support/expect_error.hpp"
#include "support/telemetry_writer.hpp"

namespace quenlo_tools::tracks::nmea {
namespace {

using fixtures::telemetry::nmea;
using testing::fails_with;

// Counts from midnight: 23, 59, 59 and 125000 give 86399.125 seconds.
Microseconds time_of_day(int h, int m, int s, int us = 0) {
  return std::chrono::hours{h} + std::chrono::minutes{m} + std::chrono::seconds{s} +
         Microseconds{us};
}

TEST(Nmea, GgaFields) {
  const Sentence s =
      parse(nmea("GPGGA,191450.00,5357.14375,N,02740.86226,E,1,11,0.81,222.3,M,24.8,M,,") + "\r\n");
  EXPECT_EQ(s.talker, "GP");
  EXPECT_EQ(s.sentence_type, "GGA");
  // Fatal on failure, because the lines below dereference the optional.
  ASSERT_TRUE(s.gga);
  EXPECT_FALSE(s.rmc);
  EXPECT_TRUE(s.gga->is_valid());
  EXPECT_EQ(s.gga->time, time_of_day(19, 14, 50));
  // The last two digits before the point are whole minutes and those in front are degrees:
  // 5357.14375 is 53 degrees and 57.14375 minutes, about 53.952396.
  EXPECT_DOUBLE_EQ(*s.gga->latitude, 53 + 57.14375 / 60);
  EXPECT_DOUBLE_EQ(*s.gga->longitude, 27 + 40.86226 / 60);
  EXPECT_EQ(s.gga->altitude, 222.3);
  // The address is not counted, but the two empty fields at the end are.
  EXPECT_EQ(s.fields.size(), 14u);
}

TEST(Nmea, GgaWithoutFixOrWithSouthWestAndMissingParts) {
  // The GGA is copied out because the Sentence holding it is a temporary that ends with the
  // statement. Quality 0 makes it invalid, yet its time is still read.
  const GGA no_fix = *parse(nmea("GPGGA,081815.00,,,,,0,00,99.99,,,,,,")).gga;
  EXPECT_FALSE(no_fix.is_valid());
  EXPECT_EQ(no_fix.time, time_of_day(8, 18, 15));
  EXPECT_FALSE(no_fix.latitude);
  EXPECT_FALSE(no_fix.longitude);
  EXPECT_FALSE(no_fix.altitude);

  // No checksum, a fraction of seconds, the southern and western hemispheres,
  // and trailing fields left out.
  const GGA sw = *parse("$GNGGA,235959.125,3345.5,S,11820.25,W,2").gga;
  EXPECT_EQ(sw.time, time_of_day(23, 59, 59, 125000));
  // South and west give the sign, applied to degrees and minutes together: -(33 + 0.758333), not
  // -33 + 0.758333.
  EXPECT_DOUBLE_EQ(*sw.latitude, -(33 + 45.5 / 60));
  EXPECT_DOUBLE_EQ(*sw.longitude, -(118 + 20.25 / 60));
  EXPECT_EQ(sw.fix_quality, 2);
  EXPECT_FALSE(sw.altitude);
  EXPECT_FALSE(parse("$GPGGA,,,,,,,,,,,,,,").gga->time);
}

TEST(Nmea, RmcStatusAndDate) {
  const RMC r =
      *parse(nmea("GPRMC,191450.00,A,5357.14375,N,02740.86226,E,7.525,62.67,080717,,,A")).rmc;
  EXPECT_TRUE(r.is_valid());
  // The date field is day, month, year: 080717 is 8 July 2017.
  EXPECT_EQ(r.date, make_date(2017, 7, 8));
  EXPECT_EQ(r.time, time_of_day(19, 14, 50));
  EXPECT_DOUBLE_EQ(*r.latitude, 53 + 57.14375 / 60);

  // Status V makes the record invalid but does not discard its date.
  const RMC warning = *parse(nmea("GPRMC,081815.00,V,,,,,,,090717,,,N")).rmc;
  EXPECT_FALSE(warning.is_valid());
  EXPECT_EQ(warning.date, make_date(2017, 7, 9));
  EXPECT_FALSE(parse(nmea("GPRMC,,V,,,,,,,,,,N")).rmc->date);
  // Two-digit years: 68 is 2068, 69 is 1969.
  EXPECT_EQ(parse(nmea("GPRMC,,A,,,,,,,010168,,,")).rmc->date, make_date(2068, 1, 1));
  EXPECT_EQ(parse(nmea("GPRMC,,A,,,,,,,010169,,,")).rmc->date, make_date(1969, 1, 1));
}

TEST(Nmea, TalkerAndTypeOfAnySentence) {
  struct Case {
    std::string text;
    const char* talker;
    const char* type;
  };
  // The talker is two letters and the type the rest, except that a leading P is a talker by
  // itself: PGRME splits into P and GRME.
  const Case cases[] = {
      {nmea("GNRMC,,V,,,,,,,,,,N"), "GN", "RMC"},
      {nmea("GPGSA,A,3,11,14,,1.30,0.81,1.02"), "GP", "GSA"},
      {nmea("PGRME,15.0,M,45.0,M,25.0,M"), "P", "GRME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Sentence s = parse(c.text);
    EXPECT_EQ(s.talker, c.talker);
    EXPECT_EQ(s.sentence_type, c.type);
  }
}

TEST(Nmea, Checksums) {
  const std::string good =
      nmea("GPGGA,191450.00,5357.14375,N,02740.86226,E,1,11,0.81,222.3,M,,M,,");
  EXPECT_NO_THROW(parse(good));
  std::string lower = good;
  // Lowers just the two checksum digits at the end, since a lower-case address is an error of its
  // own.
  for (std::size_t i = lower.size() - 2; i < lower.size(); ++i) {
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
  }
  EXPECT_NO_THROW(parse(lower));
  std::string altered = good;
  altered[10] = '9';  // one digit of the time changed
  EXPECT_TRUE(fails_with([&] { parse(altered); }, ErrorKind::ChecksumError));
  // The checksum is the XOR of the bytes between the dollar and the asterisk: for "GPGGA,1" it
  // comes to 4B.
  EXPECT_TRUE(fails_with([] { parse("$GPGGA,1*00"); }, ErrorKind::ChecksumError,
                         "NMEA: checksum mismatch: computed 4B, sentence says 00"));
}

TEST(Nmea, MalformedSentencesAreParseErrors) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Where nmea() wraps the body the checksum matches, so the field itself must be refused: 9100.0
  // is 91 degrees, 310217 is 31 February. A malformed checksum field is a ParseError, while a
  // well-formed one that differs is a ChecksumError. The literal after \x01 is split because a hex
  // escape would swallow the digits 450.
  const Case cases[] = {
      {"empty", ""},
      {"no dollar", "GPGGA,191450.00,,,,,0,,,,,,,,"},
      {"junk before the dollar", "x$GPGGA,191450.00,,,,,0,,,,,,,,"},
      {"bad checksum field", "$GPGGA,1*G1"},
      {"checksum of one digit", "$GPGGA,1*4"},
      {"short address", "$GPGG,1"},
      {"lower-case address", "$gpgga,1"},
      {"byte outside printable ASCII",
       "$GPGGA,19\x01"
       "450.00,,,,,0"},
      {"time with letters", nmea("GPGGA,19a450.00,,,,,0,,,,,,,,")},
      {"hour 24", nmea("GPGGA,240000.00,,,,,0,,,,,,,,")},
      {"latitude without hemisphere", nmea("GPGGA,191450.00,5357.1,,02740.8,E,1,,,,,,,,")},
      {"hemisphere letter of the other axis", nmea("GPGGA,191450.00,5357.1,E,02740.8,E,1,,,,,,,,")},
      {"minutes of 60", nmea("GPGGA,191450.00,5360.0,N,02740.8,E,1,,,,,,,,")},
      {"latitude beyond 90", nmea("GPGGA,191450.00,9100.0,N,02740.8,E,1,,,,,,,,")},
      {"negative latitude digits", nmea("GPGGA,191450.00,-5357.1,N,02740.8,E,1,,,,,,,,")},
      {"fix quality not a number", nmea("GPGGA,191450.00,,,,,x,,,,,,,,")},
      {"altitude not a number", nmea("GPGGA,191450.00,,,,,1,,,abc,M,,,,")},
      {"altitude infinite", nmea("GPGGA,191450.00,,,,,1,,,inf,M,,,,")},
      {"no such date", nmea("GPRMC,,A,,,,,,,310217,,,")},
      {"date of five digits", nmea("GPRMC,,A,,,,,,,31021,,,")},
      {"unknown status", nmea("GPRMC,,X,,,,,,,,,,")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_with([&] { parse(c.text); }, ErrorKind::ParseError));
  }
}

// The decoding without the fields is the same parser: same values, same
// errors, for every kind of sentence and failure.
TEST(Nmea, DecodeAgreesWithParse) {
  const std::string sentences[] = {
      nmea("GPGGA,191450.00,5357.14375,N,02740.86226,E,1,11,0.81,222.3,M,24.8,M,,"),
      nmea("GPGGA,081815.00,,,,,0,00,99.99,,,,,,"),
      "$GNGGA,235959.125,3345.5,S,11820.25,W,2",
      "$GPGGA",
      "$GPGGA,",
      "  " + nmea("GPRMC,191450.00,A,5357.14375,N,02740.86226,E,7.525,62.67,080717,,,A") + "\r\n",
      nmea("GPRMC,,V,,,,,,,,,,N"),
      nmea("PGRME,15.0,M,45.0,M,25.0,M"),
      nmea("GPGSA,A,3,11,14,,1.30,0.81,1.02,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"),
      // GGA with more fields than usual, and one with its altitude last.
      nmea("GPGGA,191450.00,5357.1,N,02740.8,E,1,11,0.81,222.3,M,24.8,M,,,,,,,"),
      "$GPGGA,191450.00,5357.1,N,02740.8,E,1,11,0.81,-12.5",
      // Failures, each of its own kind.
      "$GPGGA,1*00",
      "$GPGGA,1*G1",
      "$GPGG,1",
      "$GPGGA,19\x01",
      "$GPGGA,19\x7f*00",
      nmea("GPGGA,191450.00,5360.0,N,02740.8,E,1,,,,,,,,"),
      nmea("GPGGA,191450.00,,,,,1,,,abc,M,,,,"),
      nmea("GPRMC,,A,,,,,,,310217,,,"),
      "GPGGA,191450.00",
  };
  for (const std::string& text : sentences) {
    SCOPED_TRACE(text);
    // Records what parse() did, a value or an error text, before decode() gets the same input.
    std::optional<Sentence> parsed;
    std::string parse_error;
    try {
      parsed = parse(text);
    } catch (const QuenloError& e) {
      parse_error = std::string(e.kind_name()) + ": " + e.what();
    }
    try {
      const Decoded decoded = decode(text);
      ASSERT_TRUE(parsed) << "parse failed with " << parse_error;
      EXPECT_EQ(decoded.talker, parsed->talker);
      EXPECT_EQ(decoded.sentence_type, parsed->sentence_type);
      EXPECT_TRUE(decoded.gga == parsed->gga);
      EXPECT_TRUE(decoded.rmc == parsed->rmc);
    } catch (const QuenloError& e) {
      // Had parse() succeeded, parse_error would be empty and could not equal this text, so a
      // failure of decode() alone is caught too.
      EXPECT_EQ(std::string(e.kind_name()) + ": " + e.what(), parse_error);
    }
  }
  // Without a comma there are no fields; a single comma already makes one empty field.
  EXPECT_EQ(parse("$GPGGA").fields.size(), 0u);
  EXPECT_EQ(parse("$GPGGA,").fields.size(), 1u);
}

}  // namespace
}  // namespace quenlo_tools::tracks::nmea
