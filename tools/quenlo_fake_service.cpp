// Serves the loopback stand-in of the Quenlo service until SIGTERM or SIGINT.
//   quenlo_fake_service --accounts FILE --state DIR [--host 127.0.0.1] [--port 0]
//                       [--fault KIND:N:ACTION]... [--max-body BYTES] [--quiet]
// Prints the bound port and a line end once it listens. Status 2 for a bad
// command line or accounts file, 1 when it cannot serve, 0 after a signal.
#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "fake_service/fake_service.hpp"

int main(int argc, char** argv) {
  using namespace quenlo_tools::fake_service;
  // The stop signals are taken by sigwait below; blocked before any server
  // thread starts, so every thread inherits the mask and none is cut down.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    const Options options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (options.help) {
      fmt::print("{}", usage());
      return 0;
    }
    FakeService service(options);
    fmt::print("{}\n", service.start());
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    service.stop();
    return 0;
  } catch (const UsageError& e) {
    fmt::print(stderr, "quenlo_fake_service: {} (see --help)\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    fmt::print(stderr, "quenlo_fake_service: {}\n", e.what());
    return 1;
  }
}
