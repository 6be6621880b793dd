/*
 * Takes import paths from the command to finished uploads. upload_multiple checks the paths,
 * fetches the user items once and calls upload for each path. There the path and the file type
 * together choose an action, listeners are attached to one event emitter, and an Uploader sends
 * the files or sequences through a Batch. One of those listeners fills a shared list of records,
 * which feeds the reports to the service, the return value and the closing summary. zip_images
 * reads and checks descriptions the same way but writes the archives to a directory instead.
 */
#include "quenlo_tools/upload/upload.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <utility>

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/description.hpp"
#include "quenlo_tools/model/description_file.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/model/geo.hpp"
#include "quenlo_tools/model/utils.hpp"
#include "quenlo_tools/support/digest.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/paths.hpp"
#include "quenlo_tools/support/text.hpp"
#include "quenlo_tools/upload/account.hpp"
#include "quenlo_tools/upload/history.hpp"
#include "quenlo_tools/upload/ipc.hpp"
#include "quenlo_tools/upload/listeners.hpp"
#include "quenlo_tools/upload/record_text.hpp"
#include "quenlo_tools/upload/uploader.hpp"
#include "quenlo_tools/upload/usage_log.hpp"
#include "quenlo_tools/video/blackvue_utils.hpp"

namespace quenlo_tools::upload {
namespace {

const log::Logger LOG{"quenlo_tools.upload"};

// An absent key gives a JSON null, so the history parameters keep the same set of keys whether or
// not the user items hold a value.
Record or_null(const Record& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? Record() : *it;
}

// Throws QuenloGPXEmptyError or QuenloStationaryVideoError for a video that
// is not worth uploading; the caller skips it.
void check_blackvue(const std::string& video_path, const UploadSettings& road) {
  // Returns before the video is parsed, so with the check disabled even a video without GPS points
  // goes on to the upload.
  if (road.disable_blackvue_check) return;
  const auto points = video::blackvue_utils::parse_gps_points(video_path);
  if (points.empty()) {
    throw QuenloError(ErrorKind::QuenloGPXEmptyError, "Empty GPS extracted from " + video_path);
  }
  std::vector<geo::LatLon> latlons;
  latlons.reserve(points.size());
  for (const GPXPoint& p : points) latlons.emplace_back(p.lat, p.lon);
  if (video::blackvue_utils::is_video_stationary(geo::get_max_distance_from_start(latlons))) {
    throw QuenloError(ErrorKind::QuenloStationaryVideoError,
                      "The video is stationary: " + video_path);
  }
}

// Every file below `dir` (hidden directories left out) with the extension,
// in the order of the walk.
std::vector<std::string> files_with_extension(const std::string& dir, std::string_view ext) {
  std::vector<std::string> files;
  utils::FileWalker walker(dir, true);
  while (auto path = walker.next()) {
    // Only the path's extension is lowered, so `ext` must be given in lower case with its dot:
    // "A.MP4" matches ".mp4", but nothing would match ".MP4".
    if (text::to_lower(utils::path_splitext(*path).second) == ext) files.push_back(*path);
  }
  return files;
}

// What the batches of one import path share.
struct Batch {
  // These are references to what upload() holds, so a Batch must not outlive that call. `stats` is
  // the list a listener fills during the uploads, which lets a failure report sum up what was
  // recorded before the error.
  uploader::Uploader& uploader;
  const Record& user_items;
  const std::vector<Record>& stats;
  bool dry_run;
  const UploadSettings& road;

  // Runs the uploads; when one fails for good (those in flight having
  // finished), tells the service (not in a dry run, not on Ctrl-C) and passes
  // the error on.
  template <class Upload>
  auto run(Upload&& upload) -> decltype(upload()) {
    try {
      return upload();
    } catch (const std::exception& e) {
      if (!dry_run && !is_interruption(e))
        api_logging_failed(user_items, summarize(stats), e, road);
      // A bare throw passes on the same exception with its own type, which the QuenloError handler
      // in upload_multiple depends on.
      throw;
    }
  }

  void files(const std::vector<std::string>& paths, bool blackvue) {
    // The whole batch runs inside one call of run, so a failure is reported once for the batch and
    // not once for each file.
    run([&] {
      uploader::for_each_upload(paths.size(), uploader.concurrency(), [&](std::size_t i) {
        // The index counts from 0 in `paths`. The plan's expected sizes are built from the same
        // list in the same order, so the two must not be sorted or filtered apart.
        const uploader::Progress payload = {{"total_sequence_count", paths.size()},
                                            {"sequence_idx", i}};
        if (blackvue) {
          // Only the check is contained here: its failure becomes a warning and skips this one
          // video. An error of the upload below is not caught in this function and reaches run,
          // which ends the batch.
          const bool usable = contain_failure(
              [&] {
                check_blackvue(paths[i], road);
                return true;
              },
              [](const std::exception& e) {
                LOG.warning("Skipping due to: {}", e.what());
                return false;
              });
          if (!usable) return;
        }
        const std::optional<Record> cluster = blackvue ? uploader.upload_blackvue(paths[i], payload)
                                                       : uploader.upload_zipfile(paths[i], payload);
        LOG.debug("Uploaded to cluster: {}", cluster ? dump(*cluster) : "None");
      });
    });
  }
};

// A missing file counts as empty: the upload itself names it.
std::uint64_t size_or_zero(const std::string& file) {
  std::error_code ec;
  // On failure this overload sets `ec` and returns the largest uintmax_t value instead of
  // throwing, so the size means nothing until `ec` has been looked at.
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// The size each item of a batch is expected to have, by its index, before
// its upload is prepared: a file's size; for a sequence, the sizes of its
// images added up (its archive adds headers and descriptions).
std::vector<std::uint64_t> expected_sizes(const std::vector<std::string>& files) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(files.size());
  for (const std::string& file : files) sizes.push_back(size_or_zero(file));
  return sizes;
}

// By sequence, of the photos under `import_path` the descriptions name.
std::vector<std::uint64_t> expected_sizes(const Records& descs, const std::string& import_path) {
  // Keeps the sequences in the order they first appear, which the map alone would lose by sorting
  // its keys. Images of 3, 4 and 5 bytes in sequences "b", "a" and "b" give the sizes 8 and 4.
  std::vector<std::string> uuids;
  std::map<std::string, std::uint64_t> size_of;
  for (const Record& desc : descs) {
    const std::string uuid = text_member(desc, desc_key::SEQUENCE_UUID).value_or("");
    // A sequence is entered before its file name is looked up, so one whose descriptions name no
    // file still has its place in the result, with size 0.
    const auto [it, added] = size_of.try_emplace(uuid, 0);
    if (added) uuids.push_back(uuid);
    if (const auto filename = text_member(desc, desc_key::FILENAME)) {
      it->second += size_or_zero(utils::path_join(import_path, *filename));
    }
  }
  std::vector<std::uint64_t> sizes;
  sizes.reserve(uuids.size());
  for (const std::string& uuid : uuids) sizes.push_back(size_of[uuid]);
  return sizes;
}

}  // namespace

namespace {

// Both ways between a kind and its name go through this one table.
constexpr std::pair<FileType, std::string_view> FILE_TYPE_NAMES[] = {
    {FileType::images, "images"}, {FileType::blackvue, "blackvue"}, {FileType::zip, "zip"}};

}  // namespace

std::string_view file_type_name(FileType file_type) {
  for (const auto& [kind, name] : FILE_TYPE_NAMES)
    if (kind == file_type) return name;
  // Reached only for a value outside the table; the empty name matches no kind when it is looked
  // up again.
  return "";
}

// The match is exact, case included: "Images" gives no kind, and upload then refuses a directory
// given with it.
std::optional<FileType> file_type_named(std::string_view name) {
  for (const auto& [kind, kind_name] : FILE_TYPE_NAMES)
    if (kind_name == name) return kind;
  return std::nullopt;
}

Records read_image_descriptions(const std::string& desc_path, std::size_t* errors) {
  // "-" stands for standard input, so a file of that name has to be given as "./-".
  if (desc_path == "-") {
    const std::string text = fs::read_file("/dev/stdin");
    try {
      return parse_description_file(text, errors);
    } catch (const QuenloError& e) {
      throw QuenloError(ErrorKind::QuenloInvalidDescriptionFile,
                        fmt::format("Invalid JSON stream from stdin: {}", e.what()));
    }
  }
  std::error_code ec;
  // A path whose status cannot be read also gives false here, so it is reported as not found, as
  // is a directory.
  if (!std::filesystem::is_regular_file(desc_path, ec)) {
    throw QuenloError(ErrorKind::QuenloFileNotFoundError,
                      fmt::format("Image description file {} not found. Please process the image "
                                  "directory first",
                                  desc_path));
  }
  // Read outside the try block, so that only a parsing failure is reported as an invalid
  // description file; a failure to read keeps its own error.
  const std::string text = fs::read_file(desc_path);
  try {
    return parse_description_file(text, errors);
  } catch (const QuenloError& e) {
    throw QuenloError(ErrorKind::QuenloInvalidDescriptionFile,
                      fmt::format("Invalid JSON file {}: {}", desc_path, e.what()));
  }
}

// Decides from the text alone by counting how deep the path stands below the start. "a/../b.jpg"
// goes 1, 0, 1 and passes; "a/../../b.jpg" goes 1, 0, -1 and is refused.
bool names_a_file_inside(std::string_view filename) {
  if (filename.empty() || filename.front() == '/') return false;
  int depth = 0;
  for (const std::string_view part : text::split(filename, '/')) {
    if (part == "..") {
      // The depth is tested at each step and not at the end: "../a/b.jpg" would finish at 1
      // although it left the directory with its first part.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

void check_names_inside(const std::string& import_path, const Records& descs) {
  for (const Record& desc : descs) {
    const auto filename = desc.find(desc_key::FILENAME);
    // A description without a text "filename" is passed over here; this check concerns only where
    // a name leads, not whether there is one.
    if (filename != desc.end() && filename->is_string()) {
      const std::string name = filename->get<std::string>();
      if (!names_a_file_inside(name)) {
        throw QuenloError(ErrorKind::QuenloInvalidDescriptionFile,
                          fmt::format("Image outside the import directory {}: {} (a description's "
                                      "\"filename\" is relative to that directory and may not "
                                      "leave it)",
                                      import_path, name));
      }
    }
  }
}

void zip_images(const std::string& import_path, const std::string& zip_dir,
                const std::optional<std::string>& desc_path, const UploadSettings& road) {
  std::error_code ec;
  if (!std::filesystem::is_directory(import_path, ec)) {
    throw QuenloError(ErrorKind::QuenloFileNotFoundError,
                      "Import directory not found: " + import_path);
  }
  const std::string path =
      desc_path.value_or(utils::path_join(import_path, road.image_description_filename));
  const Records descs = read_image_descriptions(path);
  if (descs.empty()) {
    LOG.warning("No images found in {}", path);
    return;
  }
  // All names are checked before the first archive is written, so one bad name stops the command
  // without leaving some of the archives behind.
  check_names_inside(import_path, descs);
  uploader::write_sequence_archives(descs, zip_dir, import_path);
  // Counted as the archives were made: by sequence, a file once in each.
  std::size_t images = 0;
  const auto sequences = uploader::group_sequences(descs);
  for (const auto& sequence : sequences) images += sequence.second.size();
  LOG.info("Wrote {} sequence archives ({} images) into {}", sequences.size(), images, zip_dir);
}

void log_upload_summary(const Record& summary, FileType file_type) {
  // The type of the default decides the type read from the JSON, hence the explicit uint64 here
  // and 0.0 below. A key missing from the summary is logged as zero.
  const auto sequences = summary.value("sequences", std::uint64_t{0});
  switch (file_type) {
    case FileType::images:
      LOG.info("{:8d}  sequences ({} images) uploaded", sequences,
               summary.value("images", std::uint64_t{0}));
      break;
    case FileType::blackvue:
      LOG.info("{:8d}  BlackVue videos uploaded", sequences);
      break;
    case FileType::zip:
      LOG.info("{:8d}  ZIP files uploaded", sequences);
      break;
  }
  LOG.info("{:8.1f}M data in total", summary.value("size", 0.0));
  LOG.info("{:8.1f}M data uploaded", summary.value("uploaded_size", 0.0));
  LOG.info("{:8.1f}s upload time", summary.value("time", 0.0));
}

// The first value present wins: an option of 3 beats a setting of 5, and either one applies even
// when there is an IPC channel. Only with neither does the channel lower the number to 1.
unsigned upload_concurrency(std::optional<unsigned> option, const UploadSettings& road) {
  if (option) return *option;
  if (road.upload_concurrency) return *road.upload_concurrency;
  // A parent reading the IPC messages may expect one upload at a time.
  return ipc::has_channel() ? 1 : DEFAULT_UPLOAD_CONCURRENCY;
}

std::vector<Record> upload(const std::string& import_path, std::string_view file_type,
                           const Record& user_items, const std::optional<std::string>& desc_path,
                           bool dry_run, unsigned concurrency, const UploadSettings& road) {
  const interrupt::InterruptScope interrupts;
  const std::optional<FileType> kind = file_type_named(file_type);
  std::error_code ec;
  const bool is_file = std::filesystem::is_regular_file(import_path, ec);
  // Both flags are false when the path is missing or its status cannot be read, which leads to
  // Action::missing below.
  const bool is_dir = !is_file && std::filesystem::is_directory(import_path, ec);
  Records descs;
  // Descriptions are read only for a directory of images; for the other actions `descs` stays
  // empty, and the history writer gets it that way.
  if (is_dir && kind == FileType::images) {
    const std::string path =
        desc_path.value_or(utils::path_join(import_path, road.image_description_filename));
    std::size_t errors = 0;
    descs = read_image_descriptions(path, &errors);
    if (descs.empty()) {
      LOG.warning("No image in {} is ready to upload: {}", path,
                  errors == 0 ? std::string("it describes none")
                              : fmt::format("all {} failed when processed (see their \"error\" "
                                            "records)",
                                            errors));
    }
    // One id is shared by every description that lacks one, so together they form a single
    // sequence. It has to be set before the sizes are added up and the images uploaded, as both
    // group by it.
    const std::string uuid = utils::uuid4();
    for (Record& desc : descs) {
      if (!desc.contains(desc_key::SEQUENCE_UUID)) Description(desc).set_sequence_uuid(uuid);
    }
  }

  // What goes, tried from the top.
  enum class Action { zip_files, blackvue_files, unknown_file, images, bad_kind, missing };
  const std::string ext = text::to_lower(utils::path_splitext(import_path).second);
  // The first true condition wins. With type "images" a single "A.ZIP" or "A.MP4" is sorted by its
  // extension, while types "zip" and "blackvue" take a single file whatever its extension. An
  // unknown type is an error only for a directory; a file given with it is skipped as unknown.
  const Action action =
      is_file && ((ext == ".zip" && kind == FileType::images) || kind == FileType::zip)
          ? Action::zip_files
      : is_file && ((ext == ".mp4" && kind == FileType::images) || kind == FileType::blackvue)
          ? Action::blackvue_files
      : is_file                              ? Action::unknown_file
      : is_dir && kind == FileType::images   ? Action::images
      : is_dir && kind == FileType::blackvue ? Action::blackvue_files
      : is_dir && kind == FileType::zip      ? Action::zip_files
      : is_dir                               ? Action::bad_kind
                                             : Action::missing;
  std::vector<std::string> files;
  if (action == Action::zip_files || action == Action::blackvue_files) {
    files = is_file
                ? std::vector<std::string>{import_path}
                : files_with_extension(import_path, action == Action::zip_files ? ".zip" : ".mp4");
  }
  // Comes before expected_sizes, which looks up each named file, so a name leading out of the
  // import directory is refused before its file is touched.
  if (action == Action::images) check_names_inside(import_path, descs);

  uploader::EventEmitter emitter;
  // One flag governs both uses of the history, skipping what was uploaded before and recording
  // what is uploaded now, so a dry run does both or neither.
  const bool history_on = !road.history_path.empty() && (!dry_run || road.history_for_dry_run);
  if (history_on) setup_cancel_due_to_duplication(emitter, road);
  BatchPlan plan;
  plan.concurrency = concurrency;
  plan.expected_sizes =
      action == Action::images ? expected_sizes(descs, import_path) : expected_sizes(files);
  if (is_file) plan.import_path = import_path;
  setup_progress_bar(emitter, plan);
  // The listener and this function share the vector: it starts empty and grows as uploads are
  // recorded, so it is summed up only after the switch below.
  const std::shared_ptr<std::vector<Record>> stats = setup_api_stats(emitter);
  setup_upload_log(emitter);
  setup_ipc(emitter);

  Record params = Record::object();
  params["import_path"] = import_path;
  // Records the option as it was given: null when absent, not the default path worked out above.
  params["desc_path"] = desc_path ? Record(*desc_path) : Record();
  params["user_key"] = or_null(user_items, "QNLSettingsUserKey");
  params["organization_key"] = or_null(user_items, "QNLOrganizationKey");
  params["file_type"] = file_type;
  if (history_on) setup_write_upload_history(emitter, params, descs, road);

  // The uploader is given the emitter's address, so the emitter must live longer; being declared
  // first, it is destroyed last. The listeners are attached by now, so no upload starts without
  // them.
  uploader::Uploader uploader(user_items, &emitter, dry_run, uploader::interruptible_sleep,
                              concurrency);
  Batch batch{uploader, user_items, *stats, dry_run, road};
  switch (action) {
    case Action::zip_files:
    case Action::blackvue_files:
      batch.files(files, action == Action::blackvue_files);
      break;
    case Action::unknown_file:
      LOG.warning(
          "Skipping unknown file {}. Only imagery directories, BlackVue videos (.mp4) and ZIP "
          "files (.zip) are supported",
          import_path);
      break;
    case Action::images: {
      const Record clusters = batch.run([&] { return uploader.upload_images(descs, import_path); });
      LOG.debug("Uploaded to cluster: {}", dump(clusters));
      break;
    }
    // The only action that throws by itself. An unknown file or a missing path just logs a warning
    // and gives an empty result, so the caller goes on to its next path.
    case Action::bad_kind:
      throw QuenloError(ErrorKind::QuenloBadParameterError,
                        fmt::format("Invalid file type {}", file_type));
    case Action::missing:
      LOG.warning("Import file or directory not found: {}", import_path);
      break;
  }

  const Record summary = summarize(*stats);
  LOG.debug("Upload summary: {}", dump(summary));
  // A failed batch has already thrown out of run, so a path is never reported both as failed and
  // as finished. Nothing is reported when no upload was recorded.
  if (!stats->empty() && !dry_run) api_logging_finished(user_items, summary, road);
  return *stats;
}

void upload_multiple(const std::vector<std::string>& import_paths, FileType file_type,
                     const std::optional<std::string>& desc_path,
                     const std::optional<std::string>& user_name,
                     const std::optional<std::string>& organization_key, bool dry_run,
                     std::optional<unsigned> concurrency) {
  // Every path is checked before the user items are fetched, so a mistyped last path stops the
  // command before the first one is uploaded.
  for (const std::string& path : import_paths) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      throw QuenloError(ErrorKind::QuenloFileNotFoundError,
                        "Import file or directory not found: " + path);
    }
  }
  const UploadSettings road;
  std::vector<Record> stats;
  try {
    // Fetched once for all paths, and inside the try block so that an error here also goes through
    // the sign-in hint.
    const Record user_items = fetch_user_items(user_name, organization_key);
    const unsigned in_flight = upload_concurrency(concurrency, road);
    for (const std::string& path : import_paths) {
      LOG.info("Uploading import path: {}", path);
      for (Record& record : upload(path, file_type_name(file_type), user_items, desc_path, dry_run,
                                   in_flight, road)) {
        stats.push_back(std::move(record));
      }
    }
  } catch (const QuenloError& e) {
    rethrow_with_sign_in_hint(e, user_name);
  }
  if (stats.empty()) {
    LOG.info("Nothing uploaded. Bye.");
  } else {
    // Adds up the records of all import paths, whereas the service was told of each path
    // separately in upload.
    log_upload_summary(summarize(stats), file_type);
  }
}

}  // namespace quenlo_tools::upload
