// Calls of the service API against the loopback stand-in: our client keeping
// its connection against a new connection for every call (what a client that
// does not keep its handle would pay). Both sides send the same usage-log
// call; the stand-in answers with TCP_NODELAY, so neither waits on Nagle.
//
//   bench_api [--calls N]      (default 2,000)
//
// quenlo_fake_service is taken from beside this program.

#include <chrono>
#include <cstdio>
#include <string>

#include "bench_util.hpp"
#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/upload/api_v4.hpp"

namespace {

using Clock = std::chrono::steady_clock;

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
  quenlo_bench::FakeService service((dir.path() / "state").string());
  api_v4::Service api{service.url(), "unused", api_v4::REQUESTS_TIMEOUT};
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
