/*
 * Hands the EXIF library's messages to the project's logger through a handler installed once per
 * process, and looks up tags by group and number in a constant table, so a lookup needs neither
 * the handler nor a lock.
 */
#include "quenlo_tools/exif/exiv2_glue.hpp"

#include <algorithm>
#include <array>
#include <exiv2/error.hpp>
#include <mutex>
#include <string_view>

#include "quenlo_tools/support/log.hpp"

namespace quenlo_tools::exiv2_glue {
namespace {

void to_logger(int /*level*/, const char* message) {
  log::library_message("exiv2", message ? message : "");
}

struct TrustedTag {
  std::string_view group;
  unsigned tag;
};
constexpr std::array<TrustedTag, 11> TRUSTED_TAGS = {{
    {"Photo", 36867},  // DateTimeOriginal
    {"GPSInfo", 6},    // GPSAltitude
    {"GPSInfo", 5},    // GPSAltitudeRef
    {"GPSInfo", 17},   // GPSImgDirection
    {"GPSInfo", 16},   // GPSImgDirectionRef
    {"GPSInfo", 2},    // GPSLatitude
    {"GPSInfo", 1},    // GPSLatitudeRef
    {"GPSInfo", 4},    // GPSLongitude
    {"GPSInfo", 3},    // GPSLongitudeRef
    {"Image", 270},    // ImageDescription
    {"Image", 274},    // Orientation
}};

}  // namespace

// Concurrent first callers wait here until the handler is set.
void route_messages() {
  static std::once_flag once;
  std::call_once(once, [] { Exiv2::LogMsg::setHandler(&to_logger); });
}

// Group and number must match within one entry: ("Image", 274) is found, ("Photo", 274) is not.
bool is_trusted_tag(std::string_view group, unsigned tag) {
  return std::any_of(TRUSTED_TAGS.begin(), TRUSTED_TAGS.end(),
                     [&](const TrustedTag& t) { return t.group == group && t.tag == tag; });
}

}  // namespace quenlo_tools::exiv2_glue
