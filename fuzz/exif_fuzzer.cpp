// Arbitrary bytes as an image: the reader answers every question or fails
// with our error; the writer loads, sets every tag it writes and stores the
// block, and its embeddability check agrees with storing; what it stored reads
// back as written.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/exif_read.hpp"
#include "quenlo_tools/exif_write.hpp"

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

void round_trip(std::string_view bytes) {
  std::string out;
  const std::string dumped = verdict([&] { out = edited(bytes).dump_image_bytes(); });
  const std::string checked = verdict([&] { edited(bytes).check_embeddable(); });
  if (dumped != checked) std::abort();
  if (dumped != "ok") return;
  const ExifRead back = ExifRead::from_bytes(out);
  const auto [lon, lat] = back.extract_lon_lat();
  if (!lat || !lon || std::fabs(*lat - LAT) > 1e-6 || std::fabs(*lon - LON) > 1e-6) std::abort();
  if (back.extract_orientation() != 6) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  read_all(bytes);
  round_trip(bytes);
  return 0;
}
