// Generates a benchmark dataset: JPEG photos taken along a plausible drive, in
// folders, each with EXIF capture time, sub-seconds, GPS position, altitude
// and heading, plus a GPX track and an NMEA log of the same drive.
//
//   gen_dataset OUT [--photos N] [--folders K] [--photo-size BYTES]
//                   [--track-points M] [--interval SECONDS]
//                   [--gap SECONDS] [--duplicates D]
//
// Writes OUT/photos/seq_NNN/IMG_NNNNNN.jpg, OUT/track.gpx and OUT/track.nmea.
// The track spans the photos' times with 10 s to spare at both ends; by
// default it has two points per photo.
//
// The car can stand still, which the track records too: with --duplicates D
// it waits at the first photo's spot while photos 1 to D are taken (the same
// position and heading: duplicates); with --gap it waits that many seconds
// without taking photos after photo N/2 - 1 (a pause that cuts a sequence).

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quenlo_tools/support/datetime.hpp"
#include "support/jpeg_builder.hpp"

namespace {

using quenlo_tools::DateTime;
namespace stdfs = std::filesystem;

struct Options {
  std::string out;
  long photos = 10000;
  long folders = 10;
  std::size_t photo_size = 0;
  long track_points = -1;
  double interval = 1.0;
  double gap = 0;
  long duplicates = 0;
};

struct Position {
  double lat, lon, alt, heading;
};

constexpr double PI = 3.14159265358979323846;
const DateTime START = *quenlo_tools::make_datetime(2024, 5, 4, 10, 0, 0, 250000);

// The drive: 12 m/s along a heading that wanders slowly, so that consecutive
// photos are about 12 m apart and the track bends. Positions are integrated
// over 5-second knots once, so each lookup costs O(1).
class Drive {
 public:
  explicit Drive(double max_seconds) {
    const auto knots = static_cast<std::size_t>(max_seconds / STEP) + 2;
    m_north.resize(knots);
    m_east.resize(knots);
    for (std::size_t i = 1; i < knots; ++i) {
      const double h = heading((static_cast<double>(i) - 1) * STEP) * PI / 180.0;
      m_north[i] = m_north[i - 1] + SPEED * STEP * std::cos(h);
      m_east[i] = m_east[i - 1] + SPEED * STEP * std::sin(h);
    }
  }

  // `seconds` from the start of the drive, 0 or more.
  Position at(double seconds) const {
    const auto i = static_cast<std::size_t>(seconds / STEP);
    const double rest = seconds - static_cast<double>(i) * STEP;
    const double h = heading(static_cast<double>(i) * STEP) * PI / 180.0;
    const double north = m_north[i] + SPEED * rest * std::cos(h);
    const double east = m_east[i] + SPEED * rest * std::sin(h);
    const double lat = 48.137 + north / 111320.0;
    const double lon = 11.575 + east / (111320.0 * std::cos(lat * PI / 180.0));
    return {lat, lon, 520.0 + 15.0 * std::sin(seconds / 120.0),
            std::fmod(heading(static_cast<double>(i) * STEP) + 360.0, 360.0)};
  }

 private:
  static constexpr double STEP = 5.0;
  static constexpr double SPEED = 12.0;
  static double heading(double seconds) { return 45.0 + 60.0 * std::sin(seconds / 300.0); }
  std::vector<double> m_north, m_east;
};

Exiv2::URationalValue dms(double value) {
  value = std::fabs(value);
  const auto deg = static_cast<std::uint32_t>(value);
  const auto min = static_cast<std::uint32_t>((value - deg) * 60);
  const auto sec = static_cast<std::uint32_t>(((value - deg) * 60 - min) * 60 * 1000);
  Exiv2::URationalValue v;
  v.value_ = {{deg, 1}, {min, 1}, {sec, 1000}};
  return v;
}

std::string exif_block(DateTime t, const Position& p) {
  Exiv2::ExifData exif;
  exif["Exif.Image.Make"] = "QuenloBench";
  exif["Exif.Image.Model"] = "Generator 1";
  exif["Exif.Image.Orientation"] = uint16_t(1);
  exif["Exif.Photo.DateTimeOriginal"] = quenlo_tools::format_datetime(t, "%Y:%m:%d %H:%M:%S");
  exif["Exif.Photo.SubSecTimeOriginal"] =
      fmt::format("{:03d}", quenlo_tools::split_datetime(t).microsecond / 1000);
  exif["Exif.GPSInfo.GPSVersionID"] = "2 2 0 0";
  exif["Exif.GPSInfo.GPSLatitudeRef"] = p.lat >= 0 ? "N" : "S";
  exif["Exif.GPSInfo.GPSLatitude"] = dms(p.lat);
  exif["Exif.GPSInfo.GPSLongitudeRef"] = p.lon >= 0 ? "E" : "W";
  exif["Exif.GPSInfo.GPSLongitude"] = dms(p.lon);
  exif["Exif.GPSInfo.GPSAltitudeRef"] = Exiv2::byte(0);
  exif["Exif.GPSInfo.GPSAltitude"] = Exiv2::URational(static_cast<std::uint32_t>(p.alt * 100), 100);
  exif["Exif.GPSInfo.GPSImgDirectionRef"] = "T";
  exif["Exif.GPSInfo.GPSImgDirection"] =
      Exiv2::URational(static_cast<std::uint32_t>(p.heading * 100), 100);
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
  return std::string(reinterpret_cast<const char*>(blob.data()), blob.size());
}

// SOI, an APP1 EXIF segment, then the rest of the base JPEG.
std::string photo(const std::string& base_jpeg, const std::string& tiff) {
  const std::size_t length = 2 + 6 + tiff.size();
  std::string out = base_jpeg.substr(0, 2);
  out += "\xff\xe1";
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length & 0xff);
  out.append("Exif\0\0", 6);
  out += tiff;
  out.append(base_jpeg, 2, std::string::npos);
  return out;
}

std::string nmea_checksum(const std::string& body) {
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  return fmt::format("${}*{:02X}", body, sum);
}

// ddmm.mmmm / dddmm.mmmm: the minutes are rounded first, so that 59.99999'
// carries into the degrees instead of being written as 60.0000.
std::string nmea_angle(double value, bool is_lat) {
  const long long ten_thousandths = std::llround(std::fabs(value) * 60.0 * 10000.0);
  const int deg = static_cast<int>(ten_thousandths / 600000);
  const double min = static_cast<double>(ten_thousandths % 600000) / 10000.0;
  return is_lat ? fmt::format("{:02d}{:07.4f},{}", deg, min, value >= 0 ? 'N' : 'S')
                : fmt::format("{:03d}{:07.4f},{}", deg, min, value >= 0 ? 'E' : 'W');
}

int usage() {
  std::fprintf(stderr,
               "usage: gen_dataset OUT [--photos N] [--folders K] [--photo-size BYTES] "
               "[--track-points M] [--interval SECONDS] [--gap SECONDS] [--duplicates D]\n");
  return 2;
}

// The car's clock against its drive: it stands still for the duplicates at
// the start and for the gap in the middle, so drive time stops there.
class Schedule {
 public:
  explicit Schedule(const Options& o)
      : m_interval(o.interval),
        m_still(static_cast<double>(o.duplicates) * o.interval),
        m_gap(o.gap),
        m_gap_after(o.photos / 2 - 1) {
    m_gap_start = photo_clock(m_gap_after);
  }

  // Seconds from the first photo at which photo `i` is taken.
  double photo_clock(long i) const {
    return static_cast<double>(i) * m_interval + (m_gap > 0 && i > m_gap_after ? m_gap : 0.0);
  }

  // Seconds of driving done at `clock` (negative before the first photo).
  double drive_seconds(double clock) const {
    double driven = clock;
    if (clock > 0) driven = std::max(0.0, clock - m_still);
    if (m_gap > 0 && clock > m_gap_start) {
      driven -= std::min(clock - m_gap_start, m_gap);
    }
    return driven;
  }

 private:
  double m_interval, m_still, m_gap;
  long m_gap_after;
  double m_gap_start = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (arg == "--photos")
      o.photos = std::stol(value());
    else if (arg == "--folders")
      o.folders = std::stol(value());
    else if (arg == "--photo-size")
      o.photo_size = std::stoul(value());
    else if (arg == "--track-points")
      o.track_points = std::stol(value());
    else if (arg == "--interval")
      o.interval = std::stod(value());
    else if (arg == "--gap")
      o.gap = std::stod(value());
    else if (arg == "--duplicates")
      o.duplicates = std::stol(value());
    else if (!arg.empty() && arg[0] != '-' && o.out.empty())
      o.out = arg;
    else
      return usage();
  }
  if (o.out.empty() || o.photos <= 0 || o.folders <= 0 || o.gap < 0 || o.duplicates < 0 ||
      o.duplicates >= o.photos) {
    return usage();
  }
  if (o.track_points < 0) o.track_points = 2 * o.photos;

  const std::string base = quenlo_tools::fixtures::jpeg_of_size(o.photo_size);
  const Schedule schedule(o);
  // Drive time starts 10 s before the first photo, where the track starts.
  const double span = schedule.photo_clock(o.photos - 1) + 20.0;
  const Drive drive(span + 1.0);
  const stdfs::path out(o.out);
  const long per_folder = (o.photos + o.folders - 1) / o.folders;
  for (long i = 0; i < o.photos; ++i) {
    const double seconds = schedule.photo_clock(i);
    const DateTime t = START + quenlo_tools::seconds_to_micros(seconds);
    const stdfs::path dir = out / "photos" / fmt::format("seq_{:03d}", i / per_folder);
    if (i % per_folder == 0) stdfs::create_directories(dir);
    std::ofstream file(dir / fmt::format("IMG_{:06d}.jpg", i), std::ios::binary);
    const std::string bytes =
        photo(base, exif_block(t, drive.at(schedule.drive_seconds(seconds) + 10.0)));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // The track: evenly spaced points from 10 s before the first photo to 10 s
  // after the last.
  std::ofstream gpx(out / "track.gpx", std::ios::binary);
  std::ofstream nmea(out / "track.nmea", std::ios::binary);
  gpx << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<gpx version=\"1.1\" creator=\"gen_dataset\" "
         "xmlns=\"http://www.topografix.com/GPX/1/1\">\n<trk><name>drive</name><trkseg>\n";
  const long points = std::max(2L, o.track_points);
  for (long k = 0; k < points; ++k) {
    const double seconds = -10.0 + span * static_cast<double>(k) / static_cast<double>(points - 1);
    const DateTime t = START + quenlo_tools::seconds_to_micros(seconds);
    const Position p = drive.at(schedule.drive_seconds(seconds) + 10.0);
    gpx << fmt::format(
        "<trkpt lat=\"{:.8f}\" lon=\"{:.8f}\"><ele>{:.2f}</ele><time>{}Z</time></trkpt>\n", p.lat,
        p.lon, p.alt, quenlo_tools::format_datetime(t, "%Y-%m-%dT%H:%M:%S.%f"));
    const std::string clock = quenlo_tools::format_datetime(t, "%H%M%S.%f").substr(0, 10);
    const std::string date = quenlo_tools::format_datetime(t, "%d%m%Y");
    nmea << nmea_checksum(fmt::format("GPRMC,{},A,{},{},{:.1f},{:.1f},{}{},,,A", clock,
                                      nmea_angle(p.lat, true), nmea_angle(p.lon, false), 23.3,
                                      p.heading, date.substr(0, 4), date.substr(6, 2)))
         << "\r\n";
    nmea << nmea_checksum(fmt::format("GPGGA,{},{},{},1,08,0.9,{:.1f},M,47.0,M,,", clock,
                                      nmea_angle(p.lat, true), nmea_angle(p.lon, false), p.alt))
         << "\r\n";
  }
  gpx << "</trkseg></trk>\n</gpx>\n";
  std::printf("%ld photos in %ld folders, %ld track points under %s\n", o.photos, o.folders, points,
              o.out.c_str());
  return 0;
}
