#pragma once
// Capture time as descriptions write it: "2020_12_28_12_36_36_508".

#include <string>
#include <string_view>

#include "quenlo_tools/support/datetime.hpp"

namespace quenlo_tools {

// Capture time text: "2020_12_28_12_36_36_508", milliseconds truncated.
std::string datetime_to_capture_time(DateTime t);
// Reads capture time text (1-2 digit fields, 1-6 fraction digits); throws
// QuenloError(ValueError) when it does not parse or is not a real date-time.
DateTime capture_time_to_datetime(std::string_view text);

}  // namespace quenlo_tools
