#pragma once
// What the EXIF reader and writer share about the EXIF library, kept free of
// its headers.
#include <string_view>

namespace quenlo_tools::exiv2_glue {

// Routes the library's warnings and errors through our logger at DEBUG
// instead of letting it print them. Safe to call any number of times.
void route_messages();

// The tags the writer sets, by the library's group name ("Image", "Photo",
// "GPSInfo") and number: a serialisation failure never removes one of them.
// The directory counts: a damaged maker-note entry numbered 2 is not
// GPSLatitude.
bool is_trusted_tag(std::string_view group, unsigned tag);

}  // namespace quenlo_tools::exiv2_glue
