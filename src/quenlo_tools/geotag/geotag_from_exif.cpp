/*
 * Builds one record per photo in two passes. The parallel pass opens each photo's EXIF and hands
 * it to describe(), which either fills a description or throws, and the throw becomes that photo's
 * error record. Each task writes only its own slot of a list sized beforehand; the serial pass
 * then logs the warnings and moves the records out.
 */
#include "quenlo_tools/geotag/geotag_from_exif.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/exif/exif_read.hpp"
#include "quenlo_tools/model/description.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/parallel.hpp"
#include "quenlo_tools/support/paths.hpp"
#include "quenlo_tools/support/progress.hpp"

namespace quenlo_tools::geotag {
namespace {

const log::Logger LOG{"quenlo_tools.geotag.geotag_from_exif"};

// The position is checked before the time: a photo with neither reports the
// missing position.
Record describe(const ExifRead& exif, const std::string& filename) {
  // Longitude comes first here, while set_position() takes latitude first; a swap would compile
  // without complaint.
  const auto [lon, lat] = exif.extract_lon_lat();
  if (!lat || !lon) {
    throw QuenloError(ErrorKind::QuenloGeoTaggingError,
                      "Unable to extract GPS Longitude or GPS Latitude from the image");
  }
  const std::optional<DateTime> time = exif.extract_capture_time();
  if (!time) {
    throw QuenloError(ErrorKind::QuenloGeoTaggingError,
                      "Unable to extract timestamp from the image");
  }
  const std::optional<double> direction = exif.extract_direction();

  Record record = Record::object();
  Description desc(record);
  desc.set_position(*lat, *lon);
  desc.set_capture_time(*time);
  desc.set_filename(filename);
  // The one EXIF direction stands for both headings.
  if (direction) desc.set_heading(*direction);
  // A missing altitude, make or model leaves its field unset and is no error, unlike a missing
  // position or time.
  if (const auto altitude = exif.extract_altitude()) desc.set_altitude(*altitude);
  desc.set_orientation(exif.extract_orientation());
  if (auto make = exif.extract_make()) desc.set_device_make(std::move(*make));
  if (auto model = exif.extract_model()) desc.set_device_model(std::move(*model));
  return record;
}

}  // namespace

GeotagFromEXIF::GeotagFromEXIF(std::string image_dir, std::vector<std::string> images)
    : m_image_dir(std::move(image_dir)), m_images(std::move(images)) {}

Records GeotagFromEXIF::to_description() {
  // Photos are read on all CPUs; a photo's warning waits for its turn in the
  // list, so the log reads the same however the reads were spread.
  struct Outcome {
    Record record;
    std::string warning;
  };
  std::vector<Outcome> outcomes(m_images.size());
  progress::ProgressBar bar("Processing", "images", m_images.size());
  parallel::for_each_index(m_images.size(), [&](std::size_t i) {
    const std::string& image = m_images[i];
    Outcome& out = outcomes[i];
    const std::string path = utils::path_join(m_image_dir, image);
    // Stays empty when the constructor throws, which is how the describe() step below knows to
    // leave the error record in place.
    std::optional<ExifRead> exif;
    out.record = contain_failure(
        [&] {
          // Success returns a null record, a placeholder that the describe() step overwrites.
          exif.emplace(path);
          return Record();
        },
        [&](const std::exception& e) {
          // Only a failure to open the EXIF sets a warning; a photo that opens but lacks a
          // position or time gets just its error record here.
          out.warning = fmt::format("Unknown error reading EXIF from image {}: {}: {}", path,
                                    error_kind_name(e), e.what());
          return error_record(e, image);
        });
    if (exif) out.record = record_or_error(image, [&] { return describe(*exif, image); });
    bar.update();
  });

  Records descs;
  descs.reserve(outcomes.size());
  for (Outcome& out : outcomes) {
    if (!out.warning.empty()) LOG.warning("{}", out.warning);
    descs.push_back(std::move(out.record));
  }
  return descs;
}

}  // namespace quenlo_tools::geotag
