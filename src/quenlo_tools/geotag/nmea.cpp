/*
 * Parses one line of NMEA 0183 text into a Sentence. The line is trimmed, its bytes and optional
 * checksum are checked, and the body is split at commas into an address and fields; GGA and RMC
 * fields then go to their own parsers. Those read fields by position through helpers that return
 * nothing for an empty field and throw for a malformed one, so absent data and bad data stay
 * distinct. Failures raised here are ParseErrors, except a checksum mismatch, which has its own
 * kind. No state is kept between calls.
 */
#include "quenlo_tools/geotag/nmea.hpp"

#include <fmt/format.h>

#include <cmath>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::geotag::nmea {
namespace {

[[noreturn]] void fail(const std::string& message) {
  throw QuenloError(ErrorKind::ParseError, "NMEA: " + message);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Gives -1 for a character that is not a hex digit, so a caller can test each digit before
// combining them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Checks nothing itself: both characters must exist and be digits, which callers establish by
// testing the length and is_digits first.
unsigned two_digits(std::string_view text, std::size_t at) {
  return static_cast<unsigned>((text[at] - '0') * 10 + (text[at + 1] - '0'));
}

// Field i of the sentence, empty when the sentence leaves it out.
std::string_view field(const std::vector<std::string>& fields, std::size_t i) {
  // A field cut off the end of a sentence and one left blank between commas look alike to the
  // parsers. The view points into `fields`, which must outlive it.
  return i < fields.size() ? std::string_view(fields[i]) : std::string_view();
}

// "hhmmss" with an optional fraction.
std::optional<Microseconds> parse_time(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::size_t dot = text.find('.');
  // Without a dot, `dot` is npos and substr takes the whole text.
  const std::string_view whole = text.substr(0, dot);
  if (whole.size() != 6 || !text::is_digits(whole)) fail(fmt::format("bad time '{}'", text));
  std::uint32_t micros = 0;
  if (dot != std::string_view::npos) {
    const std::string_view fraction = text.substr(dot + 1);
    if (!fraction.empty() && !text::is_digits(fraction)) fail(fmt::format("bad time '{}'", text));
    // Each digit is weighted by its place, so ".25" gives 2 * 100000 + 5 * 10000 = 250000
    // microseconds. Digits after the sixth are dropped, not rounded.
    std::uint32_t scale = 100'000;
    for (std::size_t i = 0; i < fraction.size() && i < 6; ++i, scale /= 10) {
      micros += static_cast<std::uint32_t>(fraction[i] - '0') * scale;
    }
  }
  const unsigned h = two_digits(whole, 0), m = two_digits(whole, 2), s = two_digits(whole, 4);
  if (h > 23 || m > 59 || s > 59) fail(fmt::format("time out of range '{}'", text));
  return std::chrono::hours{h} + std::chrono::minutes{m} + std::chrono::seconds{s} +
         Microseconds{micros};
}

// "ddmmyy".
std::optional<DateTime> parse_date(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.size() != 6 || !text::is_digits(text)) fail(fmt::format("bad date '{}'", text));
  const unsigned yy = two_digits(text, 4);
  // Two-digit years pivot at 68: "68" becomes 2068 and "69" becomes 1969.
  const int year = static_cast<int>(yy <= 68 ? 2000 + yy : 1900 + yy);
  // The text is day first while make_date takes year, month, day: "230394" is 23 March 1994. Days
  // a month does not have come back empty and fail below.
  const auto date = make_date(year, two_digits(text, 2), two_digits(text, 0));
  if (!date) fail(fmt::format("no such date '{}'", text));
  return date;
}

// "ddmm.mmmm" / "dddmm.mmmm" with its hemisphere letter.
std::optional<double> parse_coordinate(std::string_view value, std::string_view hemisphere,
                                       char positive, char negative, double limit) {
  if (value.empty()) return std::nullopt;
  const std::size_t dot = value.find('.');
  const std::string_view whole = value.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : value.substr(dot + 1);
  // The whole part is two minute digits preceded by up to three degree digits, hence two to five
  // in all. The same bound serves both axes; `limit` tells them apart.
  if (whole.size() < 2 || !text::is_digits(whole) ||
      (!fraction.empty() && !text::is_digits(fraction)) || whole.size() > 5) {
    fail(fmt::format("bad coordinate '{}'", value));
  }
  const std::string_view degree_digits = whole.substr(0, whole.size() - 2);
  // Digits only (checked above), at most three: read without a number parser.
  double degrees = 0.0;
  for (const char c : degree_digits) degrees = degrees * 10 + (c - '0');
  // The view runs from the last two whole digits through the fraction. "4807.038" splits into 48
  // degrees and 07.038 minutes, giving 48 + 7.038 / 60 = 48.1173.
  const double minutes = *text::parse_double(value.substr(whole.size() - 2));
  const double result = degrees + minutes / 60.0;
  // A result exactly at the limit passes, so "9000.00" is a valid latitude of 90.
  if (minutes >= 60.0 || result > limit) fail(fmt::format("coordinate out of range '{}'", value));
  if (hemisphere.size() == 1 && hemisphere[0] == positive) return result;
  if (hemisphere.size() == 1 && hemisphere[0] == negative) return -result;
  // A value needs exactly one of its two hemisphere letters, because its sign would be unknown
  // otherwise. With an empty value the letter is never looked at.
  fail(fmt::format("coordinate '{}' with hemisphere '{}'", value, hemisphere));
}

std::optional<double> parse_number(std::string_view text, std::string_view what) {
  if (text.empty()) return std::nullopt;
  const std::optional<double> v = text::parse_double(text);
  // Comparing with the trimmed text refuses surrounding whitespace whatever the number parser
  // accepts, and isfinite refuses infinities and NaN.
  if (!v || !std::isfinite(*v) || text != text::trim(text)) {
    fail(fmt::format("bad {} '{}'", what, text));
  }
  return v;
}

// Indexes count from the first field after the address. Fields 6 and 7, the satellite count and
// horizontal dilution, are not read.
GGA parse_gga(const std::vector<std::string>& f) {
  GGA gga;
  gga.time = parse_time(field(f, 0));
  gga.latitude = parse_coordinate(field(f, 1), field(f, 2), 'N', 'S', 90.0);
  gga.longitude = parse_coordinate(field(f, 3), field(f, 4), 'E', 'W', 180.0);
  const std::string_view quality = field(f, 5);
  if (!quality.empty()) {
    // Two digits at most keep the value within 0 to 99, so the cast to int loses nothing. An empty
    // field leaves the member at its default.
    if (quality.size() > 2 || !text::is_digits(quality)) {
      fail(fmt::format("bad fix quality '{}'", quality));
    }
    gga.fix_quality = static_cast<int>(*text::parse_int(quality));
  }
  gga.altitude = parse_number(field(f, 8), "altitude");
  return gga;
}

RMC parse_rmc(const std::vector<std::string>& f) {
  RMC rmc;
  rmc.time = parse_time(field(f, 0));
  const std::string_view status = field(f, 1);
  if (status.size() > 1 || (status.size() == 1 && status[0] != 'A' && status[0] != 'V')) {
    fail(fmt::format("bad status '{}'", status));
  }
  // A missing status counts as 'V', void, so it cannot pass for a valid fix. Position and date are
  // parsed whatever the status is, so callers have to look at it.
  rmc.status = status.empty() ? 'V' : status[0];
  rmc.latitude = parse_coordinate(field(f, 2), field(f, 3), 'N', 'S', 90.0);
  rmc.longitude = parse_coordinate(field(f, 4), field(f, 5), 'E', 'W', 180.0);
  rmc.date = parse_date(field(f, 8));
  return rmc;
}

}  // namespace

Sentence parse(std::string_view text) {
  text = text::trim(text);
  if (text.empty() || text[0] != '$') fail("a sentence starts with '$'");
  // One pass checks every byte and sums those between "$" and "*".
  const std::size_t star = text.find('*');
  const std::size_t body_end = star == std::string_view::npos ? text.size() : star;
  unsigned computed = 0;
  // Bytes after "*" are checked too but stay out of the sum, as do "$" and "*" themselves. Going
  // through unsigned char keeps bytes above 0x7F from turning negative. A line break inside the
  // text fails here, so one call takes one sentence.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x20 || u > 0x7E) fail(fmt::format("byte 0x{:02X} in sentence", u));
    if (i > 0 && i < body_end) computed ^= u;
  }
  const std::string_view body = text.substr(1, body_end - 1);
  // The checksum is optional, but once "*" appears exactly two hex digits must follow. It is
  // compared before the fields are parsed, so a damaged sentence is reported as a mismatch and not
  // as a bad field.
  if (star != std::string_view::npos) {
    const std::string_view given = text.substr(star + 1);
    if (given.size() != 2 || hex_value(given[0]) < 0 || hex_value(given[1]) < 0) {
      fail(fmt::format("bad checksum field '*{}'", given));
    }
    // "*4F" gives 4 * 16 + 15 = 79.
    const auto expected = static_cast<unsigned>(hex_value(given[0]) * 16 + hex_value(given[1]));
    if (computed != expected) {
      throw QuenloError(ErrorKind::ChecksumError,
                        fmt::format("NMEA: checksum mismatch: computed {:02X}, sentence says {}",
                                    computed, given));
    }
  }

  std::vector<std::string_view> parts = text::split(body, ',');
  const std::string_view address = parts.front();
  for (const char c : address) {
    if (!is_digit(c) && !(c >= 'A' && c <= 'Z')) fail(fmt::format("bad address '{}'", address));
  }
  Sentence sentence;
  // A leading "P" marks a proprietary sentence, whose type has no fixed length: "PGRME" gives
  // talker "P" and type "GRME". Other addresses are a two-letter talker and a three-letter type,
  // as in "GPGGA".
  if (!address.empty() && address[0] == 'P') {
    if (address.size() < 2) fail(fmt::format("bad address '{}'", address));
    sentence.talker.assign(1, 'P');  // not = "P": g++ 12 warns falsely (-Wrestrict)
    sentence.sentence_type = std::string(address.substr(1));
  } else {
    if (address.size() != 5) fail(fmt::format("bad address '{}'", address));
    sentence.talker = std::string(address.substr(0, 2));
    sentence.sentence_type = std::string(address.substr(2));
  }
  sentence.fields.reserve(parts.size() - 1);
  // The parts are views into the caller's text; copying them into strings lets the Sentence
  // outlive it.
  for (std::size_t i = 1; i < parts.size(); ++i) sentence.fields.emplace_back(parts[i]);

  // Other sentence types are no error: they keep their raw fields and leave both `gga` and `rmc`
  // unset here.
  if (sentence.sentence_type == "GGA") {
    sentence.gga = parse_gga(sentence.fields);
  } else if (sentence.sentence_type == "RMC") {
    sentence.rmc = parse_rmc(sentence.fields);
  }
  return sentence;
}

}  // namespace quenlo_tools::geotag::nmea
