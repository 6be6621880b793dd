#pragma once
// INI documents: named sections in file order, each with "key = value" lines
// in order. Names, keys and values keep their case and are plain text ("%"
// means nothing special).
//
// Reading accepts what writing gives and what a careful hand edit leaves:
// blank lines, comment lines beginning with "#" or ";", "key = value" or
// "key: value" (blanks around the key and the value are dropped). Anything
// else is refused with its line number: a key outside a section, a line that is
// neither, an empty key, a section or a key given twice.
//
// Writing gives "[name]", one "key = value" line per entry, then a blank line,
// per section. What cannot be written so that it reads back the same (a line
// break or other control character, a "[" or "]" in a section name, blanks at
// either end) is told by the *_problem checks, which the caller runs before it
// writes anything.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo_tools::ini {

struct Section {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;

  // The value of `key`, or null.
  const std::string* find(std::string_view key) const;
  // Replaces the value of `key` in place, or appends the entry.
  void set(std::string_view key, std::string value);

  bool operator==(const Section&) const = default;
};

struct Document {
  std::vector<Section> sections;

  const Section* find(std::string_view name) const;
  // The section of that name; a missing one is appended first.
  Section& section(std::string_view name);

  bool operator==(const Document&) const = default;
};

// Throws QuenloError(ParseError) "line {n}: {what is wrong}".
Document parse(std::string_view text);
std::string write(const Document& document);

// Why the text cannot be written as a section name, key or value, or nullopt
// when it can. The reasons never quote the text (a value may be a secret).
std::optional<std::string> section_name_problem(std::string_view name);
std::optional<std::string> key_problem(std::string_view key);
std::optional<std::string> value_problem(std::string_view value);

}  // namespace quenlo_tools::ini
