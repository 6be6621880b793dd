// Our share of a video_process run on a GoPro-style video: the whole command
// (sampling, stamping, the GPMF stream copy and parse, interpolation and the
// four stages) against the time its FFmpeg and ffprobe children take.
//
//   bench_video_process [VIDEO] [--minutes M] [--size WxH] [--rate FPS] [--runs N]
//
// Without VIDEO, an M-minute (default 10) video of WxH (default 1920x1080) at
// FPS (default 30) frames per second is made from FFmpeg's test source, with a
// GPMF track of a drive (one payload of 18 fixes a second), under the
// temporary directory and kept there for the next run.
//
// The children are timed by this program itself: quenlo_tool is pointed at
// "ffmpeg" and "ffprobe" links to this program, which runs the real one,
// waits for it and logs its start and end (monotonic clock). Their process
// start is thus counted as FFmpeg's time: about a millisecond a child.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "quenlo_tools/model/capture_time.hpp"
#include "quenlo_tools/support/datetime.hpp"
#include "support/telemetry_video.hpp"

namespace {

namespace stdfs = std::filesystem;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Wrapper mode: runs the real program named by QUENLO_BENCH_REAL_<NAME> and
// appends "<name> <start> <end>" to QUENLO_BENCH_CHILD_LOG.
int run_as_child(const std::string& name, char** argv) {
  const char* real =
      std::getenv(name == "ffmpeg" ? "QUENLO_BENCH_REAL_FFMPEG" : "QUENLO_BENCH_REAL_FFPROBE");
  const char* log = std::getenv("QUENLO_BENCH_CHILD_LOG");
  if (real == nullptr || log == nullptr) return 127;
  const double start = now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    argv[0] = const_cast<char*>(real);
    ::execvp(real, argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double end = now();
  std::ofstream(log, std::ios::app) << fmt::format("{} {:.6f} {:.6f}\n", name, start, end);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Run {
  double total = 0;     // the whole quenlo_tool run
  double children = 0;  // FFmpeg and ffprobe
  int ffmpeg_runs = 0, ffprobe_runs = 0;
  int status = 0;
};

Run run_once(const std::string& tool, const std::string& video, const stdfs::path& work) {
  const stdfs::path frames = work / "frames";
  const stdfs::path log = work / "children.log";
  stdfs::remove_all(frames);
  stdfs::remove(log);
  const double start = now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QUENLO_FFMPEG_PATH", (work / "ffmpeg").c_str(), 1);
    ::setenv("QUENLO_FFPROBE_PATH", (work / "ffprobe").c_str(), 1);
    ::setenv("QUENLO_BENCH_CHILD_LOG", log.c_str(), 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execl(tool.c_str(), tool.c_str(), "video_process", video.c_str(), frames.c_str(),
            "--geotag_source", "gopro_videos", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Run run;
  run.total = now() - start;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(log);
  std::string name;
  double a = 0, b = 0;
  while (in >> name >> a >> b) {
    run.children += b - a;
    ++(name == "ffmpeg" ? run.ffmpeg_runs : run.ffprobe_runs);
  }
  return run;
}

std::string which(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const stdfs::path candidate = stdfs::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return program;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_video_process [VIDEO] [--minutes M] [--size WxH] [--rate FPS] "
               "[--runs N]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self_name = stdfs::path(argv[0]).filename().string();
  if (self_name == "ffmpeg" || self_name == "ffprobe") return run_as_child(self_name, argv);

  std::string video;
  int minutes = 10, rate = 30, runs = 3;
  std::string size = "1920x1080";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--minutes") {
      minutes = std::atoi(value().c_str());
    } else if (arg == "--size") {
      size = value();
    } else if (arg == "--rate") {
      rate = std::atoi(value().c_str());
    } else if (arg == "--runs") {
      runs = std::max(1, std::atoi(value().c_str()));
    } else if (!arg.empty() && arg[0] != '-' && video.empty()) {
      video = arg;
    } else {
      usage();
    }
  }
  if (minutes <= 0 || rate <= 0) usage();

  const stdfs::path tmp = stdfs::temp_directory_path();
  if (video.empty()) {
    video =
        (tmp / fmt::format("quenlo_bench_gopro_{}_{}min_{}fps.mp4", size, minutes, rate)).string();
    if (!stdfs::exists(video)) {
      std::printf("making %s (GoPro-style, kept for later runs)\n", video.c_str());
      quenlo_tools::fixtures::Drive drive;
      drive.start = quenlo_tools::capture_time_to_datetime("2021_06_01_10_00_00_000");
      quenlo_tools::fixtures::VideoRecipe picture;
      picture.size = size;
      picture.rate = rate;
      quenlo_tools::fixtures::make_drive_video(video, quenlo_tools::fixtures::Telemetry::gopro,
                                               drive, minutes * 60, picture);
    }
  }

  // The links stand in for FFmpeg and ffprobe; the real ones come from PATH.
  const stdfs::path work = tmp / fmt::format("quenlo_bench_video_process.{}", ::getpid());
  stdfs::create_directories(work);
  const std::string self = quenlo_bench::self_path();
  stdfs::create_symlink(self, work / "ffmpeg");
  stdfs::create_symlink(self, work / "ffprobe");
  ::setenv("QUENLO_BENCH_REAL_FFMPEG", which("ffmpeg").c_str(), 1);
  ::setenv("QUENLO_BENCH_REAL_FFPROBE", which("ffprobe").c_str(), 1);
  const std::string tool = (stdfs::path(self).parent_path() / "quenlo_tool").string();

  std::printf("video %s, %d runs after one warm-up\n", video.c_str(), runs);
  std::printf("%-6s %10s %14s %12s %9s  %s\n", "run", "total (s)", "FFmpeg (s)", "ours (s)",
              "ours (%)", "children");
  Run best;
  for (int i = 0; i <= runs; ++i) {
    const Run r = run_once(tool, video, work);
    if (r.status != 0) {
      std::fprintf(stderr, "quenlo_tool video_process failed with status %d\n", r.status);
      stdfs::remove_all(work);
      return 1;
    }
    const double ours = r.total - r.children;
    std::printf("%-6s %10.3f %14.3f %12.3f %9.2f  %d ffmpeg, %d ffprobe\n",
                i == 0 ? "warm" : std::to_string(i).c_str(), r.total, r.children, ours,
                100 * ours / r.total, r.ffmpeg_runs, r.ffprobe_runs);
    if (i > 0 && (best.total == 0 || ours < best.total - best.children)) best = r;
  }
  const double ours = best.total - best.children;
  std::printf("best: ours %.3f s of %.3f s = %.2f %% (limit 10 %%: %s)\n", ours, best.total,
              100 * ours / best.total, 100 * ours / best.total < 10 ? "met" : "NOT met");
  stdfs::remove_all(work);
  return 0;
}
