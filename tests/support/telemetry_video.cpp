/*
 * Samples one simulated drive and encodes it as GoPro, CAMM or BlackVue telemetry. Drive::at
 * supplies each position and time, so the three writers differ only in sampling rate, clock and
 * byte layout. The payload functions in the telemetry namespace do the encoding, and
 * make_drive_video passes the chosen track or box to make_telemetry_video together with the
 * picture.
 */
#include "support/telemetry_video.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "support/telemetry_writer.hpp"

namespace quenlo_tools::fixtures {
namespace {

// Metres per degree of latitude, near enough for a test drive.
constexpr double METRES_PER_DEGREE = 111195.0;

DateTime after(DateTime t, double seconds) {
  return t + seconds_to_micros(seconds);
}

// "yymmddhhmmss.fff", the form of a GPSU item.
std::string gpsu(DateTime t) {
  const DateTimeFields f = split_datetime(t);
  // Gives 16 characters for a four-digit year, the size gopro_payload declares for its GPSU item.
  // Microseconds are cut, not rounded: 2021-03-04 12:00:05.25 gives "210304120005.250".
  return fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}.{:03}", f.year % 100, f.month, f.day, f.hour,
                     f.minute, f.second, f.microsecond / 1000);
}

// NMEA's ddmm.mmmmm with its hemisphere letter.
std::string nmea_angle(double degrees, int degree_digits, char positive, char negative) {
  // The sign is carried by the letter alone, so the digits come from the absolute value. With two
  // degree digits 48.1371 splits into 48 and 0.1371 * 60 = 8.226, giving "4808.22600,N"; with
  // three, 11.5754 gives "01134.52400,E".
  const double a = std::fabs(degrees);
  const double whole = std::floor(a);
  return fmt::format("{:0{}.0f}{:08.5f},{}", whole, degree_digits, (a - whole) * 60,
                     degrees >= 0 ? positive : negative);
}

}  // namespace

GPXPoint Drive::at(double seconds) const {
  // Only the distance stops growing at stop_after; the returned time still runs on. At 10 m/s with
  // a stop after 5 s, at(8) is 50 m along but stamped start + 8 s.
  const double moving = stop_after ? std::min(seconds, *stop_after) : seconds;
  const double metres = speed * moving;
  // The bearing runs clockwise from north, so the cosine is the northward share and the sine the
  // eastward one. The longitude scale uses the starting latitude throughout, which keeps longitude
  // linear in time.
  const double radians = bearing * M_PI / 180;
  // Straight on the lat/lon grid, so that interpolating between two fixes
  // gives exactly the drive's position in between.
  return GPXPoint{
      after(start, seconds), lat + metres * std::cos(radians) / METRES_PER_DEGREE,
      lon + metres * std::sin(radians) / (METRES_PER_DEGREE * std::cos(lat * M_PI / 180)), alt};
}

mp4::Track gopro_track(const Drive& drive, int seconds, int per_second,
                       const telemetry::GoProStreams& streams) {
  mp4::Track track{.handler = "meta", .format = "gpmd", .timescale = 1000};
  for (int s = 0; s < seconds; ++s) {
    std::vector<telemetry::GpsFix> fixes;
    for (int i = 0; i < per_second; ++i) {
      // The cast keeps the division fractional: with 18 fixes a second, i = 9 lies 0.5 s into the
      // payload.
      const GPXPoint p = drive.at(s + static_cast<double>(i) / per_second);
      fixes.push_back({p.lat, p.lon, *p.alt, drive.speed, drive.speed, p.time});
    }
    track.samples.push_back(telemetry::gopro_payload(gpsu(after(drive.start, s)), fixes, streams));
  }
  return track;
}

mp4::Track camm_track(const Drive& drive, int seconds, int per_second) {
  // The delta is whole milliseconds, so `per_second` must divide 1000 for track time and drive
  // time to agree: 10 gives 100.
  mp4::Track track{.handler = "meta",
                   .format = "camm",
                   .timescale = 1000,
                   .sample_delta = static_cast<std::uint32_t>(1000 / per_second)};
  // The end is included: 2 seconds at 10 a second make 21 samples, the last at 2.0 s.
  for (int i = 0; i <= seconds * per_second; ++i) {
    const GPXPoint p = drive.at(static_cast<double>(i) / per_second);
    track.samples.push_back(telemetry::camm_type5(p.lat, p.lon, *p.alt));
  }
  return track;
}

std::string blackvue_box(const Drive& drive, int first, int last, int utc_offset_hours,
                         const std::string& model) {
  std::string log;
  for (int s = first; s <= last; ++s) {
    const GPXPoint p = drive.at(s);
    const DateTimeFields f = split_datetime(p.time);
    // Only the bracketed stamp is moved to the camera's clock, by 32,400,000 ms for 9 hours; the
    // sentences keep UTC.
    const auto camera_ms =
        std::chrono::floor<std::chrono::milliseconds>(p.time + std::chrono::hours(utc_offset_hours))
            .time_since_epoch()
            .count();
    const std::string hms = fmt::format("{:02}{:02}{:02}.00", f.hour, f.minute, f.second);
    const std::string lat = nmea_angle(p.lat, 2, 'N', 'S');
    const std::string lon = nmea_angle(p.lon, 3, 'E', 'W');
    log += fmt::format("[{}]{}\n", camera_ms,
                       telemetry::nmea(fmt::format("GPRMC,{},A,{},{},0.0,0.0,{:02}{:02}{:02},,,A",
                                                   hms, lat, lon, f.day, f.month, f.year % 100)));
    log += fmt::format("[{}]{}\n", camera_ms,
                       telemetry::nmea(fmt::format("GPGGA,{},{},{},1,08,0.9,{:.1f},M,0.0,M,,", hms,
                                                   lat, lon, *p.alt)));
  }
  return mp4::blackvue_free({log}, model.empty() ? std::string() : "2019;" + model + ";x");
}

void make_drive_video(const std::filesystem::path& path, Telemetry telemetry, const Drive& drive,
                      int seconds, VideoRecipe picture) {
  TelemetryVideoRecipe recipe;
  recipe.video = picture.lasting(seconds);
  recipe.creation_time = after(drive.start, seconds);
  switch (telemetry) {
    case Telemetry::gopro:
      recipe.extra_tracks.push_back(gopro_track(drive, seconds));
      break;
    case Telemetry::gopro_gps9:
      recipe.extra_tracks.push_back(gopro_track(drive, seconds, 10, {.gps5 = false, .gps9 = true}));
      break;
    case Telemetry::camm:
      recipe.extra_tracks.push_back(camm_track(drive, seconds));
      break;
    case Telemetry::blackvue:
      // The reader's 1.8 s would leave the end bare without the extra fixes: in a 10 s video the
      // last one, at 12 s, lands at 10.2 s.
      recipe.extra_boxes = blackvue_box(drive, 0, seconds + 2);
      break;
  }
  make_telemetry_video(path, recipe);
}

}  // namespace quenlo_tools::fixtures
