/*
 * Drops records below one atomic level and writes the rest, one at a time, through a single spdlog
 * logger. emit() checks the level, takes output_mutex(), runs the hook and only then hands the
 * text over; library_message() trims and prefixes its text and ends in emit(). configure()
 * replaces the logger as a whole, and a record that comes before it goes to standard error.
 */
#include "quenlo_tools/support/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <iostream>
#include <memory>

namespace quenlo_tools::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::info)};
std::atomic<BeforeEmitHook> g_hook{nullptr};

// The level name as the program prints it: upper case, padded to 7 columns.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = "DEBUG  ";
    switch (msg.level) {
      case spdlog::level::info:
        name = "INFO   ";
        break;
      case spdlog::level::warn:
        name = "WARNING";
        break;
      case spdlog::level::err:
        name = "ERROR  ";
        break;
      case spdlog::level::critical:
        name = "CRITICAL";
        break;
      default:
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

spdlog::level::level_enum to_spdlog(Level at) {
  switch (at) {
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warning:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

std::shared_ptr<spdlog::logger> make_logger(std::ostream* stream) {
  // The _st sinks take no lock of their own; emit() serialises them with output_mutex().
  spdlog::sink_ptr sink;
  if (stream == nullptr) {
    sink = std::make_shared<spdlog::sinks::stderr_sink_st>();
  } else {
    // The sink keeps a reference, so `stream` must outlive this logger.
    sink = std::make_shared<spdlog::sinks::ostream_sink_st>(*stream, /*force_flush=*/true);
  }
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag has to be added before set_pattern(), which resolves "%*" at once.
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %* - %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("quenlo_tools", std::move(sink));
  // Lets everything through, so that g_level alone decides what is written.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

std::shared_ptr<spdlog::logger>& handler() {
  static std::shared_ptr<spdlog::logger> logger = make_logger(nullptr);
  return logger;
}

}  // namespace

void configure(Level at, std::ostream* stream) {
  handler() = make_logger(stream);
  set_level(at);
}

void set_level(Level at) {
  g_level.store(static_cast<int>(at));
}

Level level() {
  return static_cast<Level>(g_level.load(std::memory_order_relaxed));
}

void set_before_emit_hook(BeforeEmitHook hook) {
  g_hook.store(hook);
}

std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

void emit(Level at, std::string_view /*logger*/, std::string_view message) {
  if (!enabled(at)) return;
  const std::lock_guard<std::mutex> lock(output_mutex());
  // Runs with output_mutex() held: a hook must not log or take that mutex, which is not recursive.
  if (auto hook = g_hook.load()) hook();
  // The text goes in as an argument, so braces in it are not read as a format.
  handler()->log(to_spdlog(at), "{}", message);
}

void library_message(std::string_view library, std::string_view message) {
  // The formatter ends the line itself. "text\r\n" loses both characters, and a message of line
  // ends alone writes nothing.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  // Tested ahead of emit() to spare the formatting below.
  if (message.empty() || !enabled(Level::debug)) return;
  emit(Level::debug, library, fmt::format("{}: {}", library, message));
}

}  // namespace quenlo_tools::log
