#pragma once
// Runs the built quenlo_fake_service as a child process (no shell) for a test:
// a fresh directory holds the accounts file written from a JSON value, the
// state directory and the child's standard error. The child is stopped and
// reaped on destruction (SIGTERM, then SIGKILL after a grace period), and
// when the test failed the directory is kept for a look at its logs.
//
//   FakeServiceProcess service(accounts, {"--fault", "upload_chunk:2:drop"});
//   httplib::Client client("127.0.0.1", service.port());
//   ... service.requests() ...   // requests.jsonl, parsed

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_dir.hpp"

namespace quenlo_tools::testing {

class FakeServiceProcess {
 public:
  // `args` go after "--accounts FILE --state DIR", e.g. {"--fault",
  // "login:1:status=503"}. Throws std::runtime_error, quoting the child's
  // standard error, when no port line comes within 20 s.
  explicit FakeServiceProcess(const nlohmann::ordered_json& accounts,
                              std::vector<std::string> args = {});
  // Adds a test failure when the child does not end with status 0: a crash or
  // a sanitizer report in the stand-in must not go unseen.
  ~FakeServiceProcess();
  FakeServiceProcess(const FakeServiceProcess&) = delete;
  FakeServiceProcess& operator=(const FakeServiceProcess&) = delete;

  int port() const { return m_port; }
  // http://127.0.0.1:PORT, https:// when the stand-in was given --tls-cert.
  std::string graph_url() const;
  std::string upload_url() const;  // graph_url() + "/quenlo_public_uploads"
  const std::filesystem::path& state_dir() const { return m_state_dir; }

  // STATE/requests.jsonl, one parsed record per request.
  std::vector<nlohmann::ordered_json> requests() const;
  // Everything the child (and those before it, see restart) wrote on standard error.
  std::string err() const;

  // Sends SIGTERM and reaps the child; gives its exit status (128 + signal
  // number when a signal ended it, after SIGKILL past the grace period).
  int stop();
  // Stops the child and starts another on the same state directory; it
  // listens on a new port.
  void restart();

 private:
  void spawn();

  TestDir m_dir;
  std::filesystem::path m_state_dir;
  std::vector<std::string> m_args;
  pid_t m_pid = -1;
  int m_port = 0;
  int m_out_fd = -1;
};

// The stand-in's accounts file with users "{name}@example.com" (password "pw",
// access token "tok-{name}", user ids 123, 124, ... in order), and, when
// `organization` is true, the organization "4242" ("acme", "Acme", "d")
// whose only member is the first user.
nlohmann::ordered_json test_accounts(const std::vector<std::string>& names,
                                     bool organization = false);

// The lines of a JSON-lines file, each parsed; none when the file is missing.
std::vector<nlohmann::ordered_json> read_json_lines(const std::filesystem::path& file);

// A quenlo_fake_service run to its end, for command lines it refuses. A child
// still running after 20 s is killed.
struct FakeServiceRun {
  int status = -1;
  std::string out;
  std::string err;
};
FakeServiceRun run_fake_service(const std::vector<std::string>& args);

}  // namespace quenlo_tools::testing
