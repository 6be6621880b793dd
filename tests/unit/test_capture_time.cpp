/*
 * Checks both directions of the capture time text, datetime_to_capture_time() and
 * capture_time_to_datetime(). Writing gives one fixed form with three fraction digits, while
 * reading accepts several forms, so a value read and written again may come back with different
 * text. Text outside those forms is a ValueError.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/capture_time.hpp"
#include "support/expect_error.hpp"

namespace quenlo_tools {
namespace {

DateTime at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
            std::uint32_t us = 0) {
  // The result is dereferenced without a check, so callers must pass a date and time that exist.
  return *make_datetime(y, mo, d, h, mi, s, us);
}

TEST(CaptureTime, WritesMillisecondsTruncated) {
  // 891999 microseconds become 891, not the nearer 892. Rounding up could also carry into the
  // seconds.
  EXPECT_EQ(datetime_to_capture_time(at(2021, 3, 4, 5, 6, 7, 891999)), "2021_03_04_05_06_07_891");
  EXPECT_EQ(datetime_to_capture_time(at(2021, 3, 4, 5, 6, 7)), "2021_03_04_05_06_07_000");
  EXPECT_EQ(datetime_to_capture_time(at(2020, 12, 28, 12, 36, 36, 508999)),
            "2020_12_28_12_36_36_508");
}

TEST(CaptureTime, ReadsTheDocumentedForms) {
  struct Case {
    const char* text;
    DateTime expected;
  };
  // The last part is a decimal fraction of a second, not a count of milliseconds: "8" is 0.8 s or
  // 800000 microseconds, "508" is 508000, and "000508" is 508. Months, days and times may lack
  // their leading zero.
  const Case cases[] = {
      {"2021_03_04_05_06_07_8", at(2021, 3, 4, 5, 6, 7, 800000)},
      {"2021_03_04_05_06_07_508", at(2021, 3, 4, 5, 6, 7, 508000)},
      {"2021_03_04_05_06_07_000508", at(2021, 3, 4, 5, 6, 7, 508)},
      {"2021_3_4_5_6_7_000", at(2021, 3, 4, 5, 6, 7)},
      {"2020_02_29_23_59_59_999", at(2020, 2, 29, 23, 59, 59, 999000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(capture_time_to_datetime(c.text), c.expected);
  }
  EXPECT_EQ(datetime_to_capture_time(capture_time_to_datetime("2021_03_04_05_06_07_8")),
            "2021_03_04_05_06_07_800");
}

TEST(CaptureTime, RejectsWhatIsNotACaptureTime) {
  // Several entries sit just past a limit that the accepted cases touch: 2021 has no 29 February
  // but 2020 does, hour 24 follows 23, and seven fraction digits follow six.
  const char* bad[] = {
      "2021_02_29_00_00_00_000",      // no such day
      "2021_13_01_00_00_00_000",      // no such month
      "2021_03_04_05_06_07_1234567",  // seven fraction digits
      "2021_03_04_24_00_00_000",      // hour 24
      "2021_03_04_05_06_60_000",      // second 60
      "21_03_04_05_06_07_000",        // two-digit year
      "2021_03_04_05_06_07",          // no fraction
      "2021_03_04_05_06_07_",         // empty fraction
      "2021_003_04_05_06_07_000",     // three-digit month
      "2021_03_04_05_06_07_000 ",     // trailing text
      "",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(
        testing::fails_with([&] { capture_time_to_datetime(text); }, ErrorKind::ValueError));
  }
}

}  // namespace
}  // namespace quenlo_tools
