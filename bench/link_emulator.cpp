#include "link_emulator.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quenlo_tools/support/fs.hpp"

namespace quenlo_bench {
namespace {

using Clock = std::chrono::steady_clock;
using quenlo_tools::fs::Fd;

constexpr double MSS = 1460;
constexpr double NEVER = std::numeric_limits<double>::infinity();
// A connection's turn at the bottleneck: half a millisecond of the link, at
// least one segment. Short turns keep the sharing fair at the scale of a
// request; the wake-ups (nearly all of the emulator's cost) grow as they
// shrink.
constexpr double TURN_SECONDS = 0.5e-3;
// An acknowledgment waits up to this long (and less than a quarter of the
// one-way delay) for a wake-up that is due anyway. It changes nothing in the
// model: what it releases is sent at the acknowledgment's own time, which
// still lies ahead of that data's arrival.
constexpr double ACK_SLACK_NS = 2e6;
// Due events this close ahead are handled in the same wake-up (as a network
// card's interrupt coalescing would hand them over), and the bottleneck is
// scheduled this far beyond the clock.
constexpr double AHEAD_NS = 100e3;
// Linux's lower bound of the retransmission time-out's variance term: with a
// steady round trip the time-out is the round trip plus this.
constexpr double RTO_MIN_NS = 200e6;
// Reading stops after this much from one socket in one pass, so that an
// unshaped link reads and writes in turns instead of filling a buffer first.
constexpr std::size_t READ_PER_PASS = 256 * 1024;
constexpr std::size_t BLOCK = 64 * 1024;
// A delivery later than this behind the model counts as late.
constexpr double LATE_NS = 1e6;

// On a busy machine a woken thread may wait milliseconds for a CPU, and
// every delivery is a wake-up: the loop asks to be first in line (a low
// real-time priority, else the highest nice level). It spends little CPU,
// so it takes little from anyone; the kernel keeps 5 % of every second for
// the others whatever happens. Without the privilege it runs as it is, and
// the lag it reports shows what that costs.
void raise_priority() {
  sched_param param{};
  param.sched_priority = 1;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0 &&
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20) != 0) {
    // Not permitted: nothing to undo.
  }
}

std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Bytes in arrival order, kept in blocks that are freed as they are consumed.
class ByteQueue {
 public:
  // Free room at the back, for reading into; commit() what was read.
  std::span<char> space() {
    if (m_blocks.empty() || m_back_used == BLOCK) {
      m_blocks.push_back(std::unique_ptr<char[]>(new char[BLOCK]));
      m_back_used = 0;
    }
    return {m_blocks.back().get() + m_back_used, BLOCK - m_back_used};
  }
  void commit(std::size_t n) {
    m_back_used += n;
    m_size += n;
  }
  // The oldest bytes that lie together.
  std::span<const char> front() const {
    if (m_size == 0) return {};
    const std::size_t end = m_blocks.size() == 1 ? m_back_used : BLOCK;
    return {m_blocks.front().get() + m_front, end - m_front};
  }
  void consume(std::size_t n) {
    m_front += n;
    m_size -= n;
    if (m_size == 0) {
      while (m_blocks.size() > 1) m_blocks.pop_front();
      m_front = m_back_used = 0;
    } else if (m_front == BLOCK) {
      m_blocks.pop_front();
      m_front = 0;
    }
  }

 private:
  std::deque<std::unique_ptr<char[]>> m_blocks;
  std::size_t m_front = 0;      // consumed bytes of the first block
  std::size_t m_back_used = 0;  // filled bytes of the last block
  std::uint64_t m_size = 0;
};

// A run of segments that reaches the far end (or is acknowledged) at `at`;
// `end` is the stream position just past its last byte.
struct Transit {
  double at;
  std::uint64_t end;
};

// One direction of one connection. Stream positions count bytes from the
// start: read from the source socket >= sent onto the path >= arrived at
// the far end >= delivered into the destination socket; acknowledged <= sent.
struct Pipe {
  ByteQueue bytes;  // [delivered, read)
  std::uint64_t read = 0, sent = 0, arrived = 0, delivered = 0, acked = 0;
  std::deque<Transit> arrivals, acks;
  double cwnd = 0;
  // The most bytes in flight within the last window, and where that window
  // ends: Linux's test of whether the window is the limit.
  double max_in_flight = 0;
  std::uint64_t max_in_flight_end = 0;
  bool has_sent = false;
  double last_send = 0;                     // when the last segment finished leaving
  double ready_since = 0;                   // the earliest it could send what it holds now
  bool readable = false, writable = false;  // as epoll last told, until EAGAIN
  bool eof = false;
  double eof_at = 0;
  bool fin_due = false;  // the FIN is on its way, arriving at fin_at
  double fin_at = 0;
  bool shut = false;  // the FIN was passed on

  std::uint64_t unsent() const { return read - sent; }
  std::uint64_t in_flight() const { return sent - acked; }
  std::uint64_t held() const { return read - std::min(acked, delivered); }
};

struct Connection {
  std::uint64_t id = 0;
  Fd client, server;
  double open_at = 0;  // when the handshakes are over
  Pipe up, down;       // client to server, server to client
  bool dead = false;
};

// One direction of the link's bottleneck.
struct Lane {
  double ns_per_byte = 0;
  double turn_bytes = NEVER;
  double free_at = 0;
  std::size_t cursor = 0;  // whose turn comes first
};

enum : std::uint64_t { LISTEN_KEY = 0, STOP_KEY = 1, FIRST_CONNECTION = 1 };

}  // namespace

class LinkEmulator::Impl {
 public:
  Impl(const LinkSettings& settings, int upstream_port, int port)
      : m_settings(settings),
        m_upstream_port(upstream_port),
        m_port(port),
        m_one_way_ns(settings.rtt_seconds * 0.5e9),
        m_rto_ns(settings.rtt_seconds * 1e9 + RTO_MIN_NS),
        m_ack_slack_ns(std::min(ACK_SLACK_NS, m_one_way_ns / 4)) {
    for (Lane* lane : {&m_up, &m_down}) {
      if (settings.rate_bps > 0) {
        lane->ns_per_byte = 8e9 / settings.rate_bps;
        lane->turn_bytes = std::max(MSS, settings.rate_bps / 8 * TURN_SECONDS);
      }
    }
  }
  ~Impl() { stop(); }

  int start() {
    if (m_thread.joinable()) throw std::logic_error("the link emulator runs already");
    m_listen.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listen.fd < 0) throw system_error("socket");
    const int on = 1;
    setsockopt(m_listen.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(m_port);
    if (bind(m_listen.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listen.fd, 256) != 0) {
      throw system_error("cannot listen on 127.0.0.1 port " + std::to_string(m_port));
    }
    socklen_t size = sizeof address;
    getsockname(m_listen.fd, reinterpret_cast<sockaddr*>(&address), &size);
    m_port = ntohs(address.sin_port);

    m_epoll.fd = epoll_create1(EPOLL_CLOEXEC);
    m_stop.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll.fd < 0 || m_stop.fd < 0) throw system_error("epoll");
    watch(m_listen.fd, LISTEN_KEY, EPOLLIN);
    watch(m_stop.fd, STOP_KEY, EPOLLIN);
    m_origin = Clock::now();
    m_thread = std::thread([this] { run(); });
    return m_port;
  }

  void stop() {
    if (!m_thread.joinable()) return;
    const std::uint64_t one = 1;
    if (write(m_stop.fd, &one, sizeof one) < 0) {
      // The loop also ends when the descriptor is gone; nothing else to do.
    }
    m_thread.join();
  }

  LinkStats stats() const {
    return {m_connection_count.load(), m_bytes_up.load(),      m_bytes_down.load(),
            m_max_lag_ns.load() / 1e9, m_arrival_count.load(), m_late_count.load()};
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void watch(int fd, std::uint64_t key, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    if (epoll_ctl(m_epoll.fd, EPOLL_CTL_ADD, fd, &event) != 0) throw system_error("epoll_ctl");
  }

  double now_ns() const {
    return std::chrono::duration<double, std::nano>(Clock::now() - m_origin).count();
  }

  void run() {
    raise_priority();
    std::vector<epoll_event> events(64);
    double next = NEVER;
    for (;;) {
      // A time-out in nanoseconds: a millisecond's rounding would be 2.5 %
      // of link A's round trip.
      timespec timeout{};
      const double wait = next - now_ns();
      if (wait > 0 && next != NEVER) {
        const auto ns = static_cast<std::int64_t>(wait);
        timeout.tv_sec = ns / 1'000'000'000;
        timeout.tv_nsec = ns % 1'000'000'000;
      }
      const int n = epoll_pwait2(m_epoll.fd, events.data(), static_cast<int>(events.size()),
                                 next == NEVER ? nullptr : &timeout, nullptr);
      if (n < 0 && errno != EINTR) break;
      const double now = now_ns();
      for (int i = 0; i < n; ++i) {
        const std::uint64_t key = events[i].data.u64;
        if (key == STOP_KEY) {
          m_connections.clear();
          m_order.clear();
          return;
        }
        if (key == LISTEN_KEY) {
          accept_all(now);
        } else {
          note_readiness(key, events[i].events);
        }
      }
      pass(now);
      next = next_deadline(now);
    }
  }

  void accept_all(double now) {
    for (;;) {
      Fd client;
      client.fd = accept4(m_listen.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client.fd < 0) return;
      auto c = std::make_unique<Connection>();
      c->id = ++m_last_id + FIRST_CONNECTION;
      c->server.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in upstream = loopback(m_upstream_port);
      // On loopback a blocking connect is over at once; a refused one drops
      // the client, which sees its connection closed.
      if (c->server.fd < 0 || connect(c->server.fd, reinterpret_cast<const sockaddr*>(&upstream),
                                      sizeof upstream) != 0) {
        continue;
      }
      fcntl(c->server.fd, F_SETFL, fcntl(c->server.fd, F_GETFL) | O_NONBLOCK);
      const int on = 1;
      for (int fd : {client.fd, c->server.fd}) {
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      }
      c->client.fd = client.fd;
      client.fd = -1;
      c->open_at = now + m_settings.handshake_round_trips * m_settings.rtt_seconds * 1e9;
      for (Pipe* pipe : {&c->up, &c->down}) {
        pipe->cwnd = static_cast<double>(m_settings.initial_window);
        pipe->ready_since = c->open_at;
      }
      const std::uint32_t events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      watch(c->client.fd, c->id << 1, events);
      watch(c->server.fd, (c->id << 1) | 1, events);
      m_order.push_back(c.get());
      m_connections.emplace(c->id, std::move(c));
      ++m_connection_count;
    }
  }

  void note_readiness(std::uint64_t key, std::uint32_t events) {
    const auto it = m_connections.find(key >> 1);
    if (it == m_connections.end()) return;
    Connection& c = *it->second;
    const bool client_side = (key & 1) == 0;
    Pipe& reading = client_side ? c.up : c.down;
    Pipe& writing = client_side ? c.down : c.up;
    // Errors and hang-ups show when the socket is next read or written.
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) reading.readable = true;
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) writing.writable = true;
  }

  // Everything that is due: reading, acknowledgments, the bottleneck, deliveries.
  void pass(double now) {
    for (Connection* c : m_order) {
      if (!take_in(c->up, c->client.fd, now) || !take_in(c->down, c->server.fd, now)) {
        c->dead = true;
      }
      acknowledge(c->up, m_up, now);
      acknowledge(c->down, m_down, now);
    }
    schedule(m_up, true, now);
    schedule(m_down, false, now);
    for (Connection* c : m_order) {
      if (c->dead) continue;
      if (!deliver(*c, c->up, c->server.fd, now, m_bytes_up) ||
          !deliver(*c, c->down, c->client.fd, now, m_bytes_down)) {
        c->dead = true;
      }
      if (c->up.shut && c->down.shut) c->dead = true;
    }
    // Partitioned, not removed: the dead ones must still be there to be erased.
    const auto gone = std::stable_partition(m_order.begin(), m_order.end(),
                                            [](const Connection* c) { return !c->dead; });
    if (gone != m_order.end()) {
      for (auto it = gone; it != m_order.end(); ++it) m_connections.erase((*it)->id);
      m_order.erase(gone, m_order.end());
    }
  }

  // Reads from `fd` while the pipe has room; false when the socket failed.
  bool take_in(Pipe& p, int fd, double now) {
    std::size_t budget = READ_PER_PASS;
    while (p.readable && !p.eof && budget > 0 && p.held() < m_settings.send_buffer) {
      const std::span<char> space = p.bytes.space();
      const std::size_t want =
          std::min<std::uint64_t>({space.size(), budget, m_settings.send_buffer - p.held()});
      const ssize_t got = recv(fd, space.data(), want, 0);
      if (got > 0) {
        if (p.unsent() == 0) p.ready_since = std::max(p.ready_since, now);
        p.bytes.commit(static_cast<std::size_t>(got));
        p.read += static_cast<std::uint64_t>(got);
        budget -= static_cast<std::size_t>(got);
      } else if (got == 0) {
        p.eof = true;
        p.eof_at = now;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        p.readable = false;
      } else if (errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  // Bytes the pipe may put on the path now, window permitting: a turn's
  // worth at most, and less than a segment only when that is all it holds.
  std::uint64_t sendable(const Pipe& p, const Lane& lane) const {
    const double room = p.cwnd - static_cast<double>(p.in_flight());
    if (p.unsent() == 0 || room <= 0) return 0;
    const double size = std::min({static_cast<double>(p.unsent()), lane.turn_bytes, room});
    if (size < static_cast<double>(p.unsent()) && size < MSS) return 0;
    return static_cast<std::uint64_t>(size);
  }

  void acknowledge(Pipe& p, const Lane& lane, double now) {
    while (!p.acks.empty() && p.acks.front().at <= now + AHEAD_NS) {
      const Transit ack = p.acks.front();
      p.acks.pop_front();
      const bool window_was_shut = p.unsent() > 0 && sendable(p, lane) == 0;
      const auto bytes = static_cast<double>(ack.end - p.acked);
      p.acked = ack.end;
      // Slow start: one byte of window per byte acknowledged, while the
      // window is what holds the sender back.
      if (p.cwnd < 2 * p.max_in_flight) p.cwnd += bytes;
      if (window_was_shut) p.ready_since = std::max(p.ready_since, ack.at);
    }
  }

  // The bottleneck of one direction: the pipes that may send take turns.
  void schedule(Lane& lane, bool up, double now) {
    const std::size_t n = m_order.size();
    for (bool sent_any = true; sent_any && n > 0;) {
      sent_any = false;
      const std::size_t first = lane.cursor;
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t index = (first + k) % n;
        Connection& c = *m_order[index];
        Pipe& p = up ? c.up : c.down;
        const std::uint64_t size = sendable(p, lane);
        if (c.dead || size == 0) continue;
        const double start = std::max({lane.free_at, p.ready_since, c.open_at});
        if (start > now + AHEAD_NS) continue;
        transmit(p, lane, start, size);
        lane.cursor = (index + 1) % n;
        sent_any = true;
      }
    }
  }

  void transmit(Pipe& p, Lane& lane, double start, std::uint64_t size) {
    if (p.has_sent && p.in_flight() == 0 && start - p.last_send > m_rto_ns) {
      // Restart after idle: the window is halved for every time-out that
      // passed beyond the first, but not below the initial window.
      const double restart = std::min(static_cast<double>(m_settings.initial_window), p.cwnd);
      double window = p.cwnd;
      for (double idle = start - p.last_send - m_rto_ns; idle > 0 && window > restart;
           idle -= m_rto_ns) {
        window /= 2;
      }
      p.cwnd = std::max(window, restart);
    }
    const double end = start + static_cast<double>(size) * lane.ns_per_byte;
    lane.free_at = end;
    p.sent += size;
    const double arrive = end + m_one_way_ns;
    if (!p.arrivals.empty() && p.arrivals.back().at == arrive) {
      p.arrivals.back().end = p.sent;
      p.acks.back().end = p.sent;
    } else {
      p.arrivals.push_back({arrive, p.sent});
      p.acks.push_back({arrive + m_one_way_ns, p.sent});
    }
    const auto in_flight = static_cast<double>(p.in_flight());
    if (p.acked >= p.max_in_flight_end || in_flight > p.max_in_flight) {
      p.max_in_flight = in_flight;
      p.max_in_flight_end = p.sent;
    }
    p.has_sent = true;
    p.last_send = end;
  }

  // Writes what has arrived into `fd`, then the FIN once everything is
  // through; false when the socket failed.
  bool deliver(const Connection& c, Pipe& p, int fd, double now,
               std::atomic<std::uint64_t>& counter) {
    while (!p.arrivals.empty() && p.arrivals.front().at <= now + AHEAD_NS) {
      // How much later than the model the bytes are handed over: the loop's
      // own delay, which must stay small against the round trip.
      const auto lag = static_cast<std::int64_t>(now - p.arrivals.front().at);
      if (lag > m_max_lag_ns.load(std::memory_order_relaxed)) m_max_lag_ns = lag;
      ++m_arrival_count;
      if (lag > LATE_NS) ++m_late_count;
      p.arrived = p.arrivals.front().end;
      p.arrivals.pop_front();
    }
    while (p.delivered < p.arrived && p.writable) {
      const std::span<const char> front = p.bytes.front();
      const std::size_t want = std::min<std::uint64_t>(front.size(), p.arrived - p.delivered);
      const ssize_t put = send(fd, front.data(), want, MSG_NOSIGNAL);
      if (put > 0) {
        p.bytes.consume(static_cast<std::size_t>(put));
        p.delivered += static_cast<std::uint64_t>(put);
        counter += static_cast<std::uint64_t>(put);
      } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        p.writable = false;
      } else if (put < 0 && errno != EINTR) {
        return false;
      }
    }
    if (p.eof && !p.fin_due && p.unsent() == 0) {
      const double left = std::max({p.eof_at, p.has_sent ? p.last_send : 0.0, c.open_at});
      p.fin_due = true;
      p.fin_at = left + m_one_way_ns;
    }
    if (p.fin_due && !p.shut && p.delivered == p.read && p.fin_at <= now + AHEAD_NS) {
      shutdown(fd, SHUT_WR);
      p.shut = true;
    }
    return true;
  }

  // When the next pass has something to do: an event is handled once it is
  // due within AHEAD_NS; now when a socket still has bytes to read.
  double next_deadline(double now) const {
    double next = NEVER;
    for (const Connection* c : m_order) {
      for (const Pipe* p : {&c->up, &c->down}) {
        const Lane& lane = p == &c->up ? m_up : m_down;
        if (p->readable && !p->eof && p->held() < m_settings.send_buffer) return now;
        if (!p->arrivals.empty()) next = std::min(next, p->arrivals.front().at);
        if (!p->acks.empty()) next = std::min(next, p->acks.front().at + m_ack_slack_ns);
        if (p->fin_due && !p->shut && p->delivered == p->read) next = std::min(next, p->fin_at);
        if (sendable(*p, lane) > 0) {
          next = std::min(next, std::max({lane.free_at, p->ready_since, c->open_at}));
        }
      }
    }
    return next - AHEAD_NS;
  }

  const LinkSettings m_settings;
  const int m_upstream_port;
  int m_port;
  const double m_one_way_ns;
  const double m_rto_ns;
  const double m_ack_slack_ns;
  Lane m_up, m_down;
  Fd m_listen, m_epoll, m_stop;
  Clock::time_point m_origin;
  std::map<std::uint64_t, std::unique_ptr<Connection>> m_connections;
  std::vector<Connection*> m_order;  // the connections in the order they came
  std::uint64_t m_last_id = 0;
  std::thread m_thread;
  std::atomic<std::uint64_t> m_connection_count{0}, m_bytes_up{0}, m_bytes_down{0};
  std::atomic<std::int64_t> m_max_lag_ns{0};
  std::atomic<std::uint64_t> m_arrival_count{0}, m_late_count{0};
};

LinkEmulator::LinkEmulator(const LinkSettings& settings, int upstream_port, int port)
    : m_impl(std::make_unique<Impl>(settings, upstream_port, port)) {}
LinkEmulator::~LinkEmulator() = default;
int LinkEmulator::start() {
  return m_impl->start();
}
void LinkEmulator::stop() {
  m_impl->stop();
}
LinkStats LinkEmulator::stats() const {
  return m_impl->stats();
}

}  // namespace quenlo_bench
