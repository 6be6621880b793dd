// validate_desc's fast path against the general schema validator, on any JSON
// object: one the fast path calls valid must pass the validator, or a wrong
// description would skip its only full check; and one the validator accepts in
// the shape the stages build (the capture time the pattern's whole text, not
// found inside longer text) must take the fast path, or the common case would
// pay for the slow one.
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "quenlo_tools/model/schemas.hpp"
#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/json_reader.hpp"

namespace {

using quenlo_tools::Record;

bool capture_time_is_whole_pattern(const Record& desc) {
  static const std::regex pattern("[0-9]{4}(_[0-9]{2}){5}_[0-9]+");
  const auto it = desc.find("QNLCaptureTime");
  return it != desc.end() && it->is_string() &&
         std::regex_match(it->get_ref<const std::string&>(), pattern);
}

void compare(const Record& desc) {
  const bool fast = quenlo_tools::plainly_valid(desc);
  const bool accepted = !quenlo_tools::desc_schema_complaint(desc);
  if (fast && !accepted) __builtin_trap();
  if (accepted && !fast && capture_time_is_whole_pattern(desc)) __builtin_trap();
}

// Every object in the document, the nested ones too: a heading or meta tags
// object is a description of the wrong shape, and mutations move between them.
void compare_every_object(const Record& value) {
  if (value.is_object()) compare(value);
  if (value.is_structured()) {
    for (const Record& member : value) compare_every_object(member);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = quenlo_tools::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // As deep as a description file may nest.
  const json::ParseOutcome outcome = json::parse_bounded(text, 64, json::Strings::bytes);
  if (outcome.value) compare_every_object(*outcome.value);
  return 0;
}
