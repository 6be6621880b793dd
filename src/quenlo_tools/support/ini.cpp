/*
 * Turns INI text into a Document and back, and tells beforehand which texts would not survive the
 * trip. parse() goes line by line, adds entries to the section whose header came last and throws
 * at the first fault; write() puts out what it is given without checking it. The *_problem checks
 * therefore lean on parse(): a change to how it trims, splits or recognises lines has to be
 * matched there.
 */
#include "quenlo_tools/support/ini.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::ini {
namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, and so below
// 0x20.
bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// What every written text shares: reading splits lines and drops blanks.
std::optional<std::string> text_problem(std::string_view text) {
  // Runs before the test of the ends, which can then look for a space alone: a tab (0x09) is
  // already refused here.
  if (std::any_of(text.begin(), text.end(), is_control))
    return "it holds a line break or another control character";
  if (!text.empty() && (text.front() == ' ' || text.back() == ' '))
    return "it begins or ends with a blank";
  return std::nullopt;
}

// Messages from parse() may name a section or key but leave values out, as a value may be a
// secret.
[[noreturn]] void refuse(std::size_t line, const std::string& what) {
  throw QuenloError(ErrorKind::ParseError, fmt::format("line {}: {}", line, what));
}

}  // namespace

// The pointer leads into `entries`, so appending an entry can leave it dangling.
const std::string* Section::find(std::string_view key) const {
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

void Section::set(std::string_view key, std::string value) {
  for (auto& [k, v] : entries) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries.emplace_back(std::string(key), std::move(value));
}

const Section* Document::find(std::string_view name) const {
  for (const Section& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

// The reference holds only until another section is appended, since the vector may move its
// elements.
Section& Document::section(std::string_view name) {
  for (Section& s : sections)
    if (s.name == name) return s;
  return sections.emplace_back(Section{std::string(name), {}});
}

Document parse(std::string_view text) {
  Document document;
  // Points into document.sections, which may move when it grows; the append that could move it
  // also sets this pointer anew.
  Section* current = nullptr;
  std::size_t number = 0;
  for (std::string_view raw : text::split(text, '\n')) {
    ++number;
    const std::string_view line = text::trim(raw);
    // The empty test comes first because front() needs a character. Only whole lines are comments:
    // "a = b ; c" has the value "b ; c".
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) refuse(number, "a section header must be [name]");
      const std::string_view name = line.substr(1, line.size() - 2);
      if (document.find(name) != nullptr)
        refuse(number, fmt::format("section [{}] is given twice", name));
      current = &document.sections.emplace_back(Section{std::string(name), {}});
      continue;
    }
    if (current == nullptr) refuse(number, "a key outside a section");
    // The first delimiter of either kind splits the line: "a = b:c" gives key "a" and value "b:c".
    // So a key may hold neither, while a value may hold both.
    const auto delimiter = line.find_first_of("=:");
    if (delimiter == std::string_view::npos) refuse(number, "expected \"key = value\"");
    const std::string_view key = text::trim(line.substr(0, delimiter));
    if (key.empty()) refuse(number, "a value without a key");
    if (current->find(key) != nullptr)
      refuse(number, fmt::format("key {} is given twice in section [{}]", key, current->name));
    current->entries.emplace_back(std::string(key),
                                  std::string(text::trim(line.substr(delimiter + 1))));
  }
  return document;
}

std::string write(const Document& document) {
  std::string out;
  for (const Section& section : document.sections) {
    out += '[';
    out += section.name;
    out += "]\n";
    // An empty value leaves "key = " with a blank at its end, which parse() trims back to an empty
    // value.
    for (const auto& [key, value] : section.entries) {
      out += key;
      out += " = ";
      out += value;
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

std::optional<std::string> section_name_problem(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (auto problem = text_problem(name)) return problem;
  if (name.find_first_of("[]") != std::string_view::npos) return "it holds \"[\" or \"]\"";
  // Other readers of INI files take this section as the defaults of all.
  if (name == "DEFAULT") return "it is reserved for the defaults of every section";
  return std::nullopt;
}

std::optional<std::string> key_problem(std::string_view key) {
  if (key.empty()) return "it is empty";
  if (auto problem = text_problem(key)) return problem;
  if (key.find_first_of("=:") != std::string_view::npos) return "it holds \"=\" or \":\"";
  // At the start of a line these would make parse() see a header or a comment: "#a = 1" would be
  // skipped without an error. A value may begin with them, as it follows the delimiter.
  if (key.front() == '[' || key.front() == '#' || key.front() == ';')
    return "it begins with \"[\", \"#\" or \";\"";
  return std::nullopt;
}

std::optional<std::string> value_problem(std::string_view value) {
  return text_problem(value);
}

}  // namespace quenlo_tools::ini
