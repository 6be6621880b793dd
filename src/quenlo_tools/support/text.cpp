/*
 * Converts between numbers and text, and cuts, joins and checks strings and UTF-8. The number
 * readers trim their input first and give a value only when the rest is used up; parse_double
 * tries its fastest path first and falls back to slower ones. The UTF-8 check is a loop over the
 * decoder, which moves a position owned by the caller. Nothing is kept between calls, and the
 * views returned by the trimming and splitting functions point into the caller's text, which must
 * outlive them.
 */
#include "quenlo_tools/support/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quenlo_tools::text {

std::string repr_double(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form: "-d.ddde±XX".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto e_pos = sci.find('e');
  const std::string_view mantissa = sci.substr(0, e_pos);
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string digits;
  // Without the point, the digits and the exponent say everything: 1234.5 comes as 1.2345e+03, so
  // digits is "12345" and exponent 3.
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);

  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
  }
  // The point lies before the first digit: 0.015 has digits "15" and exponent -2, so one zero goes
  // between "0." and "15".
  if (exponent < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    return out;
  }
  // The exponent is one less than the count of digits before the point. 600 has digits "6" and
  // exponent 2, so two zeros are padded before ".0"; 1234.5 is cut after four digits.
  const auto int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out += digits + std::string(int_len - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, int_len) + "." + digits.substr(int_len);
  }
  return out;
}

double round_to(double value, int digits) {
  if (!std::isfinite(value)) return value;
  // Correct decimal rounding: format with the requested digits (to_chars
  // rounds the exact binary value) and read the text back.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
  // The largest doubles take 309 digits before the point, so a large value with many decimals can
  // outgrow the buffer; it is then returned unrounded.
  if (ec != std::errc()) return value;
  double out = 0;
  std::from_chars(buf, end, out);
  return out;
}

std::optional<double> parse_plain_decimal(std::string_view text) {
  static constexpr double POWERS_OF_TEN[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr int MAX_DIGITS = 15;  // below 2^53: every such whole number is exact
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::uint64_t whole = 0;
  int digits = 0;
  int decimals = 0;
  bool point = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      // Leading zeros count too, so a long zero-padded number is left to the caller's slower path.
      // The limit also keeps decimals within the table of powers.
      if (++digits > MAX_DIGITS) return std::nullopt;
      whole = whole * 10 + static_cast<std::uint64_t>(c - '0');
      if (point) ++decimals;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  // Refuses "", "-" and ".", while "5." and ".5" pass.
  if (digits == 0) return std::nullopt;
  // "-12.50" arrives here as whole 1250 with 2 decimals, giving 12.5. The sign is applied last, so
  // "-0" keeps its negative zero.
  const double value = static_cast<double>(whole) / POWERS_OF_TEN[decimals];
  return negative ? -value : value;
}

std::optional<double> parse_double(std::string_view input) {
  const std::string_view t = trim(input);
  if (t.empty()) return std::nullopt;
  // strtod also takes hex floats; a decimal number never contains an x.
  // (A plain loop: find_first_of searches its set once per character.)
  if (std::any_of(t.begin(), t.end(), [](char c) { return c == 'x' || c == 'X'; })) {
    return std::nullopt;
  }
  // The common case without a copy: from_chars reads what strtod reads,
  // but for a leading "+" and a result out of range, left to strtod.
  std::string_view digits = t;
  // The plus is dropped only before something other than a sign; otherwise "+-5" would be read as
  // -5.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+') {
    digits.remove_prefix(1);
  }
  if (const auto plain = parse_plain_decimal(digits)) return plain;
  double fast = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fast);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) return fast;
  // strtod needs a terminating NUL, which a view into a longer text does not have.
  const std::string copy(t);
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;  // overflow gives ±inf, as a decimal reader would
}

std::optional<long long> parse_int(std::string_view input) {
  std::string_view t = trim(input);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // A number beyond the range of long long is absent too, not clamped.
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return value;
}

std::string to_lower(std::string_view input) {
  std::string out(input);
  // Only ASCII letters change, whatever the locale, so the bytes of UTF-8 sequences stay intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string printable(std::string_view text, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < max; ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > max) out += "...";
  return out;
}

std::string_view trim(std::string_view t) {
  // A plain loop: find_first_not_of searches its set once per character.
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  return t;
}

bool is_digits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

std::vector<std::string_view> split(std::string_view t, char separator) {
  // Room for a sentence's fields at once, and a scan byte by byte rather
  // than a search per part: the NMEA reader splits millions of sentences.
  std::vector<std::string_view> parts;
  parts.reserve(16);
  std::size_t start = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == separator) {
      parts.push_back(t.substr(start, i - start));
      start = i + 1;
    }
  }
  // Added even when empty: "a,,b," gives "a", "", "b" and "", and an empty text gives one empty
  // part.
  parts.push_back(t.substr(start));
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The caller must keep i below bytes.size(), since the lead byte is read unchecked.
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& i) {
  const auto c = static_cast<unsigned char>(bytes[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return std::nullopt;
  }
  if (i + len > bytes.size()) {
    ++i;
    return std::nullopt;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(bytes[i + k]);
    if ((cc & 0xC0) != 0x80) {
      // Moving one byte only lets decoding resume at the offending byte: after E2 41, the next
      // call still gives "A".
      ++i;
      return std::nullopt;
    }
    // Each continuation byte adds six bits: C3 A9 starts with 0x03 and becomes 0xE9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The length tells an overlong form: C0 80 decodes to 0, which needs one byte, not two.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

bool is_valid_utf8(std::string_view bytes) {
  // The decoder moves i forward on success, so the loop ends; empty input is valid.
  for (std::size_t i = 0; i < bytes.size();) {
    if (!next_code_point(bytes, i)) return false;
  }
  return true;
}

}  // namespace quenlo_tools::text
