#pragma once
// What the EXIF reader and writer share about the EXIF library, kept free of
// its headers.
#include <string>

namespace quenlo_tools::exiv2_glue {

// Routes the library's warnings and errors through our logger at DEBUG
// instead of letting it print them. Safe to call any number of times.
void route_messages();

// The TIFF tag numbers the writer sets; a serialisation failure never removes
// one of them (see ExifEdit).
bool is_trusted_tag(unsigned tag);

}  // namespace quenlo_tools::exiv2_glue
