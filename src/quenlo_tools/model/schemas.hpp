#pragma once
// The JSON Schemas that descriptions and user records are checked against,
// and the checks themselves.

#include <optional>
#include <string>
#include <vector>

#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools {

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

// The general validator's first complaint about `desc` against the file
// schema, or nothing when it accepts it: validate_desc without its fast path
// and without the checks of numbers and dates that follow the schema's.
std::optional<std::string> desc_schema_complaint(const Record& desc);

// validate_desc's fast path, taken before the general schema validator: true
// only for a description the file schema surely accepts, in the shape every
// stage builds (each key known and of its type, the required ones present).
// False says nothing: anything else, valid or not, goes to the validator,
// which gives the verdict and the message.
bool plainly_valid(const Record& desc);

}  // namespace quenlo_tools
