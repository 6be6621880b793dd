#pragma once
// Runs the built quenlo_tool as a child process, the way a user would: in a
// given working directory, with a clean environment (every QUENLO_ variable
// removed, HOME and the per-user paths inside the test's directory), with
// standard output and error captured.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo_tools::testing {

struct ToolResult {
  int status = -1;  // exit status; 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

// `env` adds or overrides variables on top of the clean environment.
ToolResult run_tool(const std::filesystem::path& dir, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {},
                    const std::string& stdin_data = {});

// A quenlo_tool started in the background, for tests that act on it while it
// runs (signals). Its output is collected by wait(); a tool still running when
// this is destroyed is killed and reaped.
class RunningTool {
 public:
  RunningTool(pid_t pid, int out_fd, int err_fd, int in_fd, std::string stdin_data);
  ~RunningTool();
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  pid_t pid() const { return m_pid; }
  // Reads standard error until it holds `text` (true), or until `timeout`
  // passed or it closed (false); what was read stays part of wait()'s result.
  // Standard input is fed by wait() only.
  bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout);
  // Feeds standard input, drains both outputs and waits for the exit.
  ToolResult wait();

 private:
  pid_t m_pid;
  int m_out_fd, m_err_fd, m_in_fd;
  std::string m_stdin_data;
  std::string m_err_read;  // by wait_for_err
  bool m_waited = false;
};

// With `own_process_group`, the tool leads a process group of its own, so a
// test can signal it and its children together as a terminal's Ctrl-C does
// (kill(-pid, SIGINT)). With a `launcher`, that program starts the tool (see
// ToolLaunch). The child starts with SIGPIPE at its default action, as from a
// shell, whatever this test process did with it.
RunningTool start_tool(const std::filesystem::path& dir, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {},
                       const std::string& stdin_data = {}, bool own_process_group = false,
                       const std::vector<std::string>& launcher = {});

// Runs the tool with `prepare` called in the child just before exec, to set
// up what a shell or the system would (standard descriptors closed or on a
// full device, another user). Standard output and error go to files that are
// read back, unless `prepare` replaces them; a `prepare` that returns false
// ends the child with status 125.
ToolResult run_tool_prepared(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             const std::function<bool()>& prepare);

// Stand-in programs that the tool runs write their pid and a line end to a
// pid file once they run. Waits up to `timeout` for a complete pid there and
// gives it; 0 when none came.
pid_t wait_for_pid_file(const std::filesystem::path& pid_file, std::chrono::milliseconds timeout);

// Waits up to `timeout` for `pid` to end (gone, or a zombie that nobody
// reaps); true when it has.
bool wait_until_ended(pid_t pid, std::chrono::milliseconds timeout);

// A file that a process holds open inside a directory, as /proc shows it.
struct OpenFile {
  std::string link;   // what /proc/PID/fd/N names: "DIR/#123 (deleted)" for an anonymous file
  unsigned mode = 0;  // its permission bits
};
// The files `pid` holds open whose path lies in `dir` (absolute), anonymous
// ones included; none when the process is gone.
std::vector<OpenFile> open_files_in(pid_t pid, const std::filesystem::path& dir);

// The path of the quenlo_tool binary under test.
std::string tool_path();

// What exec needs to start the tool: the program, its arguments, and the
// environment it runs in: this process's, without any QUENLO_ variable, with
// HOME and the per-user paths inside `dir`, then `env` on top.
class ToolLaunch {
 public:
  // `launcher` runs the tool (e.g. {node, parent.js}): the program started is
  // then its first element, with the tool's path and `args` after it.
  ToolLaunch(const std::filesystem::path& dir, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env,
             const std::vector<std::string>& launcher = {});
  ToolLaunch(const ToolLaunch&) = delete;
  ToolLaunch& operator=(const ToolLaunch&) = delete;

  const char* program() const { return m_args.front().c_str(); }
  char* const* argv() const { return m_argv.data(); }
  char* const* envp() const { return m_envp.data(); }

 private:
  std::vector<std::string> m_args, m_env;
  std::vector<char*> m_argv, m_envp;
};

// Log records with their time stamps removed: "WARNING - text" per line.
std::vector<std::string> log_lines(const std::string& err);

}  // namespace quenlo_tools::testing
