// Sampling a long video: our whole sample_video (probe, FFmpeg, stamping every
// frame, moving the directory into place) against the same FFmpeg command run
// alone, and the peak memory of our own process without FFmpeg's.
//
//   bench_sample_video [VIDEO] [--minutes M] [--size WxH] [--interval S] [--runs N]
//
// Without VIDEO, an M-minute (default 10) H.264 video of WxH (default
// 1920x1080) at 30 frames per second is made from FFmpeg's test source under
// the temporary directory and kept there for the next run.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "quenlo_tools/model/utils.hpp"
#include "quenlo_tools/process/sample_video.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/paths.hpp"
#include "quenlo_tools/support/subprocess.hpp"
#include "quenlo_tools/support/text.hpp"
#include "quenlo_tools/video/ffmpeg.hpp"

namespace {

namespace stdfs = std::filesystem;

// Both sides write their frames into a fresh directory and keep FFmpeg's
// progress lines off the terminal.
void fresh_quiet_child(const std::string& out_dir) {
  stdfs::remove_all(out_dir);
  stdfs::create_directories(out_dir);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Ours: the whole worker in this process; prints the number of frames and our
// own peak resident set (RUSAGE_SELF leaves FFmpeg and ffprobe out).
int child_ours(const std::string& video, const std::string& out_dir, double interval) {
  fresh_quiet_child(out_dir);
  quenlo_tools::SampleVideoOptions options;
  options.video_import_path = video;
  options.import_path = out_dir;
  options.video_sample_interval = interval;
  quenlo_tools::sample_video(options);
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const std::string sample_dir =
      quenlo_tools::utils::path_join(out_dir, quenlo_tools::utils::path_basename(video));
  const auto frames = quenlo_tools::utils::get_image_file_list(sample_dir).size();
  std::printf("%zu %.1f\n", frames, static_cast<double>(self.ru_maxrss) / 1024);
  return 0;
}

// The peer: the FFmpeg command of the sampler, as it is, run alone.
int child_peer(const std::string& video, const std::string& out_dir, double interval) {
  fresh_quiet_child(out_dir);
  const std::string stem(
      quenlo_tools::utils::path_splitext(quenlo_tools::utils::path_basename(video)).first);
  const auto outcome = quenlo_tools::subprocess::run(
      {"ffmpeg", "-i", video, "-vf", "fps=1/" + quenlo_tools::text::repr_double(interval),
       "-hide_banner", "-qscale:v", "1", "-nostdin", out_dir + "/" + stem + "_%06d.jpg"});
  return outcome.started() ? outcome.returncode : 127;
}

void make_video(const std::string& path, int minutes, const std::string& size) {
  std::printf("making %s (%d min, %s, 30 fps; kept for later runs)\n", path.c_str(), minutes,
              size.c_str());
  std::fflush(stdout);
  const auto outcome = quenlo_tools::subprocess::run(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       fmt::format("testsrc=size={}:rate=30:duration={}", size, minutes * 60), "-c:v", "libx264",
       "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-metadata",
       "creation_time=2020-12-28T12:36:36.000000Z", path + ".part.mp4"});
  if (!outcome.started() || outcome.returncode != 0) {
    throw std::runtime_error("ffmpeg could not make " + path);
  }
  stdfs::rename(path + ".part.mp4", path);
}

}  // namespace

int main(int argc, char** argv) {
  // Stamping alone, on frames already sampled: bench_sample_video --stamp DIR VIDEO_NAME
  if (argc == 4 && std::string(argv[1]) == "--stamp") {
    const auto start = std::chrono::steady_clock::now();
    quenlo_tools::insert_video_frame_timestamp(argv[3], argv[2], quenlo_tools::DateTime{}, 2, 1);
    std::printf("stamping %zu frames, each replaced atomically: %.3f s\n",
                quenlo_tools::utils::get_image_file_list(argv[2]).size(), seconds_since(start));
    return 0;
  }
  if (argc == 5 && (std::string(argv[1]) == "--ours" || std::string(argv[1]) == "--peer")) {
    const double interval = std::stod(argv[4]);
    return std::string(argv[1]) == "--ours" ? child_ours(argv[2], argv[3], interval)
                                            : child_peer(argv[2], argv[3], interval);
  }
  std::string video;
  int minutes = 10, runs = 3;
  std::string size = "1920x1080";
  double interval = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--minutes" && i + 1 < argc)
      minutes = std::stoi(argv[++i]);
    else if (arg == "--size" && i + 1 < argc)
      size = argv[++i];
    else if (arg == "--interval" && i + 1 < argc)
      interval = std::stod(argv[++i]);
    else if (arg == "--runs" && i + 1 < argc)
      runs = std::stoi(argv[++i]);
    else
      video = arg;
  }
  if (video.empty()) {
    video = (stdfs::temp_directory_path() /
             fmt::format("quenlo_bench_video_{}_{}min.mp4", size, minutes))
                .string();
    if (!stdfs::exists(video)) make_video(video, minutes, size);
  }
  const std::string out_dir = (stdfs::temp_directory_path() / "quenlo_bench_sample_video").string();
  const std::string interval_text = quenlo_tools::text::repr_double(interval);
  using namespace quenlo_bench;

  // Interleaved, so that a busy neighbour on the machine slows both alike.
  std::vector<Measurement> ours, peer;
  std::string ours_line;
  for (int i = 0; i < runs; ++i) {
    peer.push_back(run_once({self_path(), "--peer", video, out_dir, interval_text}));
    ours.push_back(
        run_once({self_path(), "--ours", video, out_dir, interval_text}, out_dir + ".ours"));
    ours_line = slurp(out_dir + ".ours");
    std::printf("run %d: ours %.3f s, FFmpeg alone %.3f s\n", i + 1, ours.back().seconds,
                peer.back().seconds);
    std::fflush(stdout);
  }
  auto best = [](const std::vector<Measurement>& ms) {
    return *std::min_element(ms.begin(), ms.end(), [](const Measurement& a, const Measurement& b) {
      return a.seconds < b.seconds;
    });
  };
  std::size_t frames = 0;
  double self_mib = 0;
  std::sscanf(ours_line.c_str(), "%zu %lf", &frames, &self_mib);

  print_header();
  print_row(fmt::format("sample_video {} s vs FFmpeg alone", interval_text), best(ours),
            best(peer));
  std::printf("time ours / FFmpeg alone (best of %d): %.3f (limit 1.15)\n", runs,
              best(ours).seconds / best(peer).seconds);
  std::printf("frames: %zu\n", frames);
  std::printf(
      "peak resident set of our process alone: %.1f MiB (limit 64); "
      "with FFmpeg counted: %.1f MiB\n",
      self_mib, best(ours).peak_mib);
  // For comparison: stamping the same frames again, each replaced atomically
  // (its own flush to disk), as insert_video_frame_timestamp does.
  const std::string video_name(quenlo_tools::utils::path_basename(video));
  run_once(
      {self_path(), "--stamp", quenlo_tools::utils::path_join(out_dir, video_name), video_name},
      out_dir + ".stamp");
  std::printf("%s", slurp(out_dir + ".stamp").c_str());
  stdfs::remove(out_dir + ".stamp");
  const bool ok = best(ours).status == 0 && best(peer).status == 0 && frames > 0;
  stdfs::remove_all(out_dir);
  stdfs::remove(out_dir + ".ours");
  return ok ? 0 : 1;
}
