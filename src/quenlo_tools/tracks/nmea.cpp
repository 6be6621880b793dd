/*
 * Decodes GGA and RMC sentences out of views into the caller's text, after one shared check.
 * check() trims the text, tests its bytes, checksum and address, and leaves the comma positions in
 * a Split. Fields turns those positions into field views, which parse_gga() and parse_rmc() pass
 * to the small value parsers. decode() returns views, so its result must not outlive the text,
 * while parse() copies the names and fields into strings. Malformed input leaves by exception, so
 * a half-read sentence is never returned.
 */
#include "quenlo_tools/tracks/nmea.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::tracks::nmea {
namespace {

// Being noreturn lets the parsers below end on a call to this without a return value.
[[noreturn]] void fail(const std::string& message) {
  throw QuenloError(ErrorKind::ParseError, "NMEA: " + message);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The caller must have checked that both characters exist and are digits.
unsigned two_digits(std::string_view text, std::size_t at) {
  return static_cast<unsigned>((text[at] - '0') * 10 + (text[at + 1] - '0'));
}

// Where the commas of a sentence's body are, as far as GGA and RMC need them:
// the address ends at the first, field i lies between comma i and the next.
struct Commas {
  // The last comma stored has no stored successor, so a field behind it would run to body_end,
  // later commas included. Fields 0 to 11 are exact; reading a higher one needs a larger MAX.
  static constexpr std::size_t MAX = 13;  // GGA's altitude is field 8
  std::array<std::size_t, MAX> at{};
  std::size_t count = 0;
  std::size_t body_end = 0;  // where the last field ends: the "*" or the end
};

// The fields after the address; the ones a sentence leaves out read as empty.
class Fields {
 public:
  Fields(std::string_view text, const Commas& commas) : m_text(text), m_commas(commas) {}
  // In "$GPGGA,123519,4807.038" commas 0 and 1 are at 6 and 13, so field 0 is the 6 characters
  // from 7. The last field has no comma after it and ends at body_end, which keeps the checksum
  // out of it.
  std::string_view operator[](std::size_t i) const {
    if (i >= m_commas.count) return {};
    const std::size_t start = m_commas.at[i] + 1;
    const std::size_t end = i + 1 < m_commas.count ? m_commas.at[i + 1] : m_commas.body_end;
    return m_text.substr(start, end - start);
  }

 private:
  std::string_view m_text;
  // A reference, so the Split that owns the commas must outlive this object.
  const Commas& m_commas;
};

// "hhmmss" with an optional fraction.
std::optional<Microseconds> parse_time(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  if (whole.size() != 6 || !text::is_digits(whole)) fail(fmt::format("bad time '{}'", text));
  std::uint32_t micros = 0;
  if (dot != std::string_view::npos) {
    const std::string_view fraction = text.substr(dot + 1);
    if (!fraction.empty() && !text::is_digits(fraction)) fail(fmt::format("bad time '{}'", text));
    // The first fraction digit is worth 100000 microseconds and each next one a tenth of that:
    // ".5" gives 500000 and ".05" gives 50000.
    std::uint32_t scale = 100'000;
    for (std::size_t i = 0; i < fraction.size() && i < 6; ++i, scale /= 10) {
      micros += static_cast<std::uint32_t>(fraction[i] - '0') * scale;
    }
  }
  const unsigned h = two_digits(whole, 0), m = two_digits(whole, 2), s = two_digits(whole, 4);
  // A seconds value of 60 is refused too, so a leap second does not parse.
  if (h > 23 || m > 59 || s > 59) fail(fmt::format("time out of range '{}'", text));
  return std::chrono::hours{h} + std::chrono::minutes{m} + std::chrono::seconds{s} +
         Microseconds{micros};
}

// "ddmmyy".
std::optional<DateTime> parse_date(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.size() != 6 || !text::is_digits(text)) fail(fmt::format("bad date '{}'", text));
  // The order is day, month, year: "230394" has yy 94, above 68, and becomes 23 March 1994.
  const unsigned yy = two_digits(text, 4);
  const int year = static_cast<int>(yy <= 68 ? 2000 + yy : 1900 + yy);
  const auto date = make_date(year, two_digits(text, 2), two_digits(text, 0));
  if (!date) fail(fmt::format("no such date '{}'", text));
  return date;
}

// "ddmm.mmmm" / "dddmm.mmmm" with its hemisphere letter.
std::optional<double> parse_coordinate(std::string_view value, std::string_view hemisphere,
                                       char positive, char negative, double limit) {
  // With no value the hemisphere is not looked at; a value without a valid hemisphere throws at
  // the end.
  if (value.empty()) return std::nullopt;
  const std::size_t dot = value.find('.');
  const std::string_view whole = value.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : value.substr(dot + 1);
  if (whole.size() < 2 || !text::is_digits(whole) ||
      (!fraction.empty() && !text::is_digits(fraction)) || whole.size() > 5) {
    fail(fmt::format("bad coordinate '{}'", value));
  }
  // The last two digits before the dot are whole minutes and what precedes them is degrees,
  // possibly nothing. "4807.038" splits into 48 and "07.038", giving 48 + 7.038 / 60 = 48.1173.
  const std::string_view degree_digits = whole.substr(0, whole.size() - 2);
  // Digits only (checked above), at most three: read without a number parser.
  double degrees = 0.0;
  for (const char c : degree_digits) degrees = degrees * 10 + (c - '0');
  const std::string_view minute_digits = value.substr(whole.size() - 2);
  std::optional<double> parsed = text::parse_plain_decimal(minute_digits);
  if (!parsed) parsed = text::parse_double(minute_digits);  // more digits than it takes
  const double minutes = *parsed;
  const double result = degrees + minutes / 60.0;
  // The limit applies to the combined value, so "9000.000" passes as a latitude of exactly 90
  // while "9000.001" is refused.
  if (minutes >= 60.0 || result > limit) fail(fmt::format("coordinate out of range '{}'", value));
  if (hemisphere.size() == 1 && hemisphere[0] == positive) return result;
  if (hemisphere.size() == 1 && hemisphere[0] == negative) return -result;
  fail(fmt::format("coordinate '{}' with hemisphere '{}'", value, hemisphere));
}

std::optional<double> parse_number(std::string_view text, std::string_view what) {
  if (text.empty()) return std::nullopt;
  if (const auto plain = text::parse_plain_decimal(text)) return plain;
  const std::optional<double> v = text::parse_double(text);
  // The fallback parser's result counts only when it is finite and the text has no blanks around
  // it.
  if (!v || !std::isfinite(*v) || text != text::trim(text)) {
    fail(fmt::format("bad {} '{}'", what, text));
  }
  return v;
}

// Indexes count from the first field after the address; 6 and 7 are not read.
GGA parse_gga(const Fields& f) {
  GGA gga;
  gga.time = parse_time(f[0]);
  gga.latitude = parse_coordinate(f[1], f[2], 'N', 'S', 90.0);
  gga.longitude = parse_coordinate(f[3], f[4], 'E', 'W', 180.0);
  const std::string_view quality = f[5];
  if (!quality.empty()) {
    // Two digits at most keep the value within 0 to 99, so the narrowing to int below cannot lose
    // anything.
    if (quality.size() > 2 || !text::is_digits(quality)) {
      fail(fmt::format("bad fix quality '{}'", quality));
    }
    gga.fix_quality = static_cast<int>(*text::parse_int(quality));
  }
  gga.altitude = parse_number(f[8], "altitude");
  return gga;
}

RMC parse_rmc(const Fields& f) {
  RMC rmc;
  rmc.time = parse_time(f[0]);
  const std::string_view status = f[1];
  if (status.size() > 1 || (status.size() == 1 && status[0] != 'A' && status[0] != 'V')) {
    fail(fmt::format("bad status '{}'", status));
  }
  // An absent status counts as a warning, so is_valid() is false unless the sentence says 'A'.
  rmc.status = status.empty() ? 'V' : status[0];
  rmc.latitude = parse_coordinate(f[2], f[3], 'N', 'S', 90.0);
  rmc.longitude = parse_coordinate(f[4], f[5], 'E', 'W', 180.0);
  rmc.date = parse_date(f[8]);
  return rmc;
}

// A checked sentence: its text, address and commas.
struct Split {
  std::string_view text;
  std::string_view talker, sentence_type;
  Commas commas;
};

// Errors surface in a fixed order: start character, unprintable byte, checksum, address. A damaged
// sentence with a checksum is thus reported as a mismatch before its address is judged.
Split check(std::string_view text) {
  text = text::trim(text);
  if (text.empty() || text[0] != '$') fail("a sentence starts with '$'");
  // One pass, with few branches per byte, checks every byte, sums those
  // between "$" and "*" and finds the commas.
  const std::size_t star = text.find('*');
  Split out;
  out.text = text;
  Commas& commas = out.commas;
  // The "$" at index 0 puts body_end at 1 or more, which the address length below relies on.
  commas.body_end = star == std::string_view::npos ? text.size() : star;
  unsigned computed = 0;
  bool unprintable = false;
  for (std::size_t i = 1; i < commas.body_end; ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    // The subtraction wraps in unsigned char, so one comparison covers both ends of the range:
    // 0x1F becomes 0xFF and 0x7F becomes 0x5F, both above 0x5E.
    unprintable |= static_cast<unsigned char>(u - 0x20) > 0x7E - 0x20;
    computed ^= u;
    if (u == ',' && commas.count < Commas::MAX) commas.at[commas.count++] = i;
  }
  // The "*" and what follows must be printable as well but stay out of the sum.
  for (std::size_t i = commas.body_end; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    unprintable |= static_cast<unsigned char>(u - 0x20) > 0x7E - 0x20;
  }
  // The fast pass only noted that a bad byte exists; this second walk finds the first one for the
  // message.
  if (unprintable) {
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u > 0x7E) fail(fmt::format("byte 0x{:02X} in sentence", u));
    }
  }
  if (star != std::string_view::npos) {
    const std::string_view given = text.substr(star + 1);
    if (given.size() != 2 || text::hex_digit_value(given[0]) < 0 ||
        text::hex_digit_value(given[1]) < 0) {
      fail(fmt::format("bad checksum field '*{}'", given));
    }
    // Both sides are numbers from 0 to 255: "47" reads as 4 * 16 + 7 = 71.
    const auto expected = static_cast<unsigned>(text::hex_digit_value(given[0]) * 16 +
                                                text::hex_digit_value(given[1]));
    if (computed != expected) {
      throw QuenloError(ErrorKind::ChecksumError,
                        fmt::format("NMEA: checksum mismatch: computed {:02X}, sentence says {}",
                                    computed, given));
    }
  }

  // A sentence without commas is all address, up to the "*" or the end.
  const std::size_t address_end = commas.count > 0 ? commas.at[0] : commas.body_end;
  const std::string_view address = text.substr(1, address_end - 1);
  for (const char c : address) {
    if (!is_digit(c) && !(c >= 'A' && c <= 'Z')) fail(fmt::format("bad address '{}'", address));
  }
  // "PGRME" splits into "P" and "GRME", whatever its length, while other addresses must be two
  // characters plus three.
  if (!address.empty() && address[0] == 'P') {
    if (address.size() < 2) fail(fmt::format("bad address '{}'", address));
    out.talker = address.substr(0, 1);
    out.sentence_type = address.substr(1);
  } else {
    if (address.size() != 5) fail(fmt::format("bad address '{}'", address));
    out.talker = address.substr(0, 2);
    out.sentence_type = address.substr(2);
  }
  return out;
}

// The type alone selects the decoder, so "GPGGA" and "GNGGA" are read alike, and other types keep
// both optionals empty.
Decoded decode(const Split& split) {
  Decoded out{split.talker, split.sentence_type, std::nullopt, std::nullopt};
  if (split.sentence_type == "GGA") {
    out.gga = parse_gga(Fields(split.text, split.commas));
  } else if (split.sentence_type == "RMC") {
    out.rmc = parse_rmc(Fields(split.text, split.commas));
  }
  return out;
}

bool is_address_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Tests only the shape of each line's first seven characters, without a checksum, so a last line
// cut short by the end of `head` can still match.
bool looks_like_nmea(std::string_view head) {
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    if (line.size() > 6 && line[0] == '$' && line[6] == ',' &&
        std::all_of(line.begin() + 1, line.begin() + 6, is_address_char)) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

Decoded decode(std::string_view text) {
  return decode(check(text));
}

Sentence parse(std::string_view text) {
  const Split split = check(text);
  Sentence sentence;
  sentence.talker = std::string(split.talker);
  sentence.sentence_type = std::string(split.sentence_type);
  // The list is split afresh because Commas stops at MAX, while `fields` must hold every field.
  if (split.commas.count > 0) {
    const std::size_t first = split.commas.at[0] + 1;
    const std::string_view list = split.text.substr(first, split.commas.body_end - first);
    for (const std::string_view f : text::split(list, ',')) sentence.fields.emplace_back(f);
  }
  // Reuses the Split, so the sentence is checked once; a bad GGA or RMC field still throws here.
  Decoded decoded = decode(split);
  sentence.gga = std::move(decoded.gga);
  sentence.rmc = std::move(decoded.rmc);
  return sentence;
}

}  // namespace quenlo_tools::tracks::nmea
