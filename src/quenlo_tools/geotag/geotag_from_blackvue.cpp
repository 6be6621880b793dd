/*
 * Supplies the BlackVue-specific steps of a VideoSource: reading the GPS points, finding the
 * camera model and completing each record's description. The model passes from
 * before_interpolation to finish_description through m_model, so the former has to run first for a
 * video. Both parsing steps turn damaged content into one invalid-video error and let other
 * failures through unchanged.
 */
#include "quenlo_tools/geotag/geotag_from_blackvue.hpp"

#include <utility>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/description.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/video/blackvue_utils.hpp"

namespace quenlo_tools::geotag {
namespace {

const log::Logger LOG{"quenlo_tools.geotag.geotag_from_blackvue"};

// Failures that say the file's content is damaged, as opposed to a file that
// cannot be read at all or a run the user stopped.
bool is_parse_failure(const QuenloError& e) {
  return e.kind() == ErrorKind::RangeError || e.kind() == ErrorKind::ParseError ||
         e.kind() == ErrorKind::ChecksumError || e.kind() == ErrorKind::ValueError;
}

// Being noreturn, this lets read_points end its catch block without a return value. The cause goes
// into the log only; the new exception names just the video.
[[noreturn]] void invalid_video(const std::string& video, const QuenloError& cause) {
  LOG.warning("Unable to parse the BlackVue video {}: {}: {}", video, cause.kind_name(),
              cause.what());
  throw QuenloError(ErrorKind::QuenloInvalidBlackVueVideoError,
                    "Unable to parse the BlackVue video: " + video);
}

}  // namespace

GeotagFromBlackVue::GeotagFromBlackVue(std::string image_dir, const std::string& source_path,
                                       bool use_gpx_start_time, double offset_time)
    : VideoSource({"BlackVue", "Stationary BlackVue video"}, std::move(image_dir), source_path,
                  {use_gpx_start_time, false, offset_time}) {}

std::vector<GPXPoint> GeotagFromBlackVue::read_points(const std::string& video) {
  try {
    return video::blackvue_utils::parse_gps_points(video);
  } catch (const QuenloError& e) {
    // A bare throw passes on the original exception with its kind intact.
    if (!is_parse_failure(e)) throw;
    invalid_video(video, e);
  }
}

void GeotagFromBlackVue::before_interpolation(const std::string& video) {
  try {
    // If this throws, m_model keeps its previous value.
    m_model = video::blackvue_utils::find_camera_model(video);
  } catch (const QuenloError& e) {
    if (!is_parse_failure(e)) throw;
    invalid_video(video, e);
  }
  LOG.debug("Found BlackVue camera model {} from video {}", m_model, video);
}

void GeotagFromBlackVue::finish_description(Record& record) {
  Description desc(record);
  desc.set_device_make("Blackvue");
  // An unknown model is left out rather than written as an empty string; the make is set
  // regardless.
  if (!m_model.empty()) desc.set_device_model(m_model);
}

}  // namespace quenlo_tools::geotag
