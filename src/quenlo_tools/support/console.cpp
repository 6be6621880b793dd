#include "quenlo_tools/support/console.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/interrupt.hpp"

namespace quenlo_tools::console {
namespace {

// How often a waiting prompt looks for a deferred signal that arrived just
// before it started to wait.
constexpr int POLL_PERIOD_MS = 200;

void write_out(std::string_view text) {
  std::cout.flush();
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fs::throw_os_error(errno, "<stdout>");
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Echo off on the terminal for its lifetime; the line end the user typed is
// not shown either, so one is written when the echo comes back.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &m_saved) != 0) return;
    termios quiet = m_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    // TCSADRAIN, not TCSAFLUSH: what was typed ahead is kept, not lost.
    m_active = ::tcsetattr(STDIN_FILENO, TCSADRAIN, &quiet) == 0;
  }
  ~EchoOff() {
    if (!m_active) return;
    ::tcsetattr(STDIN_FILENO, TCSADRAIN, &m_saved);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios m_saved{};
  bool m_active = false;
};

class Terminal final : public Console {
 public:
  void print(std::string_view text) override { write_out(text); }

  std::optional<std::string> read_line(std::string_view prompt, bool echo) override {
    interrupt::InterruptScope scope;
    interrupt::throw_if_interrupted();
    // Echo goes off before the prompt shows: whatever is typed once it
    // shows stays hidden.
    std::optional<EchoOff> echo_off;
    if (!echo && ::isatty(STDIN_FILENO) == 1) echo_off.emplace();
    write_out(prompt);
    std::string line;
    bool any = false;
    while (true) {
      pollfd fd{STDIN_FILENO, POLLIN, 0};
      // poll is never restarted after a signal, so Ctrl-C ends the wait.
      const int ready = ::poll(&fd, 1, POLL_PERIOD_MS);
      interrupt::throw_if_interrupted();
      if (ready < 0) {
        if (errno == EINTR) continue;
        fs::throw_os_error(errno, "<stdin>");
      }
      if (ready == 0) continue;
      if ((fd.revents & POLLNVAL) != 0) break;  // no standard input at all
      char c = 0;
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        fs::throw_os_error(errno, "<stdin>");
      }
      if (n == 0) break;
      any = true;
      if (c == '\n') break;
      line += c;
    }
    if (!any) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
};

Console* g_console = nullptr;

}  // namespace

Console& current() {
  static Terminal terminal;
  return g_console != nullptr ? *g_console : terminal;
}

ScopedConsole::ScopedConsole(Console& console) : m_previous(g_console) {
  g_console = &console;
}

ScopedConsole::~ScopedConsole() {
  g_console = m_previous;
}

}  // namespace quenlo_tools::console
