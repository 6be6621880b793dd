#pragma once
// What every reader of a track file gives the sources: the points in the
// order the file holds them, where each segment starts, and what the file
// says of its clock. Times are clock readings as written; the zone each one
// was written with is kept beside it, so that a run may convert them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools::tracks {

// The zone offset of each point's time, in seconds east of UTC ("Z" is 0),
// absent for a time written without one. Most files write every time in one
// zone: that costs one value, not one per point.
class ZoneOffsets {
 public:
  // The zone of the next point's time; points are added in order.
  void push_back(std::optional<std::int32_t> seconds_east);
  // The zone of point `index` (< size()).
  std::optional<std::int32_t> at(std::size_t index) const;
  std::size_t size() const { return m_size; }
  // Whether any time carried a zone.
  bool any() const;

 private:
  std::size_t m_size = 0;
  std::optional<std::int32_t> m_first;
  // Filled only once two points differ: then it holds every point's.
  std::vector<std::optional<std::int32_t>> m_each;
};

struct Track {
  std::vector<GPXPoint> points;
  std::vector<std::size_t> starts;  // where each segment starts among `points`
  // Beside `points`, index for index; empty when the format has no zones.
  ZoneOffsets zones;
  // The first zone offset other than UTC among the times, as written
  // ("+02:00"): dropped like every other, but worth telling the user about.
  std::optional<std::string> zone_offset;
  // The device that recorded the file, when the file names it ("Garmin fenix 5").
  std::string device;
  // The offset of the device's local clock from UTC as the file states it
  // (a FIT activity's local_timestamp - timestamp), in seconds: a hint only.
  std::optional<std::int32_t> device_utc_offset;
};

}  // namespace quenlo_tools::tracks
