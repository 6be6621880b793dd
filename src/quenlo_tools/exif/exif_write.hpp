#pragma once
// Sets a few EXIF tags of a JPEG image and stores the EXIF block back, as a
// file or as bytes: capture time, position, altitude, direction, orientation
// and the image description that carries a description record as JSON.
//
// Nothing but the EXIF segment changes: every other segment (XMP, ICC, IPTC)
// and the image data are copied byte for byte. Real-world EXIF is often
// damaged, so storing goes through a safe dump: a block too large for its
// segment loses its thumbnail once; a tag the library cannot serialise is
// removed, unless it is one of the tags written here.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/datetime.hpp"

namespace quenlo_tools {

class ExifEdit {
 public:
  // Loads the EXIF of the image at `path` (only its metadata segments) and
  // keeps the path as the image source. Throws QuenloError: OSError when the
  // file cannot be read, InvalidImageDataError when it is not a JPEG or TIFF
  // image or its segments are broken before the EXIF block.
  explicit ExifEdit(const std::string& path);
  // The same over an image in memory.
  static ExifEdit from_bytes(std::string bytes);
  ~ExifEdit();
  ExifEdit(ExifEdit&&) noexcept;
  ExifEdit& operator=(ExifEdit&&) noexcept;

  // The record as JSON (json::Layout::embedded) in ImageDescription.
  void add_image_description(const Record& data);
  // Throws QuenloError(ValueError) "orientation value {o} must be in range(1, 9)".
  void add_orientation(int orientation);
  // DateTimeOriginal as `time_format` with the last three characters dropped
  // ("2021:03:04 12:34:56.789"), and SubSecTimeOriginal with the same digits
  // after the point; the other sub-second tags are removed so that none of
  // them shifts the time read back.
  void add_date_time_original(DateTime t, std::string_view time_format = "%Y:%m:%d %H:%M:%S.%f");
  // GPS latitude and longitude as degrees, minutes and seconds × precision
  // (truncated), with "N"/"S" and "E"/"W"; 0 counts as "S" and "W".
  void add_lat_lon(double lat, double lon, double precision = 10000000.0);
  // Metres × precision (truncated); reference 1 for 0 and below.
  void add_altitude(double altitude, int precision = 100);
  // Degrees after the floored modulo 360, × precision (truncated).
  void add_direction(double direction, std::string_view ref = "T", int precision = 100);
  // The add_ operations throw QuenloError(ValueError) for a value that is not
  // finite or does not fit the tag.

  // The whole image with the new EXIF block. The source file is not touched.
  // Throws QuenloError: InvalidImageDataError when the block cannot be stored
  // (too large even without thumbnail, not a JPEG, broken segments), ExifError
  // when the block cannot be serialised, OSError on read failures.
  std::string dump_image_bytes();
  // Writes the image with the new EXIF block to `filename`, or back to the
  // source path, replacing the target atomically: an interrupted run leaves
  // the old file or the new one, never a mix. A bytes source needs a
  // `filename` (ValueError "Unable to write image into bytes").
  void write(const std::optional<std::string>& filename = {});
  // Exactly the verdict of dump_image_bytes() (the same exceptions, the same
  // removals) without reading or copying the image data: serialises the block
  // and checks the segment structure up to the image data.
  void check_embeddable();

  struct State;  // opaque: keeps the EXIF library out of this header

 private:
  explicit ExifEdit(std::unique_ptr<State> state);
  std::string safe_dump();
  std::unique_ptr<State> m_state;
};

}  // namespace quenlo_tools
