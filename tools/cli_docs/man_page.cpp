// The manual page, in the man macros: the program's options, then one
// subsection per command with its synopsis, its positional arguments and its
// options under their group headings, then the exit statuses from the table
// of error kinds.
#include <map>
#include <set>

#include "cli_docs/cli_docs.hpp"
#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::cli_docs {
namespace {

// Text as troff prints it: backslashes and minus signs spelled out (so that
// options copy as ASCII hyphens), and a "." or "'" that would start a line
// kept from reading as a request.
std::string roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  return out;
}

std::string bold(std::string_view text) {
  return "\\fB" + roff(text) + "\\fR";
}

std::string italic(std::string_view text) {
  return "\\fI" + roff(text) + "\\fR";
}

// "--geotag_source {exif,gpx}", "-h, --help", or a positional's name.
std::string tag(const Option& option) {
  if (option.is_positional()) return italic(option.metavar);
  std::vector<std::string> spellings;
  for (const std::string& flag : option.flags) spellings.push_back(bold(flag));
  std::string out = text::join(spellings, ", ");
  if (option.takes_value()) out += " " + italic(option.metavar);
  return out;
}

std::string synopsis_part(const Option& positional) {
  const std::string name = italic(positional.metavar);
  switch (positional.nargs) {
    case commands::Nargs::optional:
      return "[" + name + "]";
    case commands::Nargs::one_or_more:
      return name + " [" + name + " ...]";
    case commands::Nargs::one:
      break;
  }
  return name;
}

void entry(std::string& out, const Option& option) {
  out += ".TP\n" + tag(option) + "\n" + roff(option.help) + "\n";
}

void command_section(std::string& out, const std::string& program, const Command& command) {
  out += ".SS " + command.name + "\n" + roff(command.help) + ".\n.PP\n";
  out += bold(program + " " + command.name) + " [" + italic("options") + "]";
  for (const Option& positional : command.positionals) out += " " + synopsis_part(positional);
  out += "\n";
  for (const Option& positional : command.positionals) entry(out, positional);
  // Options outside any group first, then each group in order of appearance,
  // as --help lists them.
  std::vector<std::string> groups;
  for (const Option& option : command.options) {
    if (option.group.empty())
      entry(out, option);
    else if (std::find(groups.begin(), groups.end(), option.group) == groups.end())
      groups.push_back(option.group);
  }
  for (const std::string& group : groups) {
    out += ".PP\n" + bold(group) + "\n";
    for (const Option& option : command.options)
      if (option.group == group) entry(out, option);
  }
}

void exit_statuses(std::string& out) {
  std::map<int, std::vector<std::string>> kinds;
  for (const ErrorKindInfo& info : ERROR_KINDS)
    if (info.user) kinds[info.exit_code].push_back(std::string(info.name));
  const std::map<int, std::string> meanings = {
      {0, "The command finished."},
      {1, "An unexpected failure ended the run."},
      {2, "A malformed command line or a bad parameter."},
      {130,
       "Interrupted by Ctrl-C, SIGTERM or SIGHUP; no temporary file is left, and the previous "
       "description file and every photo stay whole."},
  };
  std::set<int> statuses;
  for (const auto& [status, names] : kinds) statuses.insert(status);
  for (const auto& [status, meaning] : meanings) statuses.insert(status);

  out +=
      ".SH \"EXIT STATUS\"\nA failure the user can act on ends the run with one ERROR log "
      "line, its kind and message (such as \"QuenloFileNotFoundError: Import directory not "
      "found: photos\"), and the status of its kind.\n";
  for (int status : statuses) {
    out += ".TP\n" + std::to_string(status) + "\n";
    std::vector<std::string> lines;
    if (const auto meaning = meanings.find(status); meaning != meanings.end())
      lines.push_back(roff(meaning->second));
    if (const auto named = kinds.find(status); named != kinds.end())
      lines.push_back(roff(text::join(named->second, ", ")));
    out += text::join(lines, "\n.br\n") + "\n";
  }
}

constexpr std::string_view DESCRIPTION = R"(.SH DESCRIPTION
\fBquenlo_tool\fR prepares street\-level imagery for the Quenlo photo\-mapping
service and uploads it. It works out where and when each photo or video frame
was taken (from the photos' own EXIF data, a GPX track, an NMEA log, or the GPS
telemetry that GoPro, CAMM and BlackVue cameras record inside their videos),
cuts the images into sequences, marks near\-duplicates, and writes one JSON
description file, \fIquenlo_image_description.json\fR, beside the images.
It samples videos into time\-stamped frames with FFmpeg and uploads sequences,
BlackVue videos and ZIP archives over a resumable protocol.
.PP
One command runs per invocation.
\fBquenlo_tool\fR \fIcommand\fR \fB\-\-help\fR lists the options of a command.
Logs go to standard error.
)";

constexpr std::string_view ENVIRONMENT = R"(.SH ENVIRONMENT
Settings are read once at start from variables whose names begin with
\fBQUENLO_\fR; among them:
.TP
\fBQUENLO_GRAPH_API_ENDPOINT\fR, \fBQUENLO_UPLOAD_ENDPOINT\fR
The service's API and upload endpoint; point both at a local stand\-in to try
uploads without the real service.
.TP
\fBQUENLO_CONFIG_PATH\fR
The file of stored accounts.
.TP
\fBQUENLO_UPLOAD_HISTORY_PATH\fR
The upload history; empty turns it off.
.TP
\fBQUENLO_FFMPEG_PATH\fR, \fBQUENLO_FFPROBE_PATH\fR
The FFmpeg and ffprobe programs.
.TP
\fBQUENLO_TOOLS_CUTOFF_DISTANCE\fR, \fBQUENLO_TOOLS_CUTOFF_TIME\fR, ...
The defaults of the options of the same names.
.PP
The project's README lists them all.
)";

constexpr std::string_view FILES = R"(.SH FILES
.TP
\fI~/.config/quenlo/configs/\fR
The accounts that \fBauthenticate\fR stored, readable by their owner only.
.TP
\fI~/.local/share/quenlo_tools/upload_history/\fR
What was uploaded; a later upload of the same content is skipped.
)";

constexpr std::string_view EXAMPLES = R"(.SH EXAMPLES
Sign in once; later uploads use the stored account:
.PP
.RS
\fBquenlo_tool authenticate \-\-user_name alice\fR
.RE
.PP
Geotag photos from their own EXIF data, then upload them:
.PP
.RS
\fBquenlo_tool process photos/\fR
.br
\fBquenlo_tool upload photos/\fR
.RE
.PP
Geotag photos from a GPS track:
.PP
.RS
\fBquenlo_tool process photos/ \-\-geotag_source gpx \-\-geotag_source_path track.gpx\fR
.RE
.PP
Sample GoPro videos into frames placed on their own GPS track:
.PP
.RS
\fBquenlo_tool video_process videos/ \-\-geotag_source gopro_videos\fR
.RE
)";

}  // namespace

std::string man_page(const Program& program) {
  std::string out;
  out += ".\\\" Made by quenlo_cli_docs from the option tables of " + program.name +
         "; do not edit.\n";
  out += ".TH QUENLO_TOOL 1 \"\" \"quenlo_tools " + program.version + "\" \"User Commands\"\n";
  out += ".nh\n.ad l\n";
  out += ".SH NAME\n" + program.name +
         " \\- geotag street\\-level photos and video frames and upload them to Quenlo\n";

  out += ".SH SYNOPSIS\n" + bold(program.name);
  for (const Option& option : program.options) out += " [" + bold(option.flags.back()) + "]";
  out += " " + italic("command") + " [" + italic("options") + "]\n";
  out += DESCRIPTION;

  out += ".SH OPTIONS\nThese come before the command word.\n";
  for (const Option& option : program.options) entry(out, option);

  out += ".SH COMMANDS\n";
  for (const Command& command : program.commands) {
    out += ".TP\n" + bold(command.name) + "\n" + roff(command.help) + "\n";
  }
  for (const Command& command : program.commands) command_section(out, program.name, command);

  exit_statuses(out);
  out += ENVIRONMENT;
  out += FILES;
  out += EXAMPLES;
  out += ".SH \"SEE ALSO\"\n\\fBffmpeg\\fR(1), \\fBffprobe\\fR(1)\n";
  return out;
}

}  // namespace quenlo_tools::cli_docs
