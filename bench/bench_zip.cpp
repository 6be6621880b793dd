// `quenlo_tool zip` on generated photos against `zip -0 -X -j` of the same
// files: ours also hashes every photo and embeds its description into a copy
// of it, the peer only stores the files. Then, with --big, one archive over
// 4 GiB (a single sequence of large photos), read back by `unzip -t`.
//
//   bench_zip [--photos N] [--photo-size BYTES] [--runs N] [--big] [--keep DIR]
//
// Defaults: 2,000 photos of 1,000,000 bytes (2 GB; `process` cuts them into
// sequences of at most 500), three interleaved runs after a warm-up.
// Targets: ours at least as fast as the peer; our peak memory at most 64 MiB
// plus the largest photo.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "bench_util.hpp"
#include "quenlo_tools/support/fs.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace quenlo_bench;

std::uint64_t bytes_in(const stdfs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : stdfs::directory_iterator(dir)) total += entry.file_size();
  return total;
}

// Every archive in `dir` passes `unzip -tq`.
bool unzip_test(const stdfs::path& dir) {
  bool ok = true;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    ok = run_once({"unzip", "-tq", entry.path().string()}).status == 0 && ok;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  long photos = 2000, photo_size = 1'000'000;
  int runs = 3;
  bool big = false;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--big") big = true;
    if (i + 1 >= argc) continue;
    if (arg == "--photos") photos = std::stol(argv[++i]);
    if (arg == "--photo-size") photo_size = std::stol(argv[++i]);
    if (arg == "--runs") runs = std::stoi(argv[++i]);
    if (arg == "--keep") keep = argv[++i];
  }
  std::optional<quenlo_tools::fs::TempDir> temp;
  if (keep.empty()) temp.emplace("quenlo_bench_zip_");
  const stdfs::path root = keep.empty() ? temp->path() : stdfs::path(keep);

  const stdfs::path dir = make_described_photos(root / "set", photos, photo_size);
  const std::vector<std::string> files = photo_files(dir);
  const stdfs::path out = root / "out";
  std::vector<std::string> peer_command = {"zip", "-q", "-0",
                                           "-X",  "-j", (root / "peer.zip").string()};
  peer_command.insert(peer_command.end(), files.begin(), files.end());

  Measurement ours, peer;
  for (int run = 0; run <= runs; ++run) {  // run 0 warms the page cache
    stdfs::remove_all(out);
    stdfs::remove(root / "peer.zip");
    const Measurement o = run_once({sibling("quenlo_tool"), "zip", dir.string(), out.string()});
    const Measurement p = run_once(peer_command);
    if (o.status != 0 || p.status != 0) std::fprintf(stderr, "a run failed\n");
    if (run == 0) continue;
    if (ours.seconds == 0 || o.seconds < ours.seconds) ours.seconds = o.seconds;
    if (peer.seconds == 0 || p.seconds < peer.seconds) peer.seconds = p.seconds;
    ours.peak_mib = std::max(ours.peak_mib, o.peak_mib);
    peer.peak_mib = std::max(peer.peak_mib, p.peak_mib);
  }
  const double budget = 64.0 + static_cast<double>(largest_file(files)) / (1024 * 1024);
  print_header();
  print_row("zip of " + std::to_string(files.size()) + " photos vs zip -0 -X -j", ours, peer);
  std::printf("archives: %llu bytes in %zu files, unzip -t: %s\n",
              static_cast<unsigned long long>(bytes_in(out)),
              static_cast<std::size_t>(std::distance(stdfs::directory_iterator(out), {})),
              unzip_test(out) ? "ok" : "FAILED");
  std::printf("peak memory: %.1f MiB (budget 64 MiB + largest photo = %.1f MiB)\n", ours.peak_mib,
              budget);

  if (big) {
    // 450 photos of 10 MB: one sequence, one archive over 4 GiB.
    const stdfs::path big_dir = make_described_photos(root / "big", 450, 10'000'000);
    const stdfs::path big_out = root / "big_out";
    stdfs::remove_all(big_out);
    const Measurement m =
        run_once({sibling("quenlo_tool"), "zip", big_dir.string(), big_out.string()});
    const bool tested = unzip_test(big_out);
    std::printf(
        "big: %llu bytes in one archive in %.2f s, peak %.1f MiB (budget %.1f), unzip -t: %s\n",
        static_cast<unsigned long long>(bytes_in(big_out)), m.seconds, m.peak_mib,
        64.0 + largest_file(photo_files(big_dir)) / (1024.0 * 1024), tested ? "ok" : "FAILED");
    if (keep.empty()) stdfs::remove_all(big_out);
  }
  return 0;
}
