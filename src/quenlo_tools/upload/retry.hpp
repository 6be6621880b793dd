#pragma once
// The retry loop that drives one entity to its cluster id. Failures in a row
// are retried up to MAX_RETRIES times with pauses of 2, 4, 8, 16, 16, ...
// seconds, or the pause a 429 or 503 answer asks for with "Retry-After" (at
// most MAX_SERVER_PAUSE). A chunk refused with a 4xx is retried when the
// server's offset, asked once, shows the session moved under it (a chunk of
// a killed run that landed late); a certificate that cannot be trusted is
// never retried. SIGINT and SIGTERM end an upload or a pause at once with
// QuenloError(Interrupted). It reports each upload's life through an
// EventEmitter (see events).
//
// Chunks grow from the average image size while accepted chunks show that
// the link carries more than one chunk per few round trips, and shrink after
// a failure; the server's offset decides where every attempt starts, so the
// chunk size never changes which bytes are sent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/upload/events.hpp"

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

// How the retry loop waits between attempts (tests replace it).
using Pause = std::function<void(std::chrono::seconds)>;
// The pause between attempts outside tests.
using interrupt::interruptible_sleep;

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

// Average bytes per image, kept within MIN_CHUNK_SIZE and MAX_CHUNK_SIZE.
std::uint64_t zip_chunk_size(std::uint64_t entity_size, std::uint64_t image_count);
// The whole video, kept within MIN_CHUNK_SIZE and MAX_CHUNK_SIZE.
std::uint64_t blackvue_chunk_size(std::uint64_t entity_size);
// The retry loop for one entity; gives the cluster id.
Record upload_with_retries(io::ByteSource& stream, upload_api_v4::UploadService& service,
                           std::uint64_t chunk_size, const Progress& event_payload,
                           const EventEmitter* emitter, const Pause& pause);

}  // namespace quenlo_tools::uploader
