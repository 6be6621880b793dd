/*
 * Attaches the listeners that show, measure, log and forward an upload's events, and condenses the
 * collected figures into a summary. The listeners share the payload: the statistics write times
 * and the first offset into it, and the log lines read them back, so the statistics must be
 * attached before the log. What has to last from one event to the next outside the payload lives
 * in shared pointers that the closures hold. When uploads are over, summarize adds up the stored
 * records and scales their time by how far they overlapped.
 */
#include "quenlo_tools/upload/listeners.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

#include "quenlo_tools/model/utils.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/paths.hpp"
#include "quenlo_tools/support/progress.hpp"
#include "quenlo_tools/support/text.hpp"
#include "quenlo_tools/upload/ipc.hpp"
#include "quenlo_tools/upload/record_text.hpp"

namespace quenlo_tools::upload {
namespace {

const log::Logger LOG{"quenlo_tools.upload"};

// Binary megabytes, for the log lines and for the summary's sizes and speed alike.
constexpr double MB = 1024.0 * 1024.0;
// An upload shorter than this gets no rate in its log line.
constexpr double MIN_RATE_SECONDS = 0.1;

// Seconds as a double can be stored in the JSON payload, and the start and end times of different
// uploads share one scale, as overlap_factor needs.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string mib(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / MB);
}

// How log lines and bars name an upload.
std::string upload_name(const uploader::Progress& payload) {
  if (const auto uuid = text_member(payload, "sequence_uuid")) return "sequence " + *uuid;
  return std::string(utils::path_basename(text_member(payload, "import_path").value_or("")));
}

// The index counts from 0, so index 0 of 5 reads (1/5).
std::string position_in_batch(const uploader::Progress& payload) {
  return fmt::format("({}/{})", payload.value("sequence_idx", 0) + 1,
                     payload.value("total_sequence_count", 0));
}

}  // namespace

void setup_progress_bar(uploader::EventEmitter& emitter, const BatchPlan& plan) {
  if (plan.concurrency > 1) {
    setup_batch_progress_bar(emitter, plan);
    return;
  }
  // The outer pointer is a slot that the three listeners share; the bar inside it is replaced at
  // each attempt.
  auto bar = std::make_shared<std::unique_ptr<progress::ProgressBar>>();
  emitter.on(uploader::UPLOAD_FETCH_OFFSET, [bar](uploader::Progress& payload) {
    // The old bar goes first; otherwise the new one would be constructed while the old one still
    // existed.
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
    // The slot is empty until the first offset is known, and again after the end.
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
    // The order by index matters: the last key is the highest index begun, which total and the
    // label rely on.
    std::map<std::size_t, std::uint64_t> entity_size;  // of the uploads begun
    std::map<std::size_t, std::uint64_t> counted;      // bytes on the bar, per upload
    std::unique_ptr<progress::ProgressBar> bar;
    std::string label_prefix;

    // With expected sizes 10, 20 and 30, item 0 skipped and item 1 begun at a true size of 25, the
    // total is 25 + 30 = 55. Item 0 is neither begun nor after the last begun, so it drops out.
    std::uint64_t total() const {
      std::uint64_t sum = 0;
      for (const auto& [index, size] : entity_size) sum += size;
      const std::size_t after = entity_size.empty() ? 0 : entity_size.rbegin()->first + 1;
      for (std::size_t i = after; i < expected.size(); ++i) sum += expected[i];
      return sum;
    }
  };
  // The closures own the state together. None of them listens for the end of an upload, because
  // the bar belongs to the batch and stays until the last closure is gone.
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
    // The true size replaces the estimate here. An upload that the duplicate check cancels has
    // thrown before this listener's turn and leaves no entry.
    state->entity_size[index] = payload.value("entity_size", std::uint64_t{0});
    // The number shown is the highest begun, not this upload's own, so it does not fall when
    // uploads start out of order.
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
    // With 300 bytes counted and an offset of 500, the bar skips 200. An offset at or below the
    // count leaves the bar where it is.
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
    // An offset of 0 is a fresh start, which the line at the start event has told already.
    if (offset == 0) return;
    LOG.info("Uploading {}: resuming at {} of {}", upload_name(payload), mib(offset),
             mib(payload.value("entity_size", std::uint64_t{0})));
  });
  emitter.on(uploader::UPLOAD_END, [](uploader::Progress& payload) {
    // Bytes that the server held before the first attempt were not sent: 100 MiB with a first
    // offset of 40 MiB makes 60 MiB, and over 20 s a rate of 3.0 MiB/s. The subtraction is
    // unsigned, so it relies on the first offset not exceeding the size.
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

// The total time adds up the attempts, each from the offset's arrival to its interruption or end,
// and leaves out the pauses. An attempt from 100 to 110 and another from 114 to 120 give 10 + 6 =
// 16 seconds, though 20 went by on the clock.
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
    // The smallest offset of all attempts is what the server held at first. Offsets of 40 and then
    // 70 keep 40, since the 30 between them were sent by this upload.
    payload["upload_first_offset"] =
        first == payload.end() ? offset : std::min(offset, first->get<std::uint64_t>());
  });
  emitter.on(uploader::UPLOAD_INTERRUPTED, [](uploader::Progress& payload) {
    const auto restart = payload.find("upload_last_restart_time");
    // Without a restart time the attempt broke off before it had an offset, and there is no
    // transfer time to add.
    if (restart == payload.end()) return;
    payload["upload_total_time"] =
        payload["upload_total_time"].get<double>() + (now_seconds() - restart->get<double>());
    // Left in place, it would be counted a second time if the next attempt failed before getting
    // an offset.
    payload.erase("upload_last_restart_time");
  });
  emitter.on(uploader::UPLOAD_END, [stats, last](uploader::Progress& payload) {
    const double now = now_seconds();
    payload["upload_end_time"] = now;
    if (const auto restart = payload.find("upload_last_restart_time"); restart != payload.end()) {
      payload["upload_total_time"] =
          payload["upload_total_time"].get<double>() + (now - restart->get<double>());
    }
    // This stores a copy, so what is added to the payload later does not reach the record by
    // itself.
    stats->push_back(payload);
    *last = stats->size() - 1;
  });
  // The record is found by index because the vector may move its elements as it grows, which would
  // leave a pointer dangling.
  emitter.on(uploader::UPLOAD_FINISHED, [stats, last](uploader::Progress& payload) {
    if (*last && payload.contains("cluster_id"))
      (*stats)[**last]["cluster_id"] = payload["cluster_id"];
  });
  return stats;
}

void setup_ipc(uploader::EventEmitter& emitter) {
  // Interruptions and the finish are not forwarded; the parent sees a retry as another offset
  // event for the same upload.
  for (std::string_view event : {uploader::UPLOAD_START, uploader::UPLOAD_FETCH_OFFSET,
                                 uploader::UPLOAD_PROGRESS, uploader::UPLOAD_END}) {
    emitter.on(event, [event](uploader::Progress& payload) {
      LOG.debug("Sending {} via IPC: {}", event, dump(payload));
      ipc::send(event, payload);
    });
  }
}

// Divides the time covered by at least one span by the sum of the spans' lengths. (0, 10) and (5,
// 15) cover 15 of 20, which gives 0.75. A span that ends before it starts counts as empty.
double overlap_factor(std::vector<std::pair<double, double>> spans) {
  double spanned = 0;
  for (const auto& [start, end] : spans) spanned += std::max(end - start, 0.0);
  // No length at all, as for an empty list, would mean dividing by zero.
  if (spanned <= 0) return 1.0;
  // The single pass below needs the spans by start time: only then is everything before reach
  // already dealt with.
  std::sort(spans.begin(), spans.end());
  double covered = 0;
  // Minus infinity lets the first span count from its own start.
  double reach = -std::numeric_limits<double>::infinity();
  for (const auto& [start, end] : spans) {
    const double from = std::max(start, reach);
    if (end > from) covered += end - from;
    // A span that lies inside an earlier one must not pull the reach back, or the next span would
    // be counted twice in part.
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
    // Both numbers are doubles before the subtraction, so it cannot wrap as an unsigned one would.
    uploaded += entity - static_cast<double>(record.value("upload_first_offset", std::uint64_t{0}));
    time += record.value("upload_total_time", 0.0);
    // A record without times adds a span of length zero, which leaves the factor unchanged.
    spans.emplace_back(record.value("upload_start_time", 0.0),
                       record.value("upload_end_time", 0.0));
  }
  // Two uploads of 10 s each in the same span add up to 20, times 0.5 gives 10. This has to come
  // before the speed, which divides by it.
  time *= overlap_factor(spans);
  Record summary = Record::object();
  summary["images"] = images;
  summary["sequences"] = stats.size();
  summary["size"] = text::round_to(size / MB, 4);
  summary["uploaded_size"] = text::round_to(uploaded / MB, 4);
  // Worked out from the unrounded values, so rounding enters once; without any time the speed is
  // 0.
  summary["speed"] = time > 0 ? text::round_to(uploaded / MB / time, 4) : 0.0;
  summary["time"] = text::round_to(time, 4);
  return summary;
}

}  // namespace quenlo_tools::upload
