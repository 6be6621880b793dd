#pragma once
// A stand-in of the Quenlo service on the loopback interface, for tests, the
// demo and benchmarks. One server answers both the JSON API (login,
// organizations, usage logging, finish_upload) and the resumable upload
// endpoint under /quenlo_public_uploads, checks every request strictly, and
// keeps what it accepted in a state directory, so that a restarted stand-in
// resumes the sessions of the one before:
//
//   STATE/requests.jsonl         one line per request, refused ones included
//   STATE/usage_log.jsonl        one line per accepted POST /logging
//   STATE/clusters.json          finished uploads and the next cluster id
//   STATE/sessions/KEY/bytes     the bytes accepted for upload session KEY
//   STATE/sessions/KEY/session.json   its owner, entity type and length, offset, handle
//   STATE/incoming/              request bodies while they arrive
//
// Faults can be injected per request kind (--fault KIND:N:ACTION) to show
// how a client copes with failed, refused, cut off or slow answers.
//
// Nothing here depends on the product: the stand-in judges the product from
// outside.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo_tools::fake_service {

// A command line or accounts file the stand-in cannot run with (exit status 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request kinds, as the request log and --fault name them.
inline constexpr std::string_view REQUEST_KINDS[] = {
    "login", "organization", "logging", "finish_upload", "upload_offset", "upload_chunk", "unknown",
};

struct Fault {
  // keep and offset change how a request is handled rather than answer it:
  // keep accepts an upload chunk but keeps only its first `bytes`, offset
  // answers an offset query with `bytes` (a count from before a late chunk).
  enum class Action { status, text, drop, delay, keep, offset };
  std::string kind;                  // a request kind or "any"
  std::optional<std::uint64_t> nth;  // the Nth request of the kind, 1-based; every one when absent
  // N counts the requests of each upload session apart ("N/session"): with
  // uploads in flight at once, the order across sessions is anyone's.
  bool per_session = false;
  Action action = Action::status;
  int status = 0;                          // status, text
  std::optional<std::int64_t> subcode;     // status
  std::optional<bool> retriable;           // status
  std::optional<std::string> retry_after;  // status: the "Retry-After" header
  double delay_seconds = 0;                // delay
  std::uint64_t bytes = 0;                 // keep, offset
};

struct Options {
  std::filesystem::path accounts_file;
  std::filesystem::path state_dir;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::vector<Fault> faults;
  bool quiet = false;
  // Larger request bodies are refused with 413 (a test can lower it).
  std::uint64_t max_body = 64 * 1024 * 1024;
  // With both, the stand-in speaks HTTPS with this certificate (PEM, the
  // server's first, then any intermediate ones) and its private key.
  std::filesystem::path tls_cert;
  std::filesystem::path tls_key;
  bool help = false;
};

// "KIND:N:ACTION", e.g. "login:1:status=401,subcode=1348092", "upload_chunk:*:drop",
// "any:3:delay=0.5", "upload_chunk:1:keep=1000", "upload_offset:1:offset=0",
// "upload_chunk:2:status=429,retry_after=3". Throws UsageError.
Fault parse_fault(std::string_view spec);

// The arguments after the program name. Throws UsageError naming what is wrong.
Options parse_options(const std::vector<std::string>& args);

// The usage text printed by --help.
std::string usage();

class FakeService {
 public:
  // Reads the accounts file (UsageError when it is unreadable or malformed),
  // creates the state directory (0700) when missing and loads the sessions and
  // clusters kept there (std::runtime_error when it cannot).
  explicit FakeService(Options options);
  ~FakeService();  // stops
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Binds the host and port and serves on background threads; gives the bound
  // port. Throws std::runtime_error when it cannot bind. SIGPIPE is ignored
  // from then on when it had its default action: a peer may vanish while it
  // is being answered.
  int start();
  // Stops serving, cutting short any injected delay; safe to call twice.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace quenlo_tools::fake_service
