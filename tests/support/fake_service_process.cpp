#include "support/fake_service_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "quenlo_tools/support/fs.hpp"

extern char** environ;

namespace quenlo_tools::testing {
namespace {

using Clock = std::chrono::steady_clock;
// Generous for sanitizer builds on a loaded machine; a healthy start takes milliseconds.
constexpr std::chrono::seconds START_TIMEOUT{20};
constexpr std::chrono::seconds STOP_GRACE{5};

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts the stand-in with standard input empty, standard output on a pipe
// whose read end lands in `out_fd`, and standard error appended to `err_file`.
pid_t spawn_service(const std::vector<std::string>& args, const std::filesystem::path& err_file,
                    int& out_fd) {
  int out_pipe[2];
  // Close-on-exec, so the children of other tests do not hold the pipe open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<std::string> argv_storage{QUENLO_FAKE_SERVICE_PATH};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    throw std::runtime_error(std::string("cannot start quenlo_fake_service: ") + std::strerror(rc));
  }
  out_fd = out_pipe[0];
  return pid;
}

// Reads `fd` up to the first line end; nothing when it closed first or the
// deadline passed. With `to_end`, reads to the end instead.
std::optional<std::string> read_output(int fd, Clock::time_point deadline, bool to_end) {
  std::string text;
  char buffer[4096];
  while (to_end || text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return to_end ? std::optional(text) : std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

// Waits for the child's exit, sending SIGKILL once `grace` has passed; gives
// the exit status, 128 + N when signal N ended it.
int reap(pid_t pid, std::chrono::milliseconds grace) {
  const auto deadline = Clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

FakeServiceProcess::FakeServiceProcess(const nlohmann::ordered_json& accounts,
                                       std::vector<std::string> args)
    : m_state_dir(m_dir / "state") {
  const auto accounts_file = m_dir.write("accounts.json", accounts.dump(2));
  m_args = {"--accounts", accounts_file.string(), "--state", m_state_dir.string()};
  m_args.insert(m_args.end(), args.begin(), args.end());
  spawn();
}

FakeServiceProcess::~FakeServiceProcess() {
  if (m_pid <= 0) return;
  const int status = stop();
  if (status != 0) {
    ADD_FAILURE() << "quenlo_fake_service ended with status " << status << "; its standard error:\n"
                  << err();
  }
}

void FakeServiceProcess::spawn() {
  m_pid = spawn_service(m_args, m_dir / "service.err", m_out_fd);
  const auto line = read_output(m_out_fd, Clock::now() + START_TIMEOUT, false);
  int port = 0;
  bool have_port = false;
  if (line) {
    const auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), port);
    have_port = ec == std::errc() && end == line->data() + line->size() && port > 0;
  }
  if (!have_port) {
    kill(m_pid, SIGKILL);
    const int status = reap(m_pid, STOP_GRACE);
    m_pid = -1;
    close(m_out_fd);
    m_out_fd = -1;
    throw std::runtime_error("quenlo_fake_service printed no port within " +
                             std::to_string(START_TIMEOUT.count()) + " s (exit status " +
                             std::to_string(status) + "); its standard error:\n" + err());
  }
  m_port = port;
}

int FakeServiceProcess::stop() {
  if (m_pid <= 0) return -1;
  kill(m_pid, SIGTERM);
  const int status = reap(m_pid, STOP_GRACE);
  m_pid = -1;
  close(m_out_fd);
  m_out_fd = -1;
  return status;
}

void FakeServiceProcess::restart() {
  const int status = stop();
  if (status != 0) {
    throw std::runtime_error("quenlo_fake_service ended with status " + std::to_string(status) +
                             " on SIGTERM; its standard error:\n" + err());
  }
  spawn();
}

std::string FakeServiceProcess::graph_url() const {
  const bool tls = std::find(m_args.begin(), m_args.end(), "--tls-cert") != m_args.end();
  return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port);
}

std::string FakeServiceProcess::upload_url() const {
  return graph_url() + "/quenlo_public_uploads";
}

std::vector<nlohmann::ordered_json> FakeServiceProcess::requests() const {
  return read_json_lines(m_state_dir / "requests.jsonl");
}

std::string FakeServiceProcess::err() const {
  return read_file(m_dir / "service.err");
}

nlohmann::ordered_json test_accounts(const std::vector<std::string>& names, bool organization) {
  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    users.push_back({{"email", names[i] + "@example.com"},
                     {"password", "pw"},
                     {"user_id", 123 + static_cast<int>(i)},
                     {"access_token", "tok-" + names[i]}});
  }
  nlohmann::ordered_json accounts = {{"users", users}};
  if (organization && !names.empty()) {
    accounts["organizations"] = {{{"id", "4242"},
                                  {"slug", "acme"},
                                  {"name", "Acme"},
                                  {"description", "d"},
                                  {"members", {names.front() + "@example.com"}}}};
  }
  return accounts;
}

std::vector<nlohmann::ordered_json> read_json_lines(const std::filesystem::path& file) {
  std::vector<nlohmann::ordered_json> records;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) records.push_back(nlohmann::ordered_json::parse(line));
  }
  return records;
}

FakeServiceRun run_fake_service(const std::vector<std::string>& args) {
  const fs::TempDir dir("quenlo_fake_service_run_");
  const auto err_file = dir.path() / "err";
  int out_fd = -1;
  const pid_t pid = spawn_service(args, err_file, out_fd);
  FakeServiceRun run;
  const auto out = read_output(out_fd, Clock::now() + START_TIMEOUT, true);
  close(out_fd);
  run.out = out.value_or("");
  // A command line it accepted keeps it serving: end it rather than hang.
  run.status = reap(pid, out ? STOP_GRACE : std::chrono::seconds(0));
  run.err = read_file(err_file);
  return run;
}

}  // namespace quenlo_tools::testing
