#pragma once
// The events of an upload's life and the emitter that runs their listeners.
// The retry loop emits, per upload, "upload_start" (a listener may cancel with
// UploadCancelled), per attempt "upload_fetch_offset" and one
// "upload_progress" per accepted chunk, and "upload_interrupted" when the
// attempt fails but may be retried; then "upload_end" and, after
// finish_upload, "upload_finished". The events of one upload keep their
// order; the emitter runs the listeners of different uploads one at a time.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools::uploader {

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

}  // namespace quenlo_tools::uploader
