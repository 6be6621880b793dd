#pragma once
// A real HTTP proxy for a test: Debian's tinyproxy (scripts/install-deps), on
// 127.0.0.1 at a free port, asking for Basic credentials, with its config
// file, log and pid file in the test's own directory. Stopped and reaped on
// destruction.
//
//   HttpProxy proxy(dir / "proxy", "user", "secret");
//   run_tool(..., {{"http_proxy", proxy.url()}});   // http://user:secret@127.0.0.1:PORT
//   ... proxy.log() ...

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quenlo_tools::testing {

class HttpProxy {
 public:
  // The tinyproxy program, when it is installed.
  static std::optional<std::filesystem::path> program();

  // Starts the proxy; throws std::runtime_error, quoting its output, when it
  // is not installed or does not accept connections within 20 s.
  HttpProxy(const std::filesystem::path& dir, std::string user, std::string password);
  ~HttpProxy();
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  int port() const { return m_port; }
  // "http://{user}:{password}@127.0.0.1:{port}"
  std::string url() const;
  // What the proxy logged so far (one line per connection and request).
  std::string log() const;

 private:
  std::filesystem::path m_dir;
  std::string m_user, m_password;
  pid_t m_pid = -1;
  int m_port = 0;
};

}  // namespace quenlo_tools::testing
