// Prints the GPS records of raw GPMF files (a "gpmd" stream copied out of a
// GoPro video) as JSON: one array of records per file.
//   quenlo_gpmf FILE...
#include <fmt/format.h>

#include "quenlo_tools/geotag/gpmf.hpp"
#include "quenlo_tools/support/json_writer.hpp"
#include "quenlo_tools/types.hpp"
#include "tool_common.hpp"

int main(int argc, char** argv) {
  using namespace quenlo_tools;
  const auto cl = tools::parse_command_line(argc, argv, "FILE...", {});
  return tools::for_each_file(cl.paths, [](const std::string& path) {
    Record records = Record::array();
    for (const geotag::gpmf::GPSRecord& r : geotag::gpmf::parse_bin(path)) {
      Record record = Record::object();
      record["time"] = r.time ? Record(format_datetime(*r.time, "%Y-%m-%dT%H:%M:%S.%f")) : Record();
      Record gps = Record::array();
      for (const geotag::gpmf::GPSPoint& p : r.gps) {
        gps.push_back(
            Record{{"lat", p.lat}, {"lon", p.lon}, {"alt", p.alt}, {"spd", p.spd}, {"s3d", p.s3d}});
      }
      record["gps"] = std::move(gps);
      records.push_back(std::move(record));
    }
    fmt::print("{}\n", json::dump(records, json::Layout::file));
  });
}
