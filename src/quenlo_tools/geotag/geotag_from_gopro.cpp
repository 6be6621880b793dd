/*
 * Gets a GoPro video's GPS track in three steps that feed one another. extract_and_parse_bin()
 * probes the file, picks the telemetry stream and has FFmpeg copy it out for the GPMF parser.
 * track_from_gps_records() turns the parsed records into timed points and counts those dropped for
 * lack of a fix. get_points_from_gpmf() chains the two and logs that count, and read_points()
 * calls it for the VideoSource base.
 */
#include "quenlo_tools/geotag/geotag_from_gopro.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::geotag {
namespace {

const log::Logger LOG{"quenlo_tools.geotag.geotag_from_gopro"};

// A text member of a probe record, lower-cased; "" when absent or not text.
std::string lower_text(const Record& record, const char* key) {
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return text::to_lower(it->get<std::string>());
}

bool is_mp4(const Record& probe) {
  // ffprobe lists several names for this container, such as "mov,mp4,m4a,3gp,3g2,mj2", hence the
  // substring search.
  const auto format = probe.find("format");
  return format != probe.end() &&
         lower_text(*format, "format_name").find("mp4") != std::string::npos;
}

// The index of the last stream tagged "gpmd": a camera may write more than one
// telemetry stream, and the last one carries the GPS.
std::optional<std::int64_t> gpmd_stream_index(const Record& probe) {
  const auto streams = probe.find("streams");
  if (streams == probe.end() || !streams->is_array()) return std::nullopt;
  const Record* found = nullptr;
  for (const Record& stream : *streams) {
    if (lower_text(stream, "codec_tag_string").find("gpmd") != std::string::npos) {
      // There is no break, so a later match replaces an earlier one. The pointer refers into
      // `probe`, which outlives it.
      found = &stream;
    }
  }
  if (found == nullptr) return std::nullopt;
  const auto index = found->find("index");
  if (index == found->end() || !index->is_number_integer()) {
    throw QuenloError(ErrorKind::ParseError, "ffprobe output: the gpmd stream has no index");
  }
  return index->get<std::int64_t>();
}

}  // namespace

// The `false` turns off anchoring at the earliest image, since GPMF times are already absolute.
GeotagFromGoPro::GeotagFromGoPro(std::string image_dir, const std::string& source_path,
                                 bool use_gpx_start_time, double offset_time,
                                 video::ffmpeg::Programs programs)
    : VideoSource({"GoPro", "Stationary GoPro video"}, std::move(image_dir), source_path,
                  {use_gpx_start_time, false, offset_time}),
      m_programs(std::move(programs)) {}

std::vector<GPXPoint> GeotagFromGoPro::read_points(const std::string& video) {
  return get_points_from_gpmf(video, m_programs);
}

std::vector<video::gpmf::GPSRecord> extract_and_parse_bin(const std::string& path,
                                                          const video::ffmpeg::Programs& programs) {
  const Record probe = video::ffmpeg::probe_video_format_and_streams(path, programs);
  if (!is_mp4(probe)) throw QuenloError(ErrorKind::OSError, "File must be an mp4");
  const auto stream_id = gpmd_stream_index(probe);
  if (!stream_id) {
    throw QuenloError(ErrorKind::OSError, "No GoPro metadata track found - was GPS turned on?");
  }

  // Removed by its destructor on every path, an interruption included.
  const fs::TempFile stream_file(".gpmd");
  LOG.debug("Extracting GoPro stream {} to {}", *stream_id, stream_file.path().string());
  video::ffmpeg::extract_stream(path, stream_file.path().string(), *stream_id, programs);
  LOG.debug("Parsing GoPro GPMF {}", stream_file.path().string());
  // The result is built before `stream_file` is destroyed, so the file still exists while the
  // parser reads it.
  return video::gpmf::parse_bin(stream_file.path().string());
}

GoProTrack track_from_gps_records(std::vector<video::gpmf::GPSRecord> records) {
  GoProTrack track;
  const auto has_gps5 = [](const video::gpmf::GPSRecord& r) { return !r.gps.empty(); };
  // none_of is also true for an empty list, so no records at all give an empty track marked gps9.
  if (std::none_of(records.begin(), records.end(), has_gps5)) {
    track.stream = GPSStream::gps9;
    for (const video::gpmf::GPSRecord& record : records) {
      for (const video::gpmf::GPSPoint& p : record.gps9) {
        if (p.fix == 0u) {
          ++track.without_fix;
        } else {
          // Checked only after the fix, so a sample without a fix may lack a time.
          if (!p.time) throw QuenloError(ErrorKind::ValueError, "GPS9 sample without time");
          track.points.push_back(GPXPoint{*p.time, p.lat, p.lon, p.alt});
        }
      }
    }
    return track;
  }

  // Done before the loop so that records[i + 1] is the next record with points; a record without
  // GPS5 points ends no span.
  std::erase_if(records, [&](const video::gpmf::GPSRecord& r) { return !has_gps5(r); });
  for (std::size_t i = 0; i < records.size(); ++i) {
    video::gpmf::GPSRecord& record = records[i];
    // The last record has no successor to end its span: it lasts one second.
    std::optional<DateTime> until = record.time;
    if (until) *until += std::chrono::seconds(1);
    // Replaces the one-second end even when the next time is missing, which then throws below.
    // With records at 10:00:00, 10:00:03 (no fix) and 10:00:04, the first is spread up to 10:00:03
    // and the last up to 10:00:05.
    if (i + 1 < records.size()) until = records[i + 1].time;
    // Tested before the fix, so a missing time throws even for a record whose points would be
    // dropped.
    if (!record.time || !until) {
      throw QuenloError(ErrorKind::ValueError, "GPS record without GPSU time");
    }
    // A record without a fix still ends the span of the one before it.
    if (record.fix == 0u) {
      track.without_fix += record.gps.size();
      continue;
    }
    // Must run before the loop below, which dereferences each point's time unchecked.
    video::gpmf::interpolate_times(record, *until);
    for (const video::gpmf::GPSPoint& p : record.gps) {
      track.points.push_back(GPXPoint{*p.time, p.lat, p.lon, p.alt});
    }
  }
  return track;
}

std::vector<GPXPoint> get_points_from_gpmf(const std::string& path,
                                           const video::ffmpeg::Programs& programs) {
  GoProTrack track = track_from_gps_records(extract_and_parse_bin(path, programs));
  // The total is dropped plus kept: 18 dropped and 162 kept reads "Dropped 18 of 180".
  if (track.without_fix > 0) {
    LOG.warning("Dropped {} of {} GPS points of video {} taken without a fix ({})",
                track.without_fix, track.without_fix + track.points.size(), path,
                track.stream == GPSStream::gps5 ? "GPS5 points of records with GPSF 0"
                                                : "GPS9 samples with fix 0");
  }
  // A member of a local is not moved implicitly on return; without std::move the points would be
  // copied.
  return std::move(track.points);
}

}  // namespace quenlo_tools::geotag
