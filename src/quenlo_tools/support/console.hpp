#pragma once
// Questions to the person at the console: a prompt on standard output, the
// answer from standard input. An answer that is not echoed (a password) turns
// the terminal's echo off while it is typed and on again on every path, Ctrl-C
// included: SIGINT and SIGTERM are deferred while a prompt waits and end it
// with QuenloError(Interrupted).

#include <optional>
#include <string>
#include <string_view>

namespace quenlo_tools::console {

class Console {
 public:
  virtual ~Console() = default;
  // Writes `text` as it is.
  virtual void print(std::string_view text) = 0;
  // Writes `prompt`, then reads one line and gives it without its line end;
  // nullopt when the input has ended before a line began.
  virtual std::optional<std::string> read_line(std::string_view prompt, bool echo) = 0;
};

// The console in use: the process's terminal (or whatever standard input and
// output are), unless a test replaced it.
Console& current();

// Replaces the console for its lifetime (tests script the answers).
class ScopedConsole {
 public:
  explicit ScopedConsole(Console& console);
  ~ScopedConsole();
  ScopedConsole(const ScopedConsole&) = delete;
  ScopedConsole& operator=(const ScopedConsole&) = delete;

 private:
  Console* m_previous;
};

}  // namespace quenlo_tools::console
