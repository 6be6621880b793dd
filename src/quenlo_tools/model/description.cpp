/*
 * Reads and writes the fields of an image description held in a JSON record that the caller owns
 * and must keep alive. Getters look the key up, check the value's type and convert it, so a bad
 * value becomes a ValueError instead of a JSON library exception. Setters assign through one
 * helper that finds or creates the key. Getters on a Description see its own earlier writes, since
 * both classes point at the same record.
 */
#include "quenlo_tools/model/description.hpp"

#include <fmt/format.h>

#include <utility>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/capture_time.hpp"
#include "quenlo_tools/model/geo.hpp"
#include "quenlo_tools/support/paths.hpp"

namespace quenlo_tools {
namespace {

[[noreturn]] void wrong_type(std::string_view key, std::string_view expected, const Record& value) {
  throw QuenloError(ErrorKind::ValueError,
                    fmt::format("{} must be {}, not {}", key, expected, value.type_name()));
}

// The value of `key`, or null when the description has none.
const Record* find(const Record& record, std::string_view key) {
  // Tested first because looking up a key in a non-object just finds nothing, and the record would
  // be reported as lacking the key.
  if (!record.is_object()) {
    throw QuenloError(
        ErrorKind::ValueError,
        fmt::format("An image description must be an object, not {}", record.type_name()));
  }
  const auto it = record.find(key);
  // The pointer leads into the record and may dangle once a key is added or removed.
  return it == record.end() ? nullptr : &*it;
}

const Record& require(const Record& record, std::string_view key) {
  const Record* value = find(record, key);
  if (value == nullptr) {
    throw QuenloError(ErrorKind::ValueError, fmt::format("{} is missing", key));
  }
  return *value;
}

double as_number(const Record& value, std::string_view key) {
  // Whole numbers pass as well, so 12 in the file reads as 12.0.
  if (!value.is_number()) wrong_type(key, "a number", value);
  return value.get<double>();
}

// Returns a reference to the string inside the record, not a copy, so it is good only while that
// value stays in place.
const std::string& as_string(const Record& value, std::string_view key) {
  if (!value.is_string()) wrong_type(key, "a string", value);
  return value.get_ref<const std::string&>();
}

std::optional<double> optional_number(const Record& record, std::string_view key) {
  const Record* value = find(record, key);
  // Only an absent key counts as "no value". A key that holds JSON null is present, fails the type
  // check and throws.
  if (value == nullptr) return std::nullopt;
  return as_number(*value, key);
}

std::optional<std::string> optional_string(const Record& record, std::string_view key) {
  const Record* value = find(record, key);
  if (value == nullptr) return std::nullopt;
  return as_string(*value, key);
}

// Indexing adds a null value at the end when the key is absent and otherwise yields the existing
// one in place, which is how the setters keep the key order.
Record& slot(Record& record, std::string_view key) {
  return record[key];
}

}  // namespace

const std::string& DescriptionView::filename() const {
  return as_string(require(*m_record, desc_key::FILENAME), desc_key::FILENAME);
}

std::string DescriptionView::path_in(std::string_view import_dir) const {
  return import_dir.empty() ? filename() : utils::path_join(import_dir, filename());
}

double DescriptionView::latitude() const {
  return as_number(require(*m_record, desc_key::LATITUDE), desc_key::LATITUDE);
}

double DescriptionView::longitude() const {
  return as_number(require(*m_record, desc_key::LONGITUDE), desc_key::LONGITUDE);
}

// Fails in two ways with the same error kind: the key is missing or no string, or the string does
// not parse as a capture time.
DateTime DescriptionView::capture_time() const {
  return capture_time_to_datetime(
      as_string(require(*m_record, desc_key::CAPTURE_TIME), desc_key::CAPTURE_TIME));
}

std::optional<double> DescriptionView::altitude() const {
  return optional_number(*m_record, desc_key::ALTITUDE);
}

// A missing compass heading is an empty result, but one that is present must be an object with a
// numeric true heading, or this throws.
std::optional<double> DescriptionView::heading() const {
  const Record* heading = find(*m_record, desc_key::COMPASS_HEADING);
  if (heading == nullptr) return std::nullopt;
  if (!heading->is_object()) wrong_type(desc_key::COMPASS_HEADING, "an object", *heading);
  const auto angle = heading->find(desc_key::TRUE_HEADING);
  if (angle == heading->end()) {
    throw QuenloError(ErrorKind::ValueError, fmt::format("{} has no {}", desc_key::COMPASS_HEADING,
                                                         desc_key::TRUE_HEADING));
  }
  return as_number(*angle, desc_key::COMPASS_HEADING);
}

std::optional<int> DescriptionView::orientation() const {
  const Record* value = find(*m_record, desc_key::ORIENTATION);
  if (value == nullptr) return std::nullopt;
  // Refuses 1.0 as well as 1.5: the JSON number itself must be whole.
  if (!value->is_number_integer()) wrong_type(desc_key::ORIENTATION, "an integer", *value);
  return value->get<int>();
}

std::optional<std::string> DescriptionView::device_make() const {
  return optional_string(*m_record, desc_key::DEVICE_MAKE);
}

std::optional<std::string> DescriptionView::device_model() const {
  return optional_string(*m_record, desc_key::DEVICE_MODEL);
}

std::optional<std::string> DescriptionView::sequence_uuid() const {
  return optional_string(*m_record, desc_key::SEQUENCE_UUID);
}

Record DescriptionView::embedded() const {
  Record out = Record::object();
  for (const auto& [key, value] : m_record->items()) {
    // "filename" lacks the prefix and so drops out without being named here.
    if (key.starts_with(desc_key::EMBEDDED_PREFIX) && key != desc_key::PHOTO_UUID &&
        key != desc_key::SEQUENCE_UUID) {
      out[key] = value;
    }
  }
  return out;
}

void Description::set_filename(std::string filename) {
  slot(*m_target, desc_key::FILENAME) = std::move(filename);
}

void Description::set_position(double lat, double lon) {
  // The order of these two lines sets the order of the keys when both are new.
  slot(*m_target, desc_key::LATITUDE) = lat;
  slot(*m_target, desc_key::LONGITUDE) = lon;
}

void Description::set_capture_time(DateTime time) {
  slot(*m_target, desc_key::CAPTURE_TIME) = datetime_to_capture_time(time);
}

void Description::shift_capture_time(Microseconds offset) {
  // The stored text holds milliseconds, and the sum is cut to milliseconds again: 508 ms plus 1600
  // microseconds is 509.6 ms and is written as 509. Without a readable capture time this throws
  // before anything is written.
  set_capture_time(capture_time() + offset);
}

void Description::set_altitude(double altitude) {
  slot(*m_target, desc_key::ALTITUDE) = altitude;
}

void Description::set_heading(double angle) {
  slot(*m_target, desc_key::COMPASS_HEADING) = compass_heading(angle);
}

void Description::offset_heading(double degrees) {
  // Calling heading() also validates what is there, so a malformed heading throws before any angle
  // changes. With none, an offset of -90 starts from 0 and ends at 270.
  if (!heading()) set_heading(0.0);
  // Taken only after set_heading, which may add a key and so move the record's values.
  Record& angles = slot(*m_target, desc_key::COMPASS_HEADING);
  // Each angle turns on its own: a file may hold two that differ.
  for (const std::string_view key : {desc_key::TRUE_HEADING, desc_key::MAGNETIC_HEADING}) {
    // Tested before indexing, because indexing would add the missing angle as null.
    if (!angles.contains(key)) {
      throw QuenloError(ErrorKind::ValueError,
                        fmt::format("{} has no {}", desc_key::COMPASS_HEADING, key));
    }
    Record& angle = angles[key];
    // The old angle is read before the assignment replaces it: 350 turned by 20 is 370, which
    // wraps to 10.
    angle = geo::normalize_bearing(as_number(angle, desc_key::COMPASS_HEADING) + degrees);
  }
}

void Description::set_orientation(int orientation) {
  slot(*m_target, desc_key::ORIENTATION) = orientation;
}

void Description::set_device_make(std::string make) {
  slot(*m_target, desc_key::DEVICE_MAKE) = std::move(make);
}

void Description::set_device_model(std::string model) {
  slot(*m_target, desc_key::DEVICE_MODEL) = std::move(model);
}

void Description::set_gps_accuracy(double meters) {
  slot(*m_target, desc_key::GPS_ACCURACY) = meters;
}

void Description::set_camera_uuid(std::string uuid) {
  slot(*m_target, desc_key::CAMERA_UUID) = std::move(uuid);
}

void Description::set_original_filename(std::string name) {
  slot(*m_target, desc_key::ORIGINAL_FILENAME) = std::move(name);
}

void Description::add_meta_tag(std::string_view type, std::string_view key, Record value) {
  Record tag = Record::object();
  tag["key"] = std::string(key);
  tag["value"] = std::move(value);
  Record& tags = slot(*m_target, desc_key::META_TAGS);
  // A new key arrives here as null and becomes an object; an existing value of another type is
  // replaced and lost. The list below gets the same treatment, so push_back has an array to work
  // on.
  if (!tags.is_object()) tags = Record::object();
  Record& list = tags[std::string(type)];
  if (!list.is_array()) list = Record::array();
  // Nothing looks for an equal key, so adding the same tag twice leaves two entries.
  list.push_back(std::move(tag));
}

void Description::set_sequence_uuid(std::string uuid) {
  slot(*m_target, desc_key::SEQUENCE_UUID) = std::move(uuid);
}

}  // namespace quenlo_tools
