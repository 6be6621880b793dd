#include "quenlo_tools/support/json_writer.hpp"

#include <cmath>

#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::json {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned code) {
  out += "\\u";
  out += HEX[(code >> 12) & 0xF];
  out += HEX[(code >> 8) & 0xF];
  out += HEX[(code >> 4) & 0xF];
  out += HEX[code & 0xF];
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp >= 0x10000) {
    const char32_t v = cp - 0x10000;
    append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
    append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
  } else {
    append_u_escape(out, static_cast<unsigned>(cp));
  }
}

struct Style {
  bool indent;
  std::string_view item_sep;  // between members when not indented
  std::string_view key_sep;
};

Style style_of(Layout layout) {
  switch (layout) {
    case Layout::file:
      return {true, ",", ": "};
    case Layout::embedded:
      return {false, ", ", ": "};
    case Layout::ipc:
      return {false, ",", ":"};
  }
  return {false, ", ", ": "};
}

void newline(std::string& out, const Style& style, int depth) {
  if (!style.indent) return;
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 4, ' ');
}

void write_value(std::string& out, const nlohmann::ordered_json& v, const Style& style, int depth) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case T::number_float: {
      const double d = v.get<double>();
      // NaN and infinities have no JSON form; null keeps the file readable.
      out += std::isfinite(d) ? text::repr_double(d) : "null";
      return;
    }
    case T::string:
      append_string(out, v.get_ref<const std::string&>());
      return;
    case T::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += style.indent ? std::string_view(",") : style.item_sep;
        first = false;
        newline(out, style, depth + 1);
        write_value(out, element, style, depth + 1);
      }
      newline(out, style, depth);
      out += ']';
      return;
    }
    case T::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += style.indent ? std::string_view(",") : style.item_sep;
        first = false;
        newline(out, style, depth + 1);
        append_string(out, key);
        out += style.key_sep;
        write_value(out, member, style, depth + 1);
      }
      newline(out, style, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      append_code_point(out, text::next_code_point(s, i).value_or(0xFFFD));
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_u_escape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void dump_to(std::string& out, const nlohmann::ordered_json& value, Layout layout) {
  write_value(out, value, style_of(layout), 0);
}

std::string dump(const nlohmann::ordered_json& value, Layout layout) {
  std::string out;
  dump_to(out, value, layout);
  return out;
}

}  // namespace quenlo_tools::json
