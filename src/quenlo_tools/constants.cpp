#include "quenlo_tools/constants.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools {
namespace {

std::optional<Settings> g_settings;

void read_number(const char* name, double& value) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return;
  const auto parsed = text::parse_double(raw);
  if (!parsed) {
    throw QuenloError(
        ErrorKind::QuenloBadParameterError,
        fmt::format("Environment variable {} must be a number, got \"{}\"", name, raw));
  }
  value = *parsed;
}

void read_text(const char* name, std::string& value) {
  if (const char* raw = std::getenv(name)) value = raw;
}

}  // namespace

Settings read_settings() {
  Settings s;
  read_number("QUENLO_TOOLS_CUTOFF_DISTANCE", s.CUTOFF_DISTANCE);
  read_number("QUENLO_TOOLS_CUTOFF_TIME", s.CUTOFF_TIME);
  read_number("QUENLO_TOOLS_DUPLICATE_DISTANCE", s.DUPLICATE_DISTANCE);
  read_number("QUENLO_TOOLS_DUPLICATE_ANGLE", s.DUPLICATE_ANGLE);
  read_number("QUENLO_TOOLS_VIDEO_SAMPLE_INTERVAL", s.VIDEO_SAMPLE_INTERVAL);
  read_number("QUENLO_TOOLS_VIDEO_DURATION_RATIO", s.VIDEO_DURATION_RATIO);
  read_text("QUENLO_TOOLS_IMAGE_DESCRIPTION_FILENAME", s.IMAGE_DESCRIPTION_FILENAME);
  read_text("QUENLO_TOOLS_SAMPLED_VIDEO_FRAMES_FILENAME", s.SAMPLED_VIDEO_FRAMES_FILENAME);
  return s;
}

void load_settings() {
  g_settings = read_settings();
}

const Settings& settings() {
  if (!g_settings) load_settings();
  return *g_settings;
}

std::filesystem::path user_data_dir() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : ".") / ".local" / "share";
  }
  return base / "quenlo_tools";
}

std::string getenv_or_empty(const char* name) {
  const char* raw = std::getenv(name);
  return raw ? raw : "";
}

}  // namespace quenlo_tools
