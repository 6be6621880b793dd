#pragma once
// The geotag source for a GPX file (GPX 1.0 or 1.1; see gpx_reader.hpp for
// what is read of it): every segment of every track is read, the segments
// are merged into one track, the photos are placed on it by capture time, and
// orientation, make and model are added from each photo's own EXIF.

#include <memory>
#include <string>
#include <vector>

#include "quenlo_tools/geotag/geotag_from_generic.hpp"
#include "quenlo_tools/geotag/geotag_from_gpx.hpp"
#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools::geotag {

class GeotagFromGPXFile : public GeotagFromGeneric {
 public:
  // Reads the file at once (see read_gpx_track for what it throws) and logs a
  // warning when it holds more than one segment.
  GeotagFromGPXFile(std::string image_dir, std::vector<std::string> images,
                    const std::string& source_path, InterpolationOptions options = {});

  // One record per listed image, as the track interpolation gives them, each
  // description followed by the photo's orientation, make and model.
  Records to_description() override;

  ~GeotagFromGPXFile() override;

 private:
  class Interpolation;
  std::unique_ptr<Interpolation> m_interpolation;
};

}  // namespace quenlo_tools::geotag
