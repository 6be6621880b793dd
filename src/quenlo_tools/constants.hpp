#pragma once
// Fixed values and the settings that the environment may override. Settings are
// read once, when the program starts (or on first use, for tests and tools),
// from the one table of variables in constants.cpp: no other module reads the
// environment.

#include <filesystem>
#include <optional>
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
// Uploads in flight at once: by default, and at most.
inline constexpr unsigned DEFAULT_UPLOAD_CONCURRENCY = 4;
inline constexpr unsigned MAX_UPLOAD_CONCURRENCY = 64;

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
  // How many uploads may be in flight at once; unset leaves it to the upload
  // command (its option, else 4, or 1 under a parent's IPC channel).
  std::optional<unsigned> UPLOAD_CONCURRENCY;
  // Any text in NO_COLOR asks for output without colours or bold.
  bool NO_COLOR = false;
  // The inherited descriptor of a parent's IPC channel, as given ("-1": none);
  // its reader decides what a value that is no whole number means.
  std::string NODE_CHANNEL_FD = "-1";

  // The authorities trusted for TLS, under their usual names; empty: the
  // system's. CURL_CA_BUNDLE wins over SSL_CERT_FILE.
  std::string SSL_CERT_FILE;
  std::string SSL_CERT_DIR;
  std::string CURL_CA_BUNDLE;

  // The proxy variables, under their own names. curl reads and follows them
  // itself; these copies only let the program say which one is in play.
  std::string http_proxy, https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy, NO_PROXY;
};

// The number of uploads in flight that `text` asks for, 1 to
// MAX_UPLOAD_CONCURRENCY; anything else throws QuenloBadParameterError
// naming `name` (the variable or the option).
unsigned parse_upload_concurrency(std::string_view text, std::string_view name);

// A proxy variable that is set: its name and value.
struct ProxyVariable {
  std::string_view name;
  std::string value;
};
// The proxy variable that curl takes for URLs of `scheme` ("http", "https"):
// "{scheme}_proxy" (then its upper-case form, but for http), then all_proxy
// and ALL_PROXY; absent when none is set.
std::optional<ProxyVariable> proxy_variable(const Settings& s, std::string_view scheme);
// no_proxy, else NO_PROXY, as set (empty when neither is).
const std::string& no_proxy_variable(const Settings& s);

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
