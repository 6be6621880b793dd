#include "quenlo_tools/support/json_reader.hpp"

#include <optional>
#include <utility>

#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::json {
namespace {

using Json = nlohmann::ordered_json;

// The code of the \u escape at `at`, or -1.
int escape_at(std::string_view json, std::size_t at) {
  if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') return -1;
  int code = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int digit = text::hex_digit_value(json[k]);
    if (digit < 0) return -1;
    code = code * 16 + digit;
  }
  return code;
}

// The parser refuses a lone low surrogate. Each escape of one from U+DC80 to
// U+DCFF becomes NUL followed by U+0080..U+00FF, and each escaped NUL becomes
// two, so that after parsing a NUL marks exactly what restore() undoes. Empty
// when the text has nothing to rewrite (the usual case: nothing is copied).
std::optional<std::string> mark_bytes(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    const int code = escape_at(text, i);
    if (code < 0) {
      i += 2;  // another escape, or a broken one that the parser will name
      continue;
    }
    std::size_t length = 6;
    std::string replacement;
    if (code == 0) {
      replacement = "\\u0000\\u0000";
    } else if (code >= 0xDC80 && code <= 0xDCFF) {
      constexpr char HEX[] = "0123456789abcdef";
      replacement = "\\u0000\\u00";
      replacement += HEX[(code >> 4) & 0xF];
      replacement += HEX[code & 0xF];
    } else if (code >= 0xD800 && code <= 0xDBFF) {
      const int low = escape_at(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) length = 12;  // a pair: one character
    }
    if (!replacement.empty()) {
      out.append(text.substr(copied, i - copied));
      out += replacement;
      copied = i + length;
      changed = true;
    }
    i += length;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

void restore(std::string& s) {
  if (s.find('\0') == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\0' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (next == 0) {
      out += '\0';
      i += 1;
    } else if ((next == 0xC2 || next == 0xC3) && i + 2 < s.size()) {
      out +=
          static_cast<char>(((next & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 2]) & 0x3F));
      i += 2;
    } else {
      out += s[i];
    }
  }
  s = std::move(out);
}

// Nesting is bounded by the parse, so the recursion is too.
void restore_all(Json& value) {
  if (value.is_string()) {
    restore(value.get_ref<std::string&>());
  } else if (value.is_array()) {
    for (Json& element : value) restore_all(element);
  } else if (value.is_object()) {
    bool keys_marked = false;
    for (auto& [key, member] : value.items()) {
      keys_marked = keys_marked || key.find('\0') != std::string::npos;
      restore_all(member);
    }
    if (!keys_marked) return;
    Json rebuilt = Json::object();
    for (auto& [key, member] : value.get_ref<Json::object_t&>()) {
      std::string name = key;
      restore(name);
      rebuilt[std::move(name)] = std::move(member);
    }
    value = std::move(rebuilt);
  }
}

}  // namespace

ParseOutcome parse_bounded(std::string_view text, int max_depth, Strings strings) {
  struct TooDeep {};
  const auto limit_depth = [max_depth](int depth, Json::parse_event_t, Json&) {
    if (depth > max_depth) throw TooDeep{};
    return true;
  };
  std::optional<std::string> marked;
  if (strings == Strings::bytes) marked = mark_bytes(text);
  ParseOutcome outcome;
  try {
    outcome.value = Json::parse(marked ? std::string_view(*marked) : text, limit_depth);
    if (marked) restore_all(*outcome.value);
  } catch (const TooDeep&) {
    outcome.too_deep = true;
  } catch (const nlohmann::json::exception& e) {
    outcome.error = e.what();
  }
  return outcome;
}

}  // namespace quenlo_tools::json
