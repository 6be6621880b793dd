// Lists the samples of every track of a large MP4 and reports what that read
// from the file and how long it took. The file (default 4 GiB: one hour of
// 30 fps video, its audio and a CAMM track, mdat before moov so the walk has
// to jump the media) is written with holes for the sample data, and removed
// afterwards.
//   bench_mp4_samples [--dir DIR] [--gib N] [--keep]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/video/simple_mp4_parser.hpp"
#include "support/mp4_writer.hpp"

namespace {

using namespace quenlo_tools;
namespace mp4 = video::simple_mp4_parser;
namespace writer = fixtures::mp4;

struct Listing {
  std::uint64_t samples = 0;
  std::uint64_t bytes_read = 0;
  std::size_t read_calls = 0;
  std::uint64_t table_bytes = 0;  // payloads of the sample-table boxes
  double seconds = 0;
};

Listing list_all_samples(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  io::FileSource file(path);
  io::CountingSource counting(file);
  Listing out;
  mp4::PathWalker traks(counting, {"moov", "trak"}, -1, 0);
  while (auto trak = traks.next()) {
    mp4::TrackSamples samples = mp4::parse_samples_from_trak(counting, trak->maxsize);
    while (samples.next()) ++out.samples;
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.bytes_read = counting.bytes_read();
  out.read_calls = counting.read_calls();
  // The sample tables, measured apart (outside the timing).
  counting.seek(0);
  mp4::PathWalker stbls(counting, {"moov", "trak", "mdia", "minf", "stbl"}, -1, 0);
  while (auto stbl = stbls.next()) {
    mp4::BoxWalker children(counting, stbl->maxsize);
    while (auto child = children.next()) {
      if (child->type != "stsd" && child->type != "stts" && child->type != "stsc" &&
          child->type != "stsz" && child->type != "stco" && child->type != "co64") {
        continue;
      }
      out.table_bytes += static_cast<std::uint64_t>(child->maxsize);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = std::filesystem::temp_directory_path().string();
  double gib = 4.0;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--gib" && i + 1 < argc) {
      gib = std::atof(argv[++i]);
    } else if (arg == "--keep") {
      keep = true;
    } else {
      fmt::print(stderr, "usage: {} [--dir DIR] [--gib N] [--keep]\n", argv[0]);
      return 2;
    }
  }

  // One hour: 108,000 video frames sized to fill the file, 168,750 AAC
  // frames of 372 bytes, and one CAMM reading per video frame.
  constexpr std::uint32_t FRAMES = 108'000;
  const auto target = static_cast<std::uint64_t>(gib * 1024 * 1024 * 1024);
  writer::Track audio{.handler = "soun", .format = "mp4a", .timescale = 48000};
  audio.sample_sizes.assign(168'750, 372);
  audio.sample_delta = 1024;
  audio.samples_per_chunk = 22;
  audio.co64 = true;
  writer::Track camm{.handler = "meta", .format = "camm", .timescale = 30000};
  camm.sample_sizes.assign(FRAMES, 60);
  camm.sample_delta = 1000;
  camm.samples_per_chunk = 30;
  camm.co64 = true;
  const std::uint64_t other = 168'750ull * 372 + FRAMES * 60ull;
  writer::Track video{.handler = "vide", .format = "avc1", .timescale = 30000};
  video.sample_sizes.assign(FRAMES, static_cast<std::uint32_t>((target - other) / FRAMES));
  video.sample_delta = 1000;
  video.samples_per_chunk = 15;
  video.co64 = true;

  fs::TempDir tmp("quenlo_bench_mp4_", dir);
  if (keep) tmp.keep();
  const std::string path = (tmp.path() / "big.mp4").string();
  const writer::Mp4Options options{.moov_first = false, .large_mdat = true, .extra_boxes = {}};
  const std::uint64_t size = writer::write_mp4(path, {video, audio, camm}, options);

  Listing best;
  for (int run = 0; run < 4; ++run) {  // the first warms the page cache
    const Listing l = list_all_samples(path);
    if (run == 1 || (run > 1 && l.seconds < best.seconds)) best = l;
  }
  const double mib = 1024.0 * 1024.0;
  fmt::print("file                 {:.2f} GiB ({} bytes), moov after a 64-bit mdat\n",
             static_cast<double>(size) / (mib * 1024), size);
  fmt::print("samples listed       {}\n", best.samples);
  fmt::print("time (best of 3)     {:.3f} s\n", best.seconds);
  fmt::print("bytes read           {} ({:.2f} MiB) in {} reads\n", best.bytes_read,
             static_cast<double>(best.bytes_read) / mib, best.read_calls);
  fmt::print("sample tables        {} bytes ({:.2f} MiB)\n", best.table_bytes,
             static_cast<double>(best.table_bytes) / mib);
  fmt::print("read beyond tables   {} bytes (limit 1 MiB: {})\n",
             best.bytes_read - best.table_bytes,
             best.bytes_read <= best.table_bytes + 1024 * 1024 ? "met" : "EXCEEDED");
  if (keep) fmt::print("kept                 {}\n", path);
  return 0;
}
