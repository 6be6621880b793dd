#include "quenlo_tools/process/process_geotag_properties.hpp"

#include <dirent.h>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/exif/exif_write.hpp"
#include "quenlo_tools/geotag/geotag_from_blackvue.hpp"
#include "quenlo_tools/geotag/geotag_from_camm.hpp"
#include "quenlo_tools/geotag/geotag_from_exif.hpp"
#include "quenlo_tools/geotag/geotag_from_generic.hpp"
#include "quenlo_tools/geotag/geotag_from_gopro.hpp"
#include "quenlo_tools/geotag/geotag_from_gpx_file.hpp"
#include "quenlo_tools/geotag/geotag_from_nmea_file.hpp"
#include "quenlo_tools/model/capture_time.hpp"
#include "quenlo_tools/model/descriptions.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/model/geo.hpp"
#include "quenlo_tools/model/schemas.hpp"
#include "quenlo_tools/model/utils.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/support/json_writer.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/parallel.hpp"
#include "quenlo_tools/support/paths.hpp"
#include "quenlo_tools/support/progress.hpp"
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

bool any_overwrite(const FinalizeOptions& o) {
  return o.overwrite_all_EXIF_tags || o.overwrite_EXIF_time_tag || o.overwrite_EXIF_gps_tag ||
         o.overwrite_EXIF_direction_tag || o.overwrite_EXIF_orientation_tag;
}

void apply_time_offset(Record& desc, Microseconds offset) {
  auto& text = desc.at("QNLCaptureTime");
  text = datetime_to_capture_time(capture_time_to_datetime(text.get_ref<const std::string&>()) +
                                  offset);
}

void apply_angle_offset(Record& desc, double offset_angle) {
  auto heading = desc.find("QNLCompassHeading");
  if (heading == desc.end()) {
    desc["QNLCompassHeading"] = compass_heading(0.0);
    heading = desc.find("QNLCompassHeading");
  }
  for (const char* key : {"TrueHeading", "MagneticHeading"}) {
    auto& value = heading->at(key);
    value = geo::normalize_bearing(value.get<double>() + offset_angle);
  }
}

// "%8d images ..." lines; error types in the order each first occurs.
void log_summary(const Records& descs, const FinalizeOptions& o, const std::string& desc_path) {
  std::vector<std::pair<std::string, std::size_t>> counts;
  std::size_t processed = 0;
  for (const Record& record : descs) {
    if (!is_error(record)) {
      ++processed;
      continue;
    }
    const auto type = record["error"].value("type", std::string());
    auto it = std::find_if(counts.begin(), counts.end(), [&](auto& c) { return c.first == type; });
    if (it == counts.end()) {
      counts.emplace_back(type, 1);
    } else {
      ++it->second;
    }
  }
  LOG.info("{:8d} images read in total", descs.size());
  if (processed != 0) {
    LOG.info("{:8d} images processed and ready to be uploaded", processed);
    std::unordered_set<std::string> sequences;
    for (const Record& record : descs) {
      const auto uuid = record.find("QNLSequenceUUID");
      if (uuid != record.end() && uuid->is_string()) sequences.insert(uuid->get<std::string>());
    }
    LOG.info("{:8d} sequences ready to be uploaded", sequences.size());
  }
  constexpr std::string_view DUPLICATION = "QuenloDuplicationError";
  for (const auto& [type, count] : counts) {
    if (type == DUPLICATION) LOG.warning("{:8d} images skipped due to {}", count, type);
  }
  for (const auto& [type, count] : counts) {
    if (type == DUPLICATION) continue;
    LOG.warning("{:8d} images {} due to {}", count, o.skip_process_errors ? "skipped" : "failed",
                type);
  }
  LOG.info("Check the image description file for details: {}", desc_path);
}

// What a failed image's record says, and what the user can do about it.
struct FailureReason {
  std::string_view type;
  std::string_view message_prefix;  // empty: any message of the type
  std::string_view reason;
  std::string_view fix;  // empty when no option helps
};

constexpr FailureReason FAILURE_REASONS[] = {
    {"QuenloGeoTaggingError", "Unable to extract GPS Longitude or GPS Latitude",
     "its EXIF holds no GPS position",
     "to place the images on a GPS track instead, use --geotag_source gpx or nmea with "
     "--geotag_source_path TRACK_FILE (for frames sampled from videos: --geotag_source "
     "gopro_videos, blackvue_videos or camm)"},
    {"QuenloGeoTaggingError", "Unable to extract timestamp", "its EXIF holds no capture time", ""},
    {"QuenloGeoTaggingError", "No capture time found from the image for interpolation",
     "its EXIF holds no capture time to look up on the track", ""},
    {"QuenloOutsideGPXTrackError", "", "its capture time lies outside the GPS track",
     "if the camera clock was off, shift the images with --interpolation_offset_time SECONDS, "
     "or align the earliest with the track's start with --interpolation_use_gpx_start_time"},
    {"QuenloGPXEmptyError", "", "the geotag source holds no GPS points",
     "check that --geotag_source names the kind of file or video given with "
     "--geotag_source_path"},
    {"QuenloStationaryVideoError", "", "its video did not move", ""},
    {"QuenloInvalidBlackVueVideoError", "", "its BlackVue video cannot be read", ""},
};

const FailureReason* reason_of(const Record& error_record) {
  const Record& error = error_record["error"];
  const std::string type = error.value("type", std::string());
  const std::string message = error.value("message", std::string());
  for (const FailureReason& reason : FAILURE_REASONS) {
    if (reason.type == type && message.rfind(reason.message_prefix, 0) == 0) return &reason;
  }
  return nullptr;
}

// The hint of a failed run: the one reason that all failed images share and
// what to do about it; empty when they failed for different or unknown ones.
std::string failure_hint(const Records& descs) {
  const FailureReason* shared = nullptr;
  for (const Record& record : descs) {
    if (!is_error(record) ||
        record["error"].value("type", std::string()) == "QuenloDuplicationError") {
      continue;
    }
    const FailureReason* reason = reason_of(record);
    if (reason == nullptr || (shared != nullptr && reason != shared)) return {};
    shared = reason;
  }
  if (shared == nullptr) return {};
  std::string hint =
      fmt::format("every failed image failed for the same reason: {}", shared->reason);
  if (!shared->fix.empty()) hint += fmt::format("; {}", shared->fix);
  return hint;
}

std::size_t count_failed(const Records& descs) {
  std::size_t failed = 0;
  for (const Record& record : descs) {
    if (is_error(record) &&
        record["error"].value("type", std::string()) != "QuenloDuplicationError") {
      ++failed;
    }
  }
  return failed;
}

}  // namespace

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
    const auto filename = desc.find("filename");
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

void check_finalize_options(const FinalizeOptions& options) {
  check_time_offset("offset_time", options.offset_time);
  if (!std::isfinite(options.offset_angle)) {
    throw QuenloError(ErrorKind::QuenloBadParameterError,
                      fmt::format("Invalid offset_angle: {} (expected a finite number of degrees)",
                                  options.offset_angle));
  }
}

std::vector<std::string_view> overwrite_exif_tags(const std::string& image_path, const Record& desc,
                                                  const FinalizeOptions& options) {
  const bool all = options.overwrite_all_EXIF_tags;
  std::vector<std::string_view> written;
  ExifEdit edit(image_path);
  if (all || options.overwrite_EXIF_time_tag) {
    edit.add_date_time_original(
        capture_time_to_datetime(desc.at("QNLCaptureTime").get_ref<const std::string&>()));
    written.emplace_back("capture time");
  }
  if (all || options.overwrite_EXIF_gps_tag) {
    edit.add_lat_lon(desc.at("QNLLatitude").get<double>(), desc.at("QNLLongitude").get<double>());
    written.emplace_back("GPS position");
  }
  if (all || options.overwrite_EXIF_direction_tag) {
    if (const auto heading = desc.find("QNLCompassHeading"); heading != desc.end()) {
      edit.add_direction(heading->at("TrueHeading").get<double>());
      written.emplace_back("direction");
    }
  }
  if (all || options.overwrite_EXIF_orientation_tag) {
    if (const auto orientation = desc.find("QNLOrientation"); orientation != desc.end()) {
      edit.add_orientation(orientation->get<int>());
      written.emplace_back("orientation");
    }
  }
  edit.write();
  return written;
}

namespace {

// verify_exif_write with its warning handed back instead of logged, for
// callers that test many images at once.
Record test_exif_write(const std::string& import_path, Record& desc, std::string& warning) {
  const std::string filename = desc.value("filename", std::string());
  const std::string path = utils::path_join(import_path, filename);
  return contain_failure(
      [&] {
        ExifEdit edit(path);
        edit.add_image_description(desc_file_to_exif(desc));
        edit.check_embeddable();
        return std::move(desc);
      },
      [&](const std::exception& e) {
        const auto* quenlo = dynamic_cast<const QuenloError*>(&e);
        if (quenlo == nullptr || quenlo->kind() != ErrorKind::InvalidImageDataError) {
          warning = fmt::format("Unknown error test writing image {}: {}: {}", path,
                                error_kind_name(e), e.what());
        }
        return error_record(e, filename);
      });
}

[[noreturn]] void throw_output_error(int error_number) {
  throw QuenloError(ErrorKind::OSError,
                    error_number != 0
                        ? fmt::format("Failed to write the image descriptions to standard output: "
                                      "[Errno {}] {}",
                                      error_number, std::strerror(error_number))
                        : std::string("Failed to write the image descriptions to standard output"));
}

}  // namespace

Record verify_exif_write(const std::string& import_path, Record& desc) {
  std::string warning;
  Record result = test_exif_write(import_path, desc, warning);
  if (!warning.empty()) LOG.warning("{}", warning);
  return result;
}

void process_finalize(const FinalizeOptions& options, Records descs, std::ostream& out) {
  check_finalize_options(options);
  const std::string desc_path =
      options.desc_path
          ? *options.desc_path
          : utils::path_join(options.import_path, settings().IMAGE_DESCRIPTION_FILENAME);

  if (options.offset_time != 0) {
    const Microseconds offset = seconds_to_micros(options.offset_time);
    for (Record* desc : filter_out_errors(descs)) apply_time_offset(*desc, offset);
  }
  // Every description leaves with a heading in [0, 360), offset or not.
  for (Record* desc : filter_out_errors(descs)) apply_angle_offset(*desc, options.offset_angle);

  descs = map_descs(validate_and_fail_desc, std::move(descs));

  if (any_overwrite(options)) {
    const auto targets = filter_out_errors(descs);
    progress::ProgressBar bar("Overwriting EXIF", "images", targets.size());
    for (const Record* desc : targets) {
      // Between photos: each is rewritten whole or not at all.
      process::throw_if_interrupted();
      const std::string path =
          utils::path_join(options.import_path, desc->value("filename", std::string()));
      contain_failure(
          [&] {
            // The photos are changed for good: the log keeps which, and how.
            const auto written = overwrite_exif_tags(path, *desc, options);
            std::vector<std::string> names(written.begin(), written.end());
            LOG.info("Overwrote the EXIF {} of {}", text::join(names, ", "), path);
          },
          [&](const std::exception& e) {
            LOG.warning("Failed to overwrite EXIF for image {}: {}: {}", path, error_kind_name(e),
                        e.what());
          });
      bar.update();
    }
  }

  {
    // The images are tested on all CPUs; their warnings follow in list order.
    const std::vector<Record*> targets = filter_out_errors(descs);
    std::vector<std::string> warnings(targets.size());
    progress::ProgressBar bar("Test EXIF writing", "images", targets.size());
    parallel::for_each_index(targets.size(), [&](std::size_t i) {
      *targets[i] = test_exif_write(options.import_path, *targets[i], warnings[i]);
      bar.update();
    });
    for (const std::string& warning : warnings) {
      if (!warning.empty()) LOG.warning("{}", warning);
    }
  }

  // Written whatever the summary says, so the file records every failure.
  // The list becomes the JSON array without copying a record, and its text
  // goes out piece by piece: the text of a large run is never held whole.
  Record list = Record::array();
  list.get_ref<Record::array_t&>() = std::move(descs);
  process::throw_if_interrupted();
  if (desc_path == "-") {
    errno = 0;
    json::dump_pieces(list, json::Layout::file, [&out](std::string_view piece) { out << piece; });
    out << '\n' << std::flush;
    // A full disk or a closed pipe must not pass for a written file.
    if (!out) throw_output_error(errno);
  } else {
    // A Ctrl-C during the write keeps the previous file.
    fs::write_file_atomically(
        desc_path,
        [&list](const fs::PieceWriter& write) {
          json::dump_pieces(list, json::Layout::file, write);
        },
        process::throw_if_interrupted);
  }

  const Records& final_descs = list.get_ref<const Record::array_t&>();
  log_summary(final_descs, options, desc_path);
  const std::size_t failed = count_failed(final_descs);
  if (failed != 0 && !options.skip_process_errors) {
    throw QuenloError(ErrorKind::QuenloProcessError,
                      fmt::format("Failed to process {} images. To skip these errors, specify "
                                  "--skip_process_errors",
                                  failed))
        .with_hint(failure_hint(final_descs));
  }
}

}  // namespace quenlo_tools
