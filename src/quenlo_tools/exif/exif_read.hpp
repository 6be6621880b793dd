#pragma once
// Reads an image's EXIF tags once and answers what the geotag sources ask of a
// photo: capture time, GPS time, position, altitude, direction, make, model and
// orientation, each looked up in a fixed list of tag keys in priority order.
//
// Tag keys are "<group> <name>": group "Image" is IFD0, "EXIF" the Exif
// directory, "GPS" the GPS directory; names are the EXIF standard's, except
// "GPSDate" for the GPS date stamp. Only the metadata segments of a file are
// read, never its image data.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlo_tools/model/geo.hpp"
#include "quenlo_tools/support/datetime.hpp"

namespace quenlo_tools {

struct ExifTag {
  enum class Type { text, rational, integer, real, other };
  Type type = Type::other;
  // ASCII and undefined bytes as stored; other types as their values in text.
  std::string text;
  std::vector<geo::Rational> rationals;  // RATIONAL, SRATIONAL
  std::vector<std::int64_t> integers;    // BYTE, SHORT, LONG and their signed kin
  std::vector<double> reals;             // FLOAT, DOUBLE

  bool operator==(const ExifTag&) const = default;
};
using ExifTags = std::map<std::string, ExifTag, std::less<>>;

// Every tag of a TIFF block (an EXIF block) as the EXIF library reads it: IFD0,
// the Exif, GPS and interoperability directories, and with `details` the
// thumbnail and maker-note directories too. Throws QuenloError(ExifError) when
// the library fails on the block.
ExifTags decode_exif_block(std::string_view tiff_block, bool details);
// Whether the extract_ operations read `key` ("GPS GPSLatitude").
bool is_lookup_key(std::string_view key);
// The tags of a TIFF block that the extract_ operations read, found by a walk
// of IFD0 and the Exif and GPS directories alone, the same as those of
// decode_exif_block; or nothing for a block out of the ordinary (a damaged
// header or directory, a value out of bounds, a type outside the standard
// twelve, directories that share a start), which is left to the library. Maker
// notes are not read: one the library fails on does not fail this walk.
std::optional<ExifTags> walk_lookup_tags(std::string_view tiff_block);

// The capture date-time keys, in priority order.
const std::vector<std::string_view>& exif_datetime_fields();
// The keys of the GPS date stamp among them.
const std::vector<std::string_view>& exif_gps_date_fields();

// The time repair of normalised date text ("2019_12_31_24_00_05"): clock
// fields carry over into the next day, hour or minute; a seventh group is the
// fraction of the second. Returns the time and whether it carried a fraction.
// Throws QuenloError(ValueError) for fewer than six groups or a date that is
// not a real calendar date.
std::pair<DateTime, bool> format_time(std::string_view normalised);

class ExifRead {
 public:
  // Reads the tags of the image at `path` (JPEG or TIFF): those the extract_
  // operations read (walk_lookup_tags, or the library's reading for a block
  // the walk leaves to it), or with `details` every tag (decode_exif_block).
  // Throws QuenloError:
  // OSError when the file cannot be opened, ExifError when it is no JPEG or
  // TIFF image or its metadata cannot be parsed.
  explicit ExifRead(const std::string& path, bool details = false);
  // The same from an image in memory; the file-name fallback of the capture
  // time does not apply.
  static ExifRead from_bytes(std::string_view bytes, bool details = false);

  // Each may throw QuenloError (ValueError, ExifError) on malformed data.
  std::optional<DateTime> extract_capture_time() const;
  std::optional<DateTime> extract_gps_time() const;
  std::pair<std::optional<double>, std::optional<double>> extract_lon_lat() const;  // (lon, lat)
  std::optional<double> extract_altitude() const;
  std::optional<double> extract_direction() const;
  std::optional<std::string> extract_make() const;
  std::optional<std::string> extract_model() const;
  int extract_orientation() const;

  const ExifTags& tags() const { return m_tags; }

 private:
  ExifRead() = default;
  DateTime capture_time_from(const std::string& normalised) const;
  std::string m_path;
  ExifTags m_tags;
};

}  // namespace quenlo_tools
