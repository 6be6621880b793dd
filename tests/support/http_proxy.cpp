#include "support/http_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/run_tool.hpp"

extern char** environ;

namespace quenlo_tools::testing {
namespace {

// Generous for a loaded machine; tinyproxy listens within milliseconds.
constexpr std::chrono::seconds START_TIMEOUT{20};

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A port that nothing listened on a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  const bool connected =
      fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::filesystem::path> HttpProxy::program() {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / "tinyproxy";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

HttpProxy::HttpProxy(const std::filesystem::path& dir, std::string user, std::string password)
    : m_dir(dir), m_user(std::move(user)), m_password(std::move(password)), m_port(free_port()) {
  const auto tinyproxy = program();
  if (!tinyproxy) throw std::runtime_error("tinyproxy is not installed");
  std::filesystem::create_directories(m_dir);
  const auto config = m_dir / "tinyproxy.conf";
  std::ofstream(config) << fmt::format(
      "Port {}\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
      "LogFile \"{}\"\nLogLevel Info\nPidFile \"{}\"\n"
      "BasicAuth {} {}\nAllow 127.0.0.1\nDisableViaHeader Yes\n",
      m_port, (m_dir / "tinyproxy.log").string(), (m_dir / "tinyproxy.pid").string(), m_user,
      m_password);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const auto output = m_dir / "tinyproxy.out";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // -d: stay in the foreground, so the pid is the proxy's own.
  std::vector<std::string> args = {tinyproxy->string(), "-d", "-c", config.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start tinyproxy");

  const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
  while (!accepts(m_port)) {
    int status = 0;
    const bool ended = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
    if (ended || std::chrono::steady_clock::now() > deadline) {
      if (!ended) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
      }
      m_pid = -1;
      throw std::runtime_error("tinyproxy does not listen; its output:\n" + read_text(output) +
                               read_text(m_dir / "tinyproxy.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

HttpProxy::~HttpProxy() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  if (!wait_until_ended(m_pid, std::chrono::seconds(5))) ::kill(m_pid, SIGKILL);
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string HttpProxy::url() const {
  return fmt::format("http://{}:{}@127.0.0.1:{}", m_user, m_password, m_port);
}

std::string HttpProxy::log() const {
  return read_text(m_dir / "tinyproxy.log");
}

}  // namespace quenlo_tools::testing
