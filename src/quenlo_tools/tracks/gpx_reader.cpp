#include "quenlo_tools/tracks/gpx_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <pugixml.hpp>
#include <utility>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/memory.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::tracks {
namespace {

const log::Logger LOG{"quenlo_tools.geotag.gpx_reader"};

// Where a byte offset of the document is, for messages: "line 3, column 7"
// when the original text is at hand, else "byte offset 123".
using Locator = std::function<std::string(std::ptrdiff_t)>;

[[noreturn]] void refuse(std::string_view name, const std::string& reason) {
  throw QuenloError(ErrorKind::ParseError,
                    fmt::format("Cannot read GPX file {}: {}", name, reason));
}

std::string quoted(std::string_view value) {
  return "\"" + text::printable(value) + "\"";
}

std::string at_byte_offset(std::ptrdiff_t offset) {
  return fmt::format("byte offset {}", offset);
}

bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim_xml(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// Element names are compared without a namespace prefix ("gpx:trkpt").
std::string_view local_name(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// An xsd:decimal / xsd:double as GPX writes it; absent unless the whole
// (trimmed) text is one finite number.
std::optional<double> parse_number(std::string_view text) {
  text = trim_xml(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (const auto plain = text::parse_plain_decimal(text)) return plain;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

bool take_digits(std::string_view& s, std::size_t count, unsigned& value) {
  if (s.size() < count) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
  }
  s.remove_prefix(count);
  return true;
}

bool take_char(std::string_view& s, std::string_view choices) {
  if (s.empty() || choices.find(s.front()) == std::string_view::npos) return false;
  s.remove_prefix(1);
  return true;
}

struct PointReader {
  std::string_view name;
  Locator where;
  std::size_t skipped = 0;
  std::optional<std::string> zone_offset;

  [[noreturn]] void bad(const pugi::xml_node& node, const std::string& what) const {
    refuse(name, fmt::format("the track point at {} has {}", where(node.offset_debug()), what));
  }

  double coordinate(const pugi::xml_node& point, const char* attribute, double limit) const {
    const pugi::xml_attribute attr = point.attribute(attribute);
    if (!attr) bad(point, fmt::format("no {} attribute", attribute));
    const auto value = parse_number(attr.value());
    if (!value) bad(point, fmt::format("an invalid {} value {}", attribute, quoted(attr.value())));
    if (std::fabs(*value) > limit) {
      bad(point, fmt::format("{} {} out of range [-{}, {}]", attribute, text::repr_double(*value),
                             limit, limit));
    }
    return *value;
  }

  // Appends the point to `out`, or counts it as skipped when it has no time.
  void read(const pugi::xml_node& point, std::vector<GPXPoint>& out) {
    const double lat = coordinate(point, "lat", 90.0);
    const double lon = coordinate(point, "lon", 180.0);
    std::optional<double> ele;
    std::optional<DateTime> time;
    bool has_time = false;
    for (pugi::xml_node child = point.first_child(); child; child = child.next_sibling()) {
      const std::string_view tag = local_name(child);
      if (tag == "ele") {
        const std::string_view text = trim_xml(child.child_value());
        if (text.empty()) continue;
        ele = parse_number(text);
        if (!ele) bad(point, fmt::format("an invalid ele value {}", quoted(text)));
      } else if (tag == "time") {
        const std::string_view text = trim_xml(child.child_value());
        if (text.empty()) continue;
        time = parse_gpx_time(text);
        if (!time) bad(point, fmt::format("an invalid time {}", quoted(text)));
        if (!zone_offset) zone_offset = gpx_time_zone_offset(text);
        has_time = true;
      }
    }
    if (!has_time) {
      ++skipped;
      return;
    }
    out.push_back(GPXPoint{*time, lat, lon, ele});
  }
};

// Text nodes go into their elements (one node less per value) and are read
// as written: numbers and times need no whitespace or line-end conversion.
constexpr unsigned PARSE_OPTIONS =
    pugi::parse_cdata | pugi::parse_escapes | pugi::parse_embed_pcdata;

bool is_gpx_root(const pugi::xml_node& root) {
  return local_name(root) == "gpx";
}

[[noreturn]] void not_gpx(std::string_view name, const pugi::xml_node& root) {
  refuse(name, fmt::format("not a GPX document (the root element is <{}>)",
                           text::printable(root.name())));
}

std::vector<std::vector<GPXPoint>> split_segments(const Track& track) {
  std::vector<std::vector<GPXPoint>> segments;
  segments.reserve(track.starts.size());
  for (std::size_t i = 0; i < track.starts.size(); ++i) {
    const std::size_t end = i + 1 < track.starts.size() ? track.starts[i + 1] : track.points.size();
    segments.emplace_back(track.points.begin() + static_cast<std::ptrdiff_t>(track.starts[i]),
                          track.points.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return segments;
}

// Reads the trk/trkseg/trkpt elements below `root` into `track`. With
// `continued`, the first segment of the first track goes on with the last
// one instead of starting a segment.
void read_tracks(const pugi::xml_node& root, PointReader& reader, Track& track, bool continued) {
  for (const pugi::xml_node& trk : root.children()) {
    if (local_name(trk) != "trk") continue;
    for (const pugi::xml_node& seg : trk.children()) {
      if (local_name(seg) != "trkseg") continue;
      if (!continued || track.starts.empty()) track.starts.push_back(track.points.size());
      continued = false;
      for (const pugi::xml_node& point : seg.children()) {
        if (local_name(point) == "trkpt") reader.read(point, track.points);
      }
    }
    continued = false;
  }
}

void warn_skipped(std::size_t skipped, std::string_view name) {
  if (skipped != 0) {
    LOG.warning("Skipped {} track points without a time in the GPX file {}", skipped, name);
  }
}

// The whole document parsed at once: the reference reading, and the one used
// when the streaming reader cannot go on.
Track parse_whole(std::string& document, std::string_view name, const Locator& where) {
  pugi::xml_document doc;
  const pugi::xml_parse_result result =
      doc.load_buffer_inplace(document.data(), document.size(), PARSE_OPTIONS);
  if (!result) {
    refuse(name, fmt::format("{} at {}", result.description(), where(result.offset)));
  }
  const pugi::xml_node root = doc.document_element();
  if (!is_gpx_root(root)) not_gpx(name, root);
  Track track;
  PointReader reader{name, where, 0, {}};
  read_tracks(root, reader, track, false);
  warn_skipped(reader.skipped, name);
  track.zone_offset = std::move(reader.zone_offset);
  return track;
}

// Finds where a document can be cut between elements without holding all of
// it: it follows the markup (tags, comments, CDATA sections, processing
// instructions, the document type declaration) and the stack of open
// elements. It only has to be right for well-formed documents: every piece
// is checked by the XML parser, and any doubt ends the streaming.
class MarkupScanner {
 public:
  enum class Step { construct, need_more, doubt };

  // Scans the text at `pos` and the construct after it. On `construct`, `pos`
  // moves past both and `cut` tells whether the document may be cut there;
  // on `need_more`, `pos` is where to go on once `text` holds more.
  Step step(std::string_view text, std::size_t& pos, bool at_end, bool& cut) {
    cut = false;
    const char* lt =
        static_cast<const char*>(std::memchr(text.data() + pos, '<', text.size() - pos));
    if (lt == nullptr) {
      pos = text.size();
      return at_end ? Step::construct : Step::need_more;
    }
    pos = static_cast<std::size_t>(lt - text.data());
    const std::string_view rest = text.substr(pos);
    if (rest.size() < 2) return at_end ? Step::doubt : Step::need_more;
    if (rest[1] == '!') {
      if (starts(rest, "<!--")) return skip_to(rest, pos, "-->", 4, at_end);
      if (starts(rest, "<![CDATA[")) return skip_to(rest, pos, "]]>", 9, at_end);
      if (rest.size() < 9 && !at_end) return Step::need_more;
      if (!m_stack.empty()) return Step::doubt;
      return skip_declaration(rest, pos, at_end);
    }
    if (rest[1] == '?') return skip_to(rest, pos, "?>", 2, at_end);
    bool malformed = false;
    const std::size_t end = tag_end(rest, malformed);
    if (malformed) return Step::doubt;
    if (end == std::string_view::npos) return at_end ? Step::doubt : Step::need_more;
    const std::string_view tag = rest.substr(0, end + 1);
    pos += end + 1;
    if (tag[1] == '/') {
      const std::string_view name = trim_xml(tag.substr(2, tag.size() - 3));
      if (m_stack.empty() || m_stack.back() != name) return Step::doubt;
      m_stack.pop_back();
    } else {
      const std::size_t name_end = tag.find_first_of(" \t\r\n/>", 1);
      const std::string_view name = tag.substr(1, name_end - 1);
      if (name.empty()) return Step::doubt;
      // A second top-level element is read by no one; rather than follow it,
      // leave such a document to the whole-document reading.
      if (m_stack.empty() && m_roots++ != 0) return Step::doubt;
      if (tag[tag.size() - 2] != '/') m_stack.emplace_back(name);
    }
    cut = !m_stack.empty() && m_stack.size() <= 3;
    return Step::construct;
  }

  const std::vector<std::string>& stack() const { return m_stack; }

 private:
  static bool starts(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
  }

  static Step skip_to(std::string_view rest, std::size_t& pos, std::string_view terminator,
                      std::size_t from, bool at_end) {
    const std::size_t at = rest.find(terminator, std::min(from, rest.size()));
    if (at == std::string_view::npos) return at_end ? Step::doubt : Step::need_more;
    pos += at + terminator.size();
    return Step::construct;
  }

  // <!DOCTYPE ...> with an internal subset in brackets and quoted literals.
  static Step skip_declaration(std::string_view rest, std::size_t& pos, bool at_end) {
    int depth = 0;
    char quote = 0;
    for (std::size_t i = 2; i < rest.size(); ++i) {
      const char c = rest[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        --depth;
      } else if (c == '>' && depth <= 0) {
        pos += i + 1;
        return Step::construct;
      }
    }
    return at_end ? Step::doubt : Step::need_more;
  }

  // The index of the ">" that ends the tag at the start of `rest`, quoted
  // attribute values passed over; npos when `rest` ends first. A "<" inside
  // the tag is `malformed`.
  static std::size_t tag_end(std::string_view rest, bool& malformed) {
    char quote = 0;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      const char c = rest[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return i;
      } else if (c == '<') {
        malformed = true;
        return i;
      }
    }
    return std::string_view::npos;
  }

  std::vector<std::string> m_stack;
  std::size_t m_roots = 0;
};
// While one exists on a thread, the XML parser takes its memory on that
// thread through it: the blocks one piece's document frees are kept for the
// next piece's. Otherwise the C library hands them back to the system at once
// (they sit at the top of the heap) and every piece pays to fault them in
// again: twice the time of the whole reading, measured on a 1,000,000-point
// track.
//
// The parser's allocation functions are one setting for the whole process,
// so they are set once and never changed back: each block carries its size
// and is a block of the C library, which any thread may free or cache,
// whichever cache (if any) is active on it. Each thread has its own cache, so
// readers on different threads share nothing. Blocks the parser took before
// the functions were set would be freed through them too, so they are set
// while the program loads, before any parsing.
class ParserMemoryCache {
 public:
  ParserMemoryCache() {
    use_cached_memory();
    if (t_active == nullptr) t_active = this;  // a second one only passes through
  }
  ~ParserMemoryCache() {
    if (t_active != this) return;
    t_active = nullptr;
    for (auto& [size, blocks] : m_free) {
      for (void* block : blocks) std::free(block);
    }
  }
  ParserMemoryCache(const ParserMemoryCache&) = delete;
  ParserMemoryCache& operator=(const ParserMemoryCache&) = delete;

  static void use_cached_memory() {
    static std::once_flag once;
    std::call_once(once, [] { pugi::set_memory_management_functions(&allocate, &deallocate); });
  }

 private:
  static constexpr std::size_t HEADER = alignof(std::max_align_t);
  static constexpr std::size_t MAX_CACHED_BYTES = 32 << 20;

  static void* allocate(std::size_t size) {
    if (ParserMemoryCache* self = t_active) {
      for (auto& [cached_size, blocks] : self->m_free) {
        if (cached_size == size && !blocks.empty()) {
          void* block = blocks.back();
          blocks.pop_back();
          self->m_cached_bytes -= size;
          return static_cast<char*>(block) + HEADER;
        }
      }
    }
    void* block = std::malloc(size + HEADER);
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    return static_cast<char*>(block) + HEADER;
  }

  static void deallocate(void* pointer) {
    if (pointer == nullptr) return;
    void* block = static_cast<char*>(pointer) - HEADER;
    ParserMemoryCache* self = t_active;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    if (self == nullptr || self->m_cached_bytes + size > MAX_CACHED_BYTES) {
      std::free(block);
      return;
    }
    self->m_cached_bytes += size;
    for (auto& [cached_size, blocks] : self->m_free) {
      if (cached_size == size) {
        blocks.push_back(block);
        return;
      }
    }
    self->m_free.emplace_back(size, std::vector<void*>{block});
  }

  static inline thread_local ParserMemoryCache* t_active = nullptr;
  std::vector<std::pair<std::size_t, std::vector<void*>>> m_free;
  std::size_t m_cached_bytes = 0;
};

[[maybe_unused]] const bool g_cached_memory_set = (ParserMemoryCache::use_cached_memory(), true);

// Reads a document piece by piece, each cut between elements and parsed on
// its own, so that memory follows the piece size rather than the document:
// a piece is parsed with the start tags of the elements open where it begins
// before it and the end tags of those open where it ends after it. Every
// piece must parse; the pieces then make up a well-formed document, read as
// the whole-document reading would. run() gives nothing (and logs nothing)
// when it cannot go on: a piece does not parse, the scanner is in doubt, or
// the document is not in UTF-8 or ASCII; the caller then reads the whole
// document, which also gives the parser's own verdict on it.
class StreamingReader {
 public:
  StreamingReader(io::ByteSource& document, std::string_view name, Locator where,
                  std::size_t piece_bytes)
      : m_blocks(document, READ_BYTES),
        m_name(name),
        m_where(std::move(where)),
        m_piece_bytes(std::max<std::size_t>(piece_bytes, 1)),
        m_reader{name, {}, 0, {}} {}

  std::optional<Track> run() {
    // Room for as many points as the document can hold (each takes more than
    // MIN_POINT_BYTES), so the list never moves: the pages it does not use
    // are never touched.
    m_track.points.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(m_blocks.size() / MIN_POINT_BYTES, MAX_RESERVED_POINTS)));
    memory::advise_huge_pages(m_track.points);
    std::string window;    // the bytes from the current piece's start on
    std::size_t base = 0;  // where window[0] is in the document
    std::size_t pos = 0;
    bool at_end = false;
    if (m_blocks.append_next(window) == 0) at_end = true;
    if (!plain_encoding(window)) return std::nullopt;
    std::vector<std::string> begin_stack;
    while (true) {
      bool cut = false;
      const auto step = m_scanner.step(window, pos, at_end, cut);
      if (step == MarkupScanner::Step::doubt) return std::nullopt;
      if (step == MarkupScanner::Step::need_more) {
        if (m_blocks.append_next(window) == 0) at_end = true;
        continue;
      }
      if (cut && pos >= m_piece_bytes) {
        if (!piece(std::string_view(window).substr(0, pos), begin_stack, m_scanner.stack(), base)) {
          return std::nullopt;
        }
        begin_stack = m_scanner.stack();
        window.erase(0, pos);
        base += pos;
        pos = 0;
      }
      if (at_end && pos == window.size()) break;
    }
    if (!piece(window, begin_stack, {}, base)) return std::nullopt;
    if (m_failure) std::rethrow_exception(m_failure);
    warn_skipped(m_reader.skipped, m_name);
    m_track.zone_offset = std::move(m_reader.zone_offset);
    return std::move(m_track);
  }

 private:
  static constexpr std::size_t READ_BYTES = 1 << 20;
  // <trkpt lat="0" lon="0"><time>2021-01-01T00:00:00</time></trkpt>
  static constexpr std::size_t MIN_POINT_BYTES = 48;
  static constexpr std::size_t MAX_RESERVED_POINTS = std::size_t{1} << 26;

  // Pieces are parsed as UTF-8. A document in UTF-16 or UTF-32, or one that
  // declares another encoding, is left to the whole-document reading, where
  // the parser converts it.
  static bool plain_encoding(std::string_view head) {
    if (head.size() >= 2 && (head[0] == '\0' || head[1] == '\0')) return false;
    const auto b0 = static_cast<unsigned char>(head.empty() ? 0 : head[0]);
    if (b0 == 0xFE || b0 == 0xFF) return false;
    if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
    if (head.substr(0, 5) != "<?xml") return true;
    const std::size_t end = head.find("?>");
    if (end == std::string_view::npos) return false;
    const std::string_view declaration = head.substr(0, end);
    const std::size_t at = declaration.find("encoding");
    if (at == std::string_view::npos) return true;
    const std::size_t open = declaration.find_first_of("\"'", at);
    if (open == std::string_view::npos) return false;
    const std::size_t close = declaration.find(declaration[open], open + 1);
    if (close == std::string_view::npos) return false;
    const std::string encoding = text::to_lower(declaration.substr(open + 1, close - open - 1));
    return encoding == "utf-8" || encoding == "utf8" || encoding == "us-ascii" ||
           encoding == "ascii";
  }

  // Parses one piece and reads its points; false when it does not parse.
  bool piece(std::string_view bytes, const std::vector<std::string>& open_before,
             const std::vector<std::string>& open_after, std::size_t offset) {
    m_buffer.clear();
    for (const std::string& name : open_before) m_buffer.append("<").append(name).append(">");
    const std::size_t prefix = m_buffer.size();
    m_buffer.append(bytes);
    for (auto it = open_after.rbegin(); it != open_after.rend(); ++it) {
      m_buffer.append("</").append(*it).append(">");
    }
    if (!m_doc.load_buffer_inplace(m_buffer.data(), m_buffer.size(), PARSE_OPTIONS)) return false;
    if (m_failure) return true;  // only checking that the rest parses
    try {
      const pugi::xml_node root = m_doc.document_element();
      const bool first = offset == 0;
      if (first && !is_gpx_root(root)) not_gpx(m_name, root);
      m_reader.where = [this, offset, prefix](std::ptrdiff_t at) {
        return m_where(static_cast<std::ptrdiff_t>(offset) + at -
                       static_cast<std::ptrdiff_t>(prefix));
      };
      const bool continued = open_before.size() >= 3 && local(open_before[1]) == "trk" &&
                             local(open_before[2]) == "trkseg";
      read_tracks(root, m_reader, m_track, continued);
    } catch (const QuenloError&) {
      // Reported once the rest of the document is known to parse, as the
      // whole-document reading would.
      m_failure = std::current_exception();
    }
    return true;
  }

  static std::string_view local(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
  }

  io::BlockReader m_blocks;
  std::string_view m_name;
  Locator m_where;
  std::size_t m_piece_bytes;
  MarkupScanner m_scanner;
  ParserMemoryCache m_memory;  // before the document: it must outlive it
  pugi::xml_document m_doc;
  std::string m_buffer;
  PointReader m_reader;
  Track m_track;
  std::exception_ptr m_failure;
};

}  // namespace

bool looks_like_gpx(std::string_view head) {
  if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
  head = trim_xml(head);
  return head.substr(0, 5) == "<?xml" || head.substr(0, 4) == "<gpx";
}

std::optional<std::string> gpx_time_zone_offset(std::string_view text) {
  // After "YYYY-MM-DDThh:mm:ss" and any fraction.
  std::string_view s = trim_xml(text);
  if (s.size() <= 19) return std::nullopt;
  s.remove_prefix(19);
  if (!s.empty() && (s.front() == '.' || s.front() == ',')) {
    s.remove_prefix(1);
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') s.remove_prefix(1);
  }
  if (s.empty() || (s.front() != '+' && s.front() != '-')) return std::nullopt;
  if (s.find_first_not_of("+-0:") == std::string_view::npos) return std::nullopt;
  return std::string(s);
}

std::optional<DateTime> parse_gpx_time(std::string_view text) {
  std::string_view s = trim_xml(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!take_digits(s, 4, year) || !take_char(s, "-") || !take_digits(s, 2, month) ||
      !take_char(s, "-") || !take_digits(s, 2, day) || !take_char(s, "Tt ") ||
      !take_digits(s, 2, hour) || !take_char(s, ":") || !take_digits(s, 2, minute) ||
      !take_char(s, ":") || !take_digits(s, 2, second)) {
    return std::nullopt;
  }
  std::uint32_t micros = 0;
  if (take_char(s, ".,")) {
    std::size_t digits = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      if (digits < 6) micros = micros * 10 + static_cast<std::uint32_t>(s.front() - '0');
      ++digits;
      s.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 6; ++digits) micros *= 10;
  }
  // The zone is checked for form only: the clock reading is kept as written.
  if (take_char(s, "Zz")) {
  } else if (take_char(s, "+-")) {
    unsigned zone_hours = 0, zone_minutes = 0;
    if (!take_digits(s, 2, zone_hours)) return std::nullopt;
    const bool colon = take_char(s, ":");
    if ((colon || !s.empty()) && !take_digits(s, 2, zone_minutes)) return std::nullopt;
    if (zone_hours > 23 || zone_minutes > 59) return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;
  return make_datetime(static_cast<int>(year), month, day, hour, minute, second, micros);
}

std::vector<std::vector<GPXPoint>> parse_gpx_document(std::string document, std::string_view name) {
  return split_segments(parse_whole(document, name, at_byte_offset));
}

std::vector<std::vector<GPXPoint>> parse_gpx_text(std::string_view document, std::string_view name,
                                                  std::size_t piece_bytes) {
  io::MemorySource source(document);
  if (auto track = StreamingReader(source, name, at_byte_offset, piece_bytes).run()) {
    return split_segments(*track);
  }
  std::string copy(document);
  return split_segments(parse_whole(copy, name, at_byte_offset));
}

std::vector<std::vector<GPXPoint>> parse_gpx(const std::string& gpx_file) {
  return split_segments(read_gpx_track(gpx_file));
}

Track read_gpx_track(const std::string& gpx_file) {
  // The parser changes its buffer, so a position is turned into a line and
  // column from a fresh reading of the file (only ever for a message).
  const Locator at_line = [&gpx_file](std::ptrdiff_t offset) {
    std::string original;
    try {
      original = fs::read_file(gpx_file);
    } catch (const QuenloError&) {
      return at_byte_offset(offset);
    }
    const auto end = static_cast<std::size_t>(
        std::clamp<std::ptrdiff_t>(offset, 0, static_cast<std::ptrdiff_t>(original.size())));
    const std::string_view before(original.data(), end);
    const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? end + 1 : end - line_start;
    return fmt::format("line {}, column {}", line + 1, column);
  };
  {
    io::FileSource file(gpx_file);
    if (auto track = StreamingReader(file, gpx_file, at_line, GPX_PIECE_BYTES).run()) {
      return std::move(*track);
    }
  }
  std::string document = fs::read_file(gpx_file);
  return parse_whole(document, gpx_file, at_line);
}

}  // namespace quenlo_tools::tracks
