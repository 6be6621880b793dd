#include "quenlo_tools/upload/upload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/capture_time.hpp"
#include "quenlo_tools/model/description_file.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/model/geo.hpp"
#include "quenlo_tools/model/utils.hpp"
#include "quenlo_tools/support/digest.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/http.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/support/json_writer.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/paths.hpp"
#include "quenlo_tools/support/progress.hpp"
#include "quenlo_tools/support/text.hpp"
#include "quenlo_tools/upload/api_v4.hpp"
#include "quenlo_tools/upload/authenticate.hpp"
#include "quenlo_tools/upload/config.hpp"
#include "quenlo_tools/upload/ipc.hpp"
#include "quenlo_tools/upload/upload_api_v4.hpp"
#include "quenlo_tools/video/blackvue_utils.hpp"

namespace quenlo_tools::upload {
namespace {

const log::Logger LOG{"quenlo_tools.upload"};

constexpr double MB = 1024.0 * 1024.0;
// An upload shorter than this gets no rate in its log line.
constexpr double MIN_RATE_SECONDS = 0.1;

std::string dump(const Record& value) {
  return json::dump(value, json::Layout::embedded);
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> text_member(const Record& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

Record or_null(const Record& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? Record() : *it;
}

// The descriptions of one sequence, by capture time, equal times in file order.
Records sequence_descs(const Records& descs, const std::string& uuid) {
  std::vector<std::pair<DateTime, const Record*>> selected;
  for (const Record& desc : descs) {
    if (text_member(desc, "QNLSequenceUUID") != uuid) continue;
    DateTime time{};
    try {
      time = capture_time_to_datetime(desc.at("QNLCaptureTime").get<std::string>());
    } catch (const std::exception&) {
      // Unvalidated records may lack it; they keep their place at the start.
    }
    selected.emplace_back(time, &desc);
  }
  std::stable_sort(selected.begin(), selected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Records out;
  for (const auto& [time, desc] : selected) out.push_back(*desc);
  return out;
}

// Throws QuenloGPXEmptyError or QuenloStationaryVideoError for a video that
// is not worth uploading; the caller skips it.
void check_blackvue(const std::string& video_path, const UploadSettings& road) {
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
    if (text::to_lower(utils::path_splitext(*path).second) == ext) files.push_back(*path);
  }
  return files;
}

// What the batches of one import path share.
struct Batch {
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
      throw;
    }
  }

  void files(const std::vector<std::string>& paths, bool blackvue) {
    run([&] {
      uploader::for_each_upload(paths.size(), uploader.concurrency(), [&](std::size_t i) {
        const uploader::Progress payload = {{"total_sequence_count", paths.size()},
                                            {"sequence_idx", i}};
        if (blackvue) {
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

// The size each item of a batch is expected to have, by its index, before
// its upload is prepared: a file's size; for a sequence, the sizes of its
// images added up (its archive adds headers and descriptions).
std::vector<std::uint64_t> expected_sizes(const std::vector<std::string>& files) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(files.size());
  for (const std::string& file : files) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    sizes.push_back(ec ? 0 : static_cast<std::uint64_t>(size));
  }
  return sizes;
}

std::vector<std::uint64_t> expected_sizes(const Records& joined_descs) {
  std::vector<std::string> uuids;
  std::map<std::string, std::uint64_t> size_of;
  for (const Record& desc : joined_descs) {
    const std::string uuid = text_member(desc, "QNLSequenceUUID").value_or("");
    const auto [it, added] = size_of.try_emplace(uuid, 0);
    if (added) uuids.push_back(uuid);
    if (const auto filename = text_member(desc, "filename")) {
      it->second += expected_sizes(std::vector<std::string>{*filename}).front();
    }
  }
  std::vector<std::uint64_t> sizes;
  sizes.reserve(uuids.size());
  for (const std::string& uuid : uuids) sizes.push_back(size_of[uuid]);
  return sizes;
}

std::string mib(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / MB);
}

// How log lines and bars name an upload.
std::string upload_name(const uploader::Progress& payload) {
  if (const auto uuid = text_member(payload, "sequence_uuid")) return "sequence " + *uuid;
  return std::string(utils::path_basename(text_member(payload, "import_path").value_or("")));
}

std::string position_in_batch(const uploader::Progress& payload) {
  return fmt::format("({}/{})", payload.value("sequence_idx", 0) + 1,
                     payload.value("total_sequence_count", 0));
}

}  // namespace

std::string_view file_type_name(FileType file_type) {
  switch (file_type) {
    case FileType::images:
      return "images";
    case FileType::blackvue:
      return "blackvue";
    case FileType::zip:
      return "zip";
  }
  return "";
}

std::optional<FileType> file_type_named(std::string_view name) {
  for (const FileType kind : {FileType::images, FileType::blackvue, FileType::zip}) {
    if (file_type_name(kind) == name) return kind;
  }
  return std::nullopt;
}

Records read_image_descriptions(const std::string& desc_path, std::size_t* errors) {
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
  if (!std::filesystem::is_regular_file(desc_path, ec)) {
    throw QuenloError(ErrorKind::QuenloFileNotFoundError,
                      fmt::format("Image description file {} not found. Please process the image "
                                  "directory first",
                                  desc_path));
  }
  const std::string text = fs::read_file(desc_path);
  try {
    return parse_description_file(text, errors);
  } catch (const QuenloError& e) {
    throw QuenloError(ErrorKind::QuenloInvalidDescriptionFile,
                      fmt::format("Invalid JSON file {}: {}", desc_path, e.what()));
  }
}

bool names_a_file_inside(std::string_view filename) {
  if (filename.empty() || filename.front() == '/') return false;
  int depth = 0;
  for (const std::string_view part : text::split(filename, '/')) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

Records join_paths(const std::string& import_path, const Records& descs) {
  Records joined;
  joined.reserve(descs.size());
  for (const Record& desc : descs) {
    Record copy = desc;
    const auto filename = desc.find("filename");
    if (filename != desc.end() && filename->is_string()) {
      const std::string name = filename->get<std::string>();
      // A description file from elsewhere must not make the upload read, and
      // send, any file the user can read.
      if (!names_a_file_inside(name)) {
        throw QuenloError(ErrorKind::QuenloInvalidDescriptionFile,
                          fmt::format("Image outside the import directory {}: {} (a description's "
                                      "\"filename\" is relative to that directory and may not "
                                      "leave it)",
                                      import_path, name));
      }
      copy["filename"] = utils::path_join(import_path, name);
    }
    joined.push_back(std::move(copy));
  }
  return joined;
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
  uploader::write_sequence_archives(join_paths(import_path, descs), zip_dir);
  // Counted as the archives were made: by sequence, a file once in each.
  std::size_t images = 0;
  const auto sequences = uploader::group_sequences(descs);
  for (const auto& sequence : sequences) images += sequence.second.size();
  LOG.info("Wrote {} sequence archives ({} images) into {}", sequences.size(), images, zip_dir);
}

std::filesystem::path history_desc_path(const std::string& md5sum, const UploadSettings& road) {
  const bool hexadecimal =
      md5sum.size() >= 4 && std::all_of(md5sum.begin(), md5sum.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      });
  if (!hexadecimal) throw QuenloError(ErrorKind::ValueError, "Invalid md5sum " + md5sum);
  return road.history_path / md5sum.substr(0, 2) / (md5sum.substr(2) + ".json");
}

bool is_uploaded(const std::string& md5sum, const UploadSettings& road) {
  if (road.history_path.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(history_desc_path(md5sum, road), ec);
}

void write_history(const std::string& md5sum, const Record& params, const Record& summary,
                   const std::optional<Records>& descs, const UploadSettings& road) {
  if (road.history_path.empty()) return;
  const std::filesystem::path path = history_desc_path(md5sum, road);
  LOG.debug("Writing upload history: {}", path.string());
  Record history = Record::object();
  history["params"] = params;
  history["summary"] = summary;
  if (descs) history["descs"] = Record(*descs);
  std::filesystem::create_directories(path.parent_path());
  // A file that is there marks the content as uploaded: never half of one.
  fs::write_file_atomically(path, dump(history));
}

void setup_cancel_due_to_duplication(uploader::EventEmitter& emitter, const UploadSettings& road) {
  emitter.on(uploader::UPLOAD_START, [road](uploader::Progress& payload) {
    const auto md5sum = text_member(payload, "md5sum");
    if (!md5sum || !is_uploaded(*md5sum, road)) return;
    const std::string history = history_desc_path(*md5sum, road).string();
    if (const auto uuid = text_member(payload, "sequence_uuid")) {
      LOG.info("Sequence {} has been uploaded already. Check the upload history at {}", *uuid,
               history);
    } else {
      const std::string name =
          std::string(utils::path_basename(text_member(payload, "import_path").value_or("")));
      LOG.info("File {} has been uploaded already. Check the upload history at {}", name, history);
    }
    throw uploader::upload_cancelled();
  });
}

void setup_write_upload_history(uploader::EventEmitter& emitter, const Record& params,
                                const std::optional<Records>& descs, const UploadSettings& road) {
  emitter.on(uploader::UPLOAD_FINISHED, [params, descs, road](uploader::Progress& payload) {
    const std::string md5sum = text_member(payload, "md5sum").value_or("");
    std::optional<Records> selected;
    const auto uuid = text_member(payload, "sequence_uuid");
    if (uuid && descs) selected = sequence_descs(*descs, *uuid);
    contain_failure([&] { write_history(md5sum, params, payload, selected, road); },
                    [&](const std::exception& e) {
                      LOG.warning("Error writing upload history {}: {}", md5sum, e.what());
                    });
  });
}

void setup_progress_bar(uploader::EventEmitter& emitter, const BatchPlan& plan) {
  if (plan.concurrency > 1) {
    setup_batch_progress_bar(emitter, plan);
    return;
  }
  auto bar = std::make_shared<std::unique_ptr<progress::ProgressBar>>();
  emitter.on(uploader::UPLOAD_FETCH_OFFSET, [bar](uploader::Progress& payload) {
    bar->reset();
    const auto n = payload.value("sequence_idx", 0) + 1;
    const auto total = payload.value("total_sequence_count", 0);
    const auto import_path = text_member(payload, "import_path");
    const std::string label =
        import_path
            ? fmt::format("Uploading {} ({}/{})", utils::path_basename(*import_path), n, total)
            : fmt::format("Uploading ({}/{})", n, total);
    *bar = std::make_unique<progress::ProgressBar>(
        label, "B", payload.value("entity_size", std::uint64_t{0}), /*bytes=*/true,
        payload.value("offset", std::uint64_t{0}), /*terminal_only=*/true);
  });
  emitter.on(uploader::UPLOAD_PROGRESS, [bar](uploader::Progress& payload) {
    if (*bar) (*bar)->update(payload.value("chunk_size", std::uint64_t{0}));
  });
  emitter.on(uploader::UPLOAD_END, [bar](uploader::Progress&) { bar->reset(); });
}

void setup_batch_progress_bar(uploader::EventEmitter& emitter, const BatchPlan& plan) {
  // The bar's total is the size of every upload begun (known then) and the
  // expected size of every one that comes after the last begun; uploads
  // skipped before it are out of the count.
  struct State {
    std::vector<std::uint64_t> expected;
    std::map<std::size_t, std::uint64_t> entity_size;  // of the uploads begun
    std::map<std::size_t, std::uint64_t> counted;      // bytes on the bar, per upload
    std::unique_ptr<progress::ProgressBar> bar;
    std::string label_prefix;

    std::uint64_t total() const {
      std::uint64_t sum = 0;
      for (const auto& [index, size] : entity_size) sum += size;
      const std::size_t after = entity_size.empty() ? 0 : entity_size.rbegin()->first + 1;
      for (std::size_t i = after; i < expected.size(); ++i) sum += expected[i];
      return sum;
    }
  };
  auto state = std::make_shared<State>();
  state->expected = plan.expected_sizes;
  state->label_prefix = plan.import_path.empty()
                            ? std::string("Uploading")
                            : fmt::format("Uploading {}", utils::path_basename(plan.import_path));
  const auto index_of = [](const uploader::Progress& payload) {
    return payload.value("sequence_idx", std::size_t{0});
  };
  emitter.on(uploader::UPLOAD_START, [state, index_of](uploader::Progress& payload) {
    const std::size_t index = index_of(payload);
    state->entity_size[index] = payload.value("entity_size", std::uint64_t{0});
    const std::string label =
        fmt::format("{} ({}/{})", state->label_prefix, state->entity_size.rbegin()->first + 1,
                    payload.value("total_sequence_count", 0));
    if (!state->bar) {
      state->bar = std::make_unique<progress::ProgressBar>(label, "B", state->total(),
                                                           /*bytes=*/true, 0,
                                                           /*terminal_only=*/true);
    } else {
      state->bar->set_label(label);
      state->bar->set_total(state->total());
    }
  });
  emitter.on(uploader::UPLOAD_FETCH_OFFSET, [state, index_of](uploader::Progress& payload) {
    // What the server holds already was not sent now: it moves the bar
    // without counting in the rate.
    std::uint64_t& counted = state->counted[index_of(payload)];
    const std::uint64_t offset = payload.value("offset", std::uint64_t{0});
    if (state->bar && offset > counted) state->bar->skip(offset - counted);
    counted = std::max(counted, offset);
  });
  emitter.on(uploader::UPLOAD_PROGRESS, [state, index_of](uploader::Progress& payload) {
    const std::uint64_t length = payload.value("chunk_size", std::uint64_t{0});
    state->counted[index_of(payload)] += length;
    if (state->bar) state->bar->update(length);
  });
}

void setup_upload_log(uploader::EventEmitter& emitter) {
  emitter.on(uploader::UPLOAD_START, [](uploader::Progress& payload) {
    const std::uint64_t size = payload.value("entity_size", std::uint64_t{0});
    if (payload.contains("sequence_uuid")) {
      LOG.info("Uploading {} {}: {} images, {}", upload_name(payload), position_in_batch(payload),
               payload.value("sequence_image_count", 0), mib(size));
    } else {
      LOG.info("Uploading {} {}: {}", upload_name(payload), position_in_batch(payload), mib(size));
    }
  });
  emitter.on(uploader::UPLOAD_FETCH_OFFSET, [](uploader::Progress& payload) {
    const std::uint64_t offset = payload.value("offset", std::uint64_t{0});
    if (offset == 0) return;
    LOG.info("Uploading {}: resuming at {} of {}", upload_name(payload), mib(offset),
             mib(payload.value("entity_size", std::uint64_t{0})));
  });
  emitter.on(uploader::UPLOAD_END, [](uploader::Progress& payload) {
    const std::uint64_t sent = payload.value("entity_size", std::uint64_t{0}) -
                               payload.value("upload_first_offset", std::uint64_t{0});
    const double seconds = payload.value("upload_total_time", 0.0);
    // A rate over a few milliseconds says nothing.
    const std::string rate =
        seconds >= MIN_RATE_SECONDS
            ? fmt::format(" ({}/s)",
                          mib(static_cast<std::uint64_t>(static_cast<double>(sent) / seconds)))
            : std::string();
    LOG.info("Uploaded {} {}: {} in {:.1f} s{}", upload_name(payload), position_in_batch(payload),
             mib(sent), seconds, rate);
  });
}

std::shared_ptr<std::vector<Record>> setup_api_stats(uploader::EventEmitter& emitter) {
  auto stats = std::make_shared<std::vector<Record>>();
  // The record of the transfer that ended last: finish_upload's cluster id
  // reaches it afterwards.
  auto last = std::make_shared<std::optional<std::size_t>>();
  emitter.on(uploader::UPLOAD_START, [](uploader::Progress& payload) {
    payload["upload_start_time"] = now_seconds();
    payload["upload_total_time"] = 0.0;
  });
  emitter.on(uploader::UPLOAD_FETCH_OFFSET, [](uploader::Progress& payload) {
    payload["upload_last_restart_time"] = now_seconds();
    const std::uint64_t offset = payload.value("offset", std::uint64_t{0});
    const auto first = payload.find("upload_first_offset");
    payload["upload_first_offset"] =
        first == payload.end() ? offset : std::min(offset, first->get<std::uint64_t>());
  });
  emitter.on(uploader::UPLOAD_INTERRUPTED, [](uploader::Progress& payload) {
    const auto restart = payload.find("upload_last_restart_time");
    if (restart == payload.end()) return;
    payload["upload_total_time"] =
        payload["upload_total_time"].get<double>() + (now_seconds() - restart->get<double>());
    payload.erase("upload_last_restart_time");
  });
  emitter.on(uploader::UPLOAD_END, [stats, last](uploader::Progress& payload) {
    const double now = now_seconds();
    payload["upload_end_time"] = now;
    if (const auto restart = payload.find("upload_last_restart_time"); restart != payload.end()) {
      payload["upload_total_time"] =
          payload["upload_total_time"].get<double>() + (now - restart->get<double>());
    }
    stats->push_back(payload);
    *last = stats->size() - 1;
  });
  emitter.on(uploader::UPLOAD_FINISHED, [stats, last](uploader::Progress& payload) {
    if (*last && payload.contains("cluster_id"))
      (*stats)[**last]["cluster_id"] = payload["cluster_id"];
  });
  return stats;
}

void setup_ipc(uploader::EventEmitter& emitter) {
  for (std::string_view event : {uploader::UPLOAD_START, uploader::UPLOAD_FETCH_OFFSET,
                                 uploader::UPLOAD_PROGRESS, uploader::UPLOAD_END}) {
    emitter.on(event, [event](uploader::Progress& payload) {
      LOG.debug("Sending {} via IPC: {}", event, dump(payload));
      ipc::send(event, payload);
    });
  }
}

double overlap_factor(std::vector<std::pair<double, double>> spans) {
  double spanned = 0;
  for (const auto& [start, end] : spans) spanned += std::max(end - start, 0.0);
  if (spanned <= 0) return 1.0;
  std::sort(spans.begin(), spans.end());
  double covered = 0;
  double reach = -std::numeric_limits<double>::infinity();
  for (const auto& [start, end] : spans) {
    const double from = std::max(start, reach);
    if (end > from) covered += end - from;
    reach = std::max(reach, end);
  }
  // Uploads one after another cover their spans once: their time stays the
  // sum of their attempts, to the last digit.
  if (covered >= spanned * (1 - 1e-9)) return 1.0;
  return covered / spanned;
}

Record summarize(const std::vector<Record>& stats) {
  std::uint64_t images = 0;
  double size = 0, uploaded = 0, time = 0;
  std::vector<std::pair<double, double>> spans;
  for (const Record& record : stats) {
    images += record.value("sequence_image_count", std::uint64_t{0});
    const auto entity = static_cast<double>(record.value("entity_size", std::uint64_t{0}));
    size += entity;
    uploaded += entity - static_cast<double>(record.value("upload_first_offset", std::uint64_t{0}));
    time += record.value("upload_total_time", 0.0);
    spans.emplace_back(record.value("upload_start_time", 0.0),
                       record.value("upload_end_time", 0.0));
  }
  time *= overlap_factor(spans);
  Record summary = Record::object();
  summary["images"] = images;
  summary["sequences"] = stats.size();
  summary["size"] = text::round_to(size / MB, 4);
  summary["uploaded_size"] = text::round_to(uploaded / MB, 4);
  summary["speed"] = time > 0 ? text::round_to(uploaded / MB / time, 4) : 0.0;
  summary["time"] = text::round_to(time, 4);
  return summary;
}

void log_upload_summary(const Record& summary, FileType file_type) {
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

namespace {

void send_usage_log(const Record& user_items, std::string_view action, const Record& properties) {
  try {
    api_v4::logging(text_member(user_items, "user_upload_token").value_or(""), action, properties);
  } catch (const http::StatusError& e) {
    const std::string details =
        e.response() != nullptr ? upload_api_v4::wrap_http_exception(e).what() : e.what();
    LOG.warning("Error from API Logging for action {}: {}", action, details);
  } catch (const std::exception& e) {
    if (ends_the_run(e)) throw;
    LOG.warning("Error from API Logging for action {}: {}", action, e.what());
  }
}

}  // namespace

void api_logging_finished(const Record& user_items, const Record& summary,
                          const UploadSettings& road) {
  if (road.disable_api_logging) return;
  LOG.debug("API Logging for action {}: {}", api_v4::UPLOAD_FINISHED_UPLOAD, dump(summary));
  send_usage_log(user_items, api_v4::UPLOAD_FINISHED_UPLOAD, summary);
}

void api_logging_failed(const Record& user_items, const Record& summary,
                        const std::exception& error, const UploadSettings& road) {
  if (road.disable_api_logging) return;
  Record properties = summary;
  properties["reason"] = error_kind_name(error);
  LOG.debug("API Logging for action {}: {}", api_v4::UPLOAD_FAILED_UPLOAD, dump(summary));
  send_usage_log(user_items, api_v4::UPLOAD_FAILED_UPLOAD, properties);
}

Record fetch_user_items(const std::optional<std::string>& user_name,
                        const std::optional<std::string>& organization_key) {
  Record user_items;
  if (!user_name) {
    const std::vector<Record> accounts = config::list_all_users();
    if (accounts.empty()) {
      throw QuenloError(ErrorKind::QuenloBadParameterError,
                        "No Quenlo account found. Add one with --user_name")
          .with_hint(
              "run `quenlo_tool authenticate` to sign in and store an account, then upload "
              "again");
    }
    if (accounts.size() > 1) {
      throw QuenloError(ErrorKind::QuenloBadParameterError,
                        "Found multiple Quenlo accounts. Please specify one with --user_name")
          .with_hint("the stored accounts are " + text::join(config::list_user_names(), ", "));
    }
    user_items = accounts.front();
  } else {
    user_items = authenticate::authenticate_user(*user_name);
  }
  if (organization_key) {
    try {
      const http::Response answer = api_v4::fetch_organization(
          text_member(user_items, "user_upload_token").value_or(""), *organization_key);
      LOG.info("Uploading to organization: {}", dump(answer.json()));
    } catch (const http::StatusError& e) {
      if (e.response() == nullptr) throw;
      std::throw_with_nested(authenticate::wrap_http_exception(e));
    }
    user_items["QNLOrganizationKey"] = *organization_key;
  }
  return user_items;
}

unsigned upload_concurrency(std::optional<unsigned> option, const UploadSettings& road) {
  if (option) return *option;
  if (road.upload_concurrency) return *road.upload_concurrency;
  // A parent reading the IPC messages may expect one upload at a time.
  return ipc::has_channel() ? 1 : DEFAULT_UPLOAD_CONCURRENCY;
}

std::vector<Record> upload(const std::string& import_path, std::string_view file_type,
                           const Record& user_items, const std::optional<std::string>& desc_path,
                           bool dry_run, unsigned concurrency, const UploadSettings& road) {
  const process::InterruptScope interrupts;
  const std::optional<FileType> kind = file_type_named(file_type);
  std::error_code ec;
  const bool is_file = std::filesystem::is_regular_file(import_path, ec);
  const bool is_dir = !is_file && std::filesystem::is_directory(import_path, ec);
  Records descs;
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
    const std::string uuid = utils::uuid4();
    for (Record& desc : descs) {
      if (!desc.contains("QNLSequenceUUID")) desc["QNLSequenceUUID"] = uuid;
    }
  }

  // What goes, tried from the top.
  enum class Action { zip_files, blackvue_files, unknown_file, images, bad_kind, missing };
  const std::string ext = text::to_lower(utils::path_splitext(import_path).second);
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
  const Records joined = action == Action::images ? join_paths(import_path, descs) : Records{};

  uploader::EventEmitter emitter;
  const bool history_on = !road.history_path.empty() && (!dry_run || road.history_for_dry_run);
  if (history_on) setup_cancel_due_to_duplication(emitter, road);
  BatchPlan plan;
  plan.concurrency = concurrency;
  plan.expected_sizes = action == Action::images ? expected_sizes(joined) : expected_sizes(files);
  if (is_file) plan.import_path = import_path;
  setup_progress_bar(emitter, plan);
  const std::shared_ptr<std::vector<Record>> stats = setup_api_stats(emitter);
  setup_upload_log(emitter);
  setup_ipc(emitter);

  Record params = Record::object();
  params["import_path"] = import_path;
  params["desc_path"] = desc_path ? Record(*desc_path) : Record();
  params["user_key"] = or_null(user_items, "QNLSettingsUserKey");
  params["organization_key"] = or_null(user_items, "QNLOrganizationKey");
  params["file_type"] = file_type;
  if (history_on) setup_write_upload_history(emitter, params, descs, road);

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
      const Record clusters = batch.run([&] { return uploader.upload_images(joined); });
      LOG.debug("Uploaded to cluster: {}", dump(clusters));
      break;
    }
    case Action::bad_kind:
      throw QuenloError(ErrorKind::QuenloBadParameterError,
                        fmt::format("Invalid file type {}", file_type));
    case Action::missing:
      LOG.warning("Import file or directory not found: {}", import_path);
      break;
  }

  const Record summary = summarize(*stats);
  LOG.debug("Upload summary: {}", dump(summary));
  if (!stats->empty() && !dry_run) api_logging_finished(user_items, summary, road);
  return *stats;
}

namespace {

// A refused access token ends the run with what to do about it as the last
// line of its message. Called inside a handler of `error`.
[[noreturn]] void rethrow_with_sign_in_hint(const QuenloError& error,
                                            const std::optional<std::string>& user_name) {
  std::optional<std::string> name = user_name;
  if (!name) {
    // Without a name the one stored account was used.
    contain_failure(
        [&] {
          if (auto names = config::list_user_names(); names.size() == 1) name = names.front();
        },
        [](const std::exception&) {});
  }
  const std::optional<std::string> hint = authenticate::sign_in_again_hint(error, name);
  if (!hint) throw;
  std::throw_with_nested(QuenloError(error.kind(), std::string(error.what()) + "\n" + *hint));
}

}  // namespace

void upload_multiple(const std::vector<std::string>& import_paths, FileType file_type,
                     const std::optional<std::string>& desc_path,
                     const std::optional<std::string>& user_name,
                     const std::optional<std::string>& organization_key, bool dry_run,
                     std::optional<unsigned> concurrency) {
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
    log_upload_summary(summarize(stats), file_type);
  }
}

}  // namespace quenlo_tools::upload
