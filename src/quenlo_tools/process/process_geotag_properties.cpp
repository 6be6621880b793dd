#include "quenlo_tools/process/process_geotag_properties.hpp"

#include <dirent.h>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/geotag/geotag_from_blackvue.hpp"
#include "quenlo_tools/geotag/geotag_from_camm.hpp"
#include "quenlo_tools/geotag/geotag_from_exif.hpp"
#include "quenlo_tools/geotag/geotag_from_generic.hpp"
#include "quenlo_tools/geotag/geotag_from_gopro.hpp"
#include "quenlo_tools/geotag/geotag_from_gpx_file.hpp"
#include "quenlo_tools/geotag/geotag_from_nmea_file.hpp"
#include "quenlo_tools/model/description.hpp"
#include "quenlo_tools/model/descriptions.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/model/schemas.hpp"
#include "quenlo_tools/model/utils.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/paths.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools {
namespace {

namespace stdfs = std::filesystem;
const log::Logger LOG{"quenlo_tools.process_geotag_properties"};

// What --geotag_source_path must name for a source.
enum class SourcePath {
  none,               // not used
  file,               // an existing regular file
  file_or_directory,  // an existing file or directory; video_import_path when absent
};

// Which images the stage lists for a source.
enum class ImageList {
  import_path,  // the images below the import directory
  track,        // the same, or the frames sampled from video_import_path when given
  none,         // the source finds its images itself
};

struct SourceInputs {
  const GeotagOptions& options;
  std::vector<std::string> images;
  std::string source_path;
};
using SourceFactory = std::unique_ptr<geotag::GeotagFromGeneric> (*)(SourceInputs&);

struct GeotagSourceEntry {
  std::string_view name;
  bool track_based;
  SourcePath path;
  std::string_view not_found;  // the message for a source path that is not there
  ImageList images;
  SourceFactory make;
};

std::unique_ptr<geotag::GeotagFromGeneric> make_exif(SourceInputs& in) {
  return std::make_unique<geotag::GeotagFromEXIF>(in.options.import_path, std::move(in.images));
}

std::unique_ptr<geotag::GeotagFromGeneric> make_gpx(SourceInputs& in) {
  return std::make_unique<geotag::GeotagFromGPXFile>(
      in.options.import_path, std::move(in.images), in.source_path,
      geotag::InterpolationOptions{
          .use_gpx_start_time = in.options.interpolation_use_gpx_start_time,
          .offset_time = in.options.interpolation_offset_time});
}

std::unique_ptr<geotag::GeotagFromGeneric> make_nmea(SourceInputs& in) {
  return std::make_unique<geotag::GeotagFromNMEAFile>(
      in.options.import_path, std::move(in.images), in.source_path,
      geotag::InterpolationOptions{
          .use_gpx_start_time = in.options.interpolation_use_gpx_start_time,
          .offset_time = in.options.interpolation_offset_time});
}

std::unique_ptr<geotag::GeotagFromGeneric> make_gopro(SourceInputs& in) {
  return std::make_unique<geotag::GeotagFromGoPro>(in.options.import_path, in.source_path,
                                                   in.options.interpolation_use_gpx_start_time,
                                                   in.options.interpolation_offset_time);
}

std::unique_ptr<geotag::GeotagFromGeneric> make_blackvue(SourceInputs& in) {
  return std::make_unique<geotag::GeotagFromBlackVue>(in.options.import_path, in.source_path,
                                                      in.options.interpolation_use_gpx_start_time,
                                                      in.options.interpolation_offset_time);
}

// CAMM tracks are anchored at the first frame, so aligning with the track's
// start has no meaning for them.
std::unique_ptr<geotag::GeotagFromGeneric> make_camm(SourceInputs& in) {
  return std::make_unique<geotag::GeotagFromCAMM>(in.options.import_path, in.source_path,
                                                  in.options.interpolation_offset_time);
}

constexpr GeotagSourceEntry GEOTAG_SOURCES[] = {
    {"exif", false, SourcePath::none, "", ImageList::import_path, &make_exif},
    {"gpx", true, SourcePath::file, "GPX file not found: {}", ImageList::track, &make_gpx},
    {"gopro_videos", true, SourcePath::file_or_directory,
     "GoPro video file or directory not found: {}", ImageList::none, &make_gopro},
    {"nmea", true, SourcePath::file, "NMEA file not found: {}", ImageList::track, &make_nmea},
    {"blackvue_videos", true, SourcePath::file_or_directory,
     "BlackVue video file or directory not found: {}", ImageList::none, &make_blackvue},
    {"camm", true, SourcePath::file_or_directory, "CAMM video file or directory not found: {}",
     ImageList::none, &make_camm},
};

[[noreturn]] void file_not_found(const std::string& message) {
  throw QuenloError(ErrorKind::QuenloFileNotFoundError, message);
}

// An import directory that exists but cannot be listed would otherwise look
// empty, and the run would report success on no images.
void check_import_path(const std::string& import_path) {
  std::error_code ec;
  if (!stdfs::is_directory(import_path, ec)) {
    file_not_found(fmt::format("Import directory not found: {}", import_path));
  }
  DIR* handle = ::opendir(import_path.c_str());
  if (handle == nullptr) {
    file_not_found(fmt::format("Import directory cannot be read: {}", import_path) + " (" +
                   fs::os_error_text(errno, import_path) + ")");
  }
  ::closedir(handle);
}

std::string check_source_path(const GeotagSourceEntry& entry, const GeotagOptions& options) {
  std::optional<std::string> path = options.geotag_source_path;
  if (entry.path == SourcePath::file_or_directory && !path) path = options.video_import_path;
  if (!path) file_not_found("Geotag source path is required");
  std::error_code ec;
  const bool ok =
      entry.path == SourcePath::file ? stdfs::is_regular_file(*path, ec) : stdfs::exists(*path, ec);
  if (!ok) file_not_found(fmt::format(fmt::runtime(entry.not_found), *path));
  return *path;
}

std::vector<std::string> list_images(const GeotagSourceEntry& entry, const GeotagOptions& options) {
  if (entry.images == ImageList::track && options.video_import_path) {
    // Only the frames sampled from those videos; skip_subfolders limits which
    // videos count, not which images are listed.
    return utils::filter_video_samples(utils::get_image_file_list(options.import_path, false),
                                       *options.video_import_path, options.skip_subfolders);
  }
  return utils::get_image_file_list(options.import_path, options.skip_subfolders);
}

// Any time offset beyond this moves every capture time out of the years that
// capture time text can hold (0000 to 9999).
constexpr double MAX_OFFSET_TIME = 10000 * 365.2425 * 86400;

}  // namespace

// Both time offsets shift capture times: by `offset_time` when the
// descriptions are finalised, by `interpolation_offset_time` before a track
// source looks a photo up on its track.
void check_time_offset(std::string_view name, double offset) {
  if (!std::isfinite(offset) || std::fabs(offset) > MAX_OFFSET_TIME) {
    throw QuenloError(ErrorKind::QuenloBadParameterError,
                      fmt::format("Invalid {}: {} (expected a finite number of seconds, at most "
                                  "10000 years)",
                                  name, offset));
  }
}

std::vector<std::string> geotag_source_names() {
  std::vector<std::string> names;
  for (const auto& entry : GEOTAG_SOURCES) names.emplace_back(entry.name);
  return names;
}

std::vector<std::string> track_geotag_source_names() {
  std::vector<std::string> names;
  for (const auto& entry : GEOTAG_SOURCES)
    if (entry.track_based) names.emplace_back(entry.name);
  return names;
}

std::vector<std::string> video_geotag_source_names() {
  std::vector<std::string> names;
  for (const auto& entry : GEOTAG_SOURCES)
    if (entry.path == SourcePath::file_or_directory) names.emplace_back(entry.name);
  return names;
}

Record validate_and_fail_desc(Record& desc) {
  try {
    validate_desc(desc);
  } catch (const QuenloError& e) {
    Record out = Record::object();
    out["error"] = describe_error(e);
    // Copied as it stands: a description that failed may hold anything there.
    const auto filename = desc.find(desc_key::FILENAME);
    out["filename"] = filename != desc.end() ? *filename : Record();
    return out;
  }
  return std::move(desc);
}

Records process_geotag_properties(const GeotagOptions& options) {
  check_import_path(options.import_path);

  const GeotagSourceEntry* entry = nullptr;
  for (const auto& candidate : GEOTAG_SOURCES)
    if (candidate.name == options.geotag_source) entry = &candidate;
  if (entry == nullptr) throw std::logic_error("Invalid geotag source " + options.geotag_source);

  SourceInputs inputs{options, {}, {}};
  if (entry->path == SourcePath::none && options.geotag_source_path) {
    std::vector<std::string> readers;
    for (const auto& candidate : GEOTAG_SOURCES)
      if (candidate.path != SourcePath::none) readers.emplace_back(candidate.name);
    LOG.warning(
        "--geotag_source_path {} is ignored: --geotag_source {} does not read it (only {} "
        "do)",
        *options.geotag_source_path, entry->name, text::join(readers, ", "));
  }
  if (entry->path != SourcePath::none) inputs.source_path = check_source_path(*entry, options);
  if (entry->track_based) {
    check_time_offset("interpolation_offset_time", options.interpolation_offset_time);
  }
  if (entry->images != ImageList::none) {
    inputs.images = list_images(*entry, options);
    LOG.debug("Found {} images in {}", inputs.images.size(), options.import_path);
  }

  const auto source = entry->make(inputs);
  Records descs = map_descs(validate_and_fail_desc, source->to_description());
  // An empty run succeeds; said plainly, a wrong folder is not mistaken for
  // a finished one.
  if (descs.empty()) LOG.warning("No images found in {}", options.import_path);
  return descs;
}

}  // namespace quenlo_tools
