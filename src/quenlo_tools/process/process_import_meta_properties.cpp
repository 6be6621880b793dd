/*
 * Writes the user's descriptive options into the descriptions in memory, turning option texts into
 * typed values on the way. The stage edits the records of its own list through pointers and then
 * returns that list. It converts orientation and GPS accuracy once and reuses them for each
 * description. Built-in and custom tags alike go through add_meta_tag, which checks the type and
 * converts the text before it touches the record. Option text that cannot be used ends the call
 * with an exception instead of being skipped.
 */
#include "quenlo_tools/process/process_import_meta_properties.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/description.hpp"
#include "quenlo_tools/model/descriptions.hpp"
#include "quenlo_tools/support/paths.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools {
namespace {

[[noreturn]] void bad_parameter(const std::string& message) {
  throw QuenloError(ErrorKind::QuenloBadParameterError, message);
}

// A JSON file has no form for NaN or infinity, so they are not numbers here.
std::optional<double> parse_finite(std::string_view text) {
  const auto value = text::parse_double(text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// An empty text counts as false, while nullopt means the text is no boolean at all, so callers
// must test the optional before the value inside it.
std::optional<bool> parse_boolean(std::string_view text) {
  const std::string lower = text::to_lower(text);
  if (lower.empty() || lower == "false" || lower == "0" || lower == "no") return false;
  if (lower == "true" || lower == "1" || lower == "yes") return true;
  return std::nullopt;
}

// Dates are whole numbers here, converted just like longs. The last branch treats whatever type is
// not named above it as a boolean, so add_meta_tag has to check the type first.
std::optional<Record> convert_tag_value(std::string_view tag_type, std::string_view value) {
  if (tag_type == "strings") return Record(std::string(value));
  if (tag_type == "doubles") {
    if (auto d = parse_finite(value)) return Record(*d);
    return std::nullopt;
  }
  if (tag_type == "longs" || tag_type == "dates") {
    if (auto i = text::parse_int(value)) return Record(static_cast<std::int64_t>(*i));
    return std::nullopt;
  }
  if (auto b = parse_boolean(value)) return Record(*b);
  return std::nullopt;
}

bool is_tag_type(std::string_view tag_type) {
  for (std::string_view known : {"strings", "doubles", "longs", "dates", "booleans"})
    if (tag_type == known) return true;
  return false;
}

std::int64_t now_millis() {
  using namespace std::chrono;
  // Dividing as a double lets the result be rounded instead of cut: 1700 microseconds give 2 ms.
  // With the default rounding mode a tie goes to the even number, so 2500 also give 2.
  const auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(micros) / 1000.0));
}

// Every occurrence of `text` removed from `path`.
std::string remove_all(std::string path, std::string_view text) {
  // An empty text is found at every position and erases nothing, so the loop below would never
  // end.
  if (text.empty()) return path;
  for (auto pos = path.find(text); pos != std::string::npos; pos = path.find(text, pos)) {
    path.erase(pos, text.size());
  }
  return path;
}

// exclude_import_path wins when both exclusions are set. Leading backslashes, then leading
// slashes, are dropped after the removal: "/data/in/a/b.jpg" without "/data/in" becomes
// "/a/b.jpg", then "a/b.jpg". Separators change last, so the excluded path is matched as it was
// given.
std::string file_name_of(const MetaOptions& o, const std::string& image_path) {
  std::string name = image_path;
  std::optional<std::string_view> excluded;
  if (o.exclude_import_path) {
    excluded = o.import_path;
  } else if (o.exclude_path && !o.exclude_path->empty()) {
    excluded = *o.exclude_path;
  }
  if (excluded) {
    name = remove_all(std::move(name), *excluded);
    const auto start = name.find_first_not_of('\\');
    name.erase(0, start == std::string::npos ? name.size() : start);
    const auto rest = name.find_first_not_of('/');
    name.erase(0, rest == std::string::npos ? name.size() : rest);
  }
  if (o.windows_path) std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

}  // namespace

int format_orientation(std::int64_t degrees) {
  switch (degrees) {
    case 0:
      return 1;
    case 90:
      return 8;
    case 180:
      return 3;
    case 270:
      return 6;
    default:
      throw QuenloError(ErrorKind::ValueError, "Orientation value has to be 0, 90, 180, or 270");
  }
}

void add_meta_tag(Record& desc, std::string_view tag_type, std::string_view key,
                  std::string_view value) {
  if (!is_tag_type(tag_type)) bad_parameter(fmt::format("Invalid tag type: {}", tag_type));
  auto converted = convert_tag_value(tag_type, value);
  // Conversion comes before the record is touched, so a refused value leaves the description as it
  // was.
  if (!converted) {
    bad_parameter(fmt::format("Unable to parse \"{}\" in the custom metatags as {}: \"{}\"", key,
                              tag_type, value));
  }
  Description(desc).add_meta_tag(tag_type, key, std::move(*converted));
}

void parse_and_add_custom_meta_tags(Record& desc, std::string_view custom_meta_data) {
  for (std::string_view entry : text::split(custom_meta_data, ';')) {
    const auto fields = text::split(entry, ',');
    if (fields.size() != 3) {
      bad_parameter(
          fmt::format("Unable to parse tag \"{}\" -- it must be \"name,type,value\"", entry));
    }
    // The "s" turns the user's singular type into the list name: "double" becomes "doubles", while
    // "doubles" would become "doubless" and be refused. Entries ahead of a malformed one have
    // already been added when it throws.
    add_meta_tag(desc, std::string(fields[1]) + "s", fields[0], fields[2]);
  }
}

namespace {

// Nullopt means the option was not given; a given text either yields a number or throws. Zero is
// accepted.
std::optional<double> read_gps_accuracy(const MetaOptions& o) {
  if (!o.GPS_accuracy) return std::nullopt;
  // A radius below 0 is no accuracy; it would go into every description.
  const auto meters = parse_finite(*o.GPS_accuracy);
  if (!meters || *meters < 0) {
    bad_parameter(
        fmt::format("Invalid GPS_accuracy: \"{}\" (expected a finite number of meters, 0 or more)",
                    *o.GPS_accuracy));
  }
  return meters;
}

}  // namespace

// Uses the same reader as the stage and drops the number, so both accept the same texts.
// Orientation is not checked here.
void check_meta_options(const MetaOptions& options) {
  read_gps_accuracy(options);
}

Records process_import_meta_properties(const MetaOptions& o, Records descs) {
  std::optional<int> orientation;
  std::optional<double> gps_accuracy;
  bool options_read = false;
  for (Record* desc : filter_out_errors(descs)) {
    // The option texts are read with the first description, so a list of
    // error records alone never fails on them.
    if (!options_read) {
      if (o.orientation) orientation = format_orientation(*o.orientation);
      gps_accuracy = read_gps_accuracy(o);
      options_read = true;
    }
    Description d(*desc);
    if (orientation) d.set_orientation(*orientation);
    if (o.device_make) d.set_device_make(*o.device_make);
    if (o.device_model) d.set_device_model(*o.device_model);
    if (gps_accuracy) d.set_gps_accuracy(*gps_accuracy);
    if (o.camera_uuid) d.set_camera_uuid(*o.camera_uuid);
    if (o.add_file_name) {
      d.set_original_filename(file_name_of(o, utils::path_join(o.import_path, d.filename())));
    }
    if (o.add_import_date)
      add_meta_tag(*desc, "dates", "import_date", std::to_string(now_millis()));
    add_meta_tag(*desc, "strings", "quenlo_tools_version", VERSION);
    if (o.custom_meta_data && !o.custom_meta_data->empty()) {
      parse_and_add_custom_meta_tags(*desc, *o.custom_meta_data);
    }
  }
  return descs;
}

}  // namespace quenlo_tools
