/*
 * Pins down how numbers are written to and read from text, and which byte strings count as UTF-8.
 * Rounding is checked through the printed form, and the fast decimal path is compared with strtod,
 * so the tests for writing, rounding and reading support each other. Text that cannot be read
 * gives an empty result, not an error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::text {
namespace {

TEST(ReprDouble, ShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers keep a ".0" so that they still read as floating point. Small values change to
  // exponent form between 1e-4 and 1.5e-5, and the exponent has at least two digits.
  const Case cases[] = {
      {600, "600.0"},
      {60, "60.0"},
      {0.1, "0.1"},
      {5, "5.0"},
      {-1.5, "-1.5"},
      {1e22, "1e+22"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e-4, "0.0001"},
      {1.5e-5, "1.5e-05"},
      {123.456, "123.456"},
      {3600, "3600.0"},
      {0.002, "0.002"},
      {12.346, "12.346"},
      {NAN, "nan"},
      {-INFINITY, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(repr_double(c.value), c.text);
  }
}

TEST(RoundTo, RoundsTheExactValueTiesToEven) {
  EXPECT_EQ(repr_double(round_to(12.3456, 3)), "12.346");
  EXPECT_EQ(repr_double(round_to(0.0015, 3)), "0.002");  // 0.0015 is slightly above
  EXPECT_EQ(repr_double(round_to(0.125, 2)), "0.12");    // an exact tie
  EXPECT_EQ(repr_double(round_to(3600.0, 3)), "3600.0");
  EXPECT_EQ(repr_double(round_to(0.0104, 3)), "0.01");
}

TEST(ParseNumbers, WholeTextOnly) {
  EXPECT_EQ(parse_double(" 120 "), 120.0);
  EXPECT_EQ(parse_double("-1.5e3"), -1500.0);
  EXPECT_TRUE(std::isinf(*parse_double("inf")));
  EXPECT_FALSE(parse_double("12abc"));
  EXPECT_FALSE(parse_double(""));
  EXPECT_FALSE(parse_double("0x10"));
  // Signs and ranges read as a C decimal reader reads them.
  EXPECT_EQ(parse_double("+5"), 5.0);
  EXPECT_FALSE(parse_double("+-5"));
  EXPECT_FALSE(parse_double("++5"));
  EXPECT_EQ(parse_double(".5"), 0.5);
  EXPECT_EQ(parse_double("5."), 5.0);
  // For doubles, underflow to zero and overflow to infinity count as results. An integer that is
  // too large, as in the last line of this test, is refused.
  EXPECT_EQ(parse_double("1e-400"), 0.0);
  EXPECT_TRUE(std::isinf(*parse_double("-1e400")));
  EXPECT_TRUE(std::isinf(*parse_double("+inf")));
  EXPECT_EQ(parse_double("0.1"), 0.1);
  EXPECT_EQ(parse_int("90"), 90);
  EXPECT_EQ(parse_int("+7"), 7);
  EXPECT_FALSE(parse_int("90.0"));
  EXPECT_FALSE(parse_int("99999999999999999999"));
}

// The exact fast path must give what a correctly rounding decimal reader
// gives, bit for bit, and leave everything else to it.
TEST(ParseNumbers, PlainDecimalsMatchTheDecimalReader) {
  // An integer of up to 15 digits is below 2^53 and therefore exact in a double, and dividing it
  // by an exact power of ten rounds only once. The 16-digit number in the second list is left to
  // the general reader.
  const char* const same[] = {
      "0",
      "-0",
      "5.",
      ".5",
      "0.1",
      "4807.038",
      "-12.25",
      "545.4",
      "0.3",
      "59.99999",
      "123456789012345",
      "1.23456789012345",
      "0.00000000000001",
      "999999999999999",
      "00000000000001.5",
      "9007199254.74099",
  };
  for (const char* text : same) {
    SCOPED_TRACE(text);
    const auto plain = parse_plain_decimal(text);
    ASSERT_TRUE(plain);
    const double reference = std::strtod(text, nullptr);
    // Compares the bits because -0.0 == 0.0 is true, so a lost minus sign would pass an ordinary
    // comparison.
    EXPECT_EQ(std::memcmp(&*plain, &reference, sizeof reference), 0) << *plain;
    EXPECT_EQ(std::signbit(*plain), std::signbit(reference));
  }
  // Not plain decimals (the general reader's business), or no number at all.
  const char* const other[] = {"",   "-",    ".",   "1e5", "+1",  " 1",
                               "1 ", "1..2", "--1", "0x1", "nan", "1234567890123456"};
  for (const char* text : other) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_plain_decimal(text));
  }
  EXPECT_EQ(parse_double("1234567890123456.5"), 1234567890123456.5);
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));      // cut short
}

}  // namespace
}  // namespace quenlo_tools::text
