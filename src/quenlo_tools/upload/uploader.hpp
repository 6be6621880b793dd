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
// seconds, or the pause a 429 or 503 answer asks for with "Retry-After" (at
// most MAX_SERVER_PAUSE). A chunk refused with a 4xx is retried when the
// server's offset, asked once, shows the session moved under it (a chunk of
// a killed run that landed late); a certificate that cannot be trusted is
// never retried. SIGINT and SIGTERM end an upload or a pause at once with
// QuenloError(Interrupted).
//
// Several uploads may be in flight at once, each on a thread of its own with
// its own kept-alive connection: a link far from the service is kept busy by
// the others while one waits for an answer. The events of one upload keep
// their order; the emitter runs the listeners of different uploads one at a
// time. Chunks grow from the average image size while accepted chunks show
// that the link carries more than one chunk per few round trips, and shrink
// after a failure; the server's offset decides where every attempt starts,
// so the chunk size never changes which bytes are sent.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/upload/sequence_archive.hpp"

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
// A chunk is grown until sending it takes about this many round trips: the
// round trip its answer costs is then a small part of its time.
inline constexpr double CHUNK_ROUND_TRIPS = 8.0;
// The longest pause a server's "Retry-After" may ask for.
inline constexpr std::chrono::seconds MAX_SERVER_PAUSE{600};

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
  // Listeners of one event run in the order they were added. Listeners are
  // added before the uploads start.
  void on(std::string_view event, Listener listener);
  // Runs the event's listeners; what a listener throws reaches the caller.
  // Emits from several threads run one after another, so listeners share
  // their state without locks of their own.
  void emit(std::string_view event, Progress& payload) const;

 private:
  std::vector<std::pair<std::string, std::vector<Listener>>> m_listeners;
  // Recursive: a listener may emit.
  mutable std::recursive_mutex m_mutex;
};

// What a listener of "upload_start" throws to call the upload off.
QuenloError upload_cancelled();

// How the retry loop waits between attempts (tests replace it).
using Pause = std::function<void(std::chrono::seconds)>;
// The pause between attempts outside tests.
using process::interruptible_sleep;

// Runs upload(i) for each i in [0, count), up to `concurrency` at once (the
// calling thread among them, so its connection outlives the batch). After a
// failure no further upload starts, those in flight finish, and the first
// failure is rethrown. Ctrl-C or SIGTERM ends every upload in flight at once.
void for_each_upload(std::size_t count, unsigned concurrency,
                     const std::function<void(std::size_t)>& upload);

// The size of each next chunk of one upload: it starts from the given size
// and stays within MIN_CHUNK_SIZE and MAX_CHUNK_SIZE.
class ChunkSizer {
 public:
  explicit ChunkSizer(std::uint64_t initial);
  std::uint64_t size() const { return m_size; }
  // A request that carried almost nothing took this long: a round trip.
  void round_trip(std::chrono::duration<double> elapsed);
  // A chunk of `bytes` was sent and accepted in `elapsed`, its answer's round
  // trip included. Grows the size (at most doubling it) while chunks of this
  // size take less than CHUNK_ROUND_TRIPS round trips at the rate seen.
  void accepted(std::uint64_t bytes, std::chrono::duration<double> elapsed);
  // A chunk failed: halves the size.
  void failed();

 private:
  std::uint64_t m_size;
  std::optional<double> m_round_trip;  // seconds, the shortest seen
};

class Uploader {
 public:
  // Throws QuenloError(ValidationError) when `user_items` do not match the
  // user-item schema. Up to `concurrency` sequences are uploaded at once.
  explicit Uploader(Record user_items, const EventEmitter* emitter = nullptr, bool dry_run = false,
                    Pause pause = interruptible_sleep, unsigned concurrency = 1);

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
  unsigned concurrency() const { return m_concurrency; }

 private:
  Record upload_zip_entity(io::ByteSource& stream, const std::string& md5sum,
                           std::uint64_t image_count, Progress payload);
  // The cluster id; nullopt for a cancelled upload.
  std::optional<Record> upload_sequence(const std::string& uuid, const Records& sequence,
                                        Progress payload);

  Record m_user_items;
  const EventEmitter* m_emitter;
  bool m_dry_run;
  Pause m_pause;
  unsigned m_concurrency;
};

// Connection errors and time-outs; HTTP errors of 500 and above and 429; a
// 4xx whose JSON answer says {"debug_info": {"retriable": true}}; a chunk
// answer that moved the server's offset back (UploadOffsetError).
bool is_retriable_exception(const std::exception& error);

// What the retry loop does after an attempt failed.
struct RetryDecision {
  enum class Kind {
    stop,                // the error ends the upload
    usual_pause,         // again after 2, 4, 8, 16, 16, ... seconds
    server_pause,        // again after `pause`, which the server asked for
    from_server_offset,  // again (after the usual pause): the server holds
                         // another offset than the refused chunk's
  };
  Kind kind = Kind::stop;
  std::chrono::seconds pause{0};  // for server_pause, at most MAX_SERVER_PAUSE
};
// Decides on `error`. `refused_at` is the offset of the chunk being sent when
// the attempt failed (absent before the first chunk); for a 4xx refusal of
// that chunk that is not retriable by itself, `ask_offset` is called once:
// when the server's offset differs, the upload goes on from there; when it is
// the same or cannot be asked (anything it throws but an interruption), the
// refusal stands. `now` dates a "Retry-After" given as an HTTP date.
RetryDecision decide_retry(const std::exception& error, std::optional<std::uint64_t> refused_at,
                           const std::function<std::uint64_t()>& ask_offset,
                           std::chrono::system_clock::time_point now);

// The line logged, once a run, when the service cannot be reached at all: the
// endpoint (masked) and the setting that names it, the proxy variable in play
// for its scheme, and that the retries go on until Ctrl-C.
std::string unreachable_hint(const std::string& url, const Settings& settings);

// Writes one archive per sequence into `zip_dir` (created when missing) as
// "qnl_tools_{upload hash}.zip", replacing an archive of that name (the same
// name means the same content). While it is written the archive is an
// anonymous file that only its owner can read, of which nothing stays if the
// run dies; complete, it is named "qnl_tools_{sequence uuid}.{pid}.wip" and
// renamed (see fs::NewFile).
void write_sequence_archives(const Records& descs, const std::filesystem::path& zip_dir);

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
