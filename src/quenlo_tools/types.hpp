#pragma once
// The records every stage passes around: image descriptions and error records
// (JSON maps whose key order reaches the files), track points, capture-time
// text, the JSON Schemas descriptions and user records are checked against,
// and the list operations that carry error records through a stage untouched.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/datetime.hpp"

namespace quenlo_tools {

// A description (ImageDescriptionFile / ImageDescriptionEXIF), an error record
// (ImageDescriptionFileError) or a user record (UserItem).
using Record = nlohmann::ordered_json;
using Records = std::vector<Record>;

// Capture time text: "2020_12_28_12_36_36_508", milliseconds truncated.
std::string datetime_to_capture_time(DateTime t);
// Reads capture time text (1-2 digit fields, 1-6 fraction digits); throws
// QuenloError(ValueError) when it does not parse or is not a real date-time.
DateTime capture_time_to_datetime(std::string_view text);

// {"TrueHeading": angle, "MagneticHeading": angle}
Record compass_heading(double angle);

// A record is an error record exactly when it has the key "error".
bool is_error(const Record& record);

// {"type", "message"[, "vars"]} for any failure.
Record describe_error(const std::exception& error);
// The name under which a failure is recorded ("QuenloGeoTaggingError", ...).
std::string error_kind_name(const std::exception& error);

// {"error": describe_error(error), "filename": filename}
Record error_record(const std::exception& error, std::string filename);

// The one boundary between a failure of one item (an image, a video, an
// upload) and the run: `work()`'s result, or `on_failure(error)`'s when work
// throws; what ends the run (see ends_the_run) passes through untouched.
template <class Work, class OnFailure>
auto contain_failure(Work&& work, OnFailure&& on_failure) -> decltype(work()) {
  try {
    return std::forward<Work>(work)();
  } catch (const std::exception& e) {
    if (ends_the_run(e)) throw;
    return std::forward<OnFailure>(on_failure)(e);
  }
}

// An image's description made by `work()`, or its error record.
template <class Work>
Record record_or_error(const std::string& filename, Work&& work) {
  return contain_failure(std::forward<Work>(work),
                         [&](const std::exception& e) { return error_record(e, filename); });
}

// Each description replaced by fn(description), error records passed through,
// in order; fn runs once per description, in list order. Takes the list over.
Records map_descs(const std::function<Record(Record&)>& fn, Records records);

// The descriptions of the list: pointers to the same records, in order.
std::vector<Record*> filter_out_errors(Records& records);
std::vector<const Record*> filter_out_errors(const Records& records);

// The description as embedded in an image's EXIF: every "QNL" key except
// QNLPhotoUUID and QNLSequenceUUID, in the description's order.
Record desc_file_to_exif(const Record& desc);

// Schemas as JSON Schema documents.
const Record& image_description_exif_schema();
const Record& image_description_file_schema();
const Record& user_item_schema();
// Merges object schemas: properties in order (later replaces, keeps place),
// required names sorted, additionalProperties of the last that has it.
Record merge_schema(const std::vector<Record>& schemas);

// Throw QuenloError(ValidationError) with the validator's message.
void validate_desc(const Record& desc);
void validate_user_item(const Record& user);

// The description file's content: the non-error records of its JSON array,
// in file order and unvalidated. Throws QuenloError(ParseError) with the
// parser's message when the text is not a JSON array of objects.
Records parse_description_file(std::string_view json_text);

// Track point; compares field by field, time first.
struct GPXPoint {
  DateTime time;
  double lat = 0;
  double lon = 0;
  std::optional<double> alt;

  auto operator<=>(const GPXPoint&) const = default;
  Record as_desc() const;
};

struct GPXPointAngle {
  GPXPoint point;
  std::optional<double> angle;

  Record as_desc() const;
};

}  // namespace quenlo_tools
