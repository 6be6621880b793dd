#pragma once
// JPEG fixtures built in code: a small valid baseline JPEG (16x16 grey, no EXIF,
// a JFIF APP0), optionally grown to a given file size by extra entropy-coded
// bytes so that tests and benchmarks can show costs that must not depend on the
// size of the image data.

#include <cstddef>
#include <string>

namespace quenlo_tools::fixtures {

// 202 bytes: SOI, APP0 (JFIF), DQT, DHT, SOF0, SOS, scan, EOI.
std::string tiny_jpeg();

// tiny_jpeg() with its scan grown by zero bytes (never a marker) so that the
// whole file has at least `file_size` bytes. Decoders read the extra bytes as
// image data; the segment structure stays valid.
std::string jpeg_of_size(std::size_t file_size);

}  // namespace quenlo_tools::fixtures
