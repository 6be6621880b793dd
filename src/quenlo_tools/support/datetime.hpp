#pragma once
// Date-times without a time zone, taken as UTC, at microsecond resolution: the
// program's one representation of capture times and track times.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo_tools {

using Microseconds = std::chrono::microseconds;
using DateTime = std::chrono::sys_time<Microseconds>;

struct DateTimeFields {
  int year;
  unsigned month, day, hour, minute, second;
  std::uint32_t microsecond;
};

// A real calendar date at midnight, or absent (2021-02-29 is absent).
std::optional<DateTime> make_date(int year, unsigned month, unsigned day);
// A date-time from fields that must all be in their ranges, or absent.
std::optional<DateTime> make_datetime(int year, unsigned month, unsigned day, unsigned hour,
                                      unsigned minute, unsigned second,
                                      std::uint32_t microsecond = 0);
DateTimeFields split_datetime(DateTime t);

// Seconds held as floating point, to the nearest microsecond (ties to even).
// Throws QuenloError(ValueError) for a non-finite or out-of-range value.
Microseconds seconds_to_micros(double seconds);
// A duration in seconds, as floating point.
double to_seconds(Microseconds d);

// 1970-01-01 00:00:00.
inline constexpr DateTime UNIX_EPOCH{};

// Formats with %Y %m %d %H %M %S %f (six-digit microseconds) and %%.
std::string format_datetime(DateTime t, std::string_view pattern);
// "2021-03-04 05:06:07.891000", or without the fraction when it is zero.
std::string to_display(DateTime t);

}  // namespace quenlo_tools
