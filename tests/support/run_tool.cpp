/*
 * Starts the tool as a child in a test's directory and collects its output and status. ToolLaunch
 * builds the argument and environment arrays that each way of starting shares: start_tool spawns
 * with pipes and hands them to a RunningTool, whose wait() feeds input, drains output and reaps;
 * run_tool does both in one call; run_tool_prepared forks instead and captures through files. The
 * remaining helpers poll pid files and /proc for processes the tests watch, and strip time stamps
 * from log text.
 */
#include "support/run_tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace quenlo_tools::testing {

namespace {

// Later assignments win: the inherited variables come first, then the paths under `dir`, then
// `extra`. A HOME in `extra` therefore replaces the one under .home. The .home directory is
// created here as a side effect.
std::vector<std::string> tool_environment(const std::filesystem::path& dir,
                                          const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    // NODE_CHANNEL_FD names a descriptor of a Node parent's message channel; a Node child that
    // inherited the variable would try to use a descriptor that is not meant for it.
    if (name.rfind("QUENLO", 0) == 0 || name == "NODE_CHANNEL_FD") continue;
    env[name] = entry.substr(eq + 1);
  }
  const auto home = dir / ".home";
  std::filesystem::create_directories(home);
  env["HOME"] = home.string();
  env["XDG_DATA_HOME"] = (home / ".local" / "share").string();
  env["QUENLO_CONFIG_PATH"] = (home / "config").string();
  env["QUENLO_UPLOAD_HISTORY_PATH"] = (home / "history").string();
  for (const auto& [name, value] : extra) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

ToolLaunch::ToolLaunch(const std::filesystem::path& dir, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& launcher)
    : m_args(launcher), m_env(tool_environment(dir, env)) {
  m_args.push_back(tool_path());
  m_args.insert(m_args.end(), args.begin(), args.end());
  // The pointers are taken only once the strings are complete: a later push_back could move them
  // and leave the array dangling. A launcher {node, parent.js} with args {x} gives node,
  // parent.js, the tool's path, x, and then the null that exec needs.
  for (std::string& a : m_args) m_argv.push_back(a.data());
  m_argv.push_back(nullptr);
  for (std::string& e : m_env) m_envp.push_back(e.data());
  m_envp.push_back(nullptr);
}

std::string tool_path() {
  return QUENLO_TOOL_PATH;
}

// Each pipe has one end for the child and one for this process; the returned RunningTool takes
// over this process's three ends.
RunningTool start_tool(const std::filesystem::path& dir, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::string& stdin_data,
                       bool own_process_group, const std::vector<std::string>& launcher) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // These run in the child after the dup2 actions. If the child kept its copy of in_pipe[1], it
  // would hold its own standard input open and never see the end of it.
  for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  const ToolLaunch launch(dir, args, env, launcher);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // wait() ignores SIGPIPE in this process; the tool must not inherit that.
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (own_process_group) {
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, launch.program(), &actions, &attr, launch.argv(), launch.envp());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end of the output pipes, wait() would never read their end of
  // file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  // posix_spawn returns the error number, so the message is made from rc and not from errno.
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(in_pipe[1]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }
  return RunningTool(pid, out_pipe[0], err_pipe[0], in_pipe[1], stdin_data);
}

RunningTool::RunningTool(pid_t pid, int out_fd, int err_fd, int in_fd, std::string stdin_data)
    : m_pid(pid),
      m_out_fd(out_fd),
      m_err_fd(err_fd),
      m_in_fd(in_fd),
      m_stdin_data(std::move(stdin_data)) {}

// wait() after the kill reaps the child and also closes the three descriptors.
RunningTool::~RunningTool() {
  if (m_waited) return;
  kill(m_pid, SIGKILL);
  wait();
}

// The search covers everything read so far and consumes nothing, so text that an earlier call
// already read matches at once, as does text split over two reads.
bool RunningTool::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (m_err_read.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{m_err_fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = read(m_err_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    m_err_read.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

ToolResult RunningTool::wait() {
  // Feed stdin and drain both outputs together so no pipe fills up.
  ToolResult result;
  // Start with what wait_for_err already took from the pipe, so that the rest is appended in
  // order.
  result.err = std::move(m_err_read);
  m_waited = true;
  std::size_t written = 0;
  int in_fd = m_in_fd;
  if (m_stdin_data.empty()) {
    // With nothing to feed, closing at once gives the tool an immediate end of input.
    close(in_fd);
    in_fd = -1;
  } else {
    // POLLOUT promises room for some bytes, not for all. A blocking write of a large input could
    // stall here while the tool stalls on a full output pipe, and neither would go on.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  // A tool that exits without reading its input would otherwise kill this process on the next
  // write; now the write fails and feeding stops. The setting stays in force for the whole
  // process.
  signal(SIGPIPE, SIG_IGN);
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    // poll skips entries with a negative descriptor and reports no events for them, so a finished
    // stream simply drops out.
    pollfd fds[3] = {{out_open ? m_out_fd : -1, POLLIN, 0},
                     {err_open ? m_err_fd : -1, POLLIN, 0},
                     {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included: bytes still in the pipe come first, and
      // then a read of 0 marks the stream closed.
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(in_fd, m_stdin_data.data() + written, m_stdin_data.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closing after the last byte is what tells the tool that its input has ended.
      if (n < 0 || written == m_stdin_data.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(m_out_fd);
  close(m_err_fd);
  int status = 0;
  while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with code 3 gives 3; a death by SIGKILL, signal 9, gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ToolResult run_tool(const std::filesystem::path& dir, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& stdin_data) {
  return start_tool(dir, args, env, stdin_data).wait();
}

ToolResult run_tool_prepared(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             const std::function<bool()>& prepare) {
  // Built before the fork, so the child finds its arrays ready and only has to pass them to
  // execve.
  const ToolLaunch launch(dir, args, env);
  const auto out_path = dir / ".tool_stdout";
  const auto err_path = dir / ".tool_stderr";
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
      ::_exit(125);
    }
    ::close(out);
    ::close(err);
    // The capture files are opened before this, since a relative `dir` would otherwise be resolved
    // a second time from inside itself.
    if (::chdir(dir.c_str()) != 0) ::_exit(125);
    ::signal(SIGPIPE, SIG_DFL);
    // Called last, so `prepare` sees the final directory and descriptors and can replace them. Its
    // failure shares code 125 with the other setup steps.
    if (!prepare()) ::_exit(125);
    ::execve(launch.program(), launch.argv(), launch.envp());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ToolResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto slurp = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // Read only after the child was reaped, so all that the tool itself wrote is there.
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return result;
}

pid_t wait_for_pid_file(const std::filesystem::path& pid_file, std::chrono::milliseconds timeout) {
  // A complete pid has at least one digit and the line end.
  const auto complete = [&] {
    std::error_code ec;
    return std::filesystem::is_regular_file(pid_file, ec) &&
           std::filesystem::file_size(pid_file, ec) >= 2;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!complete() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_t pid = 0;
  if (complete()) std::ifstream(pid_file) >> pid;
  return pid;
}

std::vector<OpenFile> open_files_in(pid_t pid, const std::filesystem::path& dir) {
  std::vector<OpenFile> files;
  // The closing slash keeps a sibling out: without it, /tmp/a would also match /tmp/ab/file.
  const std::string prefix = dir.string() + "/";
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  // For a process that is gone, the error code leaves the iterator at its end, and the result is
  // empty.
  for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
    const std::filesystem::path link = std::filesystem::read_symlink(fd.path(), ec);
    if (ec || link.string().rfind(prefix, 0) != 0) continue;
    struct stat st {};
    // Going through the /proc entry reaches the open file itself, even a deleted one whose link
    // text is no longer a usable path.
    if (::stat(fd.path().c_str(), &st) != 0) continue;  // closed meanwhile
    // The mask removes the file type: 0100600 becomes 0600.
    files.push_back({link.string(), static_cast<unsigned>(st.st_mode & 07777)});
  }
  return files;
}

bool wait_until_ended(pid_t pid, std::chrono::milliseconds timeout) {
  const auto ended = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
    // the one that ends it. In "42 (a) b) Z 1" the state letter is two characters after that.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Checked afresh, so a process that ended during the last sleep still counts.
  return ended();
}

std::vector<std::string> log_lines(const std::string& err) {
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - )");
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // Lines that do not begin with a stamp, such as the further lines of a multi-line record, are
    // dropped.
    if (std::regex_search(line, m, stamp)) lines.push_back(m.suffix());
  }
  return lines;
}

}  // namespace quenlo_tools::testing
