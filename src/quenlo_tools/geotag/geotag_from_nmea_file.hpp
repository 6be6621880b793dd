#pragma once
// The geotag source for an NMEA 0183 log: the track is built from the log's
// $GPGGA fixes, dated by its GPRMC sentences, and the photos are placed on it
// by capture time.
//
// How a log is read, line by line (trailing CR and LF dropped):
//   - A line containing "GPRMC" holds an RMC sentence (from its last "$"
//     before "GPRMC" to the end of the line, so a logger's prefix such as a
//     time stamp is passed over); its date becomes the current date.
//   - A line containing "$GPGGA" holds a GGA sentence; it gives a track point
//     at the current date and the sentence's time of day, with its position
//     and altitude (absent when the field is empty).
//   - Fixes logged before the first dated RMC sentence take that sentence's
//     date. RMC sentences without a date leave the current date as it is.
//   - A GGA sentence without a time or with an empty position is skipped.
//   - Other talkers (GN..., GL...) and other sentence types are ignored, so
//     a log with only $GNGGA fixes gives an empty track.
// The points are sorted by time, then latitude, longitude and altitude.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/geotag/geotag_from_gpx.hpp"
#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools::geotag {

// The track points of the log at `nmea_file`. Throws QuenloError: OSError when
// the file cannot be read; the sentence parser's ChecksumError or ParseError,
// with the file and line, for a GPRMC or $GPGGA line it rejects; ParseError
// for a log whose fixes no RMC sentence dates.
std::vector<GPXPoint> get_lat_lon_time_from_nmea(const std::string& nmea_file);
// A log is read in blocks of about this many bytes (cut after a line end),
// several at a time on all CPUs.
inline constexpr std::size_t NMEA_BLOCK_BYTES = 1 << 20;

// The same over a log in memory, read in blocks of `block_bytes`; `name`
// stands for the file in messages.
std::vector<GPXPoint> nmea_points_from_text(std::string_view log, std::string_view name,
                                            std::size_t block_bytes = NMEA_BLOCK_BYTES);

class GeotagFromNMEAFile : public GeotagFromGPX {
 public:
  // Reads the log at once (see get_lat_lon_time_from_nmea for what it throws),
  // and the photos' capture times meanwhile.
  GeotagFromNMEAFile(std::string image_dir, std::vector<std::string> images,
                     const std::string& source_path, InterpolationOptions options = {});

  std::optional<DateTime> read_image_capture_time(const std::string& image) override;

 private:
  GeotagFromNMEAFile(std::unique_ptr<ExifPrefetch> exif, std::string&& image_dir,
                     std::vector<std::string>&& images, const std::string& source_path,
                     InterpolationOptions options);

  std::unique_ptr<ExifPrefetch> m_exif;
};

}  // namespace quenlo_tools::geotag
