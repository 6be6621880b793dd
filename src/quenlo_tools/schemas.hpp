#pragma once
// The JSON Schemas that descriptions and user records are checked against,
// and the checks themselves.

#include <vector>

#include "quenlo_tools/types.hpp"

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

}  // namespace quenlo_tools
