#include "quenlo_tools/model/schemas.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/description.hpp"

namespace quenlo_tools {
namespace {

// How a property's value is constrained; each has its JSON Schema form and
// its fast check.
enum class Shape { number, integer, string, object, heading };

// One property of an image description. The schema documents and the fast
// path are both made from these rows, so the two cannot drift apart.
struct PropertyRule {
  std::string_view key;
  Shape shape;
  bool required = false;
  // Only in the description file, not in what the EXIF embeds.
  bool file_only = false;
  std::string_view description = {};
  bool ranged = false;
  int minimum = 0;
  int maximum = 0;
  std::string_view pattern = {};
  // True only when the validator's search for `pattern` surely finds a
  // match; the fast path then needs no regex.
  bool (*surely_matches)(std::string_view) = nullptr;
};

bool all_digits(std::string_view text, std::size_t from, std::size_t n) {
  if (from + n > text.size()) return false;
  for (std::size_t i = from; i < from + n; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// "dddd_dd_dd_dd_dd_dd_d+" as the whole text: the schema's pattern then matches.
bool strict_capture_time_form(std::string_view text) {
  if (!all_digits(text, 0, 4)) return false;
  std::size_t at = 4;
  for (int field = 0; field < 5; ++field, at += 3) {
    if (at >= text.size() || text[at] != '_' || !all_digits(text, at + 1, 2)) return false;
  }
  if (at >= text.size() || text[at] != '_' || at + 1 == text.size()) return false;
  return all_digits(text, at + 1, text.size() - at - 1);
}

// One character of the class is all the search needs.
bool has_id_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// In the order of the schema's properties.
constexpr PropertyRule DESCRIPTION_RULES[] = {
    {.key = desc_key::LATITUDE,
     .shape = Shape::number,
     .required = true,
     .description = "Latitude of the image",
     .ranged = true,
     .minimum = -90,
     .maximum = 90},
    {.key = desc_key::LONGITUDE,
     .shape = Shape::number,
     .required = true,
     .description = "Longitude of the image",
     .ranged = true,
     .minimum = -180,
     .maximum = 180},
    {.key = desc_key::ALTITUDE, .shape = Shape::number, .description = "Altitude of the image"},
    {.key = desc_key::CAPTURE_TIME,
     .shape = Shape::string,
     .required = true,
     .description = "Capture time of the image",
     .pattern = "[0-9]{4}_[0-9]{2}_[0-9]{2}_[0-9]{2}_[0-9]{2}_[0-9]{2}_[0-9]+",
     .surely_matches = &strict_capture_time_form},
    {.key = desc_key::PHOTO_UUID, .shape = Shape::string},
    {.key = desc_key::COMPASS_HEADING, .shape = Shape::heading},
    {.key = desc_key::SEQUENCE_UUID,
     .shape = Shape::string,
     .description = "Arbitrary key used to group images",
     .pattern = "[a-zA-Z0-9_-]+",
     .surely_matches = &has_id_character},
    {.key = desc_key::META_TAGS, .shape = Shape::object},
    {.key = desc_key::DEVICE_MAKE, .shape = Shape::string},
    {.key = desc_key::DEVICE_MODEL, .shape = Shape::string},
    {.key = desc_key::GPS_ACCURACY, .shape = Shape::number},
    {.key = desc_key::CAMERA_UUID, .shape = Shape::string},
    {.key = desc_key::ORIGINAL_FILENAME, .shape = Shape::string},
    {.key = desc_key::ORIENTATION, .shape = Shape::integer},
    {.key = desc_key::FILENAME,
     .shape = Shape::string,
     .required = true,
     .file_only = true,
     .description = "The image file's path relative to the image directory"},
};

constexpr std::size_t REQUIRED_IN_FILE = static_cast<std::size_t>(
    std::count_if(std::begin(DESCRIPTION_RULES), std::end(DESCRIPTION_RULES),
                  [](const PropertyRule& rule) { return rule.required; }));

const PropertyRule* rule_of(std::string_view name) {
  for (const PropertyRule& rule : DESCRIPTION_RULES)
    if (rule.key == name) return &rule;
  return nullptr;
}

std::string_view type_name(Shape shape) {
  switch (shape) {
    case Shape::number:
      return "number";
    case Shape::integer:
      return "integer";
    case Shape::string:
      return "string";
    case Shape::object:
    case Shape::heading:
      return "object";
  }
  return "object";
}

Record heading_schema() {
  Record angle = {{"type", "number"}};
  Record properties = Record::object();
  properties[desc_key::TRUE_HEADING] = angle;
  properties[desc_key::MAGNETIC_HEADING] = angle;
  Record schema = Record::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = {desc_key::TRUE_HEADING, desc_key::MAGNETIC_HEADING};
  schema["additionalProperties"] = false;
  return schema;
}

Record property_schema(const PropertyRule& rule) {
  if (rule.shape == Shape::heading) return heading_schema();
  Record property = Record::object();
  property["type"] = type_name(rule.shape);
  if (!rule.description.empty()) property["description"] = rule.description;
  if (rule.ranged) {
    property["minimum"] = rule.minimum;
    property["maximum"] = rule.maximum;
  }
  if (!rule.pattern.empty()) property["pattern"] = rule.pattern;
  return property;
}

// The schema of the rows with `file_only` as given.
std::pair<Record, Record> properties_and_required(bool file_only) {
  Record properties = Record::object();
  Record required = Record::array();
  for (const PropertyRule& rule : DESCRIPTION_RULES) {
    if (rule.file_only != file_only) continue;
    properties[rule.key] = property_schema(rule);
    if (rule.required) required.push_back(Record(rule.key));
  }
  return {std::move(properties), std::move(required)};
}

Record make_exif_schema() {
  auto [properties, required] = properties_and_required(false);
  Record schema = Record::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["required"] = std::move(required);
  schema["properties"] = std::move(properties);
  return schema;
}

Record make_file_schema() {
  auto [properties, required] = properties_and_required(true);
  Record file_part = Record::object();
  file_part["type"] = "object";
  file_part["properties"] = std::move(properties);
  file_part["required"] = std::move(required);
  return merge_schema({image_description_exif_schema(), file_part});
}

Record make_user_schema() {
  Record schema = Record::object();
  schema["type"] = "object";
  schema["properties"] = {{"QNLOrganizationKey", {{"type", {"integer", "string"}}}},
                          {"QNLSettingsUsername", {{"type", "string"}}},
                          {"QNLSettingsUserKey", {{"type", "string"}}},
                          {"user_upload_token", {{"type", "string"}}}};
  schema["required"] = {"user_upload_token"};
  schema["additionalProperties"] = true;
  return schema;
}

// A parsed schema with its validator, built once per document.
class CompiledSchema {
 public:
  explicit CompiledSchema(const Record& document)
      : m_document(nlohmann::json::parse(document.dump())) {
    valijson::SchemaParser parser;
    valijson::adapters::NlohmannJsonAdapter adapter(m_document);
    parser.populateSchema(adapter, m_schema);
  }

  // The validator's first complaint, or empty when the value is valid.
  std::optional<std::string> check(const Record& value) const {
    const nlohmann::json plain = to_plain(value);
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter target(plain);
    if (m_validator.validate(m_schema, target, &results)) return std::nullopt;
    // The deepest error is the most specific one ("[QNLLatitude] ... 90").
    valijson::ValidationResults::Error error, best;
    std::size_t depth = 0;
    bool first = true;
    while (results.popError(error)) {
      if (first || error.context.size() > depth) {
        best = error;
        depth = error.context.size();
        first = false;
      }
    }
    std::string where;
    for (const auto& part : best.context)
      if (part != "<root>") where += part;
    return where.empty() ? best.description : fmt::format("{}: {}", where, best.description);
  }

 private:
  // The validator reads plain JSON; copy the ordered record into it.
  static nlohmann::json to_plain(const Record& value) {
    using T = Record::value_t;
    switch (value.type()) {
      case T::object: {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, member] : value.items()) out[key] = to_plain(member);
        return out;
      }
      case T::array: {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(to_plain(element));
        return out;
      }
      case T::boolean:
        return value.get<bool>();
      case T::number_integer:
        return value.get<std::int64_t>();
      case T::number_unsigned: {
        // The validator reads a whole number as a signed 64-bit one, so a
        // larger one would wrap to a negative number and pass a range check
        // (a latitude of 2^64 - 1 as -1). The largest it reads lies above
        // every range of the schemas and keeps the number whole.
        constexpr auto largest =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return std::min(value.get<std::uint64_t>(), largest);
      }
      case T::number_float:
        return value.get<double>();
      case T::string:
        return value.get<std::string>();
      default:
        return nullptr;
    }
  }

  nlohmann::json m_document;
  valijson::Schema m_schema;
  // Keeps the compiled "pattern" regexes between calls; compiling them anew
  // for every description cost most of a run's time.
  mutable valijson::Validator m_validator;
};

bool in_range(const Record& value, double low, double high) {
  if (!value.is_number()) return false;
  const double d = value.get<double>();
  return d >= low && d <= high;  // false for NaN
}

bool is_heading(const Record& value) {
  if (!value.is_object() || value.size() != 2) return false;
  const auto t = value.find(desc_key::TRUE_HEADING);
  const auto m = value.find(desc_key::MAGNETIC_HEADING);
  return t != value.end() && m != value.end() && t->is_number() && m->is_number();
}

// Each check is as strict as the schema's, or stricter.
bool surely_fits(const PropertyRule& rule, const Record& value) {
  switch (rule.shape) {
    case Shape::number:
      return rule.ranged ? in_range(value, rule.minimum, rule.maximum) : value.is_number();
    case Shape::integer:
      return value.is_number_integer();
    case Shape::string:
      return value.is_string() &&
             (rule.pattern.empty() || rule.surely_matches(value.get_ref<const std::string&>()));
    case Shape::object:
      return value.is_object();
    case Shape::heading:
      return is_heading(value);
  }
  return false;
}

bool all_finite(const Record& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& member : value) {
      if (!all_finite(member)) return false;
    }
  }
  return true;
}

// The name of the first number in `value` that is NaN or infinite. The schema
// lets them through (every comparison with NaN is false), but JSON has no form
// for them: written out they become null and the file fails its own schema.
std::optional<std::string> non_finite_member(const Record& value, const std::string& name) {
  // Names are made only for a record that has such a number.
  if (all_finite(value)) return std::nullopt;
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return name;
  if (value.is_structured()) {
    for (const auto& [key, member] : value.items()) {
      if (auto found = non_finite_member(member, name.empty() ? key : name + "." + key)) {
        return found;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Checking the shape every stage builds directly spares the general validator
// (a copy of the record and a regex search per pattern) on tens of thousands
// of descriptions.
bool plainly_valid(const Record& desc) {
  if (!desc.is_object()) return false;
  std::size_t required = 0;
  for (const auto& [name, value] : desc.items()) {
    const PropertyRule* rule = rule_of(name);
    if (rule == nullptr || !surely_fits(*rule, value)) return false;
    if (rule->required) ++required;
  }
  return required == REQUIRED_IN_FILE;
}

Record merge_schema(const std::vector<Record>& schemas) {
  Record properties = Record::object();
  std::vector<std::string> required;
  bool additional = true;
  for (const Record& schema : schemas) {
    const auto type = schema.is_object() ? schema.find("type") : schema.end();
    if (type == schema.end() || *type != "object") {
      throw std::logic_error("merge_schema: every schema must have type object");
    }
    if (auto it = schema.find("properties"); it != schema.end()) {
      for (const auto& [name, property] : it->items()) properties[name] = property;
    }
    if (auto it = schema.find("required"); it != schema.end()) {
      for (const auto& name : *it) {
        const auto& text = name.get_ref<const std::string&>();
        if (std::find(required.begin(), required.end(), text) == required.end()) {
          required.push_back(text);
        }
      }
    }
    if (auto it = schema.find("additionalProperties"); it != schema.end()) {
      additional = it->get<bool>();
    }
  }
  std::sort(required.begin(), required.end());
  Record merged = Record::object();
  merged["type"] = "object";
  merged["properties"] = std::move(properties);
  merged["required"] = required;
  merged["additionalProperties"] = additional;
  return merged;
}

const Record& image_description_exif_schema() {
  static const Record schema = make_exif_schema();
  return schema;
}

const Record& image_description_file_schema() {
  static const Record schema = make_file_schema();
  return schema;
}

const Record& user_item_schema() {
  static const Record schema = make_user_schema();
  return schema;
}

std::optional<std::string> desc_schema_complaint(const Record& desc) {
  static const CompiledSchema schema(image_description_file_schema());
  return schema.check(desc);
}

void validate_desc(const Record& desc) {
  if (!plainly_valid(desc)) {
    if (auto message = desc_schema_complaint(desc)) {
      throw QuenloError(ErrorKind::ValidationError, *message);
    }
  }
  if (auto name = non_finite_member(desc, "")) {
    throw QuenloError(ErrorKind::ValidationError, fmt::format("{} is not a finite number", *name));
  }
  try {
    DescriptionView(desc).capture_time();
  } catch (const QuenloError& e) {
    throw QuenloError(ErrorKind::ValidationError, e.what());
  }
}

void validate_user_item(const Record& user) {
  static const CompiledSchema schema(user_item_schema());
  if (auto message = schema.check(user)) {
    throw QuenloError(ErrorKind::ValidationError, *message);
  }
}

}  // namespace quenlo_tools
