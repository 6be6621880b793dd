// Prints what the EXIF reader finds in each image given: one JSON record per
// image (a field that fails shows its error), or the error record of an
// image that cannot be read. Exits with 1 when any image failed.
#include <cstdio>
#include <exception>
#include <string>

#include "quenlo_tools/exif/exif_read.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/json_writer.hpp"
#include "quenlo_tools/support/log.hpp"

namespace {

using quenlo_tools::Record;

Record optional_json(const auto& value) {
  return value ? Record(*value) : Record(nullptr);
}

Record time_json(const std::optional<quenlo_tools::DateTime>& t) {
  return t ? Record(quenlo_tools::to_display(*t)) : Record(nullptr);
}

// One field's value, or its error so that the other fields still show.
template <class F>
Record field(F&& extract, bool& failed) {
  try {
    return extract();
  } catch (const std::exception& e) {
    failed = true;
    return Record{{"error", quenlo_tools::describe_error(e)}};
  }
}

Record read_record(const std::string& path, bool& failed) {
  const quenlo_tools::ExifRead exif(path, true);
  Record record = Record::object();
  record["capture_time"] = field([&] { return time_json(exif.extract_capture_time()); }, failed);
  record["gps_time"] = field([&] { return time_json(exif.extract_gps_time()); }, failed);
  record["direction"] = field([&] { return optional_json(exif.extract_direction()); }, failed);
  record["model"] = field([&] { return optional_json(exif.extract_model()); }, failed);
  record["make"] = field([&] { return optional_json(exif.extract_make()); }, failed);
  record["lon_lat"] = field(
      [&] {
        const auto [lon, lat] = exif.extract_lon_lat();
        return Record::array({optional_json(lon), optional_json(lat)});
      },
      failed);
  record["altitude"] = field([&] { return optional_json(exif.extract_altitude()); }, failed);
  return record;
}

}  // namespace

int main(int argc, char** argv) {
  quenlo_tools::log::configure(quenlo_tools::log::Level::info);
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    Record record;
    bool failed = false;
    try {
      record = read_record(path, failed);
    } catch (const std::exception& e) {
      record = quenlo_tools::error_record(e, path);
      failed = true;
    }
    if (failed) status = 1;
    std::printf("%s: %s\n", path.c_str(),
                quenlo_tools::json::dump(record, quenlo_tools::json::Layout::file).c_str());
  }
  return status;
}
