#include "quenlo_tools/process/sample_video.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/exif/exif_write.hpp"
#include "quenlo_tools/model/capture_time.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/model/utils.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/paths.hpp"
#include "quenlo_tools/support/progress.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools {
namespace {

const log::Logger LOG{"quenlo_tools.sample_video"};
namespace stdfs = std::filesystem;

[[noreturn]] void throw_fs_error(const std::error_code& ec, const std::string& path) {
  fs::throw_os_error(ec.value(), path);
}

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_real_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void remove_all(const std::string& path) {
  std::error_code ec;
  // A symbolic link is removed itself; what it points to is never touched.
  stdfs::remove_all(path, ec);
  if (ec) throw_fs_error(ec, path);
}

// Reads `text` with a format of %Y (four digits), %m %d %H %M %S (one or two
// digits) and characters that stand for themselves.
std::optional<DateTime> parse_time(std::string_view text, std::string_view format) {
  int year = 0;
  unsigned fields[5] = {};  // month, day, hour, minute, second
  std::size_t t = 0;
  for (std::size_t f = 0; f < format.size(); ++f) {
    if (format[f] != '%' || f + 1 == format.size()) {
      if (t == text.size() || text[t] != format[f]) return std::nullopt;
      ++t;
      continue;
    }
    const char code = format[++f];
    const std::string_view codes = "mdHMS";
    const std::size_t max_digits = code == 'Y' ? 4 : 2;
    const std::size_t min_digits = code == 'Y' ? 4 : 1;
    std::size_t n = 0;
    unsigned value = 0;
    while (n < max_digits && t + n < text.size() && text[t + n] >= '0' && text[t + n] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[t + n] - '0');
      ++n;
    }
    if (n < min_digits) return std::nullopt;
    t += n;
    if (code == 'Y') {
      year = static_cast<int>(value);
    } else if (const auto at = codes.find(code); at != std::string_view::npos) {
      fields[at] = value;
    } else {
      return std::nullopt;
    }
  }
  if (t != text.size()) return std::nullopt;
  return make_datetime(year, fields[0], fields[1], fields[2], fields[3], fields[4]);
}

std::string show_duration(const Record& stream) {
  const auto it = stream.find("duration");
  if (it == stream.end() || it->is_null()) return "None";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::optional<double> read_duration(const Record& stream) {
  const auto it = stream.find("duration");
  if (it == stream.end()) return std::nullopt;
  std::optional<double> value;
  if (it->is_string()) {
    value = text::parse_double(it->get<std::string>());
  } else if (it->is_number()) {
    value = it->get<double>();
  }
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

// How a stamped frame reaches its file. Frames in the private temporary
// directory are rewritten in place and flushed to disk once, before the
// directory is renamed into place: the rename is what publishes them, and one
// flush per video instead of one per frame keeps the stamping cheap beside
// FFmpeg (a flush costs about 10 ms on the disks measured).
enum class FrameWrite { atomic, in_place };

// Gives the number of frames stamped.
std::size_t stamp_frames(std::string_view video_basename, const std::string& sample_path,
                         DateTime start_time, double sample_interval, double duration_ratio,
                         FrameWrite how) {
  std::size_t stamped = 0;
  for (const std::string& image : utils::get_image_file_list(sample_path, false, true)) {
    interrupt::throw_if_interrupted();
    const auto idx =
        video::ffmpeg::extract_idx_from_frame_filename(video_basename, utils::path_basename(image));
    if (!idx) {
      LOG.warning("Unabele to find the sample index from {}", image);
      continue;
    }
    const DateTime frame_time = start_time + seconds_to_micros(static_cast<double>(*idx) *
                                                               sample_interval * duration_ratio);
    ExifEdit edit(image);
    edit.add_date_time_original(frame_time);
    if (how == FrameWrite::atomic) {
      edit.write();
    } else {
      fs::overwrite_file(image, edit.dump_image_bytes());
    }
    ++stamped;
  }
  return stamped;
}

// The temporary sample directory, removed on every path out of the sampling.
class TemporarySamplePath {
 public:
  explicit TemporarySamplePath(std::string path) : m_path(std::move(path)) {
    std::error_code ec;
    const stdfs::path parent = stdfs::path(m_path).parent_path();
    if (!parent.empty()) stdfs::create_directories(parent, ec);
    if (ec) throw_fs_error(ec, parent.string());
    // A fresh directory of our own: never sample into one that was there.
    if (::mkdir(m_path.c_str(), 0777) != 0) fs::throw_os_error(errno, m_path);
  }
  ~TemporarySamplePath() {
    if (!lexists(m_path)) return;
    LOG.debug("Cleaning up the temporary sample path {}", m_path);
    std::error_code ec;
    stdfs::remove_all(m_path, ec);
    if (ec) LOG.warning("Failed to remove the temporary sample path {}: {}", m_path, ec.message());
  }
  TemporarySamplePath(const TemporarySamplePath&) = delete;
  TemporarySamplePath& operator=(const TemporarySamplePath&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// The work directory of a sampling run: hidden, so that no listing of images
// takes its frames for finished ones should the run die before publishing
// them, and named after the run's process, so that a later run can tell
// leftovers from work in progress.
std::string work_directory(const std::string& sample_dir, long long pid, long long seconds) {
  return utils::path_join(utils::path_dirname(sample_dir),
                          fmt::format(".{}.{}.{}", utils::path_basename(sample_dir), pid, seconds));
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the work directories that runs which are gone (killed, crashed,
// cut off by a power failure) left beside `sample_dir`; also those of
// versions that did not hide them. A run that is still alive keeps its own.
void remove_leftovers(const std::string& sample_dir) {
  const std::string parent(utils::path_dirname(sample_dir));
  const std::string prefix = std::string(utils::path_basename(sample_dir)) + ".";
  std::error_code ec;
  stdfs::directory_iterator it(parent.empty() ? "." : parent, ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const stdfs::directory_entry& entry = *it;
    const std::string filename = entry.path().filename().string();
    std::string_view name = filename;
    if (!name.empty() && name.front() == '.') name.remove_prefix(1);
    if (name.substr(0, prefix.size()) != prefix) continue;
    const auto parts = text::split(name.substr(prefix.size()), '.');
    if (parts.size() != 2 || !all_digits(parts[0]) || !all_digits(parts[1])) continue;
    const auto pid = text::parse_int(parts[0]);
    if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max() || *pid == ::getpid()) {
      continue;
    }
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
    if (!is_real_directory(entry.path().string())) continue;
    LOG.info("Removing the leftovers of an interrupted sampling: {}", entry.path().string());
    remove_all(entry.path().string());
  }
}

// Where a video stands among those of the run, for the progress bar.
struct VideoTurn {
  std::size_t number;  // from 1
  std::size_t count;
};

// Samples one video into its sample directory and gives the number of
// frames. With `replace`, whatever is at the sample directory's path goes,
// but only once the new frames are complete: a failure keeps the old ones.
std::size_t sample_one_video(const std::string& video_path, const std::string& sample_dir,
                             const std::optional<DateTime>& given_start, double interval,
                             double ratio, const video::ffmpeg::Programs& programs, VideoTurn turn,
                             bool replace) {
  {
    // FFmpeg would wait for ever on a FIFO named like a video.
    std::uint64_t size = 0;
    const fs::Fd video{fs::open_regular_file(video_path, size)};
  }
  remove_leftovers(sample_dir);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  TemporarySamplePath temp(work_directory(sample_dir, ::getpid(), seconds));
  LOG.debug("Sampling in the temporary sample path {}", temp.path());

  DateTime start_time{};
  std::optional<std::uint64_t> seconds_total;
  if (given_start) {
    start_time = *given_start;
  } else {
    const auto [duration, creation_time] = extract_duration_and_creation_time(video_path, programs);
    start_time = creation_time - seconds_to_micros(duration);
    if (duration > 0) seconds_total = static_cast<std::uint64_t>(std::ceil(duration));
  }
  {
    // On a terminal only: off it, the line logged per video tells as much.
    progress::ProgressBar bar(fmt::format("Sampling {} ({}/{})", utils::path_basename(video_path),
                                          turn.number, turn.count),
                              "s", seconds_total, false, 0, true);
    video::ffmpeg::extract_frames(video_path, temp.path(), interval, programs, [&bar](double at) {
      const auto done = static_cast<std::uint64_t>(std::max(at, 0.0));
      if (done > bar.count()) bar.update(done - bar.count());
    });
  }
  const std::size_t frames = stamp_frames(utils::path_basename(video_path), temp.path(), start_time,
                                          interval, ratio, FrameWrite::in_place);
  fs::flush_file_system(temp.path());
  interrupt::throw_if_interrupted();

  if (replace && lexists(sample_dir)) {
    LOG.info("Removing the sample directory {}", sample_dir);
    remove_all(sample_dir);
  } else if (is_real_directory(sample_dir)) {
    remove_all(sample_dir);
  }
  if (::rename(temp.path().c_str(), sample_dir.c_str()) != 0) {
    fs::throw_os_error(errno, sample_dir);
  }
  return frames;
}

void check_positive(double value, std::string_view option) {
  if (!(value > 0) || !std::isfinite(value)) {
    throw QuenloError(
        ErrorKind::QuenloBadParameterError,
        fmt::format("{} must be a positive number, got {}", option, text::repr_double(value)));
  }
}

}  // namespace

std::string default_import_path(const std::string& video_import_path) {
  std::error_code ec;
  const std::string& frames = settings().SAMPLED_VIDEO_FRAMES_FILENAME;
  if (stdfs::is_directory(video_import_path, ec)) {
    return utils::path_join(video_import_path, frames);
  }
  return utils::path_join(utils::path_dirname(video_import_path), frames);
}

void sample_video(const SampleVideoOptions& options, const video::ffmpeg::Programs& programs) {
  // Ctrl-C (or SIGTERM) waits for the cleanup below instead of cutting it off.
  interrupt::InterruptScope interrupts;
  check_positive(options.video_sample_interval, "--video_sample_interval");
  check_positive(options.video_duration_ratio, "--video_duration_ratio");

  const std::string& video_import_path = options.video_import_path;
  const std::string import_path =
      options.import_path ? *options.import_path : default_import_path(video_import_path);

  // Each video as (path to run FFmpeg on, path relative to the video directory).
  std::vector<std::pair<std::string, std::string>> videos;
  std::error_code ec;
  const auto status = stdfs::status(video_import_path, ec);
  if (stdfs::is_directory(status)) {
    for (auto& relative : utils::get_video_file_list(video_import_path, options.skip_subfolders)) {
      videos.emplace_back(utils::path_join(video_import_path, relative), std::move(relative));
    }
    LOG.debug("Found {} videos in {}", videos.size(), video_import_path);
  } else if (stdfs::is_regular_file(status)) {
    videos.emplace_back(video_import_path, std::string(utils::path_basename(video_import_path)));
  } else {
    throw QuenloError(ErrorKind::QuenloFileNotFoundError,
                      "Video file or directory not found: " + video_import_path);
  }

  if (videos.empty()) LOG.warning("No videos found in {}", video_import_path);

  // Nothing is removed up front: with --rerun each old sample directory goes
  // only once its video has been sampled again, so a missing FFmpeg or a
  // broken video costs no frames.
  std::optional<DateTime> start_time;
  if (options.video_start_time) {
    try {
      start_time = capture_time_to_datetime(*options.video_start_time);
    } catch (const QuenloError& e) {
      throw QuenloError(ErrorKind::QuenloBadParameterError, e.what());
    }
  }

  std::size_t sampled = 0, frames = 0, already = 0, failed = 0;
  for (std::size_t i = 0; i < videos.size(); ++i) {
    const auto& [video_path, relative] = videos[i];
    interrupt::throw_if_interrupted();
    const std::string sample_dir = utils::path_join(import_path, relative);
    if (!options.rerun && lexists(sample_dir)) {
      LOG.warning("Skip sampling video {} as it has been sampled in {}",
                  utils::path_basename(video_path), sample_dir);
      ++already;
      continue;
    }
    try {
      const std::size_t video_frames = sample_one_video(
          video_path, sample_dir, start_time, options.video_sample_interval,
          options.video_duration_ratio, programs, VideoTurn{i + 1, videos.size()}, options.rerun);
      ++sampled;
      frames += video_frames;
      LOG.info("Sampled {} ({}/{}): {} frames in {}", video_path, i + 1, videos.size(),
               video_frames, sample_dir);
    } catch (const std::exception& e) {
      const auto* quenlo = dynamic_cast<const QuenloError*>(&e);
      if (quenlo != nullptr && quenlo->kind() == ErrorKind::FFmpegNotFoundError) {
        throw QuenloError(ErrorKind::QuenloFFmpegNotFoundError, e.what());
      }
      if (ends_the_run(e) || !options.skip_sample_errors) throw;
      LOG.warning("Skipping the error sampling {}: {}: {}", video_path, error_kind_name(e),
                  e.what());
      ++failed;
    }
  }
  std::string summary =
      fmt::format("Sampled {} videos into {} frames in {}", sampled, frames, import_path);
  if (already != 0) summary += fmt::format("; {} sampled before", already);
  if (failed != 0) summary += fmt::format("; {} skipped after errors", failed);
  LOG.info("{}", summary);
}

std::pair<double, DateTime> extract_duration_and_creation_time(
    const std::string& video_path, const video::ffmpeg::Programs& programs) {
  return duration_and_creation_time(video::ffmpeg::probe_video_streams(video_path, programs),
                                    video_path);
}

std::pair<double, DateTime> duration_and_creation_time(const std::vector<Record>& streams,
                                                       const std::string& video_path) {
  if (streams.empty()) {
    throw QuenloError(ErrorKind::QuenloVideoError, "No video streams found in " + video_path);
  }
  if (streams.size() > 1) {
    LOG.warning("Found {} video streams -- will use the first one", streams.size());
  }
  const Record& stream = streams.front();

  const std::optional<double> duration = read_duration(stream);
  if (!duration) {
    throw QuenloError(ErrorKind::QuenloVideoError,
                      fmt::format("Failed to find video stream duration {} from video {}",
                                  show_duration(stream), video_path));
  }
  LOG.debug("Extracted video duration: {}", text::repr_double(*duration));

  std::optional<std::string> creation;
  if (stream.contains("tags") && stream.at("tags").is_object()) {
    const Record& tags = stream.at("tags");
    if (tags.contains("creation_time") && tags.at("creation_time").is_string()) {
      creation = tags.at("creation_time").get<std::string>();
    }
  }
  if (!creation) {
    throw QuenloError(ErrorKind::QuenloVideoError,
                      "Failed to find video creation_time in " + video_path);
  }
  const std::string& time_string = *creation;
  std::optional<DateTime> creation_time = parse_time(time_string, TIME_FORMAT);
  if (!creation_time) creation_time = parse_time(time_string, TIME_FORMAT_2);
  if (!creation_time) {
    throw QuenloError(
        ErrorKind::QuenloVideoError,
        fmt::format("Failed to parse {} as {} or {}", time_string, TIME_FORMAT, TIME_FORMAT_2));
  }
  LOG.debug("Extracted video creation time: {}", to_display(*creation_time));
  return {*duration, *creation_time};
}

void insert_video_frame_timestamp(std::string_view video_basename, const std::string& sample_path,
                                  DateTime start_time, double sample_interval,
                                  double duration_ratio) {
  stamp_frames(video_basename, sample_path, start_time, sample_interval, duration_ratio,
               FrameWrite::atomic);
}

}  // namespace quenlo_tools
