#pragma once
// The upload commands' worker: checks the import paths, chooses the account
// (account), reads back the image description file that `process` wrote, and
// hands every import path to the uploader as image sequences, BlackVue videos
// or ZIP files. Around each import path it attaches the listeners that watch
// the uploads: the duplicate check and the history writer (history), the
// progress bar, the statistics and the IPC messages to a parent process
// (listeners). After the uploads it sends the usage log to the service
// (usage_log) and logs the summary. `zip` uses the same reading of
// descriptions to write the archives into a directory instead.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/upload/upload_settings.hpp"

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

// The descriptions of the file at `desc_path` ("-": standard input), error
// records left out (counted in `errors` when given), unvalidated, in file
// order. Throws QuenloFileNotFoundError for a missing file and
// QuenloInvalidDescriptionFile for one that is no JSON array of records.
Records read_image_descriptions(const std::string& desc_path, std::size_t* errors = nullptr);

// True when `filename`, taken relative to a directory, names something inside
// it: not absolute, never above it by its ".." parts (read as they are
// written; a symbolic link inside the directory may lead anywhere).
bool names_a_file_inside(std::string_view filename);
// Throws QuenloInvalidDescriptionFile naming the first description whose
// "filename" is not inside `import_path`: a description file from elsewhere
// must not make the upload read, and send, any file the user can read.
void check_names_inside(const std::string& import_path, const Records& descs);

// Writes the archive of every sequence described in `desc_path` (by default
// the description file inside `import_path`) into `zip_dir`. Throws
// QuenloFileNotFoundError when `import_path` is no directory.
void zip_images(const std::string& import_path, const std::string& zip_dir,
                const std::optional<std::string>& desc_path = std::nullopt,
                const UploadSettings& road = {});

void log_upload_summary(const Record& summary, FileType file_type);

}  // namespace quenlo_tools::upload
