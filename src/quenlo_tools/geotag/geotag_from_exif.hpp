#pragma once
// The geotag source that takes each photo's position, time, direction,
// altitude, orientation and camera from the photo's own EXIF data.

#include <string>
#include <vector>

#include "quenlo_tools/geotag/geotag_from_generic.hpp"

namespace quenlo_tools::geotag {

class GeotagFromEXIF : public GeotagFromGeneric {
 public:
  // `images` are paths relative to `image_dir`, as listed by the geotag stage.
  GeotagFromEXIF(std::string image_dir, std::vector<std::string> images);

  // One record per listed image, in list order. A photo whose EXIF cannot be
  // read, or that lacks a position or a capture time, gets an error record.
  Records to_description() override;

 private:
  std::string m_image_dir;
  std::vector<std::string> m_images;
};

}  // namespace quenlo_tools::geotag
