#pragma once
// The geotag source for frames sampled from videos with a Camera Motion
// Metadata ("camm") track. CAMM positions carry only their time in the track,
// so the track is anchored at the earliest frame of the video: a point
// `delta` seconds into the track lies `delta` seconds after the first frame.

#include <string>
#include <vector>

#include "quenlo_tools/geotag/video_source.hpp"
#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools::geotag {

class GeotagFromCAMM : public VideoSource {
 public:
  // `source_path`: a video, or a directory whose videos (subdirectories
  // included) are read.
  GeotagFromCAMM(std::string image_dir, const std::string& source_path, double offset_time = 0.0);

 protected:
  // Each point's time is 1970-01-01 00:00:00 plus its `delta`, the form the
  // interpolation anchors at the earliest image. Throws the CAMM parser's
  // failures, and QuenloError(ValueError) for a time beyond any date.
  std::vector<GPXPoint> read_points(const std::string& video) override;
};

}  // namespace quenlo_tools::geotag
