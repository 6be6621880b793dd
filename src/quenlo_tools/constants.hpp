#pragma once
// Fixed values and the settings that the environment may override. Settings are
// read once, when the program starts (or on first use, for tests and tools),
// from the one table of variables in constants.cpp: no other module reads the
// environment.

#include <filesystem>
#include <string>
#include <string_view>

namespace quenlo_tools {

inline constexpr std::string_view VERSION = "0.9.0";

inline constexpr std::string_view ANSI_BOLD = "\x1b[1m";
inline constexpr std::string_view ANSI_RESET_ALL = "\x1b[0m";

// The token that identifies this application (not a user) to the service: a
// vendor prefix, a 16-digit application number and 32 hexadecimal digits,
// joined by "|". QUENLO_CLIENT_TOKEN replaces it.
inline constexpr std::string_view DEFAULT_CLIENT_TOKEN =
    "QNL|5281046372918405|3f9c2e71a0b84d6e95c7d1e0a2b6f483";
inline constexpr std::string_view DEFAULT_GRAPH_API_ENDPOINT = "https://graph.quenlo.com";
inline constexpr std::string_view DEFAULT_UPLOAD_ENDPOINT =
    "https://rupload.quenlo.com/quenlo_public_uploads";

struct Settings {
  // Each of these is overridable by the variable "QUENLO_TOOLS_" + its name.
  double CUTOFF_DISTANCE = 600.0;      // metres
  double CUTOFF_TIME = 60.0;           // seconds
  double DUPLICATE_DISTANCE = 0.1;     // metres
  double DUPLICATE_ANGLE = 5.0;        // degrees
  double VIDEO_SAMPLE_INTERVAL = 2.0;  // seconds
  double VIDEO_DURATION_RATIO = 1.0;
  std::string IMAGE_DESCRIPTION_FILENAME = "quenlo_image_description.json";
  std::string SAMPLED_VIDEO_FRAMES_FILENAME = "quenlo_sampled_video_frames";

  // The outside programs: a path, or a bare name looked up on PATH.
  std::string FFMPEG_PATH = "ffmpeg";
  std::string FFPROBE_PATH = "ffprobe";

  // The service and the accounts.
  std::string CLIENT_TOKEN = std::string(DEFAULT_CLIENT_TOKEN);
  std::string GRAPH_API_ENDPOINT = std::string(DEFAULT_GRAPH_API_ENDPOINT);
  // The file of stored accounts; when QUENLO_CONFIG_PATH is not set, a file
  // named after the client token under ~/.config/quenlo/configs.
  std::filesystem::path CONFIG_PATH;

  // The upload.
  std::string UPLOAD_ENDPOINT = std::string(DEFAULT_UPLOAD_ENDPOINT);
  std::filesystem::path UPLOAD_PATH = "quenlo_public_uploads";  // the dry run's directory
  // Empty turns the history off; unset means upload_history in the per-user
  // data directory.
  std::filesystem::path UPLOAD_HISTORY_PATH;
  bool ENABLE_UPLOAD_HISTORY_FOR_DRY_RUN = false;
  bool DISABLE_API_LOGGING = false;
  bool DISABLE_BLACKVUE_CHECK = false;
  // Any text in NO_COLOR asks for output without colours or bold.
  bool NO_COLOR = false;
  // The inherited descriptor of a parent's IPC channel, as given ("-1": none);
  // its reader decides what a value that is no whole number means.
  std::string NODE_CHANNEL_FD = "-1";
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

// The file name of the stored accounts of a client token: the token with its
// first two "|" replaced by "_".
std::string config_file_name(std::string_view client_token);

}  // namespace quenlo_tools
