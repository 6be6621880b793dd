#pragma once
// Per-image work spread over the CPUs. The work for one index must not touch
// another index's data; results go into slots the caller sized beforehand and
// are put together in list order afterwards, so what a run writes does not
// depend on the number of threads or on which thread finished first.

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quenlo_tools::parallel {

// The CPUs this process may run on (at least 1).
unsigned worker_count();

// Calls work(i) once for each i in [0, n) on up to `threads` threads, the
// calling thread among them, and returns when every call has returned. When a
// call throws, no further call starts and the first exception is rethrown
// here. A signal deferred by a interrupt::InterruptScope is such an exception:
// QuenloError(Interrupted) before the next call.
void for_each_index(std::size_t n, const std::function<void(std::size_t)>& work,
                    unsigned threads = worker_count());

// The same started in the background: the calls run on `threads` threads of
// their own while the caller does something else.
class Background {
 public:
  Background(std::size_t n, std::function<void(std::size_t)> work, unsigned threads);
  // Stops and waits; an exception of the work is dropped.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Takes part in the work on the calling thread until no index is left.
  void help() { run(); }
  // No further call starts; the running ones finish.
  void stop() { m_stopped.store(true); }
  // Returns once every started call has returned (at once when already
  // waited for); rethrows the first exception of the work, once.
  void wait();

 private:
  void run();

  std::size_t m_count;
  std::function<void(std::size_t)> m_work;
  std::atomic<std::size_t> m_next{0};
  std::atomic<bool> m_stopped{false};
  std::mutex m_failure_mutex;
  std::exception_ptr m_failure;
  std::vector<std::thread> m_threads;
};

}  // namespace quenlo_tools::parallel
