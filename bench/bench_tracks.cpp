// `quenlo_tool process` placing photos on a long GPS track:
//   1. --geotag_source gpx on a 1,000,000-point GPX track with 10,000 photos,
//      against gpsbabel merely reading the same track (gpsbabel -i gpx -f
//      TRACK -o unicsv -F /dev/null), in the same run (target: 3 times
//      faster); peak memory against 3 times the GPX file size plus 64 MiB;
//   2. --geotag_source nmea on the same track as an NMEA log (target: at
//      least as fast as the GPX case);
//   3. both against process with the EXIF source on the same photos, which
//      is what the photos alone cost.
//
//   bench_tracks [--points M] [--photos N] [--keep DIR]
//
// Each command runs once untimed, then five times, the runs of all commands
// interleaved; the best time counts. The dataset is made with gen_dataset
// (next to this program) in a temporary directory, removed afterwards unless
// --keep names one. Without gpsbabel on PATH the comparison row says so and
// the ratio is not given.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_util.hpp"

namespace {

namespace stdfs = std::filesystem;

constexpr int RUNS = 5;

using quenlo_bench::sibling;

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs = path;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const stdfs::path candidate = stdfs::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The records of a description file that are not error records, or -1.
long described(const stdfs::path& path) {
  try {
    long n = 0;
    for (const auto& r : nlohmann::json::parse(quenlo_bench::slurp(path.string()))) {
      if (!r.contains("error")) ++n;
    }
    return n;
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  long points = 1000000;
  long photos = 10000;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--points" && i + 1 < argc) {
      points = std::stol(argv[++i]);
    } else if (arg == "--photos" && i + 1 < argc) {
      photos = std::stol(argv[++i]);
    } else if (arg == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_tracks [--points M] [--photos N] [--keep DIR]\n");
      return 2;
    }
  }
  const stdfs::path root =
      keep.empty() ? stdfs::temp_directory_path() / "quenlo_bench_tracks" : stdfs::path(keep);
  stdfs::remove_all(root);
  const std::string command = "'" + sibling("gen_dataset") + "' '" + root.string() + "' --photos " +
                              std::to_string(photos) + " --track-points " + std::to_string(points) +
                              " >/dev/null";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "gen_dataset failed for %s\n", root.c_str());
    return 1;
  }
  const stdfs::path gpx = root / "track.gpx";
  const stdfs::path nmea = root / "track.nmea";
  const stdfs::path photo_dir = root / "photos";
  const auto process = [&](const char* source, const stdfs::path& track, const char* desc) {
    std::vector<std::string> args = {sibling("quenlo_tool"), "process", photo_dir.string(),
                                     "--geotag_source", source};
    if (!track.empty()) {
      args.insert(args.end(), {"--geotag_source_path", track.string()});
    }
    args.insert(args.end(), {"--desc_path", (root / desc).string()});
    return args;
  };

  using namespace quenlo_bench;
  const bool have_gpsbabel = on_path("gpsbabel");
  std::vector<std::vector<std::string>> commands = {process("gpx", gpx, "gpx.json"),
                                                    process("nmea", nmea, "nmea.json"),
                                                    process("exif", {}, "exif.json")};
  if (have_gpsbabel) {
    commands.push_back(
        {"gpsbabel", "-i", "gpx", "-f", gpx.string(), "-o", "unicsv", "-F", "/dev/null"});
  }
  // One untimed warm-up each, then the runs interleaved, so that a busy
  // machine slows every command alike; the best time and the largest peak.
  std::vector<Measurement> best(commands.size());
  for (const auto& argv_i : commands) run_once(argv_i);
  for (int run = 0; run < RUNS; ++run) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const Measurement m = run_once(commands[i]);
      if (run == 0 || m.seconds < best[i].seconds) best[i].seconds = m.seconds;
      best[i].peak_mib = std::max(best[i].peak_mib, m.peak_mib);
      best[i].status = std::max(best[i].status, m.status);
    }
  }
  const Measurement ours_gpx = best[0];
  const Measurement ours_nmea = best[1];
  const Measurement exif = best[2];
  const Measurement peer = have_gpsbabel ? best[3] : Measurement{};

  const double gpx_mib = static_cast<double>(stdfs::file_size(gpx)) / (1024.0 * 1024.0);
  const double nmea_mib = static_cast<double>(stdfs::file_size(nmea)) / (1024.0 * 1024.0);
  std::printf("track: %ld points; GPX %.1f MiB, NMEA %.1f MiB; %ld photos\n\n", points, gpx_mib,
              nmea_mib, photos);
  print_header();
  const std::string gpx_row = "process --geotag_source gpx vs gpsbabel read";
  if (have_gpsbabel) {
    print_row(gpx_row, ours_gpx, peer);
  } else {
    print_single(gpx_row + " (gpsbabel not installed)", ours_gpx);
  }
  print_row("process --geotag_source nmea vs gpx", ours_nmea, ours_gpx);
  print_single("process --geotag_source exif (the photos alone)", exif);

  std::printf("\n");
  if (have_gpsbabel) {
    std::printf("speed-up over gpsbabel reading the GPX: %.1fx (target 3x)\n",
                peer.seconds / ours_gpx.seconds);
  } else {
    std::printf("gpsbabel is not installed (apt-get install gpsbabel): no comparison\n");
  }
  std::printf("NMEA / GPX time: %.2f (target at most 1)\n", ours_nmea.seconds / ours_gpx.seconds);
  std::printf("peak memory, GPX: %.1f MiB (budget 3 x %.1f + 64 = %.1f MiB)\n", ours_gpx.peak_mib,
              gpx_mib, 3 * gpx_mib + 64);
  std::printf("peak memory, NMEA: %.1f MiB\n", ours_nmea.peak_mib);

  const long gpx_placed = described(root / "gpx.json");
  const long nmea_placed = described(root / "nmea.json");
  std::printf("photos placed: GPX %ld, NMEA %ld of %ld\n", gpx_placed, nmea_placed, photos);

  if (keep.empty()) stdfs::remove_all(root);
  const bool ok = ours_gpx.status == 0 && ours_nmea.status == 0 && gpx_placed == photos &&
                  nmea_placed == photos && (!have_gpsbabel || peer.status == 0);
  return ok ? 0 : 1;
}
