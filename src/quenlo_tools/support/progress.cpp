/*
 * Keeps a count per bar and turns it into a text line, redrawn in place on a terminal or written
 * once at the end elsewhere. Calls that change a bar hold its m_mutex, and draw() then takes the
 * log's output mutex, in that order. The log calls clear_line() before a record, which wipes a bar
 * still standing on the line; the next redraw brings it back.
 */
#include "quenlo_tools/support/progress.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <iostream>
#include <utility>

#include "quenlo_tools/support/log.hpp"

namespace quenlo_tools::progress {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
constexpr int BAR_WIDTH = 20;
constexpr double MIN_RATE_SECONDS = 0.5;

std::ostream* g_stream = nullptr;
bool g_terminal_set = false;
bool g_terminal = false;
// The bar currently drawn in place, so a log record can clear its line first.
bool g_line_dirty = false;

std::ostream& stream() {
  return g_stream ? *g_stream : std::cerr;
}
// Asks the system once, unless set_output() has already given the answer.
bool terminal() {
  if (!g_terminal_set) {
    g_terminal = isatty(STDERR_FILENO) == 1;
    g_terminal_set = true;
  }
  return g_terminal;
}

// Runs as the log's hook with output_mutex() already held, so it must not lock it again.
void clear_line() {
  if (g_line_dirty) {
    stream() << "\r\033[K" << std::flush;
    g_line_dirty = false;
  }
}

std::string format_count(std::uint64_t n, bool bytes) {
  if (!bytes) return std::to_string(n);
  static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(n);
  int unit = 0;
  // Stops at the last unit however large the value. 1023 stays "1023B"; 1536 becomes "1.5KiB".
  while (v >= 1024.0 && unit < 5) {
    v /= 1024.0;
    ++unit;
  }
  return unit == 0 ? fmt::format("{}B", n) : fmt::format("{:.1f}{}", v, UNITS[unit]);
}

std::string format_duration(double seconds) {
  const auto s = static_cast<std::uint64_t>(seconds);
  // Fractions of a second are cut off: 3725.9 gives "1:02:05", and 65 gives "01:05" below.
  if (s >= 3600) return fmt::format("{}:{:02d}:{:02d}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{:02d}:{:02d}", s / 60, s % 60);
}

}  // namespace

void set_output(std::ostream* out, bool is_terminal) {
  g_stream = out;
  g_terminal = is_terminal;
  g_terminal_set = true;
  g_line_dirty = false;
}

// Whether the bar is hidden is settled here; a later change of log level does not alter it.
// m_last_draw starts one interval in the past, so the first update() redraws without waiting.
ProgressBar::ProgressBar(std::string label, std::string unit, std::optional<std::uint64_t> total,
                         bool bytes, std::uint64_t initial, bool terminal_only)
    : m_label(std::move(label)),
      m_unit(std::move(unit)),
      m_total(total),
      m_bytes(bytes),
      m_hidden(log::enabled(log::Level::debug) || (terminal_only && !terminal())),
      m_count(initial),
      m_initial(initial),
      m_start(Clock::now()),
      m_last_draw(m_start - REDRAW_INTERVAL) {
  if (!m_hidden && terminal()) {
    // Set before the first draw, so that a record logged from then on finds the line cleared.
    log::set_before_emit_hook(&clear_line);
    draw(false);
  }
}

ProgressBar::~ProgressBar() {
  close();
}

void ProgressBar::update(std::uint64_t n) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  // Counted before the test below, so count() stays right for a hidden or closed bar.
  m_count += n;
  if (m_hidden || m_closed || !terminal()) return;
  const auto now = Clock::now();
  if (now - m_last_draw < REDRAW_INTERVAL) return;
  m_last_draw = now;
  draw(false);
}

void ProgressBar::skip(std::uint64_t n) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  m_count += n;
  // Both counts rise together, which leaves their difference, the basis of the rate, unchanged.
  m_initial += n;
}

void ProgressBar::set_total(std::uint64_t total) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  m_total = total;
}
void ProgressBar::set_label(std::string label) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  m_label = std::move(label);
}

void ProgressBar::close() {
  const std::lock_guard<std::mutex> lock(m_mutex);
  if (m_closed) return;
  // Set before drawing, so a draw that throws is not tried again by the destructor.
  m_closed = true;
  if (m_hidden) return;
  try {
    draw(true);
  } catch (...) {
    // A closed or broken stderr must not turn a finished run into a failure.
  }
}

void ProgressBar::draw(bool final) {
  const std::lock_guard<std::mutex> lock(log::output_mutex());
  std::ostream& out = stream();
  if (terminal()) {
    // The erase comes after the text and removes the tail of a longer earlier line.
    out << '\r' << render() << "\033[K";
    // A final line is no longer dirty: it ends in a newline and stays on the screen when the next
    // record is logged.
    g_line_dirty = !final;
    if (final) out << '\n';
  } else if (final) {
    out << render() << '\n';
  }
  out.flush();
}

std::string ProgressBar::render() const {
  const double elapsed = std::chrono::duration<double>(Clock::now() - m_start).count();
  // Over a moment, a rate is noise: work done at once would show millions a
  // second. It is left out until there is time enough to measure one.
  const bool measured = elapsed >= MIN_RATE_SECONDS;
  // Starting at 400 and standing at 1000 after 3 seconds gives 200 a second, not 333.
  const double rate = measured ? static_cast<double>(m_count - m_initial) / elapsed : 0.0;
  const std::string unit = m_bytes ? "B" : m_unit;
  const std::string rate_text = m_bytes
                                    ? format_count(static_cast<std::uint64_t>(rate), true) + "/s"
                                    : fmt::format("{:.2f}{}/s", rate, unit);
  std::string line = m_label.empty() ? "" : m_label + ": ";
  // A total of zero is shown like an unknown one, which also avoids dividing by it.
  if (m_total && *m_total > 0) {
    // A count beyond the total stays at 100%. Rounding down keeps 999/1000 at 99% and 19 of 20
    // blocks, so the bar fills only at the end.
    const double frac = std::min(1.0, static_cast<double>(m_count) / static_cast<double>(*m_total));
    const int filled = static_cast<int>(frac * BAR_WIDTH);
    std::string bar;
    for (int i = 0; i < BAR_WIDTH; ++i) bar += i < filled ? "\u2588" : " ";
    line += fmt::format("{:3d}%|{}| {}/{} [{}", static_cast<int>(frac * 100), bar,
                        format_count(m_count, m_bytes), format_count(*m_total, m_bytes),
                        format_duration(elapsed));
    if (measured) {
      // The counts are unsigned, so the subtraction is made only while the total is ahead. 600
      // left at 200 a second shows "00:03".
      const double remaining =
          rate > 0 && *m_total > m_count ? static_cast<double>(*m_total - m_count) / rate : 0.0;
      line += fmt::format("<{}, {}", format_duration(remaining), rate_text);
    }
  } else {
    line += fmt::format("{}{} [{}", format_count(m_count, m_bytes), m_bytes ? "" : unit,
                        format_duration(elapsed));
    if (measured) line += ", " + rate_text;
  }
  return line + "]";
}

}  // namespace quenlo_tools::progress
