// Prints the GPS records of raw GPMF files (a "gpmd" stream copied out of a
// GoPro video) as JSON: one array of records per file, each with its GPS5
// points under "gps" and the fix of its GPSF, its GPS9 samples under "gps9"
// with their own time and fix.
//   quenlo_gpmf FILE...
#include <fmt/format.h>

#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/json_writer.hpp"
#include "quenlo_tools/video/gpmf.hpp"
#include "tool_common.hpp"

namespace {

using namespace quenlo_tools;

template <class T>
Record optional_value(const std::optional<T>& value) {
  return value ? Record(*value) : Record();
}

std::string time_text(DateTime t) {
  return format_datetime(t, "%Y-%m-%dT%H:%M:%S.%f");
}

Record point_record(const video::gpmf::GPSPoint& p, bool gps9) {
  Record point{{"lat", p.lat}, {"lon", p.lon}, {"alt", p.alt}, {"spd", p.spd}, {"s3d", p.s3d}};
  if (gps9) {
    point["time"] = p.time ? Record(time_text(*p.time)) : Record();
    point["dop"] = optional_value(p.dop);
    point["fix"] = optional_value(p.fix);
  }
  return point;
}

}  // namespace

int main(int argc, char** argv) {
  const auto cl = tools::parse_command_line(argc, argv, "FILE...", {});
  return tools::for_each_file(cl.paths, [](const std::string& path) {
    Record records = Record::array();
    for (const video::gpmf::GPSRecord& r : video::gpmf::parse_bin(path)) {
      Record record = Record::object();
      record["time"] = r.time ? Record(time_text(*r.time)) : Record();
      record["fix"] = optional_value(r.fix);
      Record gps = Record::array();
      for (const video::gpmf::GPSPoint& p : r.gps) gps.push_back(point_record(p, false));
      record["gps"] = std::move(gps);
      Record gps9 = Record::array();
      for (const video::gpmf::GPSPoint& p : r.gps9) gps9.push_back(point_record(p, true));
      record["gps9"] = std::move(gps9);
      records.push_back(std::move(record));
    }
    fmt::print("{}\n", json::dump(records, json::Layout::file));
  });
}
