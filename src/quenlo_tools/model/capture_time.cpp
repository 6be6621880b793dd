/*
 * Converts between DateTime and underscore-separated capture time text. Writing cuts microseconds
 * to milliseconds, so a round trip loses anything finer. Reading consumes a shrinking view field
 * by field, scales the fraction to microseconds and leaves the calendar check to make_datetime.
 */
#include "quenlo_tools/model/capture_time.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quenlo_tools/exceptions.hpp"

namespace quenlo_tools {
namespace {

constexpr std::string_view CAPTURE_TIME_FORMAT = "%Y_%m_%d_%H_%M_%S_%f";

[[noreturn]] void bad_capture_time(std::string_view text) {
  throw QuenloError(ErrorKind::ValueError, fmt::format("time data '{}' does not match format '{}'",
                                                       text, CAPTURE_TIME_FORMAT));
}

// Parses a run of `min`..`max` digits at the front of `text`.
std::optional<unsigned> take_digits(std::string_view& text, std::size_t min, std::size_t max) {
  std::size_t n = 0;
  while (n < text.size() && n < max && text[n] >= '0' && text[n] <= '9') ++n;
  // On failure `text` is left as it was; only a successful read consumes digits. Callers ask for
  // six digits at most, so `value` cannot overflow.
  if (n < min) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < n; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
  text.remove_prefix(n);
  return value;
}

}  // namespace

std::string datetime_to_capture_time(DateTime t) {
  std::string text = format_datetime(t, CAPTURE_TIME_FORMAT);
  // Drops the last three of six fraction digits: "508999" becomes "508".
  text.resize(text.size() - 3);
  return text;
}

DateTime capture_time_to_datetime(std::string_view input) {
  std::string_view rest = input;
  unsigned fields[6] = {};
  const std::size_t widths[6][2] = {{4, 4}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}};
  for (int i = 0; i < 6; ++i) {
    const auto value = take_digits(rest, widths[i][0], widths[i][1]);
    // The seconds need a following "_" too, which makes the fraction mandatory.
    if (!value || rest.empty() || rest.front() != '_') bad_capture_time(input);
    fields[i] = *value;
    rest.remove_prefix(1);
  }
  // Counted before take_digits consumes them, because the scaling below needs the number of
  // digits: "5" becomes 500000 and "508" becomes 508000.
  const std::size_t fraction_digits = rest.size();
  const auto fraction = take_digits(rest, 1, 6);
  if (!fraction || !rest.empty()) bad_capture_time(input);
  std::uint32_t micros = *fraction;
  for (std::size_t i = fraction_digits; i < 6; ++i) micros *= 10;

  const auto [year, month, day, hour, minute, second] = fields;
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
    bad_capture_time(input);
  }
  const auto t = make_datetime(static_cast<int>(year), month, day, hour, minute, second, micros);
  // Days too large for their month, such as 31 April, get past the range test above and are caught
  // here.
  if (!t) throw QuenloError(ErrorKind::ValueError, "day is out of range for month");
  return *t;
}

}  // namespace quenlo_tools
