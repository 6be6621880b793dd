/*
 * Passes upload events as JSON text to the process that handed down a descriptor. The setting is
 * examined once, at the first call that needs it, and the result is kept for the life of the
 * process: a descriptor, a problem to tell later, or neither. Sending consults that result, builds
 * the text and writes it, with a socket call first and a plain write where the descriptor is no
 * socket. Write errors travel as exceptions only as far as send, which logs them.
 */
#include "quenlo_tools/upload/ipc.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/support/json_writer.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::ipc {
namespace {

const log::Logger LOG{"quenlo_tools.ipc"};

// The channel as found at start: its descriptor, or why there is none to
// write to (told once, when a message would first have gone).
struct Channel {
  std::optional<int> fd;
  std::string problem;
  bool told = false;
};

// There are three outcomes: a descriptor, a problem text, or neither for -1, which means no
// channel and gives no warning. The range check comes before the cast, so the number fits an int.
Channel inspect() {
  Channel channel;
  const std::string& value = settings().NODE_CHANNEL_FD;
  const std::optional<long long> number = text::parse_int(value);
  if (!number || *number < -1 || *number > 1'000'000) {
    channel.problem =
        fmt::format("NODE_CHANNEL_FD is not a descriptor: \"{}\"; no IPC messages are sent", value);
    return channel;
  }
  if (*number == -1) return channel;
  const int descriptor = static_cast<int>(*number);
  // This one call shows whether the number is an open descriptor and fetches its flags, which are
  // kept when close-on-exec is added.
  const int flags = ::fcntl(descriptor, F_GETFD);
  if (flags < 0) {
    channel.problem = fmt::format("NODE_CHANNEL_FD {} is not open ({}); no IPC messages are sent",
                                  descriptor, std::strerror(errno));
    return channel;
  }
  ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
  channel.fd = descriptor;
  return channel;
}

// The static is filled on the first call and not again, so a later change of the setting has no
// effect.
Channel& channel() {
  static Channel found = inspect();
  return found;
}

// A pipe whose reader is gone raises SIGPIPE on write; held back (and taken
// away) for the one write, so the failure is an error, not the end.
ssize_t write_without_sigpipe(int fd, std::string_view message) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was waiting before the write belongs to someone else and must not be taken away
  // below, so this is asked before writing.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t n = ::write(fd, message.data(), message.size());
  // The calls that follow may change errno, and write_once reads it for its message, so it is put
  // back before returning.
  const int error = errno;
  if (n < 0 && error == EPIPE && !was_pending) {
    const timespec now{0, 0};
    // The zero timeout takes the signal without waiting. It has to happen before the old mask
    // returns, or the signal would be delivered then.
    sigtimedwait(&pipe_only, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

// One write; a reader that is gone gives an error, not SIGPIPE.
void write_once(int fd, std::string_view message) {
  ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  // ENOTSOCK means the descriptor is a pipe or a file, for which MSG_NOSIGNAL is not available.
  if (n < 0 && errno == ENOTSOCK) n = write_without_sigpipe(fd, message);
  if (n < 0) throw std::runtime_error(std::strerror(errno));
  // The rest of a short write is not sent after it; the message counts as failed.
  if (static_cast<std::size_t>(n) != message.size()) {
    throw std::runtime_error("only " + std::to_string(n) + " of " + std::to_string(message.size()) +
                             " bytes written");
  }
}

}  // namespace

std::string message_text(std::string_view type, const Record& payload,
                         std::string_view line_separator) {
  Record message = Record::object();
  message["type"] = type;
  message["payload"] = payload;
  return json::dump(message, json::Layout::ipc) + std::string(line_separator);
}

std::string windows_header(std::uint64_t length) {
  // Shifting out the bytes gives the same order on every host. A length of 300 (0x012C) puts 0x2C
  // at index 8 and 0x01 at index 9; index 0 holds the 1.
  std::string header(16, '\0');
  const std::uint64_t values[2] = {1, length};
  for (int v = 0; v < 2; ++v) {
    for (int byte = 0; byte < 8; ++byte) {
      header[static_cast<std::size_t>(v * 8 + byte)] =
          static_cast<char>((values[v] >> (8 * byte)) & 0xFF);
    }
  }
  return header;
}

bool has_channel() {
  return channel().fd.has_value();
}

void open_channel() {
  channel();
}

void send(std::string_view type, const Record& payload) {
  Channel& found = channel();
  if (!found.fd) {
    if (!found.problem.empty() && !found.told) {
      LOG.warning("{}", found.problem);
      found.told = true;
    }
    return;
  }
  const int fd = *found.fd;
  const std::string message = message_text(type, payload);
  try {
    write_once(fd, message);
  } catch (const std::exception& e) {
    LOG.warning("IPC error sending: {}: {}",
                json::dump(Record{{"type", type}, {"payload", payload}}, json::Layout::ipc),
                e.what());
  }
}

}  // namespace quenlo_tools::ipc
