#include "quenlo_tools/model/description_file.hpp"

#include <utility>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/support/json_reader.hpp"

namespace quenlo_tools {

Records parse_description_file(std::string_view json_text, std::size_t* errors) {
  // Descriptions nest a few levels (an error record's duplicate the deepest).
  // File names that are not UTF-8 come back as the bytes they were written from.
  json::ParseOutcome outcome = json::parse_bounded(json_text, 64, json::Strings::bytes);
  if (outcome.too_deep) {
    throw QuenloError(ErrorKind::ParseError, "image descriptions nest deeper than 64 levels");
  }
  // Syntax errors and numbers beyond a double alike.
  if (!outcome.value) throw QuenloError(ErrorKind::ParseError, outcome.error);
  Record document = std::move(*outcome.value);
  if (!document.is_array()) {
    throw QuenloError(ErrorKind::ParseError, "expected a JSON array of image descriptions");
  }
  Records out;
  out.reserve(document.size());
  for (Record& record : document) {
    if (!record.is_object()) {
      throw QuenloError(ErrorKind::ParseError,
                        "expected every image description to be a JSON object");
    }
    if (!is_error(record)) {
      out.push_back(std::move(record));
    } else if (errors != nullptr) {
      ++*errors;
    }
  }
  return out;
}

}  // namespace quenlo_tools
