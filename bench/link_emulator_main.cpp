// The link emulator as a program (the model: link_emulator.hpp).
//
//   link_emulator --upstream PORT [--port P] [--link A|B|C]
//                 [--rate-mbit R] [--rtt-ms T] [--handshake-round-trips N]
//
// Serves until SIGINT or SIGTERM: prints the port it listens on and a line
// end, then forwards every connection to 127.0.0.1:PORT over the link
// (`--link` takes a named one; `--rate-mbit 0` means unlimited).
//
//   link_emulator --self-check [--links A,B,C] [--seconds S]
//
// Measures the emulator against a far end of its own on this machine:
// unshaped, it must carry at least 8 times the fastest link's rate; shaped,
// each link's rate (one and four connections sharing it) must come within
// 1 % of the setting and its round trip, and the first answer on a new
// connection (the handshakes' two round trips and one more), within 5 %.
// It also shows slow start at work beside what the model predicts. Exit
// status 0 when every check passes, 1 otherwise.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link_emulator.hpp"

namespace {

using quenlo_bench::LinkEmulator;
using quenlo_bench::LinkSettings;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error(std::string("cannot connect: ") + std::strerror(errno));
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Moves all `size` bytes through `step` (a send or a recv of up to n bytes),
// resuming after signals; false when the peer is gone.
template <typename Byte, typename Step>
bool whole(Byte* data, std::size_t size, Step step) {
  while (size > 0) {
    const ssize_t done = step(data, size);
    if (done <= 0) {
      if (done < 0 && errno == EINTR) continue;
      return false;
    }
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

bool send_all(int fd, const char* data, std::size_t size) {
  return whole(data, size,
               [fd](const char* p, std::size_t n) { return send(fd, p, n, MSG_NOSIGNAL); });
}

bool recv_all(int fd, char* data, std::size_t size) {
  return whole(data, size, [fd](char* p, std::size_t n) { return recv(fd, p, n, 0); });
}

// The far end of the self-check. Each connection carries messages: an
// 8-byte length, then that many bytes, each answered with one byte once it
// is all in. Every byte received is counted.
class FarEnd {
 public:
  FarEnd() {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(m_listen, 64) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("the far end cannot listen");
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { accept_loop(); });
  }
  ~FarEnd() {
    shutdown(m_listen, SHUT_RDWR);
    m_acceptor.join();
    close(m_listen);
    std::lock_guard lock(m_mutex);
    for (std::thread& t : m_threads) t.join();
  }
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  int port() const { return m_port; }
  std::uint64_t received() const { return m_received.load(); }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(m_mutex);
      m_threads.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<char> buffer(256 * 1024);
    std::uint64_t length = 0;
    while (recv_all(fd, reinterpret_cast<char*>(&length), sizeof length)) {
      m_received += sizeof length;
      while (length > 0) {
        const ssize_t got =
            recv(fd, buffer.data(), std::min<std::uint64_t>(length, buffer.size()), 0);
        if (got <= 0) break;
        m_received += static_cast<std::uint64_t>(got);
        length -= static_cast<std::uint64_t>(got);
      }
      if (length > 0 || !send_all(fd, "!", 1)) break;
    }
    close(fd);
  }

  int m_listen = -1;
  int m_port = 0;
  std::atomic<std::uint64_t> m_received{0};
  std::thread m_acceptor;
  std::mutex m_mutex;
  std::vector<std::thread> m_threads;
};

// One message and its one-byte answer; the seconds it took.
double exchange(int fd, std::uint64_t length) {
  static const std::vector<char> zeros(1 << 20);
  const auto start = Clock::now();
  bool ok = send_all(fd, reinterpret_cast<const char*>(&length), sizeof length);
  for (std::uint64_t left = length; ok && left > 0;) {
    const std::size_t piece = std::min<std::uint64_t>(left, zeros.size());
    ok = send_all(fd, zeros.data(), piece);
    left -= piece;
  }
  char answer = 0;
  if (!ok || !recv_all(fd, &answer, 1)) throw std::runtime_error("the far end did not answer");
  return seconds_since(start);
}

// Bits a second that `connections` endless messages get through, measured
// at the far end over `seconds` after `warm_up` seconds.
double steady_rate(int port, const FarEnd& far, int connections, double warm_up, double seconds) {
  std::vector<int> fds;
  std::vector<std::thread> senders;
  for (int i = 0; i < connections; ++i) {
    fds.push_back(connect_to(port));
    senders.emplace_back([fd = fds.back()] {
      std::vector<char> block(1 << 20);
      const std::uint64_t endless = std::uint64_t{1} << 62;
      if (!send_all(fd, reinterpret_cast<const char*>(&endless), sizeof endless)) return;
      while (send_all(fd, block.data(), block.size())) {
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(warm_up));
  const auto start = Clock::now();
  const std::uint64_t before = far.received();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t after = far.received();
  const double span = seconds_since(start);
  for (int fd : fds) shutdown(fd, SHUT_RDWR);
  for (std::thread& t : senders) t.join();
  for (int fd : fds) close(fd);
  return static_cast<double>(after - before) * 8 / span;
}

// The model's time for `bytes` in one message and its answer, the window
// starting at `window` and doubling every round trip until the link is full.
double predicted_seconds(double bytes, double window, const LinkSettings& link) {
  const double rate = link.rate_bps / 8;
  double elapsed = 0;
  for (double left = bytes;; window *= 2) {
    const double round = std::min(window, left);
    left -= round;
    if (left <= 0) return elapsed + round / rate + link.rtt_seconds;
    if (round / rate >= link.rtt_seconds) return elapsed + (round + left) / rate + link.rtt_seconds;
    elapsed += link.rtt_seconds;
  }
}

struct Row {
  std::string check, measured, expected, off;
  bool ok;
};

class Report {
 public:
  void add(Row row) {
    std::printf("%-44s %16s %22s %9s  %s\n", row.check.c_str(), row.measured.c_str(),
                row.expected.c_str(), row.off.c_str(), row.ok ? "ok" : "FAILED");
    std::fflush(stdout);
    m_all_ok = m_all_ok && row.ok;
  }
  void header() const {
    std::printf("%-44s %16s %22s %9s  %s\n", "check", "measured", "setting or model", "off",
                "verdict");
  }
  bool all_ok() const { return m_all_ok; }

 private:
  bool m_all_ok = true;
};

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string percent_off(double measured, double expected) {
  return format("%+.2f %%", (measured / expected - 1) * 100);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void check_unshaped(Report& report, double seconds) {
  double fastest = 0;
  for (const auto& link : quenlo_bench::LINKS) fastest = std::max(fastest, link.rate_bps);
  const double needed = 8 * fastest;
  for (int connections : {1, 4}) {
    FarEnd far;
    LinkEmulator emulator(LinkSettings{}, far.port());
    const int port = emulator.start();
    const double rate = steady_rate(port, far, connections, 0.5, seconds);
    emulator.stop();
    report.add(
        {"unshaped, " + std::to_string(connections) + " connection" + (connections > 1 ? "s" : ""),
         format("%.2f Gbit/s", rate / 1e9), format(">= %.1f Gbit/s", needed / 1e9),
         format("%.1fx", rate / fastest), rate >= needed});
  }
}

void check_link(Report& report, const quenlo_bench::NamedLink& named, double seconds) {
  LinkSettings link;
  link.rate_bps = named.rate_bps;
  link.rtt_seconds = named.rtt_seconds;
  const std::string name = std::string(named.name) + ": ";
  const double rtt = link.rtt_seconds;
  FarEnd far;
  LinkEmulator emulator(link, far.port());
  const int port = emulator.start();

  {
    // The first answer on a new connection: the handshakes' round trips and
    // one more. A median, like the round trip below: one late wake-up of
    // any of the three threads should not decide a check.
    std::vector<double> firsts;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      const int fd = connect_to(port);
      exchange(fd, 0);
      firsts.push_back(seconds_since(start));
      close(fd);
    }
    const double first = median(firsts);
    const double expected = (link.handshake_round_trips + 1) * rtt;
    const int fd = connect_to(port);
    exchange(fd, 0);
    std::vector<double> trips;
    for (int i = 0; i < 21; ++i) trips.push_back(exchange(fd, 0));
    const double trip = median(trips);
    report.add({name + "round trip (median of 21)", format("%.2f ms", trip * 1e3),
                format("%.0f ms", rtt * 1e3), percent_off(trip, rtt),
                std::abs(trip / rtt - 1) <= 0.05});
    report.add({name + "first answer, new connection (median of 5)", format("%.2f ms", first * 1e3),
                format("%.0f ms (3 round trips)", expected * 1e3), percent_off(first, expected),
                std::abs(first / expected - 1) <= 0.05});

    // Ten segments doubled three times: four round trips from a fresh
    // window, the message's 8-byte length included.
    const double bytes = 1460.0 * 10 * 15;
    const auto payload = static_cast<std::uint64_t>(bytes) - sizeof(std::uint64_t);
    const double iw = static_cast<double>(link.initial_window);
    const double fresh = exchange(fd, payload);
    report.add({name + "219,000 bytes, initial window", format("%.1f ms", fresh * 1e3),
                format("%.1f ms", predicted_seconds(bytes, iw, link) * 1e3),
                percent_off(fresh, predicted_seconds(bytes, iw, link)), true});
    const double grown = exchange(fd, payload);
    report.add({name + "the same again, window grown", format("%.1f ms", grown * 1e3),
                format("%.1f ms", predicted_seconds(bytes, iw + bytes, link) * 1e3),
                percent_off(grown, predicted_seconds(bytes, iw + bytes, link)), true});
    // Enough idle time-outs (round trip + 200 ms) to halve the window back.
    const double idle = 6 * (rtt + 0.2);
    std::this_thread::sleep_for(std::chrono::duration<double>(idle));
    const double restarted = exchange(fd, payload);
    report.add({name + format("the same after %.2f s idle", idle),
                format("%.1f ms", restarted * 1e3),
                format("%.1f ms", predicted_seconds(bytes, iw, link) * 1e3),
                percent_off(restarted, predicted_seconds(bytes, iw, link)), true});
    close(fd);
  }

  // Slow start fills the path in about log2(BDP / 14,600 bytes) round trips.
  const double warm_up = 0.5 + 12 * rtt;
  for (int connections : {1, 4}) {
    const double rate = steady_rate(port, far, connections, warm_up, seconds);
    report.add({name + "rate, " + std::to_string(connections) + " connection" +
                    (connections > 1 ? "s" : ""),
                format("%.3f Mbit/s", rate / 1e6), format("%.0f Mbit/s", link.rate_bps / 1e6),
                percent_off(rate, link.rate_bps), std::abs(rate / link.rate_bps - 1) <= 0.01});
  }
  const quenlo_bench::LinkStats stats = emulator.stats();
  emulator.stop();
  report.add({name + "latest delivery behind the model",
              format("%.2f ms", stats.max_lag_seconds * 1e3),
              format("%.3f %% late > 1 ms",
                     100.0 * static_cast<double>(stats.late_arrivals) /
                         static_cast<double>(std::max<std::uint64_t>(stats.arrivals, 1))),
              "-", true});
}

int self_check(const std::string& links, double seconds) {
  // The clients and the far end measure the emulator: they should not wait
  // for a CPU any longer than it does (the threads they start inherit this).
  if (setpriority(PRIO_PROCESS, 0, -20) != 0) {
    std::printf("(cannot raise the priority of the measuring threads: expect noise)\n");
  }
  std::printf("Link emulator self-check: %u CPUs, %.0f s per rate measurement\n",
              std::thread::hardware_concurrency(), seconds);
  Report report;
  report.header();
  check_unshaped(report, seconds);
  for (const auto& link : quenlo_bench::LINKS) {
    if (links.find(link.name) != std::string::npos) check_link(report, link, seconds);
  }
  std::printf("%s\n", report.all_ok() ? "all checks passed" : "SOME CHECKS FAILED");
  return report.all_ok() ? 0 : 1;
}

int serve(const LinkSettings& link, int upstream, int port) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  LinkEmulator emulator(link, upstream, port);
  std::printf("%d\n", emulator.start());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  const quenlo_bench::LinkStats stats = emulator.stats();
  emulator.stop();
  std::fprintf(stderr,
               "link_emulator: %llu connections, %llu bytes up, %llu down, latest delivery "
               "%.2f ms behind the model, %llu of %llu more than 1 ms\n",
               static_cast<unsigned long long>(stats.connections),
               static_cast<unsigned long long>(stats.bytes_up),
               static_cast<unsigned long long>(stats.bytes_down), stats.max_lag_seconds * 1e3,
               static_cast<unsigned long long>(stats.late_arrivals),
               static_cast<unsigned long long>(stats.arrivals));
  return 0;
}

constexpr char USAGE[] =
    "usage: link_emulator --upstream PORT [--port P] [--link A|B|C] [--rate-mbit R] [--rtt-ms T]\n"
    "                     [--handshake-round-trips N]\n"
    "       link_emulator --self-check [--links A,B,C] [--seconds S]\n";

}  // namespace

int main(int argc, char** argv) {
  LinkSettings link;
  int upstream = 0, port = 0;
  bool check = false;
  std::string links = "ABC";
  double seconds = 4;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--self-check") {
        check = true;
      } else if (arg == "--upstream") {
        upstream = std::stoi(value());
      } else if (arg == "--port") {
        port = std::stoi(value());
      } else if (arg == "--rate-mbit") {
        link.rate_bps = std::stod(value()) * 1e6;
      } else if (arg == "--rtt-ms") {
        link.rtt_seconds = std::stod(value()) / 1e3;
      } else if (arg == "--handshake-round-trips") {
        link.handshake_round_trips = std::stoi(value());
      } else if (arg == "--link") {
        const std::string name = value();
        const auto* found =
            std::find_if(std::begin(quenlo_bench::LINKS), std::end(quenlo_bench::LINKS),
                         [&](const auto& l) { return name == l.name; });
        if (found == std::end(quenlo_bench::LINKS)) throw std::invalid_argument("no link " + name);
        link.rate_bps = found->rate_bps;
        link.rtt_seconds = found->rtt_seconds;
      } else if (arg == "--links") {
        links = value();
      } else if (arg == "--seconds") {
        seconds = std::stod(value());
      } else {
        throw std::invalid_argument("unknown argument " + arg);
      }
    }
    if (check) return self_check(links, seconds);
    if (upstream <= 0) throw std::invalid_argument("--upstream PORT is needed");
    return serve(link, upstream, port);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "link_emulator: %s\n%s", e.what(), USAGE);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "link_emulator: %s\n", e.what());
    return 1;
  }
}
