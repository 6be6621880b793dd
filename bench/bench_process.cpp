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
// The datasets are made with gen_dataset (next to this program) in a
// temporary directory, removed afterwards unless --keep names one.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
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

}  // namespace

int main(int argc, char** argv) {
  long photos = 10000;
  long sized = 300;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--photos" && i + 1 < argc) {
      photos = std::stol(argv[++i]);
    } else if (arg == "--sized-photos" && i + 1 < argc) {
      sized = std::stol(argv[++i]);
    } else if (arg == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_process [--photos N] [--sized-photos M] [--keep DIR]\n");
      return 2;
    }
  }
  const stdfs::path root =
      keep.empty() ? stdfs::temp_directory_path() / "quenlo_bench_process" : stdfs::path(keep);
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
