/*
 * Connects the EXIF library's log output to the project's logger, once per process, and tests tag
 * numbers against a constant list; the two parts share no state.
 */
#include "quenlo_tools/exiv2_glue.hpp"

#include <algorithm>
#include <array>
#include <exiv2/error.hpp>
#include <mutex>

#include "quenlo_tools/support/log.hpp"

namespace quenlo_tools::exiv2_glue {
namespace {

void to_logger(int /*level*/, const char* message) {
  log::library_message("exiv2", message ? message : "");
}

// DateTimeOriginal, GPSAltitude, GPSAltitudeRef, GPSImgDirection,
// GPSImgDirectionRef, GPSLatitude, GPSLatitudeRef, GPSLongitude,
// GPSLongitudeRef, ImageDescription, Orientation.
constexpr std::array<unsigned, 11> TRUSTED_TAGS = {36867, 6, 5, 17, 16, 2, 1, 4, 3, 270, 274};

}  // namespace

void route_messages() {
  static std::once_flag once;
  std::call_once(once, [] { Exiv2::LogMsg::setHandler(&to_logger); });
}

// The number alone decides, by a linear search: 274 is found, 271 is not.
bool is_trusted_tag(unsigned tag) {
  return std::find(TRUSTED_TAGS.begin(), TRUSTED_TAGS.end(), tag) != TRUSTED_TAGS.end();
}

}  // namespace quenlo_tools::exiv2_glue
