#pragma once
// The program's one JSON writer, for the three layouts that reach files, EXIF
// tags and the parent process. All of them are pure ASCII (other characters as
// \u escapes, surrogate pairs beyond U+FFFF), keep key order, write floats as
// the shortest text that reads back the same with ".0" on whole values, and
// whole numbers without a fraction.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quenlo_tools::json {

enum class Layout {
  file,      // indented by 4, one member per line: the description file
  embedded,  // one line, ", " and ": ": descriptions inside EXIF, history files
  ipc,       // one line, "," and ":": messages to a parent process
};

// What a string's bytes that are not UTF-8 (file names may hold any) become.
enum class Bytes {
  // U+FFFD: valid JSON for any reader, but two names can become one.
  replaced,
  // Each such byte B as the escape of the lone low surrogate U+DC00 + B
  // (U+DC80 to U+DCFF), the usual form of undecodable file-name bytes;
  // parse_bounded gives the bytes back with Strings::bytes. The description
  // file's layout, so that every record leads back to its own file.
  lone_surrogates,
};

std::string dump(const nlohmann::ordered_json& value, Layout layout);
void dump_to(std::string& out, const nlohmann::ordered_json& value, Layout layout);
// The same text handed to `write` in pieces, in order: a long list (the
// description file of many images) is never held whole as text.
void dump_pieces(const nlohmann::ordered_json& value, Layout layout,
                 const std::function<void(std::string_view)>& write);

// A JSON string literal, quotes included, escaped as above.
void append_string(std::string& out, std::string_view text, Bytes bytes = Bytes::replaced);

}  // namespace quenlo_tools::json
