#pragma once
// Fixed values and the settings that the environment may override. Settings are
// read once, when the program starts (or on first use, for tests and tools).

#include <filesystem>
#include <string>
#include <string_view>

namespace quenlo_tools {

inline constexpr std::string_view VERSION = "0.9.0";

inline constexpr std::string_view ANSI_BOLD = "\x1b[1m";
inline constexpr std::string_view ANSI_RESET_ALL = "\x1b[0m";

// Each is overridable by the variable "QUENLO_TOOLS_" + its name.
struct Settings {
  double CUTOFF_DISTANCE = 600.0;      // metres
  double CUTOFF_TIME = 60.0;           // seconds
  double DUPLICATE_DISTANCE = 0.1;     // metres
  double DUPLICATE_ANGLE = 5.0;        // degrees
  double VIDEO_SAMPLE_INTERVAL = 2.0;  // seconds
  double VIDEO_DURATION_RATIO = 1.0;
  std::string IMAGE_DESCRIPTION_FILENAME = "quenlo_image_description.json";
  std::string SAMPLED_VIDEO_FRAMES_FILENAME = "quenlo_sampled_video_frames";
};

// Reads the environment. A numeric variable whose text is not a number throws
// QuenloBadParameterError naming the variable.
Settings read_settings();

// The program's settings; the first call reads them.
const Settings& settings();

// Reads the settings now (the entry point calls it before any work, so a bad
// variable stops the program at once) and keeps them for `settings()`.
void load_settings();

// The per-user data directory: $XDG_DATA_HOME/quenlo_tools, by default
// ~/.local/share/quenlo_tools.
std::filesystem::path user_data_dir();

// A variable's value, or empty when unset. All environment reads go here.
std::string getenv_or_empty(const char* name);

}  // namespace quenlo_tools
