#pragma once
// NMEA 0183 sentence parser, shared by the BlackVue GPS log reader and the
// NMEA file source.
//
// A sentence is one line of printable ASCII:
//   $<address>,<field>,<field>,...[*<checksum>]
// The address is the talker (two characters: "GP" GPS, "GN" multi-system,
// "GL", "GA", ...) followed by the sentence type ("GGA", "RMC", ...); an
// address starting with "P" is proprietary (talker "P", the rest its type).
// The checksum is two hexadecimal digits, the XOR of every byte between "$"
// and "*". It is optional, as in NMEA 0183; when present it must match.
//
// What is decoded:
//   GGA  UTC time of day, latitude and longitude (ddmm.mmmm with N/S and
//        dddmm.mmmm with E/W, turned into signed decimal degrees, north and
//        east positive), fix quality (0 = no fix), altitude above mean sea
//        level in metres.
//   RMC  UTC time of day, status ("A" valid, "V" warning), latitude and
//        longitude as in GGA, UTC date (ddmmyy; years 00-68 are 2000-2068,
//        69-99 are 1969-1999).
// Every other sentence type is parsed as far as its address and fields.
// An empty field is absent (std::nullopt); trailing fields a sentence leaves
// out read as empty. Fractions of a second beyond six digits are truncated.
//
// Errors (QuenloError): ChecksumError when the checksum does not match the
// sentence; ParseError for anything else malformed (no leading "$", a byte
// outside printable ASCII, a bad address, a field that does not read as its
// type or is out of range, a position without its hemisphere).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/support/datetime.hpp"

namespace quenlo_tools::tracks::nmea {

// Whether `head`, the first bytes of a file, look like an NMEA log: a line
// among them begins with "$", a five-character address and ",".
bool looks_like_nmea(std::string_view head);

struct GGA {
  std::optional<Microseconds> time;  // UTC time of day, from midnight
  std::optional<double> latitude;    // decimal degrees, north positive
  std::optional<double> longitude;   // decimal degrees, east positive
  int fix_quality = 0;               // 0 no fix, 1 GPS, 2 DGPS, ...; empty reads as 0
  std::optional<double> altitude;    // metres above mean sea level

  bool is_valid() const { return fix_quality > 0; }
  bool operator==(const GGA&) const = default;
};

struct RMC {
  std::optional<Microseconds> time;  // UTC time of day, from midnight
  char status = 'V';                 // 'A' valid, 'V' warning; empty reads as 'V'
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<DateTime> date;  // UTC date, at midnight

  bool is_valid() const { return status == 'A'; }
  bool operator==(const RMC&) const = default;
};

struct Sentence {
  std::string talker;               // "GP", "GN", ...; "P" for proprietary sentences
  std::string sentence_type;        // "GGA", "RMC", ...
  std::vector<std::string> fields;  // the fields after the address, as written
  std::optional<GGA> gga;           // set exactly when sentence_type is "GGA"
  std::optional<RMC> rmc;           // set exactly when sentence_type is "RMC"
};

// Parses one sentence. Surrounding blanks and line ends are ignored; the text
// must start with "$". Throws QuenloError(ChecksumError / ParseError).
Sentence parse(std::string_view text);

// What parse() decodes, without the fields: the same checks and errors, and
// nothing copied, for logs of millions of sentences. The views point into
// `text`.
struct Decoded {
  std::string_view talker;
  std::string_view sentence_type;
  std::optional<GGA> gga;
  std::optional<RMC> rmc;
};
Decoded decode(std::string_view text);

}  // namespace quenlo_tools::tracks::nmea
