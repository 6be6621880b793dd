#include "quenlo_tools/geotag/geotag_from_nmea_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/geotag/nmea.hpp"
#include "quenlo_tools/support/byte_source.hpp"

namespace quenlo_tools::geotag {
namespace {

// Where a line holds "GPRMC" and "$GPGGA" (npos when it does not), found in
// one pass: both begin with "GP", which is all the scan looks for.
struct Marks {
  std::size_t rmc = std::string_view::npos;
  std::size_t gga = std::string_view::npos;
};

Marks find_marks(std::string_view line) {
  Marks marks;
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  for (const char* p = begin; end - p >= 4;) {
    p = static_cast<const char*>(std::memchr(p, 'P', static_cast<std::size_t>(end - p - 3)));
    if (p == nullptr) break;
    if (p > begin && p[-1] == 'G') {
      const std::string_view type(p + 1, 3);
      const auto at = static_cast<std::size_t>(p - 1 - begin);
      if (type == "RMC" && marks.rmc == std::string_view::npos) marks.rmc = at;
      if (type == "GGA" && at > 0 && begin[at - 1] == '$' && marks.gga == std::string_view::npos) {
        marks.gga = at - 1;
      }
    }
    ++p;
  }
  return marks;
}

// The lines of a log, trailing CR and LF dropped, from memory or read from
// a file block by block (memory then follows the longest line, not the log).
class LogLines {
 public:
  explicit LogLines(std::string_view text) : m_text(text), m_size(text.size()) {}
  explicit LogLines(const std::string& path)
      : m_file(std::in_place, path), m_size(static_cast<std::size_t>(m_file->size())) {}
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::size_t size() const { return m_size; }

  // Back to the first line.
  void rewind() {
    m_number = 0;
    m_pos = 0;
    if (!m_file) return;
    m_file->seek(0);
    m_text = {};
    m_buffer.clear();
    m_at_end = false;
  }

  // The next line and its number (from 1); false after the last one.
  bool next(std::string_view& line, std::size_t& number) {
    while (true) {
      const std::size_t end = m_text.find('\n', m_pos);
      if (end != std::string_view::npos || (!m_file || m_at_end)) {
        if (m_pos >= m_text.size()) return false;
        line = m_text.substr(m_pos, end == std::string_view::npos ? end : end - m_pos);
        m_pos = end == std::string_view::npos ? m_text.size() : end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        number = ++m_number;
        return true;
      }
      fill();
    }
  }

 private:
  static constexpr std::size_t READ_BYTES = 1 << 20;

  // Keeps the unread part of the buffer and appends the next block.
  void fill() {
    m_buffer.erase(0, m_pos);
    m_pos = 0;
    const std::size_t old = m_buffer.size();
    m_buffer.resize(old + READ_BYTES);
    const std::size_t got = m_file->read(m_buffer.data() + old, READ_BYTES);
    m_buffer.resize(old + got);
    if (got == 0) m_at_end = true;
    m_text = m_buffer;
  }

  std::optional<io::FileSource> m_file;  // absent for a log in memory
  std::string_view m_text;               // the log, or the part of it in m_buffer
  std::size_t m_size = 0;
  std::string m_buffer;
  std::size_t m_pos = 0;
  std::size_t m_number = 0;
  bool m_at_end = false;
};

// The sentence in a line that holds `mark` at `at`: from the last "$" at or
// before the mark to the end of the line.
std::string_view sentence_at(std::string_view line, std::size_t at) {
  const std::size_t dollar = line.rfind('$', at);
  return dollar == std::string_view::npos ? line : line.substr(dollar);
}

nmea::Sentence parse_line(std::string_view sentence, std::string_view name, std::size_t number) {
  try {
    return nmea::parse(sentence);
  } catch (const QuenloError& e) {
    throw QuenloError(e.kind(), fmt::format("{} line {}: {}", name, number, e.what()));
  }
}

// The date of the RMC sentence in `line`, if the line holds one with a date.
std::optional<DateTime> rmc_date(std::string_view line, std::size_t at, std::string_view name,
                                 std::size_t number) {
  const nmea::Sentence sentence = parse_line(sentence_at(line, at), name, number);
  if (!sentence.rmc) return std::nullopt;
  return sentence.rmc->date;
}

// Room for as many fixes as a log of this size can hold, capped: the list
// then never moves, and the pages it does not use are never touched.
std::size_t reserved_points(std::size_t log_size) {
  // "$GPGGA,000000,00,N,00,E" and its line end.
  constexpr std::size_t MIN_FIX_BYTES = 24;
  constexpr std::size_t MAX_RESERVED = std::size_t{1} << 23;
  return std::min(log_size / MIN_FIX_BYTES, MAX_RESERVED);
}

std::vector<GPXPoint> read_log(LogLines& lines, std::string_view name) {
  std::string_view line;
  std::size_t number = 0;
  // Fixes before the first dated RMC sentence take its date.
  std::optional<DateTime> date;
  while (!date && lines.next(line, number)) {
    const std::size_t at = find_marks(line).rmc;
    if (at != std::string_view::npos) date = rmc_date(line, at, name, number);
  }

  std::vector<GPXPoint> points;
  points.reserve(reserved_points(lines.size()));
  std::size_t undated = 0;
  lines.rewind();
  while (lines.next(line, number)) {
    const Marks marks = find_marks(line);
    if (marks.rmc != std::string_view::npos) {
      if (const auto d = rmc_date(line, marks.rmc, name, number)) date = d;
    }
    if (marks.gga == std::string_view::npos) continue;
    const nmea::Sentence sentence = parse_line(line.substr(marks.gga), name, number);
    if (!sentence.gga) continue;
    const nmea::GGA& gga = *sentence.gga;
    // Without a time or a position a fix cannot be placed on the track.
    if (!gga.time || !gga.latitude || !gga.longitude) continue;
    if (!date) {
      ++undated;
      continue;
    }
    points.push_back(GPXPoint{*date + *gga.time, *gga.latitude, *gga.longitude, gga.altitude});
  }
  if (undated != 0) {
    throw QuenloError(ErrorKind::ParseError,
                      fmt::format("NMEA file {} has {} GGA fixes but no GPRMC sentence with a "
                                  "date to date them",
                                  name, undated));
  }
  if (!std::is_sorted(points.begin(), points.end())) std::sort(points.begin(), points.end());
  return points;
}

}  // namespace

std::vector<GPXPoint> nmea_points_from_text(std::string_view log, std::string_view name) {
  LogLines lines(log);
  return read_log(lines, name);
}

std::vector<GPXPoint> get_lat_lon_time_from_nmea(const std::string& nmea_file) {
  LogLines lines(nmea_file);
  return read_log(lines, nmea_file);
}

GeotagFromNMEAFile::GeotagFromNMEAFile(std::string image_dir, std::vector<std::string> images,
                                       const std::string& source_path, bool use_gpx_start_time,
                                       double offset_time)
    : GeotagFromGPX(std::move(image_dir), std::move(images),
                    get_lat_lon_time_from_nmea(source_path), use_gpx_start_time, false,
                    offset_time) {}

}  // namespace quenlo_tools::geotag
