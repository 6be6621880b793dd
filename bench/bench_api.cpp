// Calls of the service API against the loopback stand-in: our client keeping
// its connection against a new connection for every call (what a client that
// does not keep its handle would pay). Both sides send the same usage-log
// call; the stand-in answers with TCP_NODELAY, so neither waits on Nagle.
//
//   bench_api [--calls N]      (default 2,000)
//
// quenlo_fake_service is taken from beside this program.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_util.hpp"
#include "quenlo_tools/api_v4.hpp"
#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/support/fs.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The stand-in as a child; its port from the first line it prints.
struct Service {
  pid_t pid = -1;
  int port = 0;

  explicit Service(const std::filesystem::path& dir) {
    const auto accounts = dir / "accounts.json";
    std::ofstream(accounts) << R"({"users": [{"email": "b@example.com", "password": "p",)"
                            << R"( "user_id": 1, "access_token": "tok"}]})";
    const std::string program =
        (std::filesystem::path(quenlo_bench::self_path()).parent_path() / "quenlo_fake_service")
            .string();
    std::vector<std::string> args{
        program, "--accounts", accounts.string(), "--state", (dir / "state").string(), "--quiet"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c = 0;
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port = std::stoi(line);
  }
  ~Service() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

// Seconds per call over `calls` calls.
template <class Call>
double per_call(int calls, Call&& call) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) call();
  return std::chrono::duration<double>(Clock::now() - start).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 2000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--calls") calls = std::stoi(argv[++i]);
  }
  using namespace quenlo_tools;
  fs::TempDir dir("quenlo_bench_api_");
  Service service(dir.path());
  api_v4::Service api{"http://127.0.0.1:" + std::to_string(service.port), "unused",
                      api_v4::REQUESTS_TIMEOUT};
  const Record properties = {{"sequences", 1}};
  const auto call = [&](http::Client& client) {
    http::Request request;
    request.method = "POST";
    request.url = api.endpoint + "/logging";
    request.headers = {{"Authorization", "OAuth tok"}, {"Content-Type", "application/json"}};
    request.body = R"({"action_type": "upload_finished_upload", "properties": {"sequences": 1}})";
    client.send(request);
  };
  // Warm both roads once.
  api_v4::logging("tok", api_v4::UPLOAD_FINISHED_UPLOAD, properties, api);
  const double kept = per_call(
      calls, [&] { api_v4::logging("tok", api_v4::UPLOAD_FINISHED_UPLOAD, properties, api); });
  const double fresh = per_call(calls, [&] {
    http::Client client("quenlo_tools/" + std::string(VERSION));
    call(client);
  });
  std::printf("%-44s %10s %10s %8s\n", "benchmark", "ours (ms)", "peer (ms)", "ratio");
  std::printf("%-44s %10.3f %10.3f %7.2fx\n", "API call, kept connection vs a new one each",
              kept * 1e3, fresh * 1e3, fresh / kept);
  std::printf("%d calls each\n", calls);
  return 0;
}
