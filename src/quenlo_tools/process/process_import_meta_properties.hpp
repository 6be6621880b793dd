#pragma once
// The metadata stage of `process`: adds the user's descriptive options to
// every description (orientation, make, model, GPS accuracy, camera
// identifier, file name, import date, the program's version and custom typed
// meta tags). Descriptions change in place; error records pass untouched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools {

struct MetaOptions {
  std::string import_path;
  std::optional<std::int64_t> orientation;  // degrees: 0, 90, 180 or 270
  std::optional<std::string> device_make;
  std::optional<std::string> device_model;
  std::optional<std::string> GPS_accuracy;  // text; read as a number
  bool add_file_name = false;
  bool add_import_date = false;
  std::optional<std::string> custom_meta_data;
  std::optional<std::string> camera_uuid;
  bool windows_path = false;
  bool exclude_import_path = false;
  std::optional<std::string> exclude_path;

  template <class F>
  void fields(F&& f) {
    f("import_path", import_path);
    f("orientation", orientation);
    f("device_make", device_make);
    f("device_model", device_model);
    f("GPS_accuracy", GPS_accuracy);
    f("add_file_name", add_file_name);
    f("add_import_date", add_import_date);
    f("custom_meta_data", custom_meta_data);
    f("camera_uuid", camera_uuid);
    f("windows_path", windows_path);
    f("exclude_import_path", exclude_import_path);
    f("exclude_path", exclude_path);
  }
};

// Throws QuenloBadParameterError for a GPS accuracy that is not a finite
// number of 0 or more: lets a command refuse it before any work.
void check_meta_options(const MetaOptions& options);

// Returns the list with every description completed, in the same order.
// Throws QuenloBadParameterError for a GPS accuracy that check_meta_options
// refuses or a malformed custom meta text, and QuenloError(ValueError) for an
// orientation other than 0, 90, 180 or 270. Option texts are read only when
// there is a description to apply them to.
Records process_import_meta_properties(const MetaOptions& options, Records descs);

// Clockwise degrees to the EXIF orientation code: 0→1, 90→8, 180→3, 270→6.
int format_orientation(std::int64_t degrees);

// Converts `value` by the plural `tag_type` ("strings", "doubles", "longs",
// "dates", "booleans") and appends {"key", "value"} to that list of the
// description's QNLMetaTags, creating what is missing.
void add_meta_tag(Record& desc, std::string_view tag_type, std::string_view key,
                  std::string_view value);

// "name,type,value;name,type,value" (singular type names).
void parse_and_add_custom_meta_tags(Record& desc, std::string_view custom_meta_data);

}  // namespace quenlo_tools
