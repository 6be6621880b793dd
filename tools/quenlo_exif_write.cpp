// Stores the EXIF block of each image given again, in memory only, with the
// debug log on, so that what the safe dump removes is shown. Nothing is
// written. Exits with 1 when any image failed.
#include <cstdio>
#include <exception>
#include <string>

#include "quenlo_tools/exif/exif_write.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/support/json_writer.hpp"
#include "quenlo_tools/support/log.hpp"

int main(int argc, char** argv) {
  quenlo_tools::log::configure(quenlo_tools::log::Level::debug);
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    try {
      quenlo_tools::ExifEdit edit(path);
      const std::string image = edit.dump_image_bytes();
      std::printf("%s: %zu bytes\n", path.c_str(), image.size());
    } catch (const std::exception& e) {
      std::printf("%s: %s\n", path.c_str(),
                  quenlo_tools::json::dump(quenlo_tools::error_record(e, path),
                                           quenlo_tools::json::Layout::embedded)
                      .c_str());
      status = 1;
    }
  }
  return status;
}
