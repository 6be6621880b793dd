#include "quenlo_tools/geotag/geotag_from_gpx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <ratio>
#include <stdexcept>
#include <utility>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/exif/exif_read.hpp"
#include "quenlo_tools/model/capture_time.hpp"
#include "quenlo_tools/model/description.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/model/geo.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/parallel.hpp"
#include "quenlo_tools/support/paths.hpp"
#include "quenlo_tools/support/progress.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::geotag {
namespace {

const log::Logger LOG{"quenlo_tools.geotag.geotag_from_gpx"};

// An image this far outside the track is still placed, by extrapolating along
// the end segment: clocks that round to the millisecond must not fall off.
constexpr Microseconds MARGIN{1000};

// About 15,800 years: keeps every shifted time of years 0000 to 9999 inside
// the calendar that date-times can be split into, and far from overflow.
constexpr double MAX_OFFSET_SECONDS = 5e11;

struct TimedImage {
  DateTime time;
  const std::string* image;
};

// "3600.0", "12.346", "0.002": three decimals at most, at least one.
std::string seconds_text(Microseconds d) {
  return text::repr_double(text::round_to(to_seconds(d), 3));
}

Record outside_track(const std::string& message, DateTime t, const std::vector<GPXPoint>& track,
                     const std::string& image) {
  return error_record(outside_gpx_track_error(message, datetime_to_capture_time(t),
                                              datetime_to_capture_time(track.front().time),
                                              datetime_to_capture_time(track.back().time)),
                      image);
}

geo::Point as_geo(const GPXPoint& p) {
  return {p.time, p.lat, p.lon, p.alt, std::nullopt};
}

// The interpolation at `t` on a time-ordered track. Only the bracketing pair
// is handed to the interpolator, chosen as it would choose it, so a long
// track is never copied into its point form. Times come in order: `cursor`,
// the first point not before the previous time, is where the search starts,
// galloping forward, so a long track is not searched from scratch for every
// image.
geo::Point interpolate(const std::vector<GPXPoint>& track, DateTime t, std::size_t& cursor) {
  const std::size_t n = track.size();
  if (n == 1) return geo::interpolate_lat_lon({as_geo(track[0])}, t);
  std::size_t lo = cursor;
  std::size_t hi = cursor;
  for (std::size_t step = 1; hi < n && track[hi].time < t; step *= 2) {
    lo = hi + 1;
    hi += step;
  }
  hi = std::min(hi, n);
  const auto it = std::lower_bound(track.begin() + static_cast<std::ptrdiff_t>(lo),
                                   track.begin() + static_cast<std::ptrdiff_t>(hi), t,
                                   [](const GPXPoint& p, DateTime when) { return p.time < when; });
  cursor = static_cast<std::size_t>(it - track.begin());
  const std::size_t after = std::clamp<std::size_t>(cursor, 1, n - 1);
  return geo::interpolate_lat_lon({as_geo(track[after - 1]), as_geo(track[after])}, t);
}

// How far off a clock may be from a whole number of quarter hours and still
// seem set to another time zone: a camera records for a while before its
// first fix, and a logger may start before the camera.
constexpr Microseconds CLOCK_SLACK = std::chrono::minutes(2);
using QuarterHours = std::chrono::duration<std::int64_t, std::ratio<900>>;

// "7 hours", "5 hours 30 minutes", "45 minutes".
std::string duration_text(Microseconds d) {
  d = std::chrono::abs(d);
  const auto hours = std::chrono::floor<std::chrono::hours>(d);
  const auto minutes = std::chrono::floor<std::chrono::minutes>(d - hours);
  const Microseconds rest = d - hours - minutes;
  std::vector<std::string> parts;
  const auto add = [&](std::string number, std::string_view unit) {
    parts.push_back(fmt::format("{} {}{}", number, unit, number == "1" ? "" : "s"));
  };
  if (hours.count() != 0) add(std::to_string(hours.count()), "hour");
  if (minutes.count() != 0) add(std::to_string(minutes.count()), "minute");
  if (rest.count() != 0 || parts.empty()) add(text::repr_double(to_seconds(rest)), "second");
  return text::join(parts, " ");
}

// Seconds as the command line takes them: "-25200", "3600.5".
std::string seconds_option(double seconds) {
  if (seconds == std::floor(seconds) && std::fabs(seconds) < 1e15) {
    return fmt::format("{:.0f}", seconds);
  }
  return text::repr_double(seconds);
}

// Advances the bar, if any, when it goes out of scope: once per image,
// however its reading ends.
struct ProgressStep {
  progress::ProgressBar* bar;
  ~ProgressStep() {
    if (bar != nullptr) bar->update();
  }
};

}  // namespace

GeotagFromGPX::GeotagFromGPX(std::string image_dir, std::vector<std::string> images,
                             std::vector<GPXPoint> points, InterpolationOptions options)
    : m_image_dir(std::move(image_dir)),
      m_images(std::move(images)),
      m_points(std::move(points)),
      m_options(options) {}

std::optional<DateTime> GeotagFromGPX::read_image_capture_time(const std::string& image) {
  return ExifRead(utils::path_join(m_image_dir, image)).extract_capture_time();
}

Records GeotagFromGPX::to_description() {
  Records descs;
  descs.reserve(m_images.size());

  if (m_points.empty()) {
    for (const std::string& image : m_images) {
      descs.push_back(error_record(
          QuenloError(ErrorKind::QuenloGPXEmptyError, "Empty GPS extracted from the geotag source"),
          image));
    }
    return descs;
  }

  // Read on all CPUs into slots, then taken in list order.
  struct Reading {
    std::optional<DateTime> time;
    Record failure;  // the image's error record, null when it was read
  };
  std::vector<Reading> readings(m_images.size());
  parallel::for_each_index(m_images.size(), [&](std::size_t i) {
    const ProgressStep step{m_progress_bar};
    readings[i].time = contain_failure([&] { return read_image_capture_time(m_images[i]); },
                                       [&](const std::exception& e) {
                                         readings[i].failure = error_record(e, m_images[i]);
                                         return std::optional<DateTime>();
                                       });
  });

  std::vector<TimedImage> timed;
  timed.reserve(m_images.size());
  for (std::size_t i = 0; i < m_images.size(); ++i) {
    const std::string& image = m_images[i];
    if (!readings[i].failure.is_null()) {
      descs.push_back(std::move(readings[i].failure));
      continue;
    }
    if (!readings[i].time) {
      descs.push_back(error_record(QuenloError(ErrorKind::QuenloGeoTaggingError,
                                               "No capture time found from the image for "
                                               "interpolation"),
                                   image));
      continue;
    }
    timed.push_back({*readings[i].time, &image});
  }

  // Idempotent on the kept points, so a second call gives the same entries.
  // Tracks mostly come in order; the check spares the sort's buffer.
  const auto by_time = [](const GPXPoint& a, const GPXPoint& b) { return a.time < b.time; };
  if (!std::is_sorted(m_points.begin(), m_points.end(), by_time)) {
    std::stable_sort(m_points.begin(), m_points.end(), by_time);
  }
  std::sort(timed.begin(), timed.end(), [](const TimedImage& a, const TimedImage& b) {
    if (a.time != b.time) return a.time < b.time;
    return *a.image < *b.image;
  });

  // Epoch-relative times anchored at the earliest image, on a copy so that
  // the kept points stay as given.
  std::vector<GPXPoint> anchored;
  if (m_options.use_image_start_time && !timed.empty()) {
    anchored = m_points;
    for (GPXPoint& p : anchored) p.time = timed.front().time + (p.time - UNIX_EPOCH);
  }
  const std::vector<GPXPoint>& track = anchored.empty() ? m_points : anchored;

  double offset = m_options.offset_time;
  LOG.debug("Initial time offset for interpolation: {}", text::repr_double(offset));
  if (m_options.use_gpx_start_time && !timed.empty()) {
    const double delta = to_seconds(track.front().time - timed.front().time);
    LOG.debug("GPX start time delta: {}", text::repr_double(delta));
    offset += delta;
  }
  LOG.debug("Final time offset for interpolation: {}", text::repr_double(offset));
  if (!(std::fabs(offset) <= MAX_OFFSET_SECONDS)) {
    throw QuenloError(ErrorKind::ValueError, fmt::format("time offset out of range: {} seconds",
                                                         text::repr_double(offset)));
  }
  const Microseconds shift = seconds_to_micros(offset);

  const DateTime start = track.front().time;
  const DateTime end = track.back().time;
  std::size_t cursor = 0;
  for (const TimedImage& item : timed) {
    const DateTime t = item.time + shift;
    if (start - t > MARGIN) {
      descs.push_back(
          outside_track(fmt::format("The image timestamp is {} seconds behind the GPX start point",
                                    seconds_text(start - t)),
                        t, track, *item.image));
    } else if (t - end > MARGIN) {
      descs.push_back(
          outside_track(fmt::format("The image timestamp is {} seconds beyond the GPX end point",
                                    seconds_text(t - end)),
                        t, track, *item.image));
    } else {
      const geo::Point at = interpolate(track, t, cursor);
      Record desc = GPXPointAngle{GPXPoint{t, at.lat, at.lon, at.alt}, at.angle}.as_desc();
      Description(desc).set_filename(*item.image);
      descs.push_back(std::move(desc));
    }
  }

  // Aligned with the track's start or anchored at the first image, the
  // images lie where the user's own offset put them.
  if (!m_options.use_gpx_start_time && !m_options.use_image_start_time && !timed.empty()) {
    if (const auto off =
            clock_off_track(timed.front().time + shift, timed.back().time + shift, start, end)) {
      const Microseconds suggested = shift + *off;
      const std::string zone_note =
          m_dropped_zone_offset.empty()
              ? std::string()
              : fmt::format(" (the track's times carried the zone offset {}, which was dropped)",
                            m_dropped_zone_offset);
      LOG.warning(
          "All {} lie {} the GPS track, as if the camera clock were {} {} the track's: "
          "--interpolation_use_gpx_start_time aligns the earliest with the track's start, "
          "--interpolation_offset_time {} shifts them all by that much{}",
          m_images_name, off->count() > 0 ? "behind" : "beyond", duration_text(suggested),
          suggested.count() > 0 ? "behind" : "ahead of", seconds_option(to_seconds(suggested)),
          zone_note);
    }
  }
  return descs;
}

std::optional<Microseconds> clock_off_track(DateTime first, DateTime last, DateTime start,
                                            DateTime end) {
  if (!(start - last > MARGIN || first - end > MARGIN)) return std::nullopt;
  const Microseconds to_start = start - first;
  const Microseconds to_end = end - last;
  const auto lowest = std::chrono::ceil<QuarterHours>(std::min(to_start, to_end) - CLOCK_SLACK);
  const auto highest = std::chrono::floor<QuarterHours>(std::max(to_start, to_end) + CLOCK_SLACK);
  if (lowest != highest || lowest.count() == 0) return std::nullopt;
  return std::chrono::duration_cast<Microseconds>(lowest);
}

ExifPrefetch::ExifPrefetch(const std::string& image_dir, const std::vector<std::string>& images)
    : m_image_dir(image_dir),
      m_images(images),
      m_reads(images.size()),
      // The thread that makes this goes on to read a track: leave it a CPU.
      m_background(
          images.size(),
          [this](std::size_t i) {
            Read& read = m_reads[i];
            try {
              const ExifRead exif(utils::path_join(m_image_dir, m_images[i]));
              read.capture_time = exif.extract_capture_time();
              try {
                read.orientation = exif.extract_orientation();
                read.make = exif.extract_make();
                read.model = exif.extract_model();
              } catch (...) {
                read.details_failure = std::current_exception();
              }
            } catch (...) {
              read.failure = std::current_exception();
            }
          },
          std::max(parallel::worker_count(), 2U) - 1) {
  m_index.reserve(m_images.size());
  for (std::size_t i = 0; i < m_images.size(); ++i) m_index.emplace(m_images[i], i);
}

const ExifPrefetch::Read& ExifPrefetch::get(const std::string& image) {
  std::call_once(m_finished, [this] {
    m_background.help();
    m_background.wait();
  });
  const auto it = m_index.find(image);
  if (it == m_index.end()) throw std::logic_error("no EXIF read for " + image);
  return m_reads[it->second];
}

std::optional<DateTime> ExifPrefetch::capture_time(const std::string& image) {
  const Read& read = get(image);
  if (read.failure) std::rethrow_exception(read.failure);
  return read.capture_time;
}

}  // namespace quenlo_tools::geotag
