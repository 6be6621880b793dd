#pragma once
// Videos whose telemetry records a drive that tests can check positions
// against: a car going straight at a steady speed (or parked), perhaps
// stopping on the way, from a known place and UTC time, written as a GoPro GPMF track, a CAMM track
// or a BlackVue GPS log around a picture that FFmpeg encodes. Shared by the tests, the demo and the
// benchmarks.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/datetime.hpp"
#include "support/mp4_writer.hpp"
#include "support/telemetry_writer.hpp"
#include "support/video_builder.hpp"

namespace quenlo_tools::fixtures {

struct Drive {
  DateTime start;  // UTC time of second 0
  double lat = 48.1371;
  double lon = 11.5754;
  double alt = 520.0;
  double speed = 10.0;               // metres per second; 0 parks the car
  double bearing = 0.0;              // degrees clockwise from north
  std::optional<double> stop_after;  // seconds; the car stands from then on

  // Where the car is `seconds` after the start.
  GPXPoint at(double seconds) const;
};

// One GPMF payload per second for seconds [0, seconds): GPSU at the second,
// `per_second` fixes spread evenly over it, in the streams asked for (GPS9
// samples at their own times).
mp4::Track gopro_track(const Drive& drive, int seconds, int per_second = 18,
                       const telemetry::GoProStreams& streams = {});

// CAMM type 5 samples, `per_second` a second over [0, seconds]; a sample `d`
// seconds into the track holds the position `d` seconds into the drive.
mp4::Track camm_track(const Drive& drive, int seconds, int per_second = 10);

// A BlackVue "free" box: a GPS log with one RMC and one GGA fix a second for
// seconds [first, last] of the drive, stamped with a camera clock that runs
// `utc_offset_hours` ahead of UTC, and a "cprt" box naming `model` (none when
// empty).
std::string blackvue_box(const Drive& drive, int first, int last, int utc_offset_hours = 9,
                         const std::string& model = "DR900S-2CH");

// The kinds of telemetry video the generators can write; gopro_gps9 writes
// GPS9 samples only, as newer GoPro cameras do.
enum class Telemetry { gopro, gopro_gps9, camm, blackvue };

// A video of `seconds` seconds whose recording starts at the drive's start
// (its creation time is start + seconds, when the recording ended), carrying
// the drive in the given telemetry. The BlackVue log covers the whole video
// despite the 1.8 s its reader takes off every fix.
void make_drive_video(const std::filesystem::path& path, Telemetry telemetry, const Drive& drive,
                      int seconds, VideoRecipe picture = {});

}  // namespace quenlo_tools::fixtures
