#include "quenlo_tools/support/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "quenlo_tools/support/interrupt.hpp"

namespace quenlo_tools::parallel {

unsigned worker_count() {
  static const unsigned count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    }
    return std::max(std::thread::hardware_concurrency(), 1U);
  }();
  return count;
}

Background::Background(std::size_t n, std::function<void(std::size_t)> work, unsigned threads)
    : m_count(n), m_work(std::move(work)) {
  const auto wanted = static_cast<std::size_t>(std::max(threads, 1U));
  const std::size_t spawn = std::min(wanted, n);
  m_threads.reserve(spawn);
  try {
    for (std::size_t i = 0; i < spawn; ++i) m_threads.emplace_back([this] { run(); });
  } catch (const std::system_error&) {
    // No (further) thread to be had: the ones running finish the list, or
    // this one does.
    if (m_threads.empty()) run();
  }
}

Background::~Background() {
  stop();
  for (std::thread& t : m_threads) {
    if (t.joinable()) t.join();
  }
}

void Background::run() {
  while (!m_stopped.load(std::memory_order_relaxed)) {
    const std::size_t i = m_next.fetch_add(1, std::memory_order_relaxed);
    if (i >= m_count) return;
    try {
      m_work(i);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(m_failure_mutex);
      if (!m_failure) m_failure = std::current_exception();
      m_stopped.store(true);
    }
  }
}

void Background::wait() {
  for (std::thread& t : m_threads) {
    if (t.joinable()) t.join();
  }
  std::exception_ptr failure;
  {
    const std::lock_guard<std::mutex> lock(m_failure_mutex);
    std::swap(failure, m_failure);
  }
  if (failure) std::rethrow_exception(failure);
}

void for_each_index(std::size_t n, const std::function<void(std::size_t)>& work, unsigned threads) {
  if (n == 0) return;
  // A deferred Ctrl-C stops the list before its next item, outside whatever
  // error boundary the item has, and reaches the caller as Interrupted.
  const auto checked = [&work](std::size_t i) {
    interrupt::throw_if_interrupted();
    work(i);
  };
  if (threads <= 1 || n == 1) {
    for (std::size_t i = 0; i < n; ++i) checked(i);
    return;
  }
  // The helpers and this thread take indices from the same counter.
  Background helpers(n, checked, threads - 1);
  helpers.help();
  helpers.wait();
}

}  // namespace quenlo_tools::parallel
