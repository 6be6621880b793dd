#pragma once
// Console progress bars on standard error:
//   "Processing: 42%|████▏     | 420/1000 [00:03<00:04, 131.2images/s]"
// The rate and the time left show once the bar has run for half a second.
// A bar is hidden when the log level is DEBUG. On a terminal it redraws in
// place, at most ten times a second, so a hot loop pays only a clock read; on
// anything else (a pipe, a file, a test) it writes one line when it closes.
// Worker threads may advance a bar at the same time.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>

namespace quenlo_tools::progress {

// Where bars draw; the entry point sets it with the log stream. `terminal`
// decides between in-place redraws and one final line.
void set_output(std::ostream* stream, bool terminal);

class ProgressBar {
 public:
  // `total` may be unknown. With `bytes`, counts are shown scaled by 1024
  // ("3.2MiB/10.0MiB") and the unit is ignored. The count starts at
  // `initial` (a resumed transfer), which the rate leaves out. With
  // `terminal_only` the bar is hidden, not written as one final line, when
  // standard error is no terminal.
  ProgressBar(std::string label, std::string unit, std::optional<std::uint64_t> total = {},
              bool bytes = false, std::uint64_t initial = 0, bool terminal_only = false);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(std::uint64_t n = 1);
  // Counts `n` more as done before the bar began (a resumed transfer): the
  // rate leaves them out.
  void skip(std::uint64_t n);
  void set_total(std::uint64_t total);
  void set_label(std::string label);
  // Draws the final state (once) and detaches; further updates only count.
  void close();

  std::uint64_t count() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
  }
  bool hidden() const { return m_hidden; }

 private:
  void draw(bool final);
  std::string render() const;

  mutable std::mutex m_mutex;
  std::string m_label, m_unit;
  std::optional<std::uint64_t> m_total;
  bool m_bytes, m_hidden, m_closed = false;
  std::uint64_t m_count = 0;
  std::uint64_t m_initial = 0;
  std::chrono::steady_clock::time_point m_start, m_last_draw;
};

}  // namespace quenlo_tools::progress
