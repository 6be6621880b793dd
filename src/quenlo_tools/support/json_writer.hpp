#pragma once
// The program's one JSON writer, for the three layouts that reach files, EXIF
// tags and the parent process. All of them are pure ASCII (other characters as
// \u escapes, surrogate pairs beyond U+FFFF), keep key order, write floats as
// the shortest text that reads back the same with ".0" on whole values, and
// whole numbers without a fraction.

#include <nlohmann/json.hpp>
#include <string>

namespace quenlo_tools::json {

enum class Layout {
  file,      // indented by 4, one member per line: the description file
  embedded,  // one line, ", " and ": ": descriptions inside EXIF, history files
  ipc,       // one line, "," and ":": messages to a parent process
};

std::string dump(const nlohmann::ordered_json& value, Layout layout);
void dump_to(std::string& out, const nlohmann::ordered_json& value, Layout layout);

// A JSON string literal, quotes included, escaped as above. Bytes that are
// not UTF-8 are written as U+FFFD so the output is always valid JSON.
void append_string(std::string& out, std::string_view text);

}  // namespace quenlo_tools::json
