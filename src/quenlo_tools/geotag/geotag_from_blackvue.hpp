#pragma once
// The geotag source for frames sampled from BlackVue dash camera recordings,
// whose GPS log and model name live inside the MP4 file. The log's times are
// shifted to UTC by its parser; each placed frame gets the make "Blackvue"
// and the camera's model.
//
// A recording whose GPS log or boxes cannot be parsed fails its own frames
// (QuenloInvalidBlackVueVideoError "Unable to parse the BlackVue video:
// {path}", one record each) and the run goes on with the next recording: one
// damaged file on a dash camera's card must not stop the whole card.

#include <string>
#include <vector>

#include "quenlo_tools/geotag/video_source.hpp"
#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools::geotag {

class GeotagFromBlackVue : public VideoSource {
 public:
  // `source_path`: a video, or a directory whose videos (subdirectories
  // included) are read.
  GeotagFromBlackVue(std::string image_dir, const std::string& source_path,
                     bool use_gpx_start_time = false, double offset_time = 0.0);

 protected:
  // Throws QuenloError(QuenloInvalidBlackVueVideoError) when the boxes or the
  // GPS log cannot be parsed; lets a file that cannot be read (OSError) and
  // an interruption through.
  std::vector<GPXPoint> read_points(const std::string& video) override;
  // Reads the camera model (only for a video that moved).
  void before_interpolation(const std::string& video) override;
  void finish_description(Record& desc) override;

 private:
  std::string m_model;
};

}  // namespace quenlo_tools::geotag
