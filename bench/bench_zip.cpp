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
//
//   bench_zip --passes [--photos N] [--photo-size BYTES] [--runs N] [--keep DIR]
//
// What producing the archives on the fly costs an upload: every sequence's
// archive planned (each photo hashed, embedded and summed, then let go) and
// then read whole as an upload reads it, the photos embedded a second time,
// against the former way, a single pass of libzip into a temporary file that
// the upload then reads back. Each side runs in a child process that reports
// its CPU time; interleaved runs, the best of each, and the peak memory.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "bench_util.hpp"
#include "quenlo_tools/model/description.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/upload/sequence_archive.hpp"
#include "quenlo_tools/upload/upload.hpp"
#include "quenlo_tools/upload/uploader.hpp"
#include "support/zip_oracle.hpp"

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

// Reads `source` to its end a block at a time, as an upload's chunks do;
// gives the byte count.
std::uint64_t drain(quenlo_tools::io::ByteSource& source) {
  quenlo_tools::io::BlockReader reader(source, 1 << 20);
  std::string buffer;
  std::string_view block;
  std::uint64_t bytes = 0;
  while (reader.next(buffer, block)) bytes += block.size();
  return bytes;
}

// A child: every sequence of the described photos in `dir`, produced the way
// `how` says; prints "{bytes} {cpu seconds}".
int child_passes(const std::string& how, const std::string& dir) {
  using namespace quenlo_tools;
  Records descs = upload::read_image_descriptions(dir + "/quenlo_image_description.json");
  // The former writer opens each photo by its "filename".
  for (Record& desc : descs) Description(desc).set_filename(DescriptionView(desc).path_in(dir));
  uploader::check_descriptions(descs);
  std::uint64_t bytes = 0;
  for (const auto& [uuid, sequence] : uploader::group_sequences(descs)) {
    if (how == "streamed") {
      const sequence_archive::SequenceArchive archive(sequence);
      const auto source = archive.open();
      bytes += drain(*source);
    } else {
      const fs::TempFile file(".zip");
      fixtures::write_sequence_archive_with_libzip(sequence, file.path());
      io::FileSource source(file.path().string());
      bytes += drain(source);
    }
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  std::printf("%llu %.3f\n", static_cast<unsigned long long>(bytes),
              seconds(usage.ru_utime) + seconds(usage.ru_stime));
  return 0;
}

// The CPU cost of producing the archives twice (planning, then reading)
// against the former single pass into a temporary file.
void compare_passes(const stdfs::path& root, long photos, long photo_size, int runs) {
  const stdfs::path dir = make_described_photos(root / "set", photos, photo_size);
  const std::string out = (root / "passes.out").string();
  struct Side {
    const char* how;
    double cpu = 0;
    Measurement best;
    std::string bytes;
  };
  Side sides[] = {{"streamed", 0, {}, {}}, {"tempfile", 0, {}, {}}};
  for (int run = 0; run <= runs; ++run) {  // run 0 warms the page cache
    for (Side& side : sides) {
      const Measurement m = run_once({self_path(), "--child-passes", side.how, dir.string()}, out);
      const std::string report = slurp(out);
      const std::size_t space = report.find(' ');
      if (m.status != 0 || space == std::string::npos) {
        std::fprintf(stderr, "the %s child failed\n", side.how);
        continue;
      }
      side.bytes = report.substr(0, space);
      const double cpu = std::stod(report.substr(space + 1));
      if (run == 0) continue;
      if (side.cpu == 0 || cpu < side.cpu) side.cpu = cpu;
      if (side.best.seconds == 0 || m.seconds < side.best.seconds) side.best.seconds = m.seconds;
      side.best.peak_mib = std::max(side.best.peak_mib, m.peak_mib);
    }
  }
  const double budget = 64.0 + static_cast<double>(largest_file(photo_files(dir))) / (1024 * 1024);
  std::printf("archives of %ld photos: %s bytes streamed, %s bytes through a temporary file\n",
              photos, sides[0].bytes.c_str(), sides[1].bytes.c_str());
  std::printf("%-44s %10s %10s %10s %12s\n", "", "cpu (s)", "wall (s)", "peak (MiB)", "cpu ratio");
  std::printf("%-44s %10.2f %10.2f %10.1f %12.2f\n", "planned + read (two passes, no file)",
              sides[0].cpu, sides[0].best.seconds, sides[0].best.peak_mib,
              sides[0].cpu / sides[1].cpu);
  std::printf("%-44s %10.2f %10.2f %10.1f %12s\n", "libzip into a temporary file, read back",
              sides[1].cpu, sides[1].best.seconds, sides[1].best.peak_mib, "1.00");
  std::printf("peak memory budget: 64 MiB + largest photo = %.1f MiB\n", budget);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child-passes") return child_passes(argv[2], argv[3]);
  long photos = 2000, photo_size = 1'000'000;
  int runs = 3;
  bool big = false, passes = false;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--big") big = true;
    if (arg == "--passes") passes = true;
    if (i + 1 >= argc) continue;
    if (arg == "--photos") photos = std::stol(argv[++i]);
    if (arg == "--photo-size") photo_size = std::stol(argv[++i]);
    if (arg == "--runs") runs = std::stoi(argv[++i]);
    if (arg == "--keep") keep = argv[++i];
  }
  std::optional<quenlo_tools::fs::TempDir> temp;
  if (keep.empty()) temp.emplace("quenlo_bench_zip_");
  const stdfs::path root = keep.empty() ? temp->path() : stdfs::path(keep);
  if (passes) {
    compare_passes(root, photos, photo_size, runs);
    return 0;
  }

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
