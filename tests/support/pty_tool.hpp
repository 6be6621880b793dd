#pragma once
// quenlo_tool run on a pseudo-terminal, as a person at a console runs it: the
// test reads what the tool shows, answers its prompts and can press Ctrl-C.
// The terminal's settings stay readable after the tool has ended, so a test
// can check that the tool left them as it found them.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quenlo_tools::testing {

class PtyTool {
 public:
  // Starts the tool in `dir` with the environment of run_tool (plus `env`);
  // the pseudo-terminal is its standard input, output and error.
  PtyTool(const std::filesystem::path& dir, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
  ~PtyTool();
  PtyTool(const PtyTool&) = delete;
  PtyTool& operator=(const PtyTool&) = delete;

  // Reads until the screen shows `text` (after what earlier expects took);
  // false when it did not come within `timeout` or the tool ended first.
  bool expect(const std::string& text,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
  // Types `line` and Enter.
  void send_line(const std::string& line);
  // Ctrl-C, as the terminal sends it: SIGINT to the tool's process group.
  void interrupt();
  // Reads what is left and waits for the end; the exit status (128 + signal
  // number when a signal ended it).
  int wait();

  // Everything the terminal showed so far.
  const std::string& screen() const { return m_screen; }
  // The terminal's settings now.
  termios settings() const;

 private:
  // Reads what is there within `timeout`; false at the end of output.
  bool read_some(std::chrono::milliseconds timeout);

  pid_t m_pid = -1;
  int m_master = -1;
  std::string m_screen;
  std::size_t m_seen = 0;
  bool m_waited = false;
  int m_status = -1;
};

}  // namespace quenlo_tools::testing
