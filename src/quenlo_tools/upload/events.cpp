/*
 * Groups listeners by event name and runs them on the emitting thread, one emit at a time. An
 * event without listeners does nothing.
 */
#include "quenlo_tools/upload/events.hpp"

namespace quenlo_tools::uploader {

// Changes the list without taking the lock, so adding must be finished before other threads emit.
void EventEmitter::on(std::string_view event, Listener listener) {
  for (auto& [name, listeners] : m_listeners) {
    if (name == event) {
      listeners.push_back(std::move(listener));
      return;
    }
  }
  m_listeners.emplace_back(std::string(event), std::vector<Listener>{std::move(listener)});
}

void EventEmitter::emit(std::string_view event, Progress& payload) const {
  const std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (const auto& [name, listeners] : m_listeners) {
    if (name != event) continue;
    // An exception skips the remaining listeners; the guard still releases the lock.
    for (const Listener& listener : listeners) listener(payload);
  }
}

QuenloError upload_cancelled() {
  return QuenloError(ErrorKind::UploadCancelled, "");
}

}  // namespace quenlo_tools::uploader
