#include "quenlo_tools/support/subprocess.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/support/text.hpp"

extern char** environ;

namespace quenlo_tools::subprocess {
namespace {

// How long a child may take to stop after SIGTERM before it is killed.
constexpr auto STOP_GRACE = std::chrono::seconds(5);
// The wait's wake-up period when the kernel offers no process descriptor.
constexpr int POLL_PERIOD_MS = 50;

using fs::Fd;

// Where execve may find `program`: the path itself when it names one,
// otherwise each directory of PATH in turn (the shell's default list when PATH
// is not set). Worked out before fork, so the child only has to try them.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/local/bin:/bin:/usr/bin";
  std::vector<std::string> out;
  for (std::string_view dir : text::split(dirs, ':')) {
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
  }
  return out;
}

// In the child between fork and exec: only calls that are safe there.
// The child dies with us, so a killed run never leaves an FFmpeg writing
// frames for nobody; it starts with no signal blocked, whatever our mask;
// an exec that fails sends its errno through `error_fd`.
[[noreturn]] void exec_child(const std::vector<char*>& candidates, char* const* argv, pid_t parent,
                             int stdout_fd, int error_fd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have gone before the line above took effect.
  if (::getppid() != parent) ::_exit(127);
  if (stdout_fd >= 0 && ::dup2(stdout_fd, STDOUT_FILENO) < 0) {
    const int error = errno;
    (void)!::write(error_fd, &error, sizeof error);
    ::_exit(127);
  }
  int error = ENOENT;
  for (char* candidate : candidates) {
    ::execve(candidate, argv, environ);
    // As a shell does: a directory of PATH without the program, or one we
    // may not search, does not end the search; other failures do.
    if (errno == EACCES) {
      error = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      error = errno;
      break;
    }
  }
  (void)!::write(error_fd, &error, sizeof error);
  ::_exit(127);
}

// A descriptor that polls readable when the child ends, or -1 when the kernel
// has none to give (the wait then wakes periodically). Called through
// syscall(): the C library's declaration lacks C linkage in C++.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Waits for `pid` to end while draining `out_fd` (when >= 0) into `out`, or
// into `on_out` when set, and stops the child when a deferred signal
// arrives. Returns the wait status.
int wait_for_child(pid_t pid, int out_fd, std::string& out,
                   const std::function<void(std::string_view)>& on_out,
                   const std::string& program) {
  Fd pidfd{open_pidfd(pid)};
  bool reading = out_fd >= 0;
  bool stopping = false;
  std::chrono::steady_clock::time_point kill_at{};
  char buf[65536];

  // Reads what the pipe holds now, up to its end.
  auto drain = [&] {
    while (reading) {
      const ssize_t n = ::read(out_fd, buf, sizeof buf);
      if (n > 0 && on_out) {
        on_out(std::string_view(buf, static_cast<std::size_t>(n)));
      } else if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        reading = false;
      } else if (errno == EAGAIN) {
        return;
      } else if (errno != EINTR) {
        fs::throw_os_error(errno, program);
      }
    }
  };

  while (true) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      // What the child wrote before it ended is still in the pipe.
      drain();
      return status;
    }
    if (w < 0 && errno != EINTR) fs::throw_os_error(errno, program);

    if (interrupt::pending_signal() != 0) {
      const auto now = std::chrono::steady_clock::now();
      if (!stopping) {
        stopping = true;
        kill_at = now + STOP_GRACE;
        ::kill(pid, SIGTERM);
      } else if (now >= kill_at) {
        ::kill(pid, SIGKILL);
      }
    }

    pollfd fds[2];
    nfds_t count = 0;
    if (reading) fds[count++] = {out_fd, POLLIN, 0};
    if (pidfd.fd >= 0) fds[count++] = {pidfd.fd, POLLIN, 0};
    const int timeout = (pidfd.fd < 0 || stopping) ? POLL_PERIOD_MS : -1;
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) fs::throw_os_error(errno, program);
    if (reading && fds[0].revents != 0) drain();
  }
}

}  // namespace

std::string command_line(const std::vector<std::string>& args) {
  return text::join(args, " ");
}

Outcome run(const std::vector<std::string>& args, const RunOptions& options) {
  if (args.empty()) throw std::invalid_argument("subprocess::run needs a program");
  interrupt::InterruptScope scope;
  interrupt::throw_if_interrupted();
  const std::string& program = args.front();

  Fd out_read, out_write;
  if (options.capture_stdout || options.on_stdout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fs::throw_os_error(errno, program);
    out_read.fd = fds[0];
    out_write.fd = fds[1];
    ::fcntl(out_read.fd, F_SETFL, O_NONBLOCK);
  }
  Fd error_read, error_write;
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fs::throw_os_error(errno, program);
    error_read.fd = fds[0];
    error_write.fd = fds[1];
  }

  std::vector<std::string> storage(args);
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> candidate_storage = exec_candidates(program);
  std::vector<char*> candidates;
  for (std::string& c : candidate_storage) candidates.push_back(c.data());

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) fs::throw_os_error(errno, program);
  if (pid == 0) exec_child(candidates, argv.data(), parent, out_write.fd, error_write.fd);
  out_write.reset();
  error_write.reset();

  Outcome outcome;
  // The pipe closes on a successful exec; otherwise it holds the errno.
  int start_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(error_read.fd, &start_error, sizeof start_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof start_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.start_error = start_error;
    return outcome;
  }
  interrupt::set_child_to_stop(pid);
  // A signal that came between the spawn and the line above found no child.
  if (interrupt::pending_signal() != 0) ::kill(pid, SIGTERM);
  int status = 0;
  try {
    status = wait_for_child(pid, out_read.fd, outcome.out, options.on_stdout, program);
  } catch (...) {
    // Never leave a child behind: stop it and reap it before giving up.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    interrupt::set_child_to_stop(0);
    throw;
  }
  interrupt::set_child_to_stop(0);
  interrupt::throw_if_interrupted();
  if (WIFEXITED(status)) {
    outcome.returncode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.term_signal = WTERMSIG(status);
    outcome.returncode = 128 + outcome.term_signal;
  }
  return outcome;
}

void check_returncode(const std::vector<std::string>& args, const Outcome& outcome) {
  if (!outcome.started() || outcome.returncode == 0) return;
  nlohmann::ordered_json vars = nlohmann::ordered_json::object();
  vars["cmd"] = args;
  vars["returncode"] = outcome.returncode;
  const std::string message = outcome.term_signal != 0
                                  ? fmt::format("Command '{}' died with signal {}.",
                                                command_line(args), outcome.term_signal)
                                  : fmt::format("Command '{}' returned non-zero exit status {}.",
                                                command_line(args), outcome.returncode);
  throw QuenloError(ErrorKind::ProcessError, message, std::move(vars));
}

}  // namespace quenlo_tools::subprocess
