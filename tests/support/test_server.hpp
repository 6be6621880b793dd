#pragma once
// A small HTTP server inside a test, on 127.0.0.1 with a free port and a
// thread of its own, for answers no real service would give.

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace quenlo_tools::testing {

class TestServer {
 public:
  // Without `keep_alive` every answer closes its connection, so stopping
  // never waits for a client's idle connection to time out.
  explicit TestServer(bool keep_alive = true) {
    if (!keep_alive) m_server.set_keep_alive_max_count(1);
  }
  ~TestServer() {
    m_server.stop();
    if (m_thread.joinable()) m_thread.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server* operator->() { return &m_server; }

  // Starts serving the handlers added so far; gives "http://127.0.0.1:PORT".
  std::string start() {
    const int port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return "http://127.0.0.1:" + std::to_string(port);
  }

 private:
  httplib::Server m_server;
  std::thread m_thread;
};

}  // namespace quenlo_tools::testing
