// The description file as read back for upload: arbitrary bytes either give a
// list of records or a clear error; every record can be validated and written
// again without a failure of the writer.
#include <cstdint>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/description_file.hpp"
#include "quenlo_tools/model/descriptions.hpp"
#include "quenlo_tools/model/schemas.hpp"
#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/json_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlo_tools;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    Records records = parse_description_file(text);
    for (const Record& record : records) {
      try {
        validate_desc(record);
      } catch (const QuenloError&) {
      }
      (void)desc_file_to_exif(record);
      (void)json::dump(record, json::Layout::embedded);
    }
    (void)json::dump(Record(records), json::Layout::file);
  } catch (const QuenloError&) {
  }
  return 0;
}
