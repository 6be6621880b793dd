/*
 * Carries the records through a fixed order of steps: shift times and headings, validate,
 * optionally rewrite the photos' EXIF, try embedding each description, write the JSON, then log
 * the summary. An image that fails validation or the embedding test stays in the list as an error
 * record, and later steps pick their input with filter_out_errors, so it drops out of the work but
 * not out of the output. A failed EXIF overwrite is different: it is logged and the record stays
 * as it was. The summary, the failure count and the hint are all drawn from the finished list
 * after it has been written, so a run that ends in an error still leaves its descriptions behind.
 */
#include "quenlo_tools/process/process_finalize.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/exif/exif_write.hpp"
#include "quenlo_tools/model/description.hpp"
#include "quenlo_tools/model/descriptions.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/model/utils.hpp"
#include "quenlo_tools/process/process_geotag_properties.hpp"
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

// The stage's log lines keep the name they had when it shared the first
// stage's file: filters and readers of the log go by it.
const log::Logger LOG{"quenlo_tools.process_geotag_properties"};

// Must name every flag that overwrite_exif_tags acts on: a flag missing here would have no effect
// when set alone, because the whole overwrite loop would be skipped.
bool any_overwrite(const FinalizeOptions& o) {
  return o.overwrite_all_EXIF_tags || o.overwrite_EXIF_time_tag || o.overwrite_EXIF_gps_tag ||
         o.overwrite_EXIF_direction_tag || o.overwrite_EXIF_orientation_tag;
}

// "%8d images ..." lines; error types in the order each first occurs.
void log_summary(const Records& descs, const FinalizeOptions& o, const std::string& desc_path) {
  // A vector of pairs keeps the order of first occurrence, which a map would lose. The linear
  // search is cheap as long as there are few distinct error types.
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
    // Counts distinct sequences: five images spread over two sequences give 2. Images without a
    // sequence id add nothing.
    std::unordered_set<std::string> sequences;
    for (const Record* record : filter_out_errors(descs)) {
      if (auto uuid = DescriptionView(*record).sequence_uuid()) sequences.insert(std::move(*uuid));
    }
    LOG.info("{:8d} sequences ready to be uploaded", sequences.size());
  }
  // Duplicates are reported first and as skipped whatever the options say, in line with
  // count_failed, which does not treat them as failures.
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
  // Must equal the record's error type exactly; entries that share a type are told apart by
  // message_prefix.
  std::string_view type;
  std::string_view message_prefix;  // empty: any message of the type
  std::string_view reason;
  std::string_view fix;  // empty when no option helps
};

// Searched from top to bottom, and the first match wins. An entry with an empty prefix therefore
// hides any later entry of the same type, so specific prefixes must come before it. The prefixes
// must also follow the wording of the error messages, or the hint for that failure disappears.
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

// Returns a pointer into the static table, so callers can compare reasons by address. A known type
// with an unlisted message gives null, just like an unknown type.
const FailureReason* reason_of(const Record& error_record) {
  const Record& error = error_record["error"];
  const std::string type = error.value("type", std::string());
  const std::string message = error.value("message", std::string());
  for (const FailureReason& reason : FAILURE_REASONS) {
    // rfind with position 0 is a starts-with test; an empty prefix passes it for any message.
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
    // One unexplained failure is enough to drop the hint. Sharing an error type is not enough
    // either: one image without a GPS position and one without a timestamp are both
    // QuenloGeoTaggingError but match different entries, so the result is empty.
    if (reason == nullptr || (shared != nullptr && reason != shared)) return {};
    shared = reason;
  }
  // Reached with null when there were no failures, or only duplicates.
  if (shared == nullptr) return {};
  std::string hint =
      fmt::format("every failed image failed for the same reason: {}", shared->reason);
  if (!shared->fix.empty()) hint += fmt::format("; {}", shared->fix);
  return hint;
}

// Decides whether the run ends in an error. With 10 records, of which 3 are duplicates and 2 have
// other errors, the result is 2; with duplicates alone it is 0 and the run succeeds.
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

void check_finalize_options(const FinalizeOptions& options) {
  check_time_offset("offset_time", options.offset_time);
  // Rejects NaN and the infinities but sets no bound on size, unlike the time offset, because
  // headings are brought back into one turn afterwards.
  if (!std::isfinite(options.offset_angle)) {
    throw QuenloError(ErrorKind::QuenloBadParameterError,
                      fmt::format("Invalid offset_angle: {} (expected a finite number of degrees)",
                                  options.offset_angle));
  }
}

// Collects the requested changes in one ExifEdit and writes them with a single write() at the end,
// so an exception from an earlier step leaves before anything is written. The returned views point
// at string literals and stay valid after the call.
std::vector<std::string_view> overwrite_exif_tags(const std::string& image_path,
                                                  const Record& record,
                                                  const FinalizeOptions& options) {
  const bool all = options.overwrite_all_EXIF_tags;
  const DescriptionView desc(record);
  std::vector<std::string_view> written;
  ExifEdit edit(image_path);
  if (all || options.overwrite_EXIF_time_tag) {
    edit.add_date_time_original(desc.capture_time());
    written.emplace_back("capture time");
  }
  if (all || options.overwrite_EXIF_gps_tag) {
    edit.add_lat_lon(desc.latitude(), desc.longitude());
    written.emplace_back("GPS position");
  }
  if (all || options.overwrite_EXIF_direction_tag) {
    // Heading and orientation may be absent; then the tag is neither changed nor named in the
    // result, even with overwrite_all_EXIF_tags. Time and position are read without such a test,
    // so the description is expected to have them.
    if (const auto heading = desc.heading()) {
      edit.add_direction(*heading);
      written.emplace_back("direction");
    }
  }
  if (all || options.overwrite_EXIF_orientation_tag) {
    if (const auto orientation = desc.orientation()) {
      edit.add_orientation(*orientation);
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
  // Taken out before the attempt, because a successful attempt moves the description away and the
  // failure handler needs the name for its error record.
  const std::string filename = DescriptionView(desc).filename();
  const std::string path = utils::path_join(import_path, filename);
  return contain_failure(
      [&] {
        // A trial run: the description is added to the edit and checked, but write() is not
        // called. The move comes last, so a failure in an earlier step leaves desc intact.
        ExifEdit edit(path);
        edit.add_image_description(desc_file_to_exif(desc));
        edit.check_embeddable();
        return std::move(desc);
      },
      [&](const std::exception& e) {
        const auto* quenlo = dynamic_cast<const QuenloError*>(&e);
        // InvalidImageDataError is an expected outcome and shows up only in the error record. Any
        // other failure gives an error record as well, plus a warning that names the image.
        if (quenlo == nullptr || quenlo->kind() != ErrorKind::InvalidImageDataError) {
          warning = fmt::format("Unknown error test writing image {}: {}: {}", path,
                                error_kind_name(e), e.what());
        }
        return error_record(e, filename);
      });
}

// An error number of 0 means that the stream failed without setting errno; the message then leaves
// out the number and the system's text.
[[noreturn]] void throw_output_error(int error_number) {
  throw QuenloError(ErrorKind::OSError,
                    error_number != 0
                        ? fmt::format("Failed to write the image descriptions to standard output: "
                                      "[Errno {}] {}",
                                      error_number, std::strerror(error_number))
                        : std::string("Failed to write the image descriptions to standard output"));
}

}  // namespace

// On success desc has been moved from, so callers must go on with the returned record.
Record verify_exif_write(const std::string& import_path, Record& desc) {
  std::string warning;
  Record result = test_exif_write(import_path, desc, warning);
  if (!warning.empty()) LOG.warning("{}", warning);
  return result;
}

void process_finalize(const FinalizeOptions& options, Records descs, std::ostream& out) {
  // Comes before any record is shifted or photo touched, so a bad offset leaves everything as it
  // was.
  check_finalize_options(options);
  // An explicit desc_path is used as given and not joined to the import directory.
  const std::string desc_path =
      options.desc_path
          ? *options.desc_path
          : utils::path_join(options.import_path, settings().IMAGE_DESCRIPTION_FILENAME);

  if (options.offset_time != 0) {
    const Microseconds offset = seconds_to_micros(options.offset_time);
    for (Record* desc : filter_out_errors(descs)) Description(*desc).shift_capture_time(offset);
  }
  // Every description leaves with a heading in [0, 360), offset or not.
  for (Record* desc : filter_out_errors(descs)) {
    Description(*desc).offset_heading(options.offset_angle);
  }

  // Runs after the shifts, so that it judges the values that will be written, and before the
  // overwrite, so that a description that fails here does not reach its photo.
  descs = map_descs(validate_and_fail_desc, std::move(descs));

  // Done before the embedding test, which opens the same photos again and so meets them as
  // rewritten.
  if (any_overwrite(options)) {
    // Holds pointers into descs, which must not be resized or moved while the loop runs.
    const auto targets = filter_out_errors(descs);
    progress::ProgressBar bar("Overwriting EXIF", "images", targets.size());
    for (const Record* desc : targets) {
      // Between photos: each is rewritten whole or not at all.
      interrupt::throw_if_interrupted();
      const std::string path =
          utils::path_join(options.import_path, DescriptionView(*desc).filename());
      // One photo's failure is logged and the loop goes on. The record is not turned into an
      // error, so the image still counts as processed in the summary.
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
    // One slot per image, sized before the workers start, lets each thread store its warning
    // without a lock and keeps the log order independent of which thread finishes first.
    std::vector<std::string> warnings(targets.size());
    progress::ProgressBar bar("Test EXIF writing", "images", targets.size());
    // Each call touches only the record and the warning slot of its own index, which is what
    // allows the calls to run at the same time. Anything else shared by the workers, such as the
    // progress bar, must cope with concurrent use.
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
  // Works because Records is the same vector type that the JSON array uses inside. From here on
  // descs is moved from, and the records are reached through list.
  list.get_ref<Record::array_t&>() = std::move(descs);
  interrupt::throw_if_interrupted();
  if (desc_path == "-") {
    // Cleared so that a stale value from an earlier call is not reported as the cause of a failed
    // write.
    errno = 0;
    json::dump_pieces(list, json::Layout::file, [&out](std::string_view piece) { out << piece; });
    // The flush pushes buffered text out before the stream is tested; without it a write error
    // could surface only after the check had passed.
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
        interrupt::throw_if_interrupted);
  }

  const Records& final_descs = list.get_ref<const Record::array_t&>();
  // Logged before the possible throw below, so a failed run also gets its counts and the place of
  // the description file.
  log_summary(final_descs, options, desc_path);
  const std::size_t failed = count_failed(final_descs);
  // skip_process_errors changes only the wording of the summary and whether this throws; the
  // records written are the same either way.
  if (failed != 0 && !options.skip_process_errors) {
    throw QuenloError(ErrorKind::QuenloProcessError,
                      fmt::format("Failed to process {} images. To skip these errors, specify "
                                  "--skip_process_errors",
                                  failed))
        .with_hint(failure_hint(final_descs));
  }
}

}  // namespace quenlo_tools
