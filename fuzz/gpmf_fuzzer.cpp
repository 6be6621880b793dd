// GPMF streams of arbitrary bytes: records or a QuenloError; every GPS9
// sample has its time and fix, every record that has a time can be spread over
// the next second, and a video's track keeps or leaves out every point of the
// stream it is taken from.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/geotag/geotag_from_gopro.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/video/gpmf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlo_tools;
  namespace gpmf = video::gpmf;
  io::MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    const std::vector<gpmf::GPSRecord> records = gpmf::parse_bin(source);
    std::size_t gps5 = 0;
    std::size_t gps9 = 0;
    for (gpmf::GPSRecord r : records) {
      if (r.gps.empty() && r.gps9.empty()) std::abort();  // records are only made with points
      gps5 += r.gps.size();
      gps9 += r.gps9.size();
      for (const gpmf::GPSPoint& p : r.gps9) {
        if (!p.time || !p.fix || !p.dop) std::abort();
      }
      if (r.gps.empty() || !r.time) continue;
      const DateTime until = *r.time + std::chrono::seconds{1};
      gpmf::interpolate_times(r, until);
      if (r.gps.front().time != r.time || *r.gps.back().time > until) std::abort();
    }
    const geotag::GoProTrack track = geotag::track_from_gps_records(records);
    if (track.points.size() + track.without_fix != (gps5 > 0 ? gps5 : gps9)) std::abort();
  } catch (const QuenloError&) {
  }
  return 0;
}
