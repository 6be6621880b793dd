#pragma once
// The upload commands' worker: checks the import paths, chooses the account,
// reads back the image description file that `process` wrote, and hands every
// import path to the uploader as image sequences, BlackVue videos or ZIP
// files. Around each import path it attaches the listeners that watch the
// uploads: the duplicate check and the history writer (the upload history:
// one JSON file per uploaded content hash), the progress bar, the statistics
// and the IPC messages to a parent process. After the uploads it sends the
// usage log to the service and logs the summary. `zip` uses the same reading
// of descriptions to write the archives into a directory instead.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/upload/upload_settings.hpp"
#include "quenlo_tools/upload/uploader.hpp"

namespace quenlo_tools::upload {

// What the command uploads: image directories (or a ZIP file or video among
// them), BlackVue videos or ZIP files. Not the file type sent to the service
// (upload_api_v4), which names the entity.
enum class FileType { images, blackvue, zip };
// "images", "blackvue" or "zip", as the history's parameters name the kind.
std::string_view file_type_name(FileType file_type);
// The kind of that name; nullopt for a name of none.
std::optional<FileType> file_type_named(std::string_view name);

// Uploads every import path as `file_type`, after checking that each exists
// (QuenloFileNotFoundError before any sign-in), then logs the summary lines or
// "Nothing uploaded. Bye.". The settings are read here, once.
void upload_multiple(const std::vector<std::string>& import_paths, FileType file_type,
                     const std::optional<std::string>& desc_path = std::nullopt,
                     const std::optional<std::string>& user_name = std::nullopt,
                     const std::optional<std::string>& organization_key = std::nullopt,
                     bool dry_run = false, std::optional<unsigned> concurrency = std::nullopt);

// How many uploads go at once: the option when given, else the setting
// QUENLO_UPLOAD_CONCURRENCY, else 4, or 1 when a parent listens on the IPC
// channel (it may have been written for one upload at a time).
unsigned upload_concurrency(std::optional<unsigned> option, const UploadSettings& road = {});

// Uploads one import path with its own listeners, up to `concurrency` items
// at once; gives its statistics records, one per finished transfer. The kind
// comes by its name (file_type_name): a directory with a name of no kind
// throws QuenloBadParameterError "Invalid file type {file_type}"; any other
// path with it is skipped with a warning.
std::vector<Record> upload(const std::string& import_path, std::string_view file_type,
                           const Record& user_items,
                           const std::optional<std::string>& desc_path = std::nullopt,
                           bool dry_run = false, unsigned concurrency = 1,
                           const UploadSettings& road = {});

// The account to upload with: the one stored account, or the named one
// (signing in when it is not stored), with the organization's key when one is
// given and the service knows it. Throws QuenloBadParameterError for no or
// several stored accounts without a name, HTTPError when the organization
// lookup fails.
Record fetch_user_items(const std::optional<std::string>& user_name,
                        const std::optional<std::string>& organization_key = std::nullopt);

// The descriptions of the file at `desc_path` ("-": standard input), error
// records left out (counted in `errors` when given), unvalidated, in file
// order. Throws QuenloFileNotFoundError for a missing file and
// QuenloInvalidDescriptionFile for one that is no JSON array of records.
Records read_image_descriptions(const std::string& desc_path, std::size_t* errors = nullptr);

// True when `filename`, taken relative to a directory, names something inside
// it: not absolute, never above it by its ".." parts (read as they are
// written; a symbolic link inside the directory may lead anywhere).
bool names_a_file_inside(std::string_view filename);
// The descriptions with each "filename" joined to `import_path`. Throws
// QuenloInvalidDescriptionFile naming the first "filename" that is not inside
// `import_path`.
Records join_paths(const std::string& import_path, const Records& descs);

// Writes the archive of every sequence described in `desc_path` (by default
// the description file inside `import_path`) into `zip_dir`. Throws
// QuenloFileNotFoundError when `import_path` is no directory.
void zip_images(const std::string& import_path, const std::string& zip_dir,
                const std::optional<std::string>& desc_path = std::nullopt,
                const UploadSettings& road = {});

// The upload history. Its directory is the setting QUENLO_UPLOAD_HISTORY_PATH
// (the road's history_path; empty: no history). A content hash must be hexadecimal digits, at least
// four (QuenloError(ValueError) "Invalid md5sum {md5sum}").

// "{history}/{md5sum[0:2]}/{md5sum[2:]}.json"
std::filesystem::path history_desc_path(const std::string& md5sum, const UploadSettings& road = {});
bool is_uploaded(const std::string& md5sum, const UploadSettings& road = {});
// Writes {"params", "summary"[, "descs"]} on one line, replacing the file
// atomically: a crash leaves the old file or the new one, never a part.
void write_history(const std::string& md5sum, const Record& params, const Record& summary,
                   const std::optional<Records>& descs = std::nullopt,
                   const UploadSettings& road = {});

// What the progress bar knows of an import path's batch before it starts.
struct BatchPlan {
  unsigned concurrency = 1;
  // The size each item is expected to have, by its index in the batch (a
  // file's size; a sequence's images added up).
  std::vector<std::uint64_t> expected_sizes;
  // The file uploaded, when the import path is one; it names the bar.
  std::string import_path;
};

// The listeners, attached per import path in this order.
void setup_cancel_due_to_duplication(uploader::EventEmitter& emitter,
                                     const UploadSettings& road = {});
// One upload at a time: a bar per upload, from the server's offset to the
// entity's size, begun anew at every attempt. Several: one bar for the
// bytes of the whole batch (setup_batch_progress_bar).
void setup_progress_bar(uploader::EventEmitter& emitter, const BatchPlan& plan = {});
void setup_batch_progress_bar(uploader::EventEmitter& emitter, const BatchPlan& plan);
// Gives the list that receives one statistics record per finished transfer.
std::shared_ptr<std::vector<Record>> setup_api_stats(uploader::EventEmitter& emitter);
// A log line when an upload begins, resumes where the server holds part of
// it, and ends (bytes sent, time, rate), so a log off a terminal shows the
// work going on. Attached after the statistics, whose times it reports.
void setup_upload_log(uploader::EventEmitter& emitter);
void setup_ipc(uploader::EventEmitter& emitter);
void setup_write_upload_history(uploader::EventEmitter& emitter, const Record& params,
                                const std::optional<Records>& descs = std::nullopt,
                                const UploadSettings& road = {});

// {"images", "sequences", "size", "uploaded_size", "speed", "time"}. The time
// is the attempts' time added up, counted once where uploads overlapped (see
// overlap_factor): with several in flight, the batch's time on the clock.
Record summarize(const std::vector<Record>& stats);
// The share of the uploads' spans ([start, end] each) that is not covered
// twice: 1 for spans one after another, 1/n for n spans that coincide.
double overlap_factor(std::vector<std::pair<double, double>> spans);
void log_upload_summary(const Record& summary, FileType file_type);
// The usage log; nothing when QUENLO_DISABLE_API_LOGGING is set, and a
// failure is a warning only.
void api_logging_finished(const Record& user_items, const Record& summary,
                          const UploadSettings& road = {});
void api_logging_failed(const Record& user_items, const Record& summary,
                        const std::exception& error, const UploadSettings& road = {});

}  // namespace quenlo_tools::upload
