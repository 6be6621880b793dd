/*
 * Runs the geotagging loop over a list of videos fixed at construction. For each video,
 * to_description picks the frames from one listing of the image directory and gets the track from
 * the subclass; it then either turns the frames into error records or lets GeotagFromGPX make
 * their records. The subclass hooks run in the order read_points, before_interpolation,
 * finish_description, and one video is done before the next begins.
 */
#include "quenlo_tools/geotag/video_source.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/geotag/geotag_from_gpx.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/model/geo.hpp"
#include "quenlo_tools/model/utils.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/paths.hpp"
#include "quenlo_tools/support/progress.hpp"
#include "quenlo_tools/video/blackvue_utils.hpp"

namespace quenlo_tools::geotag {
namespace {

const log::Logger LOG{"quenlo_tools.geotag.video_source"};

void fail_frames(Records& out, const QuenloError& error, const std::vector<std::string>& frames) {
  for (const std::string& frame : frames) out.push_back(error_record(error, frame));
}

}  // namespace

std::vector<std::string> list_source_videos(const std::string& source_path) {
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined counts as no directory instead of
  // throwing. It is returned as the only entry, and the trouble shows when the video is read.
  if (std::filesystem::is_directory(source_path, ec)) {
    return utils::get_video_file_list(source_path, false, true);
  }
  return {source_path};
}

bool is_stationary(const std::vector<GPXPoint>& points) {
  std::vector<geo::LatLon> latlons;
  latlons.reserve(points.size());
  for (const GPXPoint& p : points) latlons.emplace_back(p.lat, p.lon);
  return video::blackvue_utils::is_video_stationary(geo::get_max_distance_from_start(latlons));
}

VideoSource::VideoSource(Kind kind, std::string image_dir, const std::string& source_path,
                         Alignment alignment)
    : m_kind(kind),
      m_image_dir(std::move(image_dir)),
      m_videos(list_source_videos(source_path)),
      m_alignment(alignment) {}

Records VideoSource::to_description() {
  const std::vector<std::string> images = utils::get_image_file_list(m_image_dir);
  Records out;
  for (const std::string& video : m_videos) {
    LOG.debug("Processing {} video: {}", m_kind.name, video);
    std::vector<std::string> frames = utils::filter_video_samples(images, video);
    LOG.debug("Found {} sample images from video {}", frames.size(), video);
    // Skipping here, ahead of read_points, saves parsing a video that has nothing to place.
    if (frames.empty()) continue;

    std::vector<GPXPoint> points;
    try {
      points = read_points(video);
      // An empty track is not taken for a stationary one; it goes on to the interpolation with no
      // points.
      if (!points.empty() && is_stationary(points)) {
        LOG.warning("Fail {} sample images due to stationary video {}", frames.size(), video);
        fail_frames(out,
                    QuenloError(ErrorKind::QuenloStationaryVideoError,
                                std::string(m_kind.stationary_message)),
                    frames);
        continue;
      }
      // Inside the try block, so an invalid BlackVue error thrown by this hook also fails just
      // this video's frames.
      before_interpolation(video);
    } catch (const QuenloError& e) {
      if (e.kind() != ErrorKind::QuenloInvalidBlackVueVideoError) throw;
      fail_frames(out, e, frames);
      continue;
    }

    // Built first because it needs frames.size() before `frames` is moved away, and because
    // `interpolation` holds a pointer to it and must be destroyed before it.
    progress::ProgressBar bar(fmt::format("Interpolating {}", utils::path_basename(video)),
                              "images", frames.size());
    GeotagFromGPX interpolation(m_image_dir, std::move(frames), std::move(points), m_alignment);
    interpolation.set_progress_bar(&bar);
    interpolation.set_images_name(fmt::format("frames of video {}", video));
    for (Record& entry : interpolation.to_description()) {
      // Error records from the interpolation pass through unchanged, so the hook can rely on
      // getting a placed description.
      if (!is_error(entry)) finish_description(entry);
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace quenlo_tools::geotag
