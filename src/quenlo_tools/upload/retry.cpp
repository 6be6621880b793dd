/*
 * Carries one upload through failures: it asks the server how many bytes it holds, sends the rest
 * in chunks, and after a failure that allows it pauses and asks again. The loop in
 * upload_with_retries hands each failure to decide_retry, which chooses between stopping and the
 * ways of going on, and feeds timings and failures to a ChunkSizer that sets the next chunk's
 * size. Listeners get the loop's events on one payload that lives for the whole upload. Finishing
 * the upload comes after the loop and is not retried by it.
 */
#include "quenlo_tools/upload/retry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/http.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/support/json_reader.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/text.hpp"
#include "quenlo_tools/upload/upload_api_v4.hpp"

namespace quenlo_tools::uploader {
namespace {

const log::Logger LOG{"quenlo_tools.uploader"};

std::uint64_t clamp_chunk(std::uint64_t size) {
  return std::clamp(size, MIN_CHUNK_SIZE, MAX_CHUNK_SIZE);
}

// The truth value of a JSON value, as a service's flag is meant.
bool truthy(const Record& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// The HTTP client's error as the readable UploadHTTPError, with the original
// kept as its cause; any other error unchanged. Called inside a handler.
[[noreturn]] void rethrow_wrapped(const std::exception& error) {
  if (const auto* status = dynamic_cast<const http::StatusError*>(&error);
      status != nullptr && status->response() != nullptr) {
    std::throw_with_nested(upload_api_v4::wrap_http_exception(*status));
  }
  throw;
}

void emit(const EventEmitter* emitter, std::string_view event, Progress& payload) {
  if (emitter != nullptr) emitter->emit(event, payload);
}

}  // namespace

ChunkSizer::ChunkSizer(std::uint64_t initial) : m_size(clamp_chunk(initial)) {}

// The shortest time seen is kept, as the one with the least waiting in it. Zero or less is
// ignored, since a minimum of zero would stop all growth in accepted.
void ChunkSizer::round_trip(std::chrono::duration<double> elapsed) {
  const double seconds = elapsed.count();
  if (seconds <= 0) return;
  m_round_trip = m_round_trip ? std::min(*m_round_trip, seconds) : seconds;
}

void ChunkSizer::accepted(std::uint64_t bytes, std::chrono::duration<double> elapsed) {
  // The last chunk of an entity is short, and a short one says little about
  // the link.
  if (!m_round_trip || bytes < m_size || elapsed.count() <= 0) return;
  // The rate seen counts the answer's round trip as time without data, so it
  // is below the link's: the size grows no faster than the link shows.
  const double rate = static_cast<double>(bytes) / elapsed.count();
  // What the link carries in CHUNK_ROUND_TRIPS round trips: at 2 MiB/s and 0.1 s each, that
  // constant times 0.2 MiB.
  const double wanted = rate * CHUNK_ROUND_TRIPS * *m_round_trip;
  // Slow chunks do not shrink the size; only failed does that.
  if (wanted <= static_cast<double>(m_size)) return;
  // At most a doubling per chunk, so one unusually quick answer cannot blow up the size. The limit
  // is applied while the value is a double, before the cast to an integer.
  const double grown = std::min(wanted, 2.0 * static_cast<double>(m_size));
  m_size = clamp_chunk(static_cast<std::uint64_t>(grown));
}

void ChunkSizer::failed() {
  m_size = clamp_chunk(m_size / 2);
}

// Errors outside QuenloError, and status errors that carry no response, are not retried.
bool is_retriable_exception(const std::exception& error) {
  const auto* quenlo = dynamic_cast<const QuenloError*>(&error);
  if (quenlo == nullptr) return false;
  if (quenlo->kind() == ErrorKind::ConnectionError || quenlo->kind() == ErrorKind::TimeoutError ||
      quenlo->kind() == ErrorKind::UploadOffsetError) {
    return true;
  }
  const auto* status = dynamic_cast<const http::StatusError*>(&error);
  if (status == nullptr || status->response() == nullptr) return false;
  const http::Response& response = *status->response();
  // 429 asks for nothing but time, whatever its body says.
  if (response.status_code >= 500 || response.status_code == 429) return true;
  if (response.status_code < 400) return false;
  // Other 4xx answers are retried only when the body says so, as in {"debug_info": {"retriable":
  // true}}. A body that does not parse or has another shape counts as a no.
  const json::ParseOutcome answer = json::parse_bounded(response.body, 64);
  if (!answer.value || !answer.value->is_object()) return false;
  const auto debug_info = answer.value->find("debug_info");
  if (debug_info == answer.value->end() || !debug_info->is_object()) return false;
  const auto retriable = debug_info->find("retriable");
  return retriable != debug_info->end() && truthy(*retriable);
}

// The order of the tests matters: a pause the server asks for comes first, then a wrong offset,
// then the errors that are retriable in themselves, and last a refused chunk, which costs a
// further request to judge.
RetryDecision decide_retry(const std::exception& error, std::optional<std::uint64_t> refused_at,
                           const std::function<std::uint64_t()>& ask_offset,
                           std::chrono::system_clock::time_point now) {
  using Kind = RetryDecision::Kind;
  const auto* status = dynamic_cast<const http::StatusError*>(&error);
  const http::Response* response = status != nullptr ? status->response() : nullptr;
  if (response != nullptr && (response->status_code == 429 || response->status_code == 503)) {
    // If the header is missing or unreadable, the tests below go on and is_retriable_exception
    // gives 429 and 503 the usual pause.
    if (const auto value = response->header("Retry-After")) {
      if (const auto asked = http::retry_after(*value, now)) {
        return {Kind::server_pause, std::min(*asked, MAX_SERVER_PAUSE)};
      }
    }
  }
  // This must precede is_retriable_exception, which accepts the same error and would turn it into
  // a usual pause.
  if (const auto* quenlo = dynamic_cast<const QuenloError*>(&error);
      quenlo != nullptr && quenlo->kind() == ErrorKind::UploadOffsetError) {
    return {Kind::from_server_offset};
  }
  if (is_retriable_exception(error)) return {Kind::usual_pause};
  if (response == nullptr || response->status_code < 400 || response->status_code >= 500 ||
      !refused_at) {
    return {Kind::stop};
  }
  try {
    // A chunk refused at 800 while the server now reports 1200 was sent from an outdated position,
    // so going on from 1200 can work. If the server still says 800, the position was right and the
    // refusal stands.
    if (ask_offset() != *refused_at) return {Kind::from_server_offset};
  } catch (const std::exception& e) {
    // The refusal is the failure to report, not a failure to ask after it.
    if (ends_the_run(e)) throw;
  }
  return {Kind::stop};
}

std::string unreachable_hint(const std::string& url, const Settings& settings) {
  std::string endpoint = url;
  std::string named_by;
  for (const auto& [base, variable] :
       {std::pair{&settings.UPLOAD_ENDPOINT, "QUENLO_UPLOAD_ENDPOINT"},
        std::pair{&settings.GRAPH_API_ENDPOINT, "QUENLO_GRAPH_API_ENDPOINT"}}) {
    // An empty setting would be a prefix of every URL, hence the first test. If both endpoints
    // match, the upload endpoint is named.
    if (!base->empty() && url.rfind(*base, 0) == 0) {
      endpoint = *base;
      named_by = fmt::format(", the endpoint that {} sets,", variable);
      break;
    }
  }
  // The scheme decides which proxy variable applies, so the hint describes the route for this very
  // URL.
  const std::string scheme = text::to_lower(url.substr(0, url.find("://")));
  std::string route;
  if (const auto proxy = proxy_variable(settings, scheme)) {
    route = fmt::format("through the proxy {} that {} sets", http::mask_secrets(proxy->value),
                        proxy->name);
    if (const std::string& exempt = no_proxy_variable(settings); !exempt.empty()) {
      route += fmt::format(" (unless no_proxy \"{}\" exempts the host)", exempt);
    }
  } else {
    route = fmt::format("directly (no proxy variable for {} is set)", scheme);
  }
  return fmt::format("Cannot reach {}{} {}: retrying until it answers; Ctrl-C stops",
                     http::mask_secrets(endpoint), named_by, route);
}

// Starts with the average image: 300,000,000 bytes in 100 images give 3,000,000, before the limits
// apply. A count of 0 is taken as 1.
std::uint64_t zip_chunk_size(std::uint64_t entity_size, std::uint64_t image_count) {
  return clamp_chunk(entity_size / std::max<std::uint64_t>(image_count, 1));
}

// The whole entity is the first choice, so anything above the upper limit starts with the largest
// chunk allowed.
std::uint64_t blackvue_chunk_size(std::uint64_t entity_size) {
  return clamp_chunk(entity_size);
}

Record upload_with_retries(io::ByteSource& stream, upload_api_v4::UploadService& service,
                           std::uint64_t chunk_size, const Progress& event_payload,
                           const EventEmitter* emitter, const Pause& pause) {
  // Listeners write into this copy, such as the times that the statistics add up over attempts, so
  // it must be the same object for all events.
  Progress payload = event_payload;
  int retries = 0;
  // Outside the loop, so it is sent once per upload, and an exception from a listener ends the
  // upload without a retry.
  emit(emitter, UPLOAD_START, payload);

  const interrupt::InterruptScope scope;
  std::optional<std::uint64_t> last_offset;
  // Where the chunk being sent starts, by the server's count.
  std::optional<std::uint64_t> sending_at;
  std::string file_handle;
  ChunkSizer sizer(chunk_size);
  using Clock = std::chrono::steady_clock;
  while (true) {
    try {
      interrupt::throw_if_interrupted();
      // Cleared so that an error from before the sending, such as one from the offset request, is
      // not taken by decide_retry for a refused chunk.
      sending_at.reset();
      stream.seek(0);
      const Clock::time_point asked = Clock::now();
      const std::uint64_t offset = service.fetch_offset();
      Clock::time_point chunk_start = Clock::now();
      // The offset request carries no file data, so its duration serves as the round trip.
      sizer.round_trip(chunk_start - asked);
      last_offset = offset;
      // The list is replaced, not extended: the callbacks of an earlier attempt refer to its
      // chunk_start, which is gone.
      service.callbacks = {[&retries, &sizer, &chunk_start, &sending_at](std::uint64_t moved,
                                                                         const http::Response*) {
        // An accepted chunk sets the count back, so MAX_RETRIES limits the failures in a row
        // without progress, not those of the whole upload.
        retries = 0;
        *sending_at += moved;
        const Clock::time_point now = Clock::now();
        sizer.accepted(moved, now - chunk_start);
        chunk_start = now;
      }};
      if (emitter != nullptr) {
        payload["offset"] = offset;
        payload["retries"] = retries;
        emitter->emit(UPLOAD_FETCH_OFFSET, payload);
        service.callbacks.push_back(
            [&payload, emitter](std::uint64_t length, const http::Response*) {
              // Advanced before the event, so listeners see the offset after the chunk: 400 and a
              // length of 100 are reported as 500.
              payload["offset"] = payload["offset"].get<std::uint64_t>() + length;
              payload["chunk_size"] = length;
              emitter->emit(UPLOAD_PROGRESS, payload);
            });
      }
      // Set before upload runs, because the first callback adds to the value and needs one to be
      // there.
      sending_at = offset;
      // The size is passed as a function, so growth decided in accepted can take effect within the
      // same attempt.
      file_handle = service.upload(stream, offset, [&sizer] { return sizer.size(); });
      break;
    } catch (const std::exception& e) {
      const RetryDecision decision =
          retries < MAX_RETRIES ? decide_retry(
                                      e, sending_at, [&service] { return service.fetch_offset(); },
                                      std::chrono::system_clock::now())
                                : RetryDecision{};
      if (decision.kind == RetryDecision::Kind::stop) rethrow_wrapped(e);
      emit(emitter, UPLOAD_INTERRUPTED, payload);
      ++retries;
      // Kept from before the halving, because the warning names the size that failed.
      const std::uint64_t failed_size = sizer.size();
      sizer.failed();
      // The count has gone up already, so the usual pauses are 2, 4, 8, 16 and then 32 seconds,
      // none above MAX_PAUSE. Going on from the server's offset waits just as long.
      const std::chrono::seconds wait =
          decision.kind == RetryDecision::Kind::server_pause
              ? decision.pause
              : std::min<std::chrono::seconds>(std::chrono::seconds(1LL << std::min(retries, 5)),
                                               MAX_PAUSE);
      LOG.warning("Error uploading chunk_size {} at offset {}: {}: {}", failed_size,
                  last_offset ? std::to_string(*last_offset) : "unknown", error_kind_name(e),
                  e.what());
      if (const auto* transfer = dynamic_cast<const http::TransferError*>(&e);
          transfer != nullptr && transfer->unreachable()) {
        // Once a run, whichever upload (or thread) meets it first.
        static std::atomic<bool> told{false};
        // exchange reads and sets the flag in one step, so of several threads only one finds it
        // false.
        if (!told.exchange(true)) LOG.warning("{}", unreachable_hint(transfer->url(), settings()));
      }
      LOG.info("Retrying in {} seconds ({}/{})", wait.count(), retries, MAX_RETRIES);
      pause(wait);
    }
  }

  // The data is all sent here, so the statistics have their record even if finishing fails; the
  // history waits for the finished event and writes nothing then.
  emit(emitter, UPLOAD_END, payload);
  Record cluster_id;
  try {
    cluster_id = service.finish(file_handle);
  } catch (const std::exception& e) {
    rethrow_wrapped(e);
  }
  if (emitter != nullptr) {
    payload["cluster_id"] = cluster_id;
    emitter->emit(UPLOAD_FINISHED, payload);
  }
  return cluster_id;
}

}  // namespace quenlo_tools::uploader
