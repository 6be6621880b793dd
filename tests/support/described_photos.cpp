/*
 * Fills a directory with small JPEGs that tests can process, in one of two forms. One writes plain
 * JPEGs plus a JSON description list, with position and time held only in the JSON. The other puts
 * position and time into each photo's EXIF and writes no JSON. Both create the directory first and
 * derive every value from a running index, so repeated runs give the same metadata.
 */
#include "support/described_photos.hpp"

#include <fmt/format.h>

#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/json_writer.hpp"
#include "support/exif_fixture.hpp"
#include "support/jpeg_builder.hpp"

namespace quenlo_tools::testing {

Records write_described_photos(const std::filesystem::path& dir,
                               const std::vector<SequenceSpec>& sequences, int salt) {
  std::filesystem::create_directories(dir);
  Records descs;
  // Runs on across sequences, while `i` restarts in each: specs of 2 and 1 photos give seconds 0,
  // 1, 2 and latitudes 48.0, 48.0001, 48.0002. At 75 the capture time reads 10_01_15.
  int second = 0;
  for (const SequenceSpec& sequence : sequences) {
    for (int i = 0; i < sequence.photos; ++i, ++second) {
      const std::string name =
          fmt::format("{}_{}.jpg", sequence.uuid.empty() ? "nouuid" : sequence.uuid, i);
      // Grown by a few bytes more per photo and call: no two files alike.
      const std::size_t size =
          sequence.bytes + static_cast<std::size_t>(second) + static_cast<std::size_t>(salt) * 1000;
      fs::write_file_atomically(dir / name, fixtures::jpeg_of_size(size));
      Record desc = {{"QNLLatitude", 48.0 + second * 1e-4},
                     {"QNLLongitude", 11.0},
                     {"QNLCaptureTime",
                      fmt::format("2021_06_01_10_{:02}_{:02}_000", second / 60, second % 60)},
                     {"filename", name}};
      if (!sequence.uuid.empty()) desc["QNLSequenceUUID"] = sequence.uuid;
      descs.push_back(std::move(desc));
    }
  }
  // The list is built from a copy, as `descs` is still needed for the return value.
  fs::write_file_atomically(dir / "quenlo_image_description.json",
                            json::dump(Record(descs), json::Layout::file));
  return descs;
}

void write_gps_photos(const std::filesystem::path& dir, int count) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    // 48 degrees north and a little more: 5 m is 0.162 seconds of latitude.
    const long milliseconds = 162L * i;
    const std::vector<fixtures::ExifEntry> entries = {
        {"Exif.Image.Make", "Ascii", "TestCam"},
        {"Exif.Photo.DateTimeOriginal", "Ascii", fmt::format("2021:06:01 10:00:{:02}", i)},
        {"Exif.GPSInfo.GPSLatitudeRef", "Ascii", "N"},
        {"Exif.GPSInfo.GPSLatitude", "Rational", fmt::format("48/1 0/1 {}/1000", milliseconds)},
        {"Exif.GPSInfo.GPSLongitudeRef", "Ascii", "E"},
        {"Exif.GPSInfo.GPSLongitude", "Rational", "11/1 0/1 0/1"},
    };
    fs::write_file_atomically(dir / fmt::format("IMG_{:04}.jpg", i),
                              fixtures::jpeg_with_exif(entries));
  }
}

}  // namespace quenlo_tools::testing
