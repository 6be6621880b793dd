#include "quenlo_tools/support/json_writer.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "quenlo_tools/support/parallel.hpp"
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
  Bytes bytes;  // what becomes of bytes that are not UTF-8
};

Style style_of(Layout layout) {
  switch (layout) {
    case Layout::file:
      return {true, ",", ": ", Bytes::lone_surrogates};
    case Layout::embedded:
      return {false, ", ", ": ", Bytes::replaced};
    case Layout::ipc:
      return {false, ",", ":", Bytes::replaced};
  }
  return {false, ", ", ": ", Bytes::replaced};
}

void newline(std::string& out, const Style& style, int depth) {
  if (!style.indent) return;
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 4, ' ');
}

void write_value(std::string& out, const nlohmann::ordered_json& v, const Style& style, int depth);

// Elements [begin, end) of an array, each after its separator.
void write_elements(std::string& out, const nlohmann::ordered_json& array, std::size_t begin,
                    std::size_t end, const Style& style, int depth) {
  for (std::size_t i = begin; i < end; ++i) {
    if (i != 0) out += style.indent ? std::string_view(",") : style.item_sep;
    newline(out, style, depth + 1);
    write_value(out, array[i], style, depth + 1);
  }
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
      append_string(out, v.get_ref<const std::string&>(), style.bytes);
      return;
    case T::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      write_elements(out, v, 0, v.size(), style, depth);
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
        append_string(out, key, style.bytes);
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

void append_string(std::string& out, std::string_view s, Bytes bytes) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const auto cp = text::next_code_point(s, i);
      if (cp) {
        append_code_point(out, *cp);
      } else {
        // next_code_point has stepped over this one byte only.
        append_code_point(out, bytes == Bytes::lone_surrogates ? 0xDC00 + c : 0xFFFD);
      }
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
  const Style style = style_of(layout);
  constexpr std::size_t PART = 256;  // elements written by one thread at a time
  const unsigned threads = parallel::worker_count();
  if (!value.is_array() || value.size() < 2 * PART || threads < 2) {
    write_value(out, value, style, 0);
    return;
  }
  // A long list (a description file of many images) is written on all CPUs,
  // a few parts at a time joined in order, so that the copies stay small.
  out += '[';
  std::vector<std::string> parts(std::size_t{threads} * 2);
  for (std::size_t start = 0; start < value.size(); start += parts.size() * PART) {
    parallel::for_each_index(
        parts.size(),
        [&](std::size_t k) {
          const std::size_t begin = std::min(start + k * PART, value.size());
          const std::size_t end = std::min(begin + PART, value.size());
          parts[k].clear();
          write_elements(parts[k], value, begin, end, style, 0);
        },
        threads);
    if (start == 0) {
      // The text of the first parts tells about what the whole will take:
      // room for it at once spares the copies of a growing string.
      std::size_t first = 0;
      for (const std::string& part : parts) first += part.size();
      const std::size_t done = std::min(value.size(), parts.size() * PART);
      out.reserve(out.size() + first / done * value.size() * 21 / 20 + 64);
    }
    for (const std::string& part : parts) out += part;
  }
  newline(out, style, 0);
  out += ']';
}

std::string dump(const nlohmann::ordered_json& value, Layout layout) {
  std::string out;
  dump_to(out, value, layout);
  return out;
}

}  // namespace quenlo_tools::json
