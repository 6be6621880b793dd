/*
 * Writes one synthetic track in two formats, plus photos that can be placed on it by time. Both
 * formats take their latitude from track_lat and step through the same TRACK_POINTS, so they
 * describe equal positions and times.
 */
#include "support/track_files.hpp"

#include <fmt/format.h>

#include "quenlo_tools/model/capture_time.hpp"
#include "support/exif_fixture.hpp"

namespace quenlo_tools::fixtures {

double track_lat(double seconds) {
  // Also valid between points: 60 s gives 48.0006 and 65 s gives 48.00065.
  return 48.0 + seconds / 10 * 0.0001;
}

std::string gpx_track(bool two_segments, std::string_view zone) {
  std::string gpx =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"test\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
      "<trk><trkseg>\n";
  for (int i = 0; i < TRACK_POINTS; ++i) {
    // With 13 points the split falls before point 6, so the segments hold 6 and 7 points and leave
    // a gap from 12:00:50 to 12:01:00.
    if (two_segments && i == TRACK_POINTS / 2) gpx += "</trkseg><trkseg>\n";
    gpx += fmt::format(
        "<trkpt lat=\"{}\" lon=\"11.0\"><ele>{}</ele><time>2021-03-04T12:{:02d}:{:02d}{}</time>"
        "</trkpt>\n",
        track_lat(i * 10), 500 + i, i * 10 / 60, i * 10 % 60, zone);
  }
  return gpx + "</trkseg></trk>\n</gpx>\n";
}

std::string nmea_sentence(std::string_view body) {
  unsigned sum = 0;
  for (const char c : body) sum ^= static_cast<unsigned char>(c);
  return fmt::format("${}*{:02X}\r\n", body, sum);
}

std::string nmea_track() {
  std::string log;
  for (int i = 0; i < TRACK_POINTS; ++i) {
    const std::string clock = fmt::format("12{:02d}{:02d}.00", i * 10 / 60, i * 10 % 60);
    // The sentences spell out the 48 degrees, so only the rest is converted to minutes. The last
    // point, 48.0012, gives 0.072 and prints as "4800.0720".
    const double minutes = (track_lat(i * 10) - 48.0) * 60;
    log += nmea_sentence(
        fmt::format("GPRMC,{},A,48{:07.4f},N,01100.0000,E,1.0,0.0,040321,,,A", clock, minutes));
    log += nmea_sentence(fmt::format("GPGGA,{},48{:07.4f},N,01100.0000,E,1,08,0.9,{}.0,M,47.0,M,,",
                                     clock, minutes, 500 + i));
  }
  return log;
}

std::string track_photo(double seconds) {
  const DateTime t = *make_datetime(2021, 3, 4, 12, 0, 0) + seconds_to_micros(seconds);
  // DateTimeOriginal holds whole seconds, so the fraction goes into the sub-second tag, cut to
  // three digits: 12.345 s gives 12:00:12 and "345".
  return jpeg_with_exif(
      {{"Exif.Photo.DateTimeOriginal", "Ascii", format_datetime(t, "%Y:%m:%d %H:%M:%S")},
       {"Exif.Photo.SubSecTimeOriginal", "Ascii", format_datetime(t, "%f").substr(0, 3)},
       {"Exif.Image.Make", "Ascii", "TrackCam"},
       {"Exif.Image.Model", "Ascii", "T2"},
       {"Exif.Image.Orientation", "Short", "8"}});
}

}  // namespace quenlo_tools::fixtures
