/*
 * Drives a child process over a pseudo-terminal: the constructor forks it, and whatever it prints
 * passes through read_some into one growing transcript. expect searches that transcript from a
 * mark and moves the mark past each match, so successive expects match in order. wait drains the
 * output, reaps the child and keeps the status for later calls; the destructor uses it after
 * killing a child that nobody waited for.
 */
#include "support/pty_tool.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/run_tool.hpp"

namespace quenlo_tools::testing {

PtyTool::PtyTool(const std::filesystem::path& dir, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  // Everything the child needs is prepared before the fork: after it, only
  // calls that are safe in a child of a threaded process are made.
  const ToolLaunch launch(dir, args, env);
  const std::string cwd = dir.string();

  m_pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
  if (m_pid < 0) throw std::runtime_error("forkpty failed");
  if (m_pid == 0) {
    // The codes tell a failed chdir (126) from a failed exec (127), and _exit skips the exit
    // handlers and buffered output copied from the parent.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(launch.program(), launch.argv(), launch.envp());
    ::_exit(127);
  }
}

PtyTool::~PtyTool() {
  if (!m_waited) {
    ::kill(m_pid, SIGKILL);
    wait();
  }
  ::close(m_master);
}

bool PtyTool::read_some(std::chrono::milliseconds timeout) {
  pollfd fd{m_master, POLLIN, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  // A timeout or an interrupted poll still counts as "going on", so callers must keep their own
  // deadline.
  if (ready <= 0) return ready == 0 || errno == EINTR;
  char buf[4096];
  const ssize_t n = ::read(m_master, buf, sizeof buf);
  // The end of the tool shows as EIO on the master side.
  if (n <= 0) return false;
  m_screen.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool PtyTool::expect(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Searching from the mark, not just in the newest bytes, finds text that arrived split over
    // two reads.
    if (const auto at = m_screen.find(text, m_seen); at != std::string::npos) {
      m_seen = at + text.size();
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(left)) return false;
  }
}

void PtyTool::send_line(const std::string& line) {
  const std::string typed = line + "\r";
  if (::write(m_master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
    throw std::runtime_error("writing to the terminal failed");
  }
}

void PtyTool::interrupt() {
  // The terminal's interrupt character, so the line discipline signals the
  // foreground group as a real Ctrl-C does.
  const char ctrl_c = 3;
  if (::write(m_master, &ctrl_c, 1) != 1) throw std::runtime_error("writing Ctrl-C failed");
}

int PtyTool::wait() {
  if (m_waited) return m_status;
  // A quiet 100 ms also gives true, so the child's exit is checked even while it prints nothing.
  while (read_some(std::chrono::milliseconds(100))) {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      while (read_some(std::chrono::milliseconds(0))) {
      }
      m_waited = true;
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return m_status;
    }
  }
  // The output ended before an exit was seen, so block here until the child can be reaped.
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_waited = true;
  m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m_status;
}

termios PtyTool::settings() const {
  termios t{};
  if (::tcgetattr(m_master, &t) != 0) throw std::runtime_error("tcgetattr failed");
  return t;
}

}  // namespace quenlo_tools::testing
