#pragma once
// What watches the uploads of an import path besides the history: the
// progress bar, the statistics and their summary, the log lines and the IPC
// messages to a parent process.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/upload/events.hpp"

namespace quenlo_tools::upload {

// What the progress bar knows of an import path's batch before it starts.
struct BatchPlan {
  unsigned concurrency = 1;
  // The size each item is expected to have, by its index in the batch (a
  // file's size; a sequence's images added up).
  std::vector<std::uint64_t> expected_sizes;
  // The file uploaded, when the import path is one; it names the bar.
  std::string import_path;
};

// The listeners, attached per import path in this order, after the
// duplicate check (setup_cancel_due_to_duplication) and before the history
// writer (setup_write_upload_history).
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

// {"images", "sequences", "size", "uploaded_size", "speed", "time"}. The time
// is the attempts' time added up, counted once where uploads overlapped (see
// overlap_factor): with several in flight, the batch's time on the clock.
Record summarize(const std::vector<Record>& stats);
// The share of the uploads' spans ([start, end] each) that is not covered
// twice: 1 for spans one after another, 1/n for n spans that coincide.
double overlap_factor(std::vector<std::pair<double, double>> spans);

}  // namespace quenlo_tools::upload
