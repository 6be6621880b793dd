/*
 * Turns environment variables into one Settings value that the program shares. read_settings
 * starts from the struct's defaults, walks the VARIABLES table and lets apply convert each
 * variable that is set, then derives the accounts path from the final client token. load_settings
 * keeps the result in g_settings, and settings hands out a reference to it, loading on first use.
 * The other functions work out paths and file names, or pick the proxy variable in play from a
 * Settings.
 */
#include "quenlo_tools/constants.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <variant>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools {
namespace {

// How a variable's text becomes its setting.
enum class Form {
  number,          // a decimal number
  limit,           // a decimal number, finite and 0 or more (distances, times, angles)
  text,            // the text as it is, an empty one included
  unless_empty,    // the text; an empty one keeps the default
  yes_switch,      // true when the text is exactly "YES" (developer switches)
  any_text_is_on,  // true when the text is not empty
  upload_count,    // a whole number from 1 to MAX_UPLOAD_CONCURRENCY
};

using Member =
    std::variant<double Settings::*, std::string Settings::*, std::filesystem::path Settings::*,
                 bool Settings::*, std::optional<unsigned> Settings::*>;

// One row of the table. The form must suit the member's type, since apply branches on the type
// first: Form::limit on a string member would store the text unchecked.
struct Variable {
  const char* name;
  Form form;
  Member member;
};

// Every environment variable the program reads, in one place.
const Variable VARIABLES[] = {
    {"QUENLO_TOOLS_CUTOFF_DISTANCE", Form::limit, &Settings::CUTOFF_DISTANCE},
    {"QUENLO_TOOLS_CUTOFF_TIME", Form::limit, &Settings::CUTOFF_TIME},
    {"QUENLO_TOOLS_DUPLICATE_DISTANCE", Form::limit, &Settings::DUPLICATE_DISTANCE},
    {"QUENLO_TOOLS_DUPLICATE_ANGLE", Form::limit, &Settings::DUPLICATE_ANGLE},
    {"QUENLO_TOOLS_VIDEO_SAMPLE_INTERVAL", Form::number, &Settings::VIDEO_SAMPLE_INTERVAL},
    {"QUENLO_TOOLS_VIDEO_DURATION_RATIO", Form::number, &Settings::VIDEO_DURATION_RATIO},
    {"QUENLO_TOOLS_IMAGE_DESCRIPTION_FILENAME", Form::text, &Settings::IMAGE_DESCRIPTION_FILENAME},
    {"QUENLO_TOOLS_SAMPLED_VIDEO_FRAMES_FILENAME", Form::text,
     &Settings::SAMPLED_VIDEO_FRAMES_FILENAME},
    {"QUENLO_FFMPEG_PATH", Form::unless_empty, &Settings::FFMPEG_PATH},
    {"QUENLO_FFPROBE_PATH", Form::unless_empty, &Settings::FFPROBE_PATH},
    {"QUENLO_CLIENT_TOKEN", Form::unless_empty, &Settings::CLIENT_TOKEN},
    {"QUENLO_GRAPH_API_ENDPOINT", Form::unless_empty, &Settings::GRAPH_API_ENDPOINT},
    {"QUENLO_CONFIG_PATH", Form::unless_empty, &Settings::CONFIG_PATH},
    {"QUENLO_UPLOAD_ENDPOINT", Form::unless_empty, &Settings::UPLOAD_ENDPOINT},
    {"QUENLO_UPLOAD_PATH", Form::unless_empty, &Settings::UPLOAD_PATH},
    {"QUENLO_UPLOAD_HISTORY_PATH", Form::text, &Settings::UPLOAD_HISTORY_PATH},
    {"QUENLO__ENABLE_UPLOAD_HISTORY_FOR_DRY_RUN", Form::yes_switch,
     &Settings::ENABLE_UPLOAD_HISTORY_FOR_DRY_RUN},
    {"QUENLO_DISABLE_API_LOGGING", Form::any_text_is_on, &Settings::DISABLE_API_LOGGING},
    {"QUENLO__DISABLE_BLACKVUE_CHECK", Form::yes_switch, &Settings::DISABLE_BLACKVUE_CHECK},
    {"QUENLO_UPLOAD_CONCURRENCY", Form::upload_count, &Settings::UPLOAD_CONCURRENCY},
    {"NODE_CHANNEL_FD", Form::text, &Settings::NODE_CHANNEL_FD},
    {"SSL_CERT_FILE", Form::unless_empty, &Settings::SSL_CERT_FILE},
    {"SSL_CERT_DIR", Form::unless_empty, &Settings::SSL_CERT_DIR},
    {"CURL_CA_BUNDLE", Form::unless_empty, &Settings::CURL_CA_BUNDLE},
    {"http_proxy", Form::text, &Settings::http_proxy},
    {"https_proxy", Form::text, &Settings::https_proxy},
    {"HTTPS_PROXY", Form::text, &Settings::HTTPS_PROXY},
    {"all_proxy", Form::text, &Settings::all_proxy},
    {"ALL_PROXY", Form::text, &Settings::ALL_PROXY},
    {"no_proxy", Form::text, &Settings::no_proxy},
    {"NO_PROXY", Form::text, &Settings::NO_PROXY},
    {"NO_COLOR", Form::any_text_is_on, &Settings::NO_COLOR},
};

// Empty until the first load. A later load assigns into the same object, so references handed out
// by settings() stay valid but show the new values.
std::optional<Settings> g_settings;

void apply(Settings& s, const Variable& variable, const std::string& raw) {
  std::visit(
      [&](auto member) {
        auto& field = s.*member;
        using Field = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, double>) {
          const auto parsed = text::parse_double(raw);
          if (!parsed) {
            throw QuenloError(ErrorKind::QuenloBadParameterError,
                              fmt::format("Environment variable {} must be a number, got \"{}\"",
                                          variable.name, raw));
          }
          // NaN fails the isfinite test; the comparison with 0 alone would let it through. A value
          // of -1 is refused for QUENLO_TOOLS_CUTOFF_TIME but passes for
          // QUENLO_TOOLS_VIDEO_SAMPLE_INTERVAL, whose form is number.
          if (variable.form == Form::limit && (!std::isfinite(*parsed) || *parsed < 0)) {
            throw QuenloError(ErrorKind::QuenloBadParameterError,
                              fmt::format("Environment variable {} must be a finite number, 0 or "
                                          "more, got \"{}\"",
                                          variable.name, raw));
          }
          field = *parsed;
        } else if constexpr (std::is_same_v<Field, std::optional<unsigned>>) {
          // Leaves only the visitor: the field stays unset, so an empty text counts as no choice.
          if (raw.empty()) return;
          field =
              parse_upload_concurrency(raw, fmt::format("Environment variable {}", variable.name));
        } else if constexpr (std::is_same_v<Field, bool>) {
          // "yes" or "1" leaves a yes_switch false, while even "0" turns an any_text_is_on setting
          // on.
          field = variable.form == Form::yes_switch ? raw == "YES" : !raw.empty();
        } else {
          // Strings and paths both end here. With Form::text an empty text replaces the default,
          // so an empty NODE_CHANNEL_FD overwrites "-1".
          if (variable.form == Form::unless_empty && raw.empty()) return;
          field = raw;
        }
      },
      variable.member);
}

// An empty HOME counts as unset. The user database comes next, and "." last, which makes the
// derived paths relative to the working directory.
std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return entry->pw_dir;
  return ".";
}

}  // namespace

unsigned parse_upload_concurrency(std::string_view text, std::string_view name) {
  const std::optional<long long> number = text::parse_int(text);
  // The range is checked on the wide type before narrowing: 4294967297 is refused here, where
  // casting first would wrap it to 1.
  if (!number || *number < 1 || *number > static_cast<long long>(MAX_UPLOAD_CONCURRENCY)) {
    throw QuenloError(ErrorKind::QuenloBadParameterError,
                      fmt::format("{} must be a whole number from 1 to {}, got \"{}\"", name,
                                  MAX_UPLOAD_CONCURRENCY, text));
  }
  return static_cast<unsigned>(*number);
}

Settings read_settings() {
  Settings s;
  // Set before the loop so that the variable can override it, even with an empty text.
  s.UPLOAD_HISTORY_PATH = user_data_dir() / "upload_history";
  for (const Variable& variable : VARIABLES) {
    if (const char* raw = std::getenv(variable.name)) apply(s, variable, raw);
  }
  // Has to follow the loop, because the file name comes from the client token, which
  // QUENLO_CLIENT_TOKEN may have replaced. An empty QUENLO_CONFIG_PATH also lands here, since its
  // form skips empty texts.
  if (s.CONFIG_PATH.empty()) {
    s.CONFIG_PATH =
        home_dir() / ".config" / "quenlo" / "configs" / config_file_name(s.CLIENT_TOKEN);
  }
  return s;
}

void load_settings() {
  // If reading throws, the assignment never happens and g_settings keeps what it held.
  g_settings = read_settings();
}

const Settings& settings() {
  if (!g_settings) load_settings();
  return *g_settings;
}

std::filesystem::path user_data_dir() {
  std::filesystem::path base;
  // Only an absolute path is taken; a relative value such as "data" is ignored like an unset one.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    base = home_dir() / ".local" / "share";
  }
  return base / "quenlo_tools";
}

std::optional<ProxyVariable> proxy_variable(const Settings& s, std::string_view scheme) {
  struct Candidate {
    std::string_view scheme;  // empty: any
    std::string_view name;
    std::string Settings::*value;
  };
  // Row order is precedence: the first row that fits the scheme and has a non-empty value wins.
  // For https with https_proxy empty and both HTTPS_PROXY and ALL_PROXY set, the answer is
  // HTTPS_PROXY. HTTP_PROXY has no row because curl ignores it.
  static constexpr Candidate CANDIDATES[] = {
      {"http", "http_proxy", &Settings::http_proxy},
      {"https", "https_proxy", &Settings::https_proxy},
      {"https", "HTTPS_PROXY", &Settings::HTTPS_PROXY},
      {"", "all_proxy", &Settings::all_proxy},
      {"", "ALL_PROXY", &Settings::ALL_PROXY},
  };
  for (const Candidate& c : CANDIDATES) {
    if ((c.scheme.empty() || c.scheme == scheme) && !(s.*c.value).empty()) {
      return ProxyVariable{c.name, s.*c.value};
    }
  }
  return std::nullopt;
}

// The result refers into s, so s must outlive it.
const std::string& no_proxy_variable(const Settings& s) {
  return s.no_proxy.empty() ? s.NO_PROXY : s.no_proxy;
}

std::string config_file_name(std::string_view client_token) {
  std::string name(client_token);
  std::size_t from = 0;
  // The search resumes after each replaced bar: "A|1|b|c" becomes "A_1_b|c". A token with fewer
  // than two bars ends the loop early.
  for (int replaced = 0; replaced < 2; ++replaced) {
    const auto bar = name.find('|', from);
    if (bar == std::string::npos) break;
    name[bar] = '_';
    from = bar + 1;
  }
  return name;
}

}  // namespace quenlo_tools
