#pragma once
// Operations on a stage's list of records, which carry error records through
// untouched, and the part of a description an image's EXIF embeds.

#include <functional>
#include <vector>

#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools {

// Each description replaced by fn(description), error records passed through,
// in order; fn runs once per description, in list order. Takes the list over.
Records map_descs(const std::function<Record(Record&)>& fn, Records records);

// The descriptions of the list: pointers to the same records, in order.
std::vector<Record*> filter_out_errors(Records& records);
std::vector<const Record*> filter_out_errors(const Records& records);

// The description as embedded in an image's EXIF: every "QNL" key except
// QNLPhotoUUID and QNLSequenceUUID, in the description's order.
Record desc_file_to_exif(const Record& desc);

}  // namespace quenlo_tools
