/*
 * Walks the boxes of a video down to the children of a top-level "free" box and turns them into
 * GPS points or a camera model name. Each GPS log is split into lines, its fixes are gathered on
 * the camera clock, and the whole set is shifted once the log has been read. The path overloads
 * open the file and pass it to the stream overloads, which rewind the stream first.
 */
#include "quenlo_tools/video/blackvue_utils.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/text.hpp"
#include "quenlo_tools/tracks/nmea.hpp"
#include "quenlo_tools/video/simple_mp4_parser.hpp"

namespace quenlo_tools::video::blackvue_utils {
namespace {

namespace mp4 = simple_mp4_parser;
namespace chr = std::chrono;

const log::Logger LOG{"quenlo_tools.blackvue_utils"};

// The clock of the last second of 9999-12-31, in milliseconds since 1970.
constexpr std::int64_t MAX_CLOCK_MS = 253'402'300'799'999;

[[noreturn]] void fail(const std::string& message) {
  throw QuenloError(ErrorKind::ParseError, message);
}

// The views point into `data`, which must outlive them. Empty lines are kept, so that index + 1 is
// the line number shown in messages.
std::vector<std::string_view> split_lines(std::string_view data) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\n' && data[i] != '\r') continue;
    lines.push_back(data.substr(start, i - start));
    // CR LF is one line end: "a\r\nb" gives "a" and "b", with no empty line between them.
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Keeps a last line that has no line end; a log that ends in one gets no extra empty line.
  if (start < data.size()) lines.push_back(data.substr(start));
  return lines;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The first "[" digits "]" anywhere in the line, as a time on the camera clock.
std::optional<DateTime> camera_clock(std::string_view line, std::size_t line_number) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '[') continue;
    std::size_t j = i + 1;
    while (j < line.size() && is_digit(line[j])) ++j;
    // Empty brackets, a missing "]" or a character other than a digit rule out this "[" only, and
    // the search goes on: "[x][1500]" gives 1500 ms.
    if (j == i + 1 || j == line.size() || line[j] != ']') continue;
    std::int64_t ms = 0;
    for (std::size_t k = i + 1; k < j; ++k) {
      ms = ms * 10 + (line[k] - '0');
      // Checked after each digit, so `ms` is within the limit before it is next multiplied by 10
      // and cannot overflow, however many digits follow.
      if (ms > MAX_CLOCK_MS)
        fail(fmt::format("GPS log line {}: camera clock out of range", line_number));
    }
    return UNIX_EPOCH + chr::milliseconds{ms};
  }
  return std::nullopt;
}

// Rounds to the nearest whole hour, ties to the even hour.
std::int64_t round_hours(Microseconds d) {
  constexpr std::int64_t HOUR = 3'600'000'000;
  std::int64_t q = d.count() / HOUR;
  std::int64_t r = d.count() % HOUR;
  // C++ division truncates toward zero, so a negative remainder is moved into [0, HOUR) to make
  // `q` the floor. For -5.5 h, q = -5 and r = -0.5 h become -6 and 0.5 h; the tie then stays at
  // the even -6.
  if (r < 0) {
    q -= 1;
    r += HOUR;
  }
  if (2 * r > HOUR || (2 * r == HOUR && q % 2 != 0)) q += 1;
  return q;
}

// A fix as logged, still on the camera clock: the shift to UTC needs an RMC date, which may come
// later in the log than the fix.
struct CameraPoint {
  DateTime camera_time;
  double lat;
  double lon;
  std::optional<double> alt;
};

}  // namespace

std::vector<GPXPoint> parse_gps_log(std::string_view log) {
  std::vector<CameraPoint> points;
  std::optional<DateTime> last_clock;
  std::optional<Microseconds> first_fix_time;
  std::optional<DateTime> first_date;

  const std::vector<std::string_view> lines = split_lines(log);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    const std::size_t line_number = n + 1;
    if (!text::is_valid_utf8(line)) {
      LOG.debug("GPS log line {} is not UTF-8; skipped", line_number);
      continue;
    }
    // Drops the clock prefix before parsing; camera_clock still gets the whole line. A line of
    // only brackets and digits leaves an empty sentence, which matches neither search below.
    const std::size_t start = line.find_first_not_of("[]0123456789");
    const std::string_view sentence =
        start == std::string_view::npos ? std::string_view() : line.substr(start);

    if (sentence.find("$GPGGA") != std::string_view::npos) {
      // A GGA line without a clock of its own takes the one from the latest GGA line that had one.
      // The clock is stored before the sentence is parsed, so it counts even if the sentence is
      // then rejected.
      if (std::optional<DateTime> clock = camera_clock(line, line_number)) last_clock = clock;
      if (!last_clock) {
        fail(fmt::format("GPS log line {}: GGA sentence without a camera clock before it",
                         line_number));
      }
      std::optional<tracks::nmea::GGA> gga;
      try {
        gga = tracks::nmea::parse(sentence).gga;
      } catch (const QuenloError& e) {
        LOG.debug("GPS log line {} skipped: {}", line_number, e.what());
      }
      if (gga && gga->is_valid()) {
        if (!gga->latitude || !gga->longitude) {
          LOG.debug("GPS log line {} skipped: a valid fix without a position", line_number);
        } else {
          // Only the first fix needs a UTC time, as the anchor for the shift; later ones are
          // placed by their camera clock. So `first_fix_time` has a value whenever `points` is not
          // empty.
          if (points.empty()) {
            if (!gga->time)
              fail(fmt::format("GPS log line {}: first fix without UTC time", line_number));
            first_fix_time = gga->time;
          }
          points.push_back({*last_clock, *gga->latitude, *gga->longitude, gga->altitude});
        }
      }
    }

    // The first valid RMC date wins, and later RMC lines are no longer parsed. After a failed one
    // the search goes on with the next line.
    if (!first_date && sentence.find("GPRMC") != std::string_view::npos) {
      try {
        const tracks::nmea::Sentence s = tracks::nmea::parse(sentence);
        if (s.rmc && s.rmc->is_valid() && s.rmc->date) first_date = s.rmc->date;
      } catch (const QuenloError& e) {
        if (e.kind() != ErrorKind::ChecksumError) {
          LOG.warning(
              "Warning: Error in parsing gps trace to extract date information, nmea parsing "
              "failed");
        }
      }
    }
  }

  // Comes before the date check, so a log without fixes gives an empty result and not an error.
  if (points.empty()) return {};
  if (!first_date) fail("GPS log has valid GGA fixes but no valid RMC date");
  const DateTime first_fix = *first_date + *first_fix_time;
  const Microseconds offset = points.front().camera_time - first_fix;
  // Rounding removes the seconds by which the camera clock is off. With a first fix at 18:00:02 on
  // the camera and 09:00:00 UTC, the offset of 9 h 2 s gives 9; the point moves to 09:00:02 and,
  // less 1.8 s, to 09:00:00.2.
  const std::int64_t hours = round_hours(offset);
  const chr::hours shift{offset >= chr::days{1} ? hours : -hours};
  const Microseconds gps_delay = chr::milliseconds{1800};

  std::vector<GPXPoint> out;
  out.reserve(points.size());
  for (const CameraPoint& p : points) {
    out.push_back(GPXPoint{p.camera_time + shift - gps_delay, p.lat, p.lon, p.alt});
  }
  return out;
}

std::vector<GPXPoint> parse_gps_points(io::ByteSource& stream) {
  stream.seek(0);
  mp4::BoxWalker top(stream, -1, true);
  while (std::optional<mp4::Header> box = top.next()) {
    if (box->type != "free") continue;
    std::vector<GPXPoint> points;
    bool has_log = false;
    mp4::BoxWalker children(stream, box->maxsize, false);
    while (std::optional<mp4::Header> child = children.next()) {
      if (child->type != "gps ") continue;
      has_log = true;
      const std::vector<GPXPoint> log_points = parse_gps_log(mp4::read_payload(stream, *child));
      points.insert(points.end(), log_points.begin(), log_points.end());
    }
    // Tests for a "gps " child, not for points: a log without fixes still ends the search, while a
    // "free" box without a log is passed over.
    if (has_log) {
      std::sort(points.begin(), points.end());
      return points;
    }
  }
  return {};
}

std::vector<GPXPoint> parse_gps_points(const std::string& path) {
  io::FileSource file(path);
  return parse_gps_points(file);
}

std::string find_camera_model(io::ByteSource& stream) {
  stream.seek(0);
  mp4::BoxWalker top(stream, -1, true);
  while (std::optional<mp4::Header> box = top.next()) {
    if (box->type != "free") continue;
    mp4::BoxWalker children(stream, box->maxsize, false);
    while (std::optional<mp4::Header> child = children.next()) {
      if (child->type != "cprt") continue;
      const std::string payload = mp4::read_payload(stream, *child);
      const std::vector<std::string_view> fields = text::split(payload, ';');
      // A "cprt" without a second field ends the search, whereas one whose second field is empty,
      // such as "a;;b", lets the next "cprt" child be tried.
      if (fields.size() < 2) return "";
      if (!fields[1].empty()) {
        return text::is_valid_utf8(fields[1]) ? std::string(fields[1]) : std::string();
      }
    }
    return "";  // the first "free" box decides
  }
  return "";
}

std::string find_camera_model(const std::string& path) {
  io::FileSource file(path);
  return find_camera_model(file);
}

bool is_video_stationary(double max_distance_from_start) {
  return max_distance_from_start < 10.0;
}

}  // namespace quenlo_tools::video::blackvue_utils
