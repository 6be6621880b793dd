#pragma once
// What the GoPro, CAMM and BlackVue sources share. Each reads the GPS track
// recorded inside a video and places the frames sampled from that video on
// it by the capture time stamped into each frame:
//   for each video: find its frames among the sampled images (a video
//   without frames is not opened), read its track, fail every frame of a
//   video whose points all lie within 10 m of the first (the camera never
//   moved), and let the track interpolation place the others.
// The sources differ only in how they read a track, how its times relate to
// the frames' times, and what they add to a placed frame.

#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/geotag/geotag_from_generic.hpp"
#include "quenlo_tools/geotag/geotag_from_gpx.hpp"
#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools::geotag {

// The videos a source reads: every video below `source_path` (subdirectories
// included, as walked paths) when it is a directory, otherwise the one file.
std::vector<std::string> list_source_videos(const std::string& source_path);

class VideoSource : public GeotagFromGeneric {
 public:
  // One record per frame sampled from the source's videos, video after video;
  // frames of other videos in the image directory get none. Failures to read
  // a track end the run, except QuenloInvalidBlackVueVideoError, which fails
  // every frame of that video while the run goes on.
  Records to_description() override;

  const std::vector<std::string>& videos() const { return m_videos; }

 protected:
  struct Kind {
    std::string_view name;                // "Processing {name} video: ..."
    std::string_view stationary_message;  // of QuenloStationaryVideoError
  };
  using Alignment = InterpolationOptions;

  VideoSource(Kind kind, std::string image_dir, const std::string& source_path,
              Alignment alignment);

  // The track of one video; any order (the interpolation sorts it).
  virtual std::vector<GPXPoint> read_points(const std::string& video) = 0;
  // Runs for a video that moved, before its frames are placed.
  virtual void before_interpolation(const std::string& /*video*/) {}
  // Runs on every description placed from the video's track.
  virtual void finish_description(Record& /*desc*/) {}

 private:
  Kind m_kind;
  std::string m_image_dir;
  std::vector<std::string> m_videos;
  Alignment m_alignment;
};

// True when every point lies within 10 m of the first.
bool is_stationary(const std::vector<GPXPoint>& points);

}  // namespace quenlo_tools::geotag
