// `quenlo_tool process` on generated photo folders:
//   1. 10,000 photos with default options against exiftool reading the same
//      tags of the same files (target: 15 times faster);
//   2. the cost per photo of 10 MB photos against 100 KB photos (target: at
//      most 1.5 times), since only metadata should be read; the run on an
//      empty directory (start-up) is taken off both;
//   3. peak memory against 64 MiB plus 2 KiB per photo.
//
//   bench_process [--photos N] [--sized-photos M] [--keep DIR]
//
// With --against OTHER_QUENLO_TOOL (an older build, say), only the N photos
// are made and `process` of both programs runs on them R times each (default
// 9), the runs interleaved so that a busy machine slows both alike: the
// median wall time and CPU time per photo, the peak memory, and whether both
// wrote the same description file once the sequence UUIDs are masked.
//
//   bench_process --against OTHER [--photos N] [--runs R] [--keep DIR]
//
// The datasets are made with gen_dataset (next to this program) in a
// temporary directory, removed afterwards unless --keep names one.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "bench_util.hpp"

namespace {

namespace stdfs = std::filesystem;

using quenlo_bench::sibling;

void generate(const stdfs::path& out, long photos, long photo_size) {
  const std::string command = "'" + sibling("gen_dataset") + "' '" + out.string() + "' --photos " +
                              std::to_string(photos) + " --photo-size " +
                              std::to_string(photo_size) + " >/dev/null";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "gen_dataset failed for %s\n", out.c_str());
    std::exit(1);
  }
}

std::vector<std::string> process(const stdfs::path& photos) {
  return {sibling("quenlo_tool"), "process", photos.string()};
}

std::size_t json_array_size(const std::string& path) {
  try {
    return nlohmann::json::parse(quenlo_bench::slurp(path)).size();
  } catch (const std::exception&) {
    return 0;
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A description file with its sequence UUIDs masked.
std::string masked_descriptions(const stdfs::path& file) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return std::regex_replace(quenlo_bench::slurp(file.string()), uuid, "UUID");
}

// `process` of this build and of `other` on the same photos, interleaved.
int compare_builds(const std::string& other, long photos, int runs, const stdfs::path& root) {
  using namespace quenlo_bench;
  if (!stdfs::exists(root / "main" / "photos")) generate(root / "main", photos, 0);
  const stdfs::path dir = root / "main" / "photos";
  const std::vector<std::string> ours = process(dir);
  std::vector<std::string> theirs = ours;
  theirs[0] = other;
  run_once(ours);  // warm the page cache
  struct Side {
    std::vector<double> wall, cpu;
    double peak = 0;
    int status = 0;
    std::string described;
  } sides[2];
  for (int r = 0; r < runs; ++r) {
    for (int s = 0; s < 2; ++s) {
      // Alternate which goes first, so neither always follows the other.
      const int side = (r % 2) ^ s;
      const Measurement m = run_once(side == 0 ? ours : theirs);
      sides[side].wall.push_back(m.seconds);
      sides[side].cpu.push_back(m.cpu_seconds);
      sides[side].peak = std::max(sides[side].peak, m.peak_mib);
      sides[side].status = std::max(sides[side].status, m.status);
      // Kept as a file and compared after the runs: a child started from
      // this process counts this process's peak memory as its own.
      stdfs::copy_file(dir / "quenlo_image_description.json",
                       root / (side == 0 ? "this.json" : "other.json"),
                       stdfs::copy_options::overwrite_existing);
    }
  }
  sides[0].described = masked_descriptions(root / "this.json");
  sides[1].described = masked_descriptions(root / "other.json");
  const auto per_photo = [&](double seconds) {
    return seconds * 1e6 / static_cast<double>(photos);
  };
  std::printf("%-10s %14s %16s %11s\n", "process", "median wall (s)", "CPU per photo (us)",
              "peak (MiB)");
  const char* names[] = {"this", "other"};
  for (int s = 0; s < 2; ++s) {
    std::printf("%-10s %14.3f %16.1f %11.1f\n", names[s], median(sides[s].wall),
                per_photo(median(sides[s].cpu)), sides[s].peak);
  }
  std::printf("\nother / this: wall %.2fx, CPU %.2fx, peak memory %.2fx (%d runs each)\n",
              median(sides[1].wall) / median(sides[0].wall),
              median(sides[1].cpu) / median(sides[0].cpu), sides[1].peak / sides[0].peak, runs);
  const bool same = sides[0].described == sides[1].described;
  std::printf("description files: %s\n", same ? "the same (UUIDs masked)" : "DIFFERENT");
  return same && sides[0].status == 0 && sides[1].status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  long photos = 10000;
  long sized = 300;
  int runs = 9;
  std::string keep;
  std::string against;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--photos" && i + 1 < argc) {
      photos = std::stol(argv[++i]);
    } else if (arg == "--sized-photos" && i + 1 < argc) {
      sized = std::stol(argv[++i]);
    } else if (arg == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (arg == "--against" && i + 1 < argc) {
      against = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::stoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: bench_process [--photos N] [--sized-photos M] [--keep DIR]\n"
                   "       bench_process --against OTHER [--photos N] [--runs R] [--keep DIR]\n");
      return 2;
    }
  }
  const stdfs::path root =
      keep.empty() ? stdfs::temp_directory_path() / "quenlo_bench_process" : stdfs::path(keep);
  if (!against.empty()) {
    const int status = compare_builds(against, photos, runs, root);
    if (keep.empty()) stdfs::remove_all(root);
    return status;
  }
  stdfs::remove_all(root);
  generate(root / "main", photos, 0);
  generate(root / "small", sized, 100 * 1024);
  generate(root / "large", sized, 10 * 1024 * 1024);

  using namespace quenlo_bench;
  const stdfs::path main_photos = root / "main" / "photos";
  const auto ours = measure(process(main_photos));
  const auto peer = measure({"exiftool",
                             "-fast",
                             "-n",
                             "-j",
                             "-r",
                             "-ext",
                             "jpg",
                             "-DateTimeOriginal",
                             "-SubSecTimeOriginal",
                             "-GPSLatitude",
                             "-GPSLatitudeRef",
                             "-GPSLongitude",
                             "-GPSLongitudeRef",
                             "-GPSAltitude",
                             "-GPSAltitudeRef",
                             "-GPSImgDirection",
                             "-Make",
                             "-Model",
                             "-Orientation",
                             main_photos.string()},
                            3, (root / "exiftool.json").string());
  const auto small = measure(process(root / "small" / "photos"));
  const auto large = measure(process(root / "large" / "photos"));
  // The run on no photo at all: start-up and the empty file, which the cost
  // per photo should not include.
  stdfs::create_directories(root / "empty");
  const auto empty = measure(process(root / "empty"));

  print_header();
  print_row("process " + std::to_string(photos) + " photos vs exiftool -fast", ours, peer);
  print_single("process " + std::to_string(sized) + " photos of 100 KiB", small);
  print_single("process " + std::to_string(sized) + " photos of 10 MiB", large);
  print_single("process an empty directory", empty);

  const double speedup = peer.seconds / ours.seconds;
  const double size_ratio = (large.seconds - empty.seconds) / (small.seconds - empty.seconds);
  const double memory_budget = 64.0 + 2.0 * static_cast<double>(photos) / 1024.0;
  std::printf("\nspeed-up over exiftool: %.1fx (target 15x)\n", speedup);
  std::printf("cost per photo: %.1f us at 100 KiB, %.1f us at 10 MiB\n",
              (small.seconds - empty.seconds) * 1e6 / static_cast<double>(sized),
              (large.seconds - empty.seconds) * 1e6 / static_cast<double>(sized));
  std::printf("10 MiB / 100 KiB photo cost: %.2f (target at most 1.5)\n", size_ratio);
  std::printf("peak memory: %.1f MiB (budget %.1f MiB)\n", ours.peak_mib, memory_budget);

  const std::size_t described =
      json_array_size((main_photos / "quenlo_image_description.json").string());
  const std::size_t peer_read = json_array_size((root / "exiftool.json").string());
  std::printf("records: ours %zu, exiftool %zu\n", described, peer_read);

  if (keep.empty()) stdfs::remove_all(root);
  const bool ok = ours.status == 0 && described == static_cast<std::size_t>(photos) &&
                  peer_read == static_cast<std::size_t>(photos);
  return ok ? 0 : 1;
}
