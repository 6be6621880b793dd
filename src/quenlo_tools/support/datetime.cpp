/*
 * Converts between calendar fields, microsecond time points, floating-point seconds and text.
 * Values enter through make_datetime, which checks the clock fields and leaves the date to
 * make_date, or as a duration through seconds_to_micros. On the way out, split_datetime breaks a
 * time point into fields, format_datetime puts those into a pattern, and to_display picks the
 * pattern. Bad fields give nullopt, while a bad number of seconds throws.
 */
#include "quenlo_tools/support/datetime.hpp"

#include <fmt/format.h>

#include <cmath>

#include "quenlo_tools/exceptions.hpp"

namespace quenlo_tools {

namespace chr = std::chrono;

std::optional<DateTime> make_date(int year, unsigned month, unsigned day) {
  const chr::year_month_day ymd{chr::year{year}, chr::month{month}, chr::day{day}};
  if (!ymd.ok()) return std::nullopt;
  return DateTime{chr::sys_days{ymd}};
}

std::optional<DateTime> make_datetime(int year, unsigned month, unsigned day, unsigned hour,
                                      unsigned minute, unsigned second, std::uint32_t microsecond) {
  // Checked here because the chrono sums below would carry instead of failing: hour 24 would turn
  // into 00:00 of the next day. A leap second (60) is refused too.
  if (hour > 23 || minute > 59 || second > 59 || microsecond > 999'999) return std::nullopt;
  auto date = make_date(year, month, day);
  if (!date) return std::nullopt;
  return *date + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second} +
         Microseconds{microsecond};
}

DateTimeFields split_datetime(DateTime t) {
  // Floor, not a truncating cast, so that times before 1970 work: -1 microsecond falls on day -1,
  // 1969-12-31, and leaves 23:59:59.999999 as a non-negative remainder.
  const auto days = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{days};
  const chr::hh_mm_ss hms{t - days};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count()),
          static_cast<std::uint32_t>(hms.subseconds().count())};
}

Microseconds seconds_to_micros(double seconds) {
  const double micros = std::nearbyint(seconds * 1e6);
  // About ±292,000 years; anything beyond is not a time a user can mean.
  if (!std::isfinite(micros) || std::fabs(micros) > 9.0e18) {
    throw QuenloError(ErrorKind::ValueError,
                      fmt::format("time offset out of range: {} seconds", seconds));
  }
  // The limit of 9.0e18 lies below the int64 maximum of about 9.22e18, so this cast cannot
  // overflow.
  return Microseconds{static_cast<std::int64_t>(micros)};
}

double to_seconds(Microseconds d) {
  return static_cast<double>(d.count()) / 1e6;
}

std::string format_datetime(DateTime t, std::string_view pattern) {
  const DateTimeFields f = split_datetime(t);
  std::string out;
  out.reserve(pattern.size() + 16);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A lone '%' at the very end has no letter after it and is copied as it is.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    switch (pattern[++i]) {
      case 'Y':
        out += fmt::format("{:04d}", f.year);
        break;
      case 'm':
        out += fmt::format("{:02d}", f.month);
        break;
      case 'd':
        out += fmt::format("{:02d}", f.day);
        break;
      case 'H':
        out += fmt::format("{:02d}", f.hour);
        break;
      case 'M':
        out += fmt::format("{:02d}", f.minute);
        break;
      case 'S':
        out += fmt::format("{:02d}", f.second);
        break;
      case 'f':
        out += fmt::format("{:06d}", f.microsecond);
        break;
      case '%':
        out += '%';
        break;
      default:
        // An unknown letter is kept with its '%', so "%Q" comes out as "%Q".
        out += '%';
        out += pattern[i];
    }
  }
  return out;
}

std::string to_display(DateTime t) {
  const DateTimeFields f = split_datetime(t);
  return format_datetime(t, f.microsecond ? "%Y-%m-%d %H:%M:%S.%f" : "%Y-%m-%d %H:%M:%S");
}

}  // namespace quenlo_tools
