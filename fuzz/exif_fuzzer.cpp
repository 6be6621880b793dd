// Arbitrary bytes as an image, read as a geotag source reads a photo: the
// reader answers every question or fails with our error, and the segment walk
// the writer relies on places every segment it reports inside the bytes. The
// same bytes as an EXIF block: whenever our own walk reads the tags the
// lookups use, it finds what the library finds.
// The writer has its own, slower target (exif_write_fuzzer.cpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/exif/exif_read.hpp"
#include "quenlo_tools/exif/image_file.hpp"
#include "quenlo_tools/support/byte_source.hpp"

namespace {

using namespace quenlo_tools;

template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (const QuenloError&) {
  }
}

void read_all(std::string_view bytes) {
  quietly([&] {
    const ExifRead exif = ExifRead::from_bytes(bytes, bytes.size() % 2 == 0);
    quietly([&] { exif.extract_capture_time(); });
    quietly([&] { exif.extract_gps_time(); });
    quietly([&] { exif.extract_lon_lat(); });
    quietly([&] { exif.extract_altitude(); });
    quietly([&] { exif.extract_direction(); });
    quietly([&] { exif.extract_make(); });
    quietly([&] { exif.extract_model(); });
    exif.extract_orientation();
  });
}

// The whole walk, up to the image data, as the writer does it before it copies
// the segments around the EXIF one.
void walk(std::string_view bytes) {
  io::MemorySource source(bytes);
  quietly([&] {
    const image_file::JpegLayout layout =
        image_file::scan_jpeg(source, ErrorKind::InvalidImageDataError);
    if (layout.insert_at > layout.data_offset || layout.data_offset > bytes.size()) std::abort();
    if (layout.exif && layout.exif->offset + layout.exif->size > layout.data_offset) std::abort();
  });
}

// A FLOAT or DOUBLE tag may hold a NaN: the two readings agree when both
// read one there, though NaN equals nothing.
bool same_reals(const std::vector<double>& a, const std::vector<double>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); });
}

bool same_tags(const ExifTags& a, const ExifTags& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    const ExifTag& s = x.second;
    const ExifTag& t = y.second;
    return x.first == y.first && s.type == t.type && s.text == t.text &&
           s.rationals == t.rationals && s.integers == t.integers && same_reals(s.reals, t.reals);
  });
}

void compare_walk(std::string_view block) {
  const auto walked = walk_lookup_tags(block);
  if (!walked) return;
  ExifTags library;
  try {
    library = decode_exif_block(block, false);
  } catch (const QuenloError&) {
    return;  // the library fails on a part the walk never reads (a maker note)
  }
  std::erase_if(library, [](const auto& item) { return !is_lookup_key(item.first); });
  if (!same_tags(*walked, library)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  read_all(bytes);
  walk(bytes);
  compare_walk(bytes);
  // And the EXIF block of a JPEG image.
  quietly([&] {
    io::MemorySource source(bytes);
    const auto layout = image_file::scan_jpeg(source, ErrorKind::ExifError, true);
    if (layout.exif) compare_walk(image_file::read_exif_block(source, *layout.exif));
  });
  return 0;
}
