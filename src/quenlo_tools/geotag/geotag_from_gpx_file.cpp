#include "quenlo_tools/geotag/geotag_from_gpx_file.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/exif/exif_read.hpp"
#include "quenlo_tools/geotag/geotag_from_gpx.hpp"
#include "quenlo_tools/model/description.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/progress.hpp"
#include "quenlo_tools/tracks/gpx_reader.hpp"
#include "quenlo_tools/tracks/nmea.hpp"

namespace quenlo_tools::geotag {
namespace {

const log::Logger LOG{"quenlo_tools.geotag.geotag_from_gpx_file"};

Record describe_details(Record record, const ExifPrefetch::Read& details) {
  if (details.details_failure) std::rethrow_exception(details.details_failure);
  Description desc(record);
  desc.set_orientation(details.orientation);
  if (details.make) desc.set_device_make(*details.make);
  if (details.model) desc.set_device_model(*details.model);
  return record;
}

// A file that is not GPX may be the other kind of track a logger writes.
tracks::Track read_track(const std::string& source_path) {
  try {
    return tracks::read_gpx_track(source_path);
  } catch (const QuenloError& e) {
    if (e.kind() != ErrorKind::ParseError ||
        !tracks::nmea::looks_like_nmea(io::FileSource(source_path).read_up_to(4096))) {
      throw;
    }
    throw QuenloError(e).with_hint(source_path +
                                   " looks like an NMEA log: read it with --geotag_source nmea");
  }
}

}  // namespace

// The interpolation of this source: each photo's EXIF is read once, for its
// capture time, and the details the second step adds are kept from that
// same reading.
class GeotagFromGPXFile::Interpolation final : public GeotagFromGPX {
 public:
  Interpolation(std::string image_dir, std::vector<std::string> images,
                std::vector<GPXPoint> points, InterpolationOptions options,
                std::unique_ptr<ExifPrefetch> exif)
      : GeotagFromGPX(std::move(image_dir), std::move(images), std::move(points), options),
        m_exif(std::move(exif)) {}

  std::optional<DateTime> read_image_capture_time(const std::string& image) override {
    return m_exif->capture_time(image);
  }

  std::size_t image_count() const { return images().size(); }

  // The details read with the capture time of `image`.
  const ExifPrefetch::Read& details(const std::string& image) const { return m_exif->get(image); }

 private:
  std::unique_ptr<ExifPrefetch> m_exif;
};

GeotagFromGPXFile::GeotagFromGPXFile(std::string image_dir, std::vector<std::string> images,
                                     const std::string& source_path, InterpolationOptions options) {
  // The photos are read while the track is.
  auto exif = std::make_unique<ExifPrefetch>(image_dir, images);
  tracks::Track track = read_track(source_path);
  if (track.starts.size() > 1) {
    LOG.warning(
        "Found {} tracks in the GPX file {}. Will merge points in all the tracks as a single "
        "track for interpolation",
        track.starts.size(), source_path);
  }
  if (track.zone_offset) {
    LOG.warning(
        "The times in the GPX file {} carry the zone offset {}, which is dropped: each is read "
        "as the clock time written, as the photos' capture times are",
        source_path, *track.zone_offset);
  }
  // Points are in document order, the segments one after the other.
  m_interpolation = std::make_unique<Interpolation>(
      std::move(image_dir), std::move(images), std::move(track.points), options, std::move(exif));
  if (track.zone_offset) m_interpolation->set_dropped_zone_offset(*track.zone_offset);
}

GeotagFromGPXFile::~GeotagFromGPXFile() = default;

Records GeotagFromGPXFile::to_description() {
  Records descs;
  {
    progress::ProgressBar bar("Interpolating", "images", m_interpolation->image_count());
    m_interpolation->set_progress_bar(&bar);
    descs = m_interpolation->to_description();
    m_interpolation->set_progress_bar(nullptr);
    bar.close();
  }

  progress::ProgressBar bar("Processing", "images", descs.size());
  for (Record& desc : descs) {
    if (!is_error(desc)) {
      const std::string filename = DescriptionView(desc).filename();
      // The details were extracted when the photo was read: what fails here
      // is an extraction, never a stopped run.
      desc = record_or_error(filename, [&] {
        return describe_details(std::move(desc), m_interpolation->details(filename));
      });
    }
    bar.update();
  }
  return descs;
}

}  // namespace quenlo_tools::geotag
