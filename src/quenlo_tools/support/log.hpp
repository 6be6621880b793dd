#pragma once
// Program logging: one logger "quenlo_tools" with a named child per module, all
// writing through one handler on standard error as
//   "2026-12-15 10:02:03,123 - WARNING - message"
// with a local time stamp. The level is INFO, or DEBUG with --verbose.

#include <fmt/format.h>

#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quenlo_tools::log {

enum class Level : int { debug = 10, info = 20, warning = 30, error = 40 };

// Attaches the one handler, writing to `stream` (standard error when null), and
// sets the level. Safe to call again; the previous handler is replaced.
void configure(Level level, std::ostream* stream = nullptr);
void set_level(Level level);
Level level();
inline bool enabled(Level at) {
  return static_cast<int>(at) >= static_cast<int>(level());
}

// Writes one record; `logger` is the module's logger name.
void emit(Level at, std::string_view logger, std::string_view message);

// Library chatter (exiv2, curl) comes through here so it never reaches the
// terminal raw: it is logged at DEBUG under the given logger name.
void library_message(std::string_view library, std::string_view message);

// Called before every record is written; the progress bar uses it to clear an
// animated line so log records and bars do not overwrite each other.
using BeforeEmitHook = void (*)();
void set_before_emit_hook(BeforeEmitHook hook);

// Held while a record (or a progress bar) is written, so that the lines of
// several threads never mix.
std::mutex& output_mutex();

// A module's logger. Formatting happens only when the level is enabled.
class Logger {
 public:
  explicit constexpr Logger(std::string_view name) : m_name(name) {}
  std::string_view name() const { return m_name; }

  template <class... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::debug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::info, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warning(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::warning, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    log(Level::error, f, std::forward<Args>(args)...);
  }

 private:
  template <class... Args>
  void log(Level at, fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled(at)) emit(at, m_name, fmt::format(f, std::forward<Args>(args)...));
  }
  std::string_view m_name;
};

}  // namespace quenlo_tools::log
