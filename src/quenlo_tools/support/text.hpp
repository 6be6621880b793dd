#pragma once
// Small text helpers shared across modules: the one float formatting rule of
// every file and message the program writes, and strict number parsing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo_tools::text {

// The shortest text that reads back as the same double, with ".0" on whole
// values and an exponent beyond 1e16 or below 1e-4 ("600.0", "0.1", "1e+16",
// "1.5e-05"). Non-finite values give "nan", "inf" and "-inf".
std::string repr_double(double value);

// Rounds the exact binary value to `digits` decimals, ties to even, so that
// 12.3456 gives 12.346 and 0.125 gives 0.12 at two digits.
double round_to(double value, int digits);

// The value of one hexadecimal digit of either case, or -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The whole text (surrounding blanks allowed) as a decimal floating-point number;
// "nan" and "inf" are accepted. Absent when anything else is in the text.
std::optional<double> parse_double(std::string_view text);

// The text exactly as "-ddd.ddd" (sign and point optional, at least one digit,
// at most 15 digits), and nothing else, as a number; absent otherwise. The
// fast, exact path of the number readers for the plain decimals tracks are
// written in: the digits as a whole number over a power of ten are both
// exact doubles, so their quotient is the correctly rounded value.
std::optional<double> parse_plain_decimal(std::string_view text);
// The whole text (surrounding blanks allowed) as a decimal whole number.
std::optional<long long> parse_int(std::string_view text);

std::string to_lower(std::string_view text);
// A text from a file as it may appear in a one-line message: control bytes
// as "\x1f", cut after `max` bytes with "...".
std::string printable(std::string_view text, std::size_t max = 40);
std::string_view trim(std::string_view text);
bool is_digits(std::string_view text);  // non-empty and ASCII digits only
std::vector<std::string_view> split(std::string_view text, char separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// Decodes the UTF-8 sequence at `i` and moves past it. A malformed sequence
// (bad lead or continuation byte, overlong form, surrogate, beyond U+10FFFF,
// cut short) gives nothing and moves past its first byte.
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& i);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace quenlo_tools::text
