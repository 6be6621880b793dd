#include "quenlo_tools/geotag/geotag_from_nmea_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/memory.hpp"
#include "quenlo_tools/support/parallel.hpp"
#include "quenlo_tools/tracks/gpx_reader.hpp"
#include "quenlo_tools/tracks/nmea.hpp"

namespace quenlo_tools::geotag {
namespace {

const log::Logger LOG{"quenlo_tools.geotag.geotag_from_nmea_file"};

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

// The lines of a block, trailing CR and LF dropped.
class Lines {
 public:
  explicit Lines(std::string_view block) : m_text(block) {}

  bool next(std::string_view& line) {
    if (m_pos >= m_text.size()) return false;
    const std::size_t end = m_text.find('\n', m_pos);
    line = m_text.substr(m_pos, end == std::string_view::npos ? end : end - m_pos);
    m_pos = end == std::string_view::npos ? m_text.size() : end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

// The sentence in a line that holds `mark` at `at`: from the last "$" at or
// before the mark to the end of the line.
std::string_view sentence_at(std::string_view line, std::size_t at) {
  const std::size_t dollar = line.rfind('$', at);
  return dollar == std::string_view::npos ? line : line.substr(dollar);
}

// The date of the RMC sentence in `line`, if the line holds one with a date.
std::optional<DateTime> rmc_date(std::string_view line, std::size_t at) {
  const tracks::nmea::Decoded sentence = tracks::nmea::decode(sentence_at(line, at));
  if (!sentence.rmc) return std::nullopt;
  return sentence.rmc->date;
}

// The sentence parser's error at line `number` of the log.
QuenloError at_line(const QuenloError& e, std::string_view name, std::size_t number) {
  return QuenloError(e.kind(), fmt::format("{} line {}: {}", name, number, e.what()));
}

// Room for as many fixes as a log of this size can hold, capped: the list
// then never moves, and the pages it does not use are never touched.
std::size_t reserved_points(std::size_t log_size) {
  // "$GPGGA,000000,00,N,00,E" and its line end.
  constexpr std::size_t MIN_FIX_BYTES = 24;
  constexpr std::size_t MAX_RESERVED = std::size_t{1} << 23;
  return std::min(log_size / MIN_FIX_BYTES, MAX_RESERVED);
}

// The date of the first RMC sentence with one, which fixes logged before any
// take. Throws for an RMC sentence before it that does not parse.
std::optional<DateTime> first_date(io::BlockReader& blocks, std::string_view name) {
  std::string buffer;
  std::string_view block;
  std::size_t number = 0;
  while (blocks.next(buffer, block)) {
    Lines lines(block);
    std::string_view line;
    while (lines.next(line)) {
      ++number;
      const std::size_t at = find_marks(line).rmc;
      if (at == std::string_view::npos) continue;
      try {
        if (const auto date = rmc_date(line, at)) return date;
      } catch (const QuenloError& e) {
        throw at_line(e, name, number);
      }
    }
  }
  return std::nullopt;
}

// A fix of a block, dated by the block's own RMC sentences when one came
// before it, else by the date in effect where the block starts.
struct Fix {
  Microseconds time_of_day;
  double lat, lon;
  std::optional<double> alt;
  std::optional<DateTime> date;
};

struct BlockFixes {
  std::vector<Fix> fixes;
  std::optional<DateTime> last_date;  // the date in effect at its end, if it set one
  std::size_t lines = 0;
  std::optional<QuenloError> error;  // at its last line counted
};

void read_block(std::string_view block, BlockFixes& out) {
  Lines lines(block);
  std::string_view line;
  std::optional<DateTime> date;
  while (lines.next(line)) {
    ++out.lines;
    try {
      const Marks marks = find_marks(line);
      if (marks.rmc != std::string_view::npos) {
        if (const auto d = rmc_date(line, marks.rmc)) date = d;
      }
      if (marks.gga == std::string_view::npos) continue;
      const tracks::nmea::Decoded sentence = tracks::nmea::decode(line.substr(marks.gga));
      if (!sentence.gga) continue;
      const tracks::nmea::GGA& gga = *sentence.gga;
      // Without a time or a position a fix cannot be placed on the track.
      if (!gga.time || !gga.latitude || !gga.longitude) continue;
      out.fixes.push_back(Fix{*gga.time, *gga.latitude, *gga.longitude, gga.altitude, date});
    } catch (const QuenloError& e) {
      out.error = e;
      return;
    }
  }
  out.last_date = date;
}

constexpr std::size_t MIN_SPREAD_BYTES = 256 << 10;

// Memory follows the block size and the longest line, not the log.
std::vector<GPXPoint> read_log(io::ByteSource& log, std::string_view name,
                               std::size_t block_bytes) {
  io::BlockReader blocks(log, block_bytes, '\n');
  std::optional<DateTime> date = first_date(blocks, name);
  blocks.rewind();

  std::vector<GPXPoint> points;
  points.reserve(reserved_points(static_cast<std::size_t>(blocks.size())));
  memory::advise_huge_pages(points);
  std::size_t undated = 0;
  std::size_t lines_before = 0;
  const auto take = [&](const BlockFixes& block) {
    if (block.error) throw at_line(*block.error, name, lines_before + block.lines);
    for (const Fix& fix : block.fixes) {
      const std::optional<DateTime>& day = fix.date ? fix.date : date;
      if (!day) {
        ++undated;
        continue;
      }
      points.push_back(GPXPoint{*day + fix.time_of_day, fix.lat, fix.lon, fix.alt});
    }
    if (block.last_date) date = block.last_date;
    lines_before += block.lines;
  };

  // A round of blocks is parsed on all CPUs while the next one is read, then
  // taken in order. Buffers and lists are kept from round to round: fresh
  // memory costs page faults.
  struct Round {
    std::vector<std::string> buffers;
    std::vector<std::string_view> texts;
    std::vector<BlockFixes> results;
    std::size_t count = 0;
  };
  const std::size_t per_round = std::size_t{parallel::worker_count()} * 2;
  const auto make_round = [per_round] {
    return Round{std::vector<std::string>(per_round), std::vector<std::string_view>(per_round),
                 std::vector<BlockFixes>(per_round), 0};
  };
  Round current = make_round();
  Round next = make_round();
  bool more = true;
  const auto fill = [&](Round& round) {
    round.count = 0;
    while (more && round.count < per_round &&
           (more = blocks.next(round.buffers[round.count], round.texts[round.count]))) {
      ++round.count;
    }
  };
  fill(current);
  while (current.count != 0) {
    const auto parse_block = [&current](std::size_t i) {
      BlockFixes& out = current.results[i];
      out.fixes.clear();
      out.last_date.reset();
      out.lines = 0;
      out.error.reset();
      read_block(current.texts[i], out);
    };
    // Threads pay for themselves on long blocks only: a short log, or one
    // read in small blocks, is read on this thread.
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < current.count; ++i) bytes += current.texts[i].size();
    std::optional<parallel::Background> parse;
    if (bytes >= MIN_SPREAD_BYTES && parallel::worker_count() > 1) {
      parse.emplace(current.count, parse_block, parallel::worker_count());
    }
    fill(next);
    if (parse) {
      parse->help();
      parse->wait();
    } else {
      for (std::size_t i = 0; i < current.count; ++i) parse_block(i);
    }
    for (std::size_t i = 0; i < current.count; ++i) take(current.results[i]);
    std::swap(current, next);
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

// An empty track is no failure here (each photo records it), but a GPX file
// given for a log is worth a word.
std::vector<GPXPoint> read_source_log(const std::string& source_path) {
  std::vector<GPXPoint> points = get_lat_lon_time_from_nmea(source_path);
  if (points.empty() && tracks::looks_like_gpx(io::FileSource(source_path).read_up_to(4096))) {
    LOG.warning(
        "The NMEA file {} holds no $GPGGA fixes and looks like a GPX file: read it with "
        "--geotag_source gpx",
        source_path);
  }
  return points;
}

}  // namespace

std::vector<GPXPoint> nmea_points_from_text(std::string_view log, std::string_view name,
                                            std::size_t block_bytes) {
  io::MemorySource source(log);
  return read_log(source, name, block_bytes);
}

std::vector<GPXPoint> get_lat_lon_time_from_nmea(const std::string& nmea_file) {
  io::FileSource source(nmea_file);
  return read_log(source, nmea_file, NMEA_BLOCK_BYTES);
}

GeotagFromNMEAFile::GeotagFromNMEAFile(std::string image_dir, std::vector<std::string> images,
                                       const std::string& source_path, InterpolationOptions options)
    : GeotagFromNMEAFile(std::make_unique<ExifPrefetch>(image_dir, images), std::move(image_dir),
                         std::move(images), source_path, options) {}

// The prefetch, made by the public constructor, reads the photos while the
// base is being given the log's points. The lists come by reference: the
// prefetch copies them among the same arguments.
GeotagFromNMEAFile::GeotagFromNMEAFile(std::unique_ptr<ExifPrefetch> exif, std::string&& image_dir,
                                       std::vector<std::string>&& images,
                                       const std::string& source_path, InterpolationOptions options)
    : GeotagFromGPX(std::move(image_dir), std::move(images), read_source_log(source_path), options),
      m_exif(std::move(exif)) {}

std::optional<DateTime> GeotagFromNMEAFile::read_image_capture_time(const std::string& image) {
  return m_exif->capture_time(image);
}

}  // namespace quenlo_tools::geotag
