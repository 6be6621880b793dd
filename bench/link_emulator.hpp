#pragma once
// A network path between a client and a server, emulated on 127.0.0.1: a TCP
// proxy that hands every byte between its clients and one upstream server on
// unchanged and in order, as late as the path would deliver it. It never
// answers anything itself: what a client hears comes from the server.
//
// The model (bench/README.md explains the choices):
// - Each direction has one bottleneck of `rate_bps` bits of TCP payload a
//   second, shared by every connection of the link: the connections with
//   bytes to send take turns, one segment's worth each (fair queueing), so
//   a small request is not stuck behind another connection's bulk.
// - Each direction adds half the round trip after the bottleneck.
// - A new connection passes nothing for `handshake_round_trips` round trips
//   (TCP's, then TLS 1.3's); the first request arrives half a round trip
//   later, as on a real path.
// - Each connection has a congestion window per direction: 10 segments of
//   1,460 bytes at first; every acknowledged byte adds one while the window
//   is the limit (more than half of it in flight), so it doubles every round
//   trip. An acknowledgment comes back one round trip after the byte left.
//   After an idle spell longer than the retransmission time-out (the round
//   trip plus 200 ms), the window is halved once per time-out that passed,
//   down to its initial size, as Linux does by default. Nothing is lost, so
//   the window never shrinks otherwise.
// - A connection holds at most `send_buffer` bytes per direction, sent but
//   unacknowledged or waiting; beyond that it stops reading from its source.
//
// Times are kept as exact virtual times: a late wake-up of the loop delays a
// delivery but never stretches the bottleneck's schedule, so the rate holds
// over any span.

#include <cstdint>
#include <memory>

namespace quenlo_bench {

struct LinkSettings {
  double rate_bps = 0;     // per direction; 0: unlimited
  double rtt_seconds = 0;  // without queueing
  int handshake_round_trips = 2;
  std::uint64_t initial_window = 10 * 1460;
  std::uint64_t send_buffer = 8 << 20;
};

struct LinkStats {
  std::uint64_t connections = 0;
  std::uint64_t bytes_up = 0;       // client to server, delivered
  std::uint64_t bytes_down = 0;     // server to client, delivered
  double max_lag_seconds = 0;       // the latest bytes were handed over after their due time
  std::uint64_t arrivals = 0;       // runs of segments handed over
  std::uint64_t late_arrivals = 0;  // of those, more than 1 ms after their due time
};

// The links the upload benchmark runs on.
struct NamedLink {
  const char* name;
  double rate_bps;
  double rtt_seconds;
};
inline constexpr NamedLink LINKS[] = {
    {"A", 20e6, 0.040},
    {"B", 200e6, 0.080},
    {"C", 200e6, 0.150},
};

class LinkEmulator {
 public:
  // Forwards every connection accepted on 127.0.0.1:`port` (0: any free port)
  // to 127.0.0.1:`upstream_port`.
  LinkEmulator(const LinkSettings& settings, int upstream_port, int port = 0);
  ~LinkEmulator();  // stops
  LinkEmulator(const LinkEmulator&) = delete;
  LinkEmulator& operator=(const LinkEmulator&) = delete;

  // Listens and serves on a thread of its own; gives the bound port. Throws
  // std::runtime_error when it cannot listen.
  int start();
  // Closes every connection and the listening socket; safe to call twice.
  void stop();
  LinkStats stats() const;

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace quenlo_bench
