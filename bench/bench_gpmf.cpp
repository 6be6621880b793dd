// Parses GPMF streams of one hour of GPS and reports time and peak memory:
// memory must follow the number of points, not the size of the file. Each
// stream has one payload per second as a GoPro writes it (18 GPS points plus
// accelerometer and gyroscope streams at 200 Hz) and, to tell points from
// bytes apart, a second stream of the same points with a large extra item per
// payload. Each parse runs in a child process whose peak resident set is read
// back, beside a child that parses an empty stream.
//   bench_gpmf [--dir DIR] [--seconds N] [--padding BYTES]
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/video/gpmf.hpp"
#include "support/mp4_writer.hpp"
#include "support/telemetry_writer.hpp"

namespace {

using namespace quenlo_tools;
namespace telemetry = fixtures::telemetry;

// Writes the stream a payload at a time, so the writer holds one payload only.
std::uint64_t write_stream(const std::filesystem::path& path, int seconds, std::size_t padding) {
  std::ofstream out(path, std::ios::binary);
  const std::string motion = telemetry::gpmf_item("SCAL", 's', 2, 1, fixtures::mp4::be16(418)) +
                             telemetry::gpmf_item("ACCL", 's', 6, 200, std::string(1200, '\1'));
  const std::string gyro = telemetry::gpmf_item("SCAL", 's', 2, 1, fixtures::mp4::be16(939)) +
                           telemetry::gpmf_item("GYRO", 's', 6, 200, std::string(1200, '\2'));
  const std::string extra =
      padding
          ? telemetry::gpmf_item("XTRA", 'B', 1,
                                 static_cast<std::uint16_t>(std::min<std::size_t>(padding, 65535)),
                                 std::string(std::min<std::size_t>(padding, 65535), '\3'))
          : std::string();
  std::uint64_t size = 0;
  for (int s = 0; s < seconds; ++s) {
    std::vector<telemetry::GpsFix> fixes;
    for (int i = 0; i < 18; ++i) {
      const double t = s + i / 18.0;
      fixes.push_back({47.0 + t * 1e-4, 8.0 + t * 1e-4, 400 + t * 0.01, 12.5, 12.6});
    }
    const int h = s / 3600, m = s / 60 % 60, sec = s % 60;
    const std::string gpsu = fmt::format("190412{:02d}{:02d}{:02d}.000", 10 + h, m, sec);
    const std::string payload =
        telemetry::gpmf_container("DEVC", telemetry::gpmf_container("STRM", motion) +
                                              telemetry::gpmf_container("STRM", gyro) + extra) +
        telemetry::gopro_payload(gpsu, fixes);
    out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
    size += payload.size();
  }
  return size;
}

struct Run {
  double seconds = 0;
  std::size_t points = 0;
  long max_rss_kib = 0;
};

// Parses in a child; the child reports its point count and time through a pipe.
Run parse_in_child(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const auto start = std::chrono::steady_clock::now();
    std::size_t points = 0;
    for (const auto& r : video::gpmf::parse_bin(path)) points += r.gps.size();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string msg = fmt::format("{} {}", points, secs);
    if (::write(fds[1], msg.data(), msg.size()) < 0) _exit(1);
    _exit(0);
  }
  ::close(fds[1]);
  char buf[128] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Run run;
  if (n > 0) std::sscanf(buf, "%zu %lf", &run.points, &run.seconds);
  run.max_rss_kib = usage.ru_maxrss;
  return run;
}

Run best_of_three(const std::string& path) {
  parse_in_child(path);  // warm the page cache
  Run best = parse_in_child(path);
  for (int i = 0; i < 2; ++i) {
    const Run r = parse_in_child(path);
    if (r.seconds < best.seconds) best = r;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = std::filesystem::temp_directory_path().string();
  int seconds = 3600;
  std::size_t padding = 60000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--padding" && i + 1 < argc) {
      padding = static_cast<std::size_t>(std::atol(argv[++i]));
    } else {
      fmt::print(stderr, "usage: {} [--dir DIR] [--seconds N] [--padding BYTES]\n", argv[0]);
      return 2;
    }
  }
  fs::TempDir tmp("quenlo_bench_gpmf_", dir);
  const auto empty = tmp.path() / "empty.gpmf";
  std::ofstream(empty).close();
  const Run baseline = parse_in_child(empty.string());
  fmt::print("{:<28} {:>10} {:>9} {:>9} {:>13} {:>12}\n", "stream", "size (MiB)", "points",
             "time (s)", "peak RSS (MiB)", "above empty");
  fmt::print("{:<28} {:>10.2f} {:>9} {:>9} {:>13.1f} {:>12}\n", "empty", 0.0, 0, "-",
             baseline.max_rss_kib / 1024.0, "-");
  std::vector<std::size_t> paddings{0};
  if (padding != 0) paddings.push_back(padding);
  for (const std::size_t pad : paddings) {
    const auto path = tmp.path() / fmt::format("stream_{}.gpmf", pad);
    const std::uint64_t size = write_stream(path, seconds, pad);
    const Run r = best_of_three(path.string());
    const std::string name = fmt::format("{} s, {} B extra/payload", seconds, pad);
    fmt::print("{:<28} {:>10.2f} {:>9} {:>9.3f} {:>13.1f} {:>11.1f}M\n", name,
               static_cast<double>(size) / (1024.0 * 1024.0), r.points, r.seconds,
               r.max_rss_kib / 1024.0, (r.max_rss_kib - baseline.max_rss_kib) / 1024.0);
    std::filesystem::remove(path);
  }
  return 0;
}
