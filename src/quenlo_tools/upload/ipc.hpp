#pragma once
// Progress messages to a parent process over the channel it handed down in
// NODE_CHANNEL_FD (the child-process channel of Node.js): one JSON object per
// message, {"type": event, "payload": {...}}, written compactly and followed by
// a line end. On Windows each message is preceded by a header of two 64-bit
// little-endian numbers, 1 and the message's length; elsewhere it is sent as
// it is. A message goes out in one write, so the parent never reads half of
// one. Without a channel nothing is written; a setting that names no open
// descriptor costs one warning, and a message that cannot be written one
// warning each, never an upload.

#include <cstdint>
#include <string>
#include <string_view>

#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools::ipc {

// The message for an event, with `line_separator` at its end.
std::string message_text(std::string_view type, const Record& payload,
                         std::string_view line_separator = "\n");

// The Windows framing's header for a message of `length` bytes.
std::string windows_header(std::uint64_t length);

// Looks at the channel of the settings now, before the program opens files
// of its own: a descriptor closed at start must not be taken for one that the
// program opens later and that happens to get the same number. Marks the
// channel close-on-exec, so child programs do not hold it. Called by the
// entry point; `send` calls it otherwise.
void open_channel();

// Whether a parent handed down a channel that messages can go to.
bool has_channel();

// Sends one message over the channel, when there is one. Failures are
// logged as warnings and go no further.
void send(std::string_view type, const Record& payload);

}  // namespace quenlo_tools::ipc
