/*
 * Writes a JSON value as ASCII text by walking it recursively, with a Style that settles
 * separators, indentation and the treatment of bytes that are not UTF-8. dump() goes through
 * dump_to(), which writes most values straight into the string and sends a long top-level list to
 * dump_pieces(). There, threads fill separate strings that are handed on in list order, so both
 * routes give the same text. The recursion has no limit of its own: nesting must be bounded before
 * a value gets here.
 */
#include "quenlo_tools/support/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "quenlo_tools/support/parallel.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::json {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// Writes the low 16 bits only; a larger code point must be split into a pair first.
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
  // Reached only by a value that is none of the enumerators; it is then written like `embedded`.
  return {false, ", ", ": ", Bytes::replaced};
}

// A character written as it is: printable ASCII but the quote and backslash.
bool stands_for_itself(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// A whole number in decimal, without a string of its own.
template <class T>
void append_whole(std::string& out, T value) {
  // The longest 64-bit number, -9223372036854775808, takes 20 characters, so to_chars cannot run
  // out of room and its error code needs no check.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

// Does nothing in the one-line layouts, so callers need not ask which layout they write.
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
    // The separator depends on the index in the whole array, not on `begin`: a part that starts at
    // element 256 opens with its comma, and parts can be joined as they are.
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
      append_whole(out, v.get<std::int64_t>());
      return;
    // Kept apart from the signed case so that numbers above the int64_t maximum keep their value.
    case T::number_unsigned:
      append_whole(out, v.get<std::uint64_t>());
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
      // Returns early because the newline() calls below would put a line break between the
      // brackets of an empty list.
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

// Appends to `out` without clearing it. Each round of the loop copies a plain run, then escapes
// the one character that ended it.
void append_string(std::string& out, std::string_view s, Bytes bytes) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Most text stands for itself: a run of it goes in at once.
    std::size_t plain = i;
    while (plain < s.size() && stands_for_itself(static_cast<unsigned char>(s[plain]))) ++plain;
    out.append(s.data() + i, plain - i);
    i = plain;
    if (i == s.size()) break;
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

namespace {

constexpr std::size_t PART = 256;  // elements written by one thread at a time

// True from 512 elements on. Only the outermost value is asked, so a long list inside an object is
// written by one thread.
bool is_long_list(const nlohmann::ordered_json& value) {
  return value.is_array() && value.size() >= 2 * PART;
}

}  // namespace

// `write` is called on the calling thread, between the parallel rounds. A piece views a string
// that is reused or destroyed afterwards, so `write` must copy what it wants to keep.
void dump_pieces(const nlohmann::ordered_json& value, Layout layout,
                 const std::function<void(std::string_view)>& write) {
  const Style style = style_of(layout);
  if (!is_long_list(value)) {
    std::string out;
    write_value(out, value, style, 0);
    write(out);
    return;
  }
  const unsigned threads = parallel::worker_count();
  // A long list is written a few parts at a time, the parts on all CPUs, and
  // handed on in order, so that the text in memory stays small.
  write("[");
  // Two parts per thread: with 4 threads a round covers 8 parts, or 2048 elements. The lower bound
  // of 1 keeps the loop's step above zero.
  std::vector<std::string> parts(std::size_t{std::max(threads, 1U)} * 2);
  for (std::size_t start = 0; start < value.size(); start += parts.size() * PART) {
    parallel::for_each_index(
        parts.size(),
        [&](std::size_t k) {
          // Both ends are clamped for the last round. With 600 elements, part 2 covers 512 to 600,
          // and part 3 would start at 768 but gets 600 to 600 and stays empty. Each index touches
          // only its own string and `value` is only read, so no lock is needed.
          const std::size_t begin = std::min(start + k * PART, value.size());
          const std::size_t end = std::min(begin + PART, value.size());
          // Strings are reused from round to round; without this, a part left empty in the last
          // round would repeat its old text.
          parts[k].clear();
          write_elements(parts[k], value, begin, end, style, 0);
        },
        threads);
    for (const std::string& part : parts) {
      if (!part.empty()) write(part);
    }
  }
  std::string end;
  newline(end, style, 0);
  end += ']';
  write(end);
}

// Appends to `out`. A long list gains the parallel writing here, but its whole text still gathers
// in `out`; only dump_pieces() avoids that.
void dump_to(std::string& out, const nlohmann::ordered_json& value, Layout layout) {
  if (!is_long_list(value)) {
    write_value(out, value, style_of(layout), 0);
    return;
  }
  dump_pieces(value, layout, [&out](std::string_view piece) { out += piece; });
}

std::string dump(const nlohmann::ordered_json& value, Layout layout) {
  std::string out;
  dump_to(out, value, layout);
  return out;
}

}  // namespace quenlo_tools::json
