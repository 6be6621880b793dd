// Arbitrary bytes as an image to write into: the writer loads, sets every tag
// it writes and stores the block, its embeddability check agrees with
// storing, and what it stored reads back as written. Each input goes through
// the EXIF library's decoder and encoder several times, so this target runs
// far slower than the reading one (exif_fuzzer.cpp) and shares its seeds.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/exif/exif_read.hpp"
#include "quenlo_tools/exif/exif_write.hpp"

namespace {

using namespace quenlo_tools;

constexpr double LAT = 48.8566, LON = -2.3522;

// "ok", or the failure's kind and message.
template <class F>
std::string verdict(F&& f) {
  try {
    f();
  } catch (const QuenloError& e) {
    return std::string(e.kind_name()) + ": " + e.what();
  }
  return "ok";
}

ExifEdit edited(std::string_view bytes) {
  ExifEdit edit = ExifEdit::from_bytes(std::string(bytes));
  edit.add_lat_lon(LAT, LON);
  edit.add_altitude(12.5);
  edit.add_direction(-90);
  edit.add_orientation(6);
  edit.add_date_time_original(DateTime{std::chrono::seconds(1'600'000'000)});
  edit.add_image_description(Record{{"QNLCaptureTime", "2020_09_13_12_26_40_000"}});
  return edit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string out;
  const std::string dumped = verdict([&] { out = edited(bytes).dump_image_bytes(); });
  const std::string checked = verdict([&] { edited(bytes).check_embeddable(); });
  if (dumped != checked) std::abort();
  if (dumped != "ok") return 0;
  const ExifRead back = ExifRead::from_bytes(out);
  const auto [lon, lat] = back.extract_lon_lat();
  if (!lat || !lon || std::fabs(*lat - LAT) > 1e-6 || std::fabs(*lon - LON) > 1e-6) std::abort();
  if (back.extract_orientation() != 6) std::abort();
  return 0;
}
