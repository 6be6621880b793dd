#pragma once
// An image description, typed: the one place that knows the keys of an image
// description and how each value is written and read. The ordered JSON map
// stays the storage, because its key order reaches the description file; the
// setters write each value with the JSON number type the file has always
// held (orientation whole, positions and angles floating).

#include <optional>
#include <string>
#include <string_view>

#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/datetime.hpp"

namespace quenlo_tools {

namespace desc_key {
inline constexpr std::string_view FILENAME = "filename";
inline constexpr std::string_view LATITUDE = "QNLLatitude";
inline constexpr std::string_view LONGITUDE = "QNLLongitude";
inline constexpr std::string_view ALTITUDE = "QNLAltitude";
inline constexpr std::string_view CAPTURE_TIME = "QNLCaptureTime";
inline constexpr std::string_view PHOTO_UUID = "QNLPhotoUUID";
inline constexpr std::string_view COMPASS_HEADING = "QNLCompassHeading";
inline constexpr std::string_view SEQUENCE_UUID = "QNLSequenceUUID";
inline constexpr std::string_view META_TAGS = "QNLMetaTags";
inline constexpr std::string_view DEVICE_MAKE = "QNLDeviceMake";
inline constexpr std::string_view DEVICE_MODEL = "QNLDeviceModel";
inline constexpr std::string_view GPS_ACCURACY = "QNLGPSAccuracyMeters";
inline constexpr std::string_view CAMERA_UUID = "QNLCameraUUID";
inline constexpr std::string_view ORIGINAL_FILENAME = "QNLFilename";
inline constexpr std::string_view ORIENTATION = "QNLOrientation";
// The two angles of a compass heading.
inline constexpr std::string_view TRUE_HEADING = "TrueHeading";
inline constexpr std::string_view MAGNETIC_HEADING = "MagneticHeading";
// The keys an image's EXIF embeds start so ("filename" is the file's alone).
inline constexpr std::string_view EMBEDDED_PREFIX = "QNL";
}  // namespace desc_key

// Reads a description. A value of the wrong type, or a required one that is
// absent, throws QuenloError(ValueError) naming its key: a description read
// from a file the user edited must fail as that image's error, never as a bug.
class DescriptionView {
 public:
  explicit DescriptionView(const Record& record) : m_record(&record) {}

  const Record& record() const { return *m_record; }

  // The image's path relative to the import directory, as the file holds it.
  const std::string& filename() const;
  // Where the image is: `filename` under the import directory it is relative
  // to; as the file holds it when `import_dir` is empty. The record itself
  // keeps the relative name, which history and the archive embed.
  std::string path_in(std::string_view import_dir) const;
  double latitude() const;
  double longitude() const;
  // Parsed from its text; QuenloError(ValueError) when that is no date-time.
  DateTime capture_time() const;
  std::optional<double> altitude() const;
  // The TrueHeading of the compass heading.
  std::optional<double> heading() const;
  std::optional<int> orientation() const;
  std::optional<std::string> device_make() const;
  std::optional<std::string> device_model() const;
  std::optional<std::string> sequence_uuid() const;

  // The description as embedded in an image's EXIF: every "QNL" key except
  // the photo's and the sequence's UUIDs, in the description's order.
  Record embedded() const;

 private:
  const Record* m_record;
};

// Writes a description. Each setter replaces its key in place, or appends it
// when absent, so the order the stages add keys in is the file's order.
class Description : public DescriptionView {
 public:
  explicit Description(Record& record) : DescriptionView(record), m_target(&record) {}

  void set_filename(std::string filename);
  // Latitude, then longitude.
  void set_position(double lat, double lon);
  void set_capture_time(DateTime time);
  // Moves the capture time by `offset`; the text is read and written once.
  void shift_capture_time(Microseconds offset);
  void set_altitude(double altitude);
  // The one angle stands for both the true and the magnetic heading.
  void set_heading(double angle);
  // Turns both headings by `degrees` into [0, 360); a description without a
  // heading first gets heading 0, so every one leaves with a heading.
  void offset_heading(double degrees);
  void set_orientation(int orientation);
  void set_device_make(std::string make);
  void set_device_model(std::string model);
  void set_gps_accuracy(double meters);
  void set_camera_uuid(std::string uuid);
  // The file name to record in the description itself ("QNLFilename").
  void set_original_filename(std::string name);
  // Appends {"key": key, "value": value} to the meta tags of `type`
  // ("strings", "doubles", ...), creating what is missing.
  void add_meta_tag(std::string_view type, std::string_view key, Record value);
  void set_sequence_uuid(std::string uuid);

 private:
  Record* m_target;
};

}  // namespace quenlo_tools
