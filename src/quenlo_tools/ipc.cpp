/*
 * Sends JSON messages to a parent process over the descriptor named by the NODE_CHANNEL_FD
 * setting, as Node.js passes to its children. Each send looks up the channel, which is resolved
 * once per process, builds the message text and writes it in a single call. With no usable
 * descriptor, messages are dropped; a failed write is logged and not thrown, so a lost reader does
 * not stop the caller's work.
 */
#include "quenlo_tools/ipc.hpp"

#include <fcntl.h>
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

// The channel's descriptor, or nullopt when there is none to write to; a
// value that cannot be used is reported once, when first needed.
std::optional<int> channel() {
  // A static local is initialised once, even with several threads calling, so the warnings below
  // appear at most once and later changes to the setting have no effect.
  static const std::optional<int> fd = []() -> std::optional<int> {
    const std::string& value = settings().NODE_CHANNEL_FD;
    const std::optional<long long> number = text::parse_int(value);
    // The bounds are tested on the long long, before the cast to int could cut it. -1 passes
    // because it means "no channel" and is handled without a warning.
    if (!number || *number < -1 || *number > 1'000'000) {
      LOG.warning("NODE_CHANNEL_FD is not a descriptor: \"{}\"; no IPC messages are sent", value);
      return std::nullopt;
    }
    if (*number == -1) return std::nullopt;
    const int descriptor = static_cast<int>(*number);
    if (::fcntl(descriptor, F_GETFD) < 0) {
      LOG.warning("NODE_CHANNEL_FD {} is not open ({}); no IPC messages are sent", descriptor,
                  std::strerror(errno));
      return std::nullopt;
    }
    return descriptor;
  }();
  return fd;
}

// One write; a socket whose reader is gone gives an error, not SIGPIPE.
void write_once(int fd, std::string_view message) {
  ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  // send works on sockets only; ENOTSOCK means the descriptor is something else, such as a pipe,
  // which write can handle.
  if (n < 0 && errno == ENOTSOCK) n = ::write(fd, message.data(), message.size());
  if (n < 0) throw std::runtime_error(std::strerror(errno));
  // A short write is treated as a failure, and the remaining bytes are not sent.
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

// Lays out 1 and then `length` as two 64-bit numbers, lowest byte first. A length of 300 (0x12C)
// puts 0x2C in byte 8 and 0x01 in byte 9.
std::string windows_header(std::uint64_t length) {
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

void send(std::string_view type, const Record& payload) {
  const std::optional<int> fd = channel();
  if (!fd) return;
  const std::string message = message_text(type, payload);
  try {
    write_once(*fd, message);
  } catch (const std::exception& e) {
    LOG.warning("IPC error sending: {}: {}",
                json::dump(Record{{"type", type}, {"payload", payload}}, json::Layout::ipc),
                e.what());
  }
}

}  // namespace quenlo_tools::ipc
