/*
 * Separates descriptions from error records by is_error alone. map_descs moves errors into a new
 * list of the same length, while both filter_out_errors overloads return pointers into the
 * caller's list, valid only while its elements stay in place.
 */
#include "quenlo_tools/model/descriptions.hpp"

#include "quenlo_tools/model/description.hpp"
#include "quenlo_tools/model/error_records.hpp"

namespace quenlo_tools {

Records map_descs(const std::function<Record(Record&)>& fn, Records records) {
  Records out;
  out.reserve(records.size());
  for (Record& record : records) {
    if (is_error(record)) {
      out.push_back(std::move(record));
    } else {
      // An exception from fn leaves map_descs with the results so far lost, so fn has to contain
      // the failures of single items.
      out.push_back(fn(record));
    }
  }
  return out;
}

std::vector<Record*> filter_out_errors(Records& records) {
  std::vector<Record*> out;
  for (Record& record : records)
    if (!is_error(record)) out.push_back(&record);
  return out;
}

std::vector<const Record*> filter_out_errors(const Records& records) {
  std::vector<const Record*> out;
  for (const Record& record : records)
    if (!is_error(record)) out.push_back(&record);
  return out;
}

Record desc_file_to_exif(const Record& desc) {
  return DescriptionView(desc).embedded();
}

}  // namespace quenlo_tools
