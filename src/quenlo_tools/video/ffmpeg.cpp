/*
 * Builds the ffprobe and FFmpeg command lines, runs them as child processes and turns their output
 * into probe records, progress calls or a QuenloError. A probe goes through run_program, which
 * collects standard output, then parse_probe_output, and on to video_streams_of where only the
 * video streams are wanted. The two extract functions go through run_ffmpeg, which hands standard
 * output to a callback in pieces instead. The frame names written by extract_frames are read back
 * by extract_idx_from_frame_filename, so a change to the naming must be made in both.
 */
#include "quenlo_tools/video/ffmpeg.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/json_reader.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/paths.hpp"
#include "quenlo_tools/support/subprocess.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::video::ffmpeg {
namespace {

const log::Logger LOG{"quenlo_tools.ffmpeg"};

// Which program a command runs, for the message when it cannot be started.
struct Program {
  std::string_view name;      // "ffmpeg"
  std::string_view variable;  // "QUENLO_FFMPEG_PATH"
};
constexpr Program FFMPEG{"ffmpeg", "QUENLO_FFMPEG_PATH"};
constexpr Program FFPROBE{"ffprobe", "QUENLO_FFPROBE_PATH"};

// Far above the depth of real probe documents, so the limit only stops runaway nesting.
constexpr int MAX_PROBE_DEPTH = 64;

[[noreturn]] void throw_not_started(const Program& which, const std::string& path, int error) {
  // ENOENT/ENOTDIR is the case users meet (not installed, wrong variable);
  // any other reason (no permission, not an executable) is named, so the
  // message does not send the user looking for a program that is there.
  const std::string message =
      (error == ENOENT || error == ENOTDIR)
          ? fmt::format("The {} command \"{}\" is not found in your $PATH or ${}", which.name, path,
                        which.variable)
          : fmt::format("The {} command \"{}\" cannot be started: {}", which.name, path,
                        std::strerror(error));
  throw QuenloError(ErrorKind::FFmpegNotFoundError, message);
}

subprocess::Outcome run_program(const Program& which, const std::vector<std::string>& command,
                                bool capture_stdout) {
  subprocess::Outcome outcome = subprocess::run(command, {.capture_stdout = capture_stdout});
  // Asked before the exit status, so that a missing program is reported by the message naming its
  // variable and not as a failed run.
  if (!outcome.started()) throw_not_started(which, command.front(), outcome.start_error);
  subprocess::check_returncode(command, outcome);
  return outcome;
}

// Invalid UTF-8 sequences become U+FFFD, so the text can go into logs and
// JSON error records.
std::string decode_utf8_lossy(std::string_view bytes) {
  // Valid text is copied whole; the loop below is only for input with at least one bad sequence.
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // The sequence length the lead byte announces: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3, 0xF0
    // gives 4. A stray continuation byte such as 0x80 also gets 2, but then fails the validity
    // test below.
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (i + len <= bytes.size() && text::is_valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      // Only one byte is given up, so decoding can resume at the very next byte: 41 FF 42 becomes
      // "A", U+FFFD, "B".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

Record run_ffprobe(const std::vector<std::string>& command) {
  LOG.info("Extracting video information: {}", subprocess::command_line(command));
  return parse_probe_output(run_program(FFPROBE, command, true).out);
}

void run_ffmpeg(const std::vector<std::string>& command,
                const std::function<void(std::string_view)>& on_stdout = {}) {
  LOG.info("Extracting frames: {}", subprocess::command_line(command));
  subprocess::Outcome outcome = subprocess::run(command, {.on_stdout = on_stdout});
  if (!outcome.started()) throw_not_started(FFMPEG, command.front(), outcome.start_error);
  subprocess::check_returncode(command, outcome);
}

// FFmpeg reads "%" in an image output name as a numbering placeholder; a
// literal one is written "%%".
std::string escape_percent(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // The extra sign goes in before the character itself, so "50%_off" becomes "50%%_off".
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

const Programs& programs_from_environment() {
  // Filled from the settings on the first call and kept for the life of the process, so a later
  // change of the settings is not seen. The returned reference stays valid, which the default
  // arguments in the header rely on.
  static const Programs programs{settings().FFMPEG_PATH, settings().FFPROBE_PATH};
  return programs;
}

Record probe_video_format_and_streams(const std::string& video_path, const Programs& programs) {
  // At log level "quiet" ffprobe prints no reason for a failure, which leaves the exit status as
  // the only sign of it.
  return run_ffprobe({programs.ffprobe, "-print_format", "json", "-loglevel", "quiet",
                      "-show_format", "-show_streams", video_path});
}

std::vector<Record> probe_video_streams(const std::string& video_path, const Programs& programs) {
  return video_streams_of(run_ffprobe({programs.ffprobe, "-print_format", "json", "-loglevel",
                                       "quiet", "-show_streams", "-hide_banner", video_path}));
}

Record parse_probe_output(std::string_view output) {
  // ffprobe's documents nest four levels deep.
  json::ParseOutcome outcome = json::parse_bounded(output, MAX_PROBE_DEPTH);
  // Tested before the missing value, so that a document over the limit gets its own message and is
  // not called broken JSON.
  if (outcome.too_deep) {
    throw QuenloError(ErrorKind::ParseError,
                      fmt::format("ffprobe output nests deeper than {} levels", MAX_PROBE_DEPTH));
  }
  if (!outcome.value) {
    throw QuenloError(ErrorKind::ParseError,
                      "Error JSON decoding ffprobe output: " + decode_utf8_lossy(output));
  }
  Record parsed = std::move(*outcome.value);
  // Valid JSON may still be a list or a bare number, while video_streams_of looks up keys and
  // needs an object.
  if (!parsed.is_object()) {
    throw QuenloError(ErrorKind::ParseError,
                      "ffprobe output is not a JSON object: " + decode_utf8_lossy(output));
  }
  return parsed;
}

std::vector<Record> video_streams_of(const Record& probe) {
  std::vector<Record> video_streams;
  const auto streams = probe.find("streams");
  if (streams == probe.end()) return video_streams;
  if (!streams->is_array()) {
    throw QuenloError(ErrorKind::ParseError, "ffprobe output: \"streams\" is not a list");
  }
  for (const Record& stream : *streams) {
    // The conditional keeps find from being called on a record that is not an object; the next
    // test sends such a record to the same error as one without the key.
    const auto type = stream.is_object() ? stream.find("codec_type") : stream.end();
    if (!stream.is_object() || type == stream.end()) {
      throw QuenloError(ErrorKind::ParseError,
                        "ffprobe output: a stream record without \"codec_type\"");
    }
    if (*type == "video") video_streams.push_back(stream);
  }
  return video_streams;
}

void extract_stream(const std::string& source, const std::string& dest, std::int64_t stream_id,
                    const Programs& programs) {
  // "0:{}" picks a stream of the first and only input by its index, so stream_id 3 gives "0:3".
  // The rawvideo format writes the packets one after another with no container around them.
  run_ffmpeg({programs.ffmpeg, "-i", source, "-y", "-nostats", "-loglevel", "0", "-hide_banner",
              "-codec", "copy", "-map", fmt::format("0:{}", stream_id), "-f", "rawvideo", dest});
}

void extract_frames(const std::string& video_path, const std::string& sample_path,
                    double video_sample_interval, const Programs& programs,
                    const std::function<void(double seconds)>& on_progress) {
  const auto stem = utils::path_splitext(utils::path_basename(video_path)).first;
  // Directory and stem are both escaped, which leaves %06d as the only placeholder: the video
  // "50%.mp4" gives "50%%_%06d.jpg", and its first frame is "50%_000001.jpg".
  const std::string pattern =
      utils::path_join(escape_percent(sample_path), escape_percent(stem) + "_%06d.jpg");
  // Errors only on the console: the tool shows its own progress, read from
  // the machine-readable report on FFmpeg's standard output.
  ProgressReader progress(on_progress ? on_progress : [](double) {});
  // The filter takes a rate, the inverse of the interval: 0.5 seconds gives "fps=1/0.5", two
  // frames a second. The lambda may hold progress by reference because run_ffmpeg returns only
  // once the program has ended.
  run_ffmpeg({programs.ffmpeg, "-i", video_path, "-vf",
              "fps=1/" + text::repr_double(video_sample_interval), "-hide_banner", "-qscale:v", "1",
              "-nostdin", "-loglevel", "error", "-nostats", "-progress", "pipe:1", pattern},
             [&progress](std::string_view piece) { progress.feed(piece); });
}

// A piece may end in the middle of a line. m_line keeps the unfinished part until the next call,
// so pieces must come in stream order, and a last line without its newline is not reported.
void ProgressReader::feed(std::string_view piece) {
  // A line longer than any key=value pair of the report is not one of them.
  constexpr std::size_t MAX_LINE = 256;
  for (const char c : piece) {
    if (c != '\n') {
      // Further characters are dropped up to the newline, so output without line breaks cannot
      // grow the buffer past MAX_LINE.
      if (m_line.size() < MAX_LINE) m_line += c;
      continue;
    }
    // "out_time_ms" is microseconds too, under its older name.
    for (const std::string_view key : {"out_time_us=", "out_time_ms="}) {
      if (m_line.rfind(key, 0) != 0) continue;
      // "out_time_us=2500000" reports 2.5 seconds; a value that is not a number makes no call. A
      // report with both keys calls back once for each.
      if (const auto micros = text::parse_int(std::string_view(m_line).substr(key.size()))) {
        m_on_progress(static_cast<double>(*micros) / 1e6);
      }
      break;
    }
    m_line.clear();
  }
}

std::optional<std::int64_t> extract_idx_from_frame_filename(std::string_view video_basename,
                                                            std::string_view image_basename) {
  const std::string_view video_stem = utils::path_splitext(video_basename).first;
  const auto [image_stem, image_ext] = utils::path_splitext(image_basename);
  const std::string prefix = std::string(video_stem) + "_";
  // The extension must match exactly, case included. A stem shorter than the prefix just compares
  // unequal, since substr from 0 cannot go out of range.
  if (image_ext != FRAME_EXT || image_stem.substr(0, prefix.size()) != prefix) return std::nullopt;

  // Every occurrence goes, not only the leading one: "v_v_000002" reads 2.
  std::string rest(image_stem);
  // After a removal the search goes on from the same place, so repeated prefixes that follow one
  // another are all found.
  for (auto at = rest.find(prefix); at != std::string::npos; at = rest.find(prefix, at)) {
    rest.erase(at, prefix.size());
  }
  // Leading zeros come off. For "000000" nothing is left: find_first_not_of gives npos, min turns
  // it into the size, and the empty text ends in nullopt.
  const auto digits =
      std::string_view(rest).substr(std::min(rest.find_first_not_of('0'), rest.size()));
  if (!text::is_digits(digits)) return std::nullopt;
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // A number too large for 64 bits is an error of from_chars and counts as a name that is not a
  // frame.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  // FFmpeg numbers the images from 1, so "clip_000003.jpg" of "clip.mp4" gives index 2.
  return number - 1;
}

}  // namespace quenlo_tools::video::ffmpeg
