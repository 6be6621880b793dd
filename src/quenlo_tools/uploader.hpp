#pragma once
// Turns what the user uploads into entities of the resumable upload protocol
// and drives each one to a cluster id: image descriptions are grouped into
// sequences and each sequence packed into one ZIP archive; a ZIP archive or a
// BlackVue video is sent as it is. Every session key comes from the content
// ("qnl_tools_{md5}.zip" / ".mp4"), so the same upload run again resumes at
// the server's offset, and the archive of a sequence is the same byte for
// byte on every run, so the bytes sent after a resume are the bytes the first
// run would have sent.
//
// The archive of a sequence (see sequence_archive) is produced from its
// photos as it is sent: no temporary file, and the same bytes on every run.
//
// The retry loop reports each upload's life through an EventEmitter:
// "upload_start" (a listener may cancel with UploadCancelled), per attempt
// "upload_fetch_offset" and one "upload_progress" per accepted chunk, and
// "upload_interrupted" when the attempt fails but may be retried; then
// "upload_end" and, after finish_upload, "upload_finished". Failures in a row
// are retried up to MAX_RETRIES times with pauses of 2, 4, 8, 16, 16, ...
// seconds. SIGINT and SIGTERM end an upload or a pause at once with
// QuenloError(Interrupted).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/sequence_archive.hpp"
#include "quenlo_tools/types.hpp"

namespace quenlo_tools::io {
class ByteSource;
}

namespace quenlo_tools::upload_api_v4 {
class UploadService;
}

namespace quenlo_tools::uploader {

inline constexpr std::uint64_t MIN_CHUNK_SIZE = 1024 * 1024;
inline constexpr std::uint64_t MAX_CHUNK_SIZE = 16 * 1024 * 1024;
inline constexpr int MAX_RETRIES = 200;
inline constexpr std::chrono::seconds MAX_PAUSE{16};

inline constexpr std::string_view UPLOAD_START = "upload_start";
inline constexpr std::string_view UPLOAD_FETCH_OFFSET = "upload_fetch_offset";
inline constexpr std::string_view UPLOAD_PROGRESS = "upload_progress";
inline constexpr std::string_view UPLOAD_END = "upload_end";
inline constexpr std::string_view UPLOAD_FINISHED = "upload_finished";
inline constexpr std::string_view UPLOAD_INTERRUPTED = "upload_interrupted";

// The payload of every event of one upload (Progress): one map, handed to
// every listener, which may add keys of its own.
using Progress = Record;

class EventEmitter {
 public:
  using Listener = std::function<void(Progress&)>;
  // Listeners of one event run in the order they were added.
  void on(std::string_view event, Listener listener);
  // Runs the event's listeners; what a listener throws reaches the caller.
  void emit(std::string_view event, Progress& payload) const;

 private:
  std::vector<std::pair<std::string, std::vector<Listener>>> m_listeners;
};

// What a listener of "upload_start" throws to call the upload off.
QuenloError upload_cancelled();

// How the retry loop waits between attempts (tests replace it).
using Pause = std::function<void(std::chrono::seconds)>;
// Sleeps, ending at once with QuenloError(Interrupted) on SIGINT or SIGTERM.
void interruptible_sleep(std::chrono::seconds duration);

class Uploader {
 public:
  // Throws QuenloError(ValidationError) when `user_items` do not match the
  // user-item schema.
  explicit Uploader(Record user_items, const EventEmitter* emitter = nullptr, bool dry_run = false,
                    Pause pause = interruptible_sleep);

  // Uploads one archive per sequence; gives {sequence uuid: cluster id} for
  // the sequences that were uploaded (not the cancelled ones). Every
  // description is checked before the first archive is built.
  Record upload_images(const Records& descs);
  // The cluster id; nullopt for an archive without entries or a cancelled
  // upload. A file that is no ZIP archive throws QuenloError(ParseError).
  std::optional<Record> upload_zipfile(const std::filesystem::path& zip_path,
                                       const Progress& event_payload = Progress::object());
  // The cluster id; nullopt for a cancelled upload.
  std::optional<Record> upload_blackvue(const std::filesystem::path& blackvue_path,
                                        const Progress& event_payload = Progress::object());

  const Record& user_items() const { return m_user_items; }
  bool dry_run() const { return m_dry_run; }

 private:
  Record upload_zip_entity(io::ByteSource& stream, const std::string& md5sum,
                           std::uint64_t image_count, Progress payload);

  Record m_user_items;
  const EventEmitter* m_emitter;
  bool m_dry_run;
  Pause m_pause;
};

// The BlackVue upload, with the same contract as Uploader::upload_blackvue
// except that a cancellation reaches the caller as UploadCancelled.
Record upload_blackvue(const std::filesystem::path& blackvue_path, const Record& user_items,
                       const Progress& event_payload = Progress::object(),
                       const EventEmitter* emitter = nullptr, bool dry_run = false,
                       const Pause& pause = interruptible_sleep);

// Connection errors and time-outs; HTTP errors of 500 and above; a 4xx whose
// JSON answer says {"debug_info": {"retriable": true}}.
bool is_retriable_exception(const std::exception& error);

// Writes one archive per sequence into `zip_dir` (created when missing) as
// "qnl_tools_{upload hash}.zip", replacing an archive of that name (the same
// name means the same content). While it is written the archive is an
// anonymous file that only its owner can read, of which nothing stays if the
// run dies; complete, it is named "qnl_tools_{sequence uuid}.{pid}.wip" and
// renamed (see fs::NewFile).
void zip_images(const Records& descs, const std::filesystem::path& zip_dir);

// The parts of the uploader that tests look at one by one.

// Validates every description and requires its file; throws the validation
// error or QuenloError(OSError) "Image not found: {filename}".
void check_descriptions(const Records& descs);
// Sequences in the order of their first description: {uuid, descriptions};
// descriptions without "QNLSequenceUUID" share one fresh UUID, and within a
// sequence a later description of the same "filename" replaces the earlier.
std::vector<std::pair<std::string, Records>> group_sequences(const Records& descs);
// The upload hash of an archive with these entry names.
using sequence_archive::upload_md5sum;
// Average bytes per image, kept within MIN_CHUNK_SIZE and MAX_CHUNK_SIZE.
std::uint64_t zip_chunk_size(std::uint64_t entity_size, std::uint64_t image_count);
// The whole video, kept within MIN_CHUNK_SIZE and MAX_CHUNK_SIZE.
std::uint64_t blackvue_chunk_size(std::uint64_t entity_size);
// The retry loop for one entity; gives the cluster id.
Record upload_with_retries(io::ByteSource& stream, upload_api_v4::UploadService& service,
                           std::uint64_t chunk_size, const Progress& event_payload,
                           const EventEmitter* emitter, const Pause& pause);

}  // namespace quenlo_tools::uploader
