// EXIF access: reading the fields the geotag sources ask for against exiftool
// on the same photos, the read cost of large against small photos, and storing
// an EXIF block into a large photo against copying its bytes once.
//
//   bench_exif DATASET [--small DIR --large DIR]
//
// DATASET is a gen_dataset output (its photos/ tree is read); SMALL and LARGE
// are two more, made with --photo-size 100000 and --photo-size 10000000.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "quenlo_tools/exif/exif_read.hpp"
#include "quenlo_tools/exif/exif_write.hpp"
#include "quenlo_tools/model/utils.hpp"
#include "quenlo_tools/support/fs.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Reads every field of every photo listed in `list`; one line per photo.
int child_read(const std::string& list) {
  std::ifstream in(list);
  // The report is gathered in memory and written with a single fwrite at the end, so the loop does
  // no output of its own between photos.
  std::string out;
  for (std::string path; std::getline(in, path);) {
    // The try covers one photo, so a file that can't be read yields a two-column error line and
    // the loop goes on to the next path. The exit status stays 0 in that case.
    try {
      const quenlo_tools::ExifRead exif(path);
      const auto t = exif.extract_capture_time();
      const auto gps_t = exif.extract_gps_time();
      const auto [lon, lat] = exif.extract_lon_lat();
      const auto alt = exif.extract_altitude();
      const auto dir = exif.extract_direction();
      const auto make = exif.extract_make();
      const auto model = exif.extract_model();
      // The column order is a contract with agreeing_positions, which takes latitude from column 3
      // and longitude from column 4, counting from 0. Latitude is written first although
      // extract_lon_lat returns longitude first. Absent numbers are written as NAN and absent
      // texts as "-", so a row keeps its column count.
      out += fmt::format("{}\t{}\t{}\t{:.8f}\t{:.8f}\t{}\t{}\t{}\t{}\t{}\n", path,
                         t ? quenlo_tools::to_display(*t) : "-",
                         gps_t ? quenlo_tools::to_display(*gps_t) : "-", lat.value_or(NAN),
                         lon.value_or(NAN), alt.value_or(NAN), dir.value_or(NAN),
                         make.value_or("-"), model.value_or("-"), exif.extract_orientation());
    } catch (const std::exception& e) {
      out += fmt::format("{}\terror {}\n", path, e.what());
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// Saves the paths of the images under `root`, one per line, the form both child_read and
// exiftool's -@ option take, and hands back their number through `count`. `name` keeps the
// dataset, small and large lists in separate files.
std::string write_list(const std::string& root, const std::string& name, std::size_t* count) {
  const auto files = quenlo_tools::utils::get_image_file_list(root, false, true);
  const std::string list = "/tmp/quenlo_bench_exif_" + name + ".list";
  // The stream is closed when the function returns, so the list is complete on disk before a
  // reader process is started on it.
  std::ofstream out(list);
  for (const auto& f : files) out << f << '\n';
  *count = files.size();
  return list;
}

// How many photos the two readers place within 1e-6 degrees of each other.
std::size_t agreeing_positions(const std::string& ours_path, const std::string& peer_path) {
  // Our positions keyed by path, latitude first and longitude second.
  std::map<std::string, std::pair<double, double>> ours;
  std::ifstream in(ours_path);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cols;
    for (std::size_t start = 0, tab;; start = tab + 1) {
      // On the last column `tab` is npos and the length passed to substr is huge, which substr
      // cuts down to the end of the line. For "a\tb" the first pass takes "a" with tab at 1, the
      // second starts at 2, finds no tab, takes "b" and stops.
      tab = line.find('\t', start);
      cols.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
    }
    // Error lines have fewer than five columns and are dropped here, before stod could throw on
    // their text. A missing position is parsed back as NaN.
    if (cols.size() >= 5) ours[cols[0]] = {std::stod(cols[3]), std::stod(cols[4])};
  }
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an array and
  // so counts as zero agreements.
  const auto peer = nlohmann::json::parse(quenlo_bench::slurp(peer_path), nullptr, false);
  std::size_t agree = 0;
  if (!peer.is_array()) return 0;
  for (const auto& p : peer) {
    // The lookup works because both readers get their paths from the same list file and the match
    // is by exact text.
    const auto it = ours.find(p.value("SourceFile", ""));
    if (it == ours.end() || !p.contains("GPSLatitude") || !p.contains("GPSLongitude")) continue;
    // A NaN on our side makes the comparison false, so a photo without a position never counts as
    // agreeing. The child prints eight decimals, so rounding adds at most 5e-9 degrees, far below
    // the tolerance.
    if (std::fabs(p["GPSLatitude"].get<double>() - it->second.first) < 1e-6 &&
        std::fabs(p["GPSLongitude"].get<double>() - it->second.second) < 1e-6) {
      ++agree;
    }
  }
  return agree;
}

// Returns the shortest of `runs` timings, since interruptions by other work can only lengthen a
// run. `runs` must be at least 1, otherwise the 1e300 starting value comes back.
template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Times four operations on one photo in this process, with a plain in-memory copy as the yardstick
// for the others. A dump of 3 ms against a copy of 2 ms is printed as 1.50x.
void bench_dump(const std::string& photo) {
  const std::string bytes = quenlo_tools::fs::read_file(photo);
  // Each timed body stores one byte of its result here. A volatile write must be carried out,
  // which keeps the compiler from discarding the work as unused.
  volatile char sink = 0;
  const double copy = best_seconds(20, [&] {
    const std::string copied(bytes);
    sink = copied[copied.size() / 2];
  });
  const double read = best_seconds(20, [&] {
    const std::string whole = quenlo_tools::fs::read_file(photo);
    sink = whole[whole.size() / 2];
  });
  // Loading the source and setting the description happen outside the timer, so the 20 runs
  // measure dump_image_bytes alone.
  quenlo_tools::ExifEdit from_bytes = quenlo_tools::ExifEdit::from_bytes(bytes);
  from_bytes.add_image_description({{"QNLCaptureTime", "2021_03_04_12_34_56_789"}});
  const double dump_bytes = best_seconds(20, [&] {
    const std::string out = from_bytes.dump_image_bytes();
    sink = out[out.size() / 2];
  });
  // The same edit as above, but built from the path, to set a file source beside the in-memory
  // one.
  quenlo_tools::ExifEdit from_path(photo);
  from_path.add_image_description({{"QNLCaptureTime", "2021_03_04_12_34_56_789"}});
  const double dump_path = best_seconds(20, [&] {
    const std::string out = from_path.dump_image_bytes();
    sink = out[out.size() / 2];
  });
  (void)sink;
  std::printf("\ndump_image_bytes of a %zu-byte photo (best of 20, in process):\n", bytes.size());
  std::printf("  copy its bytes once        %9.3f ms\n", copy * 1e3);
  std::printf("  read the file (fs::read_file) %7.3f ms   %.2fx the copy\n", read * 1e3,
              read / copy);
  std::printf("  dump, source in memory     %9.3f ms   %.2fx the copy\n", dump_bytes * 1e3,
              dump_bytes / copy);
  std::printf("  dump, source file          %9.3f ms   %.2fx the copy\n", dump_path * 1e3,
              dump_path / copy);
}

}  // namespace

int main(int argc, char** argv) {
  // The program starts itself again with --child-read, so that our reader is measured as a
  // separate process just as exiftool is. Both internal modes are handled before the normal
  // arguments, which would otherwise take these words for a dataset.
  if (argc == 3 && std::string(argv[1]) == "--child-read") return child_read(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--dump") {
    bench_dump(argv[2]);
    return 0;
  }
  std::string dataset, small, large;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--small" && i + 1 < argc) {
      small = argv[++i];
    } else if (arg == "--large" && i + 1 < argc) {
      large = argv[++i];
    } else {
      dataset = arg;
    }
  }
  if (dataset.empty()) {
    std::fprintf(stderr, "usage: bench_exif DATASET [--small DIR --large DIR]\n");
    return 2;
  }
  using namespace quenlo_bench;
  std::size_t count = 0;
  const std::string list = write_list(dataset + "/photos", "dataset", &count);
  // The captured output is what agreeing_positions reads later, so the path here and in that call
  // must stay the same. The same holds for the peer's file.
  const auto ours = measure({self_path(), "--child-read", list}, 3, "/tmp/quenlo_bench_exif.ours");
  // -n gives coordinates as plain numbers, which the get<double> calls in agreeing_positions need,
  // and -j gives the JSON array with the SourceFile keys.
  const auto peer = measure({"exiftool",
                             "-fast",
                             "-n",
                             "-j",
                             "-DateTimeOriginal",
                             "-CreateDate",
                             "-ModifyDate",
                             "-SubSecTimeOriginal",
                             "-SubSecTimeDigitized",
                             "-SubSecTime",
                             "-GPSDateStamp",
                             "-GPSTimeStamp",
                             "-GPSLatitude",
                             "-GPSLongitude",
                             "-GPSAltitude",
                             "-GPSAltitudeRef",
                             "-GPSImgDirection",
                             "-GPSTrack",
                             "-LensMake",
                             "-LensModel",
                             "-Make",
                             "-Model",
                             "-Orientation",
                             "-@",
                             list},
                            3, "/tmp/quenlo_bench_exif.peer");
  print_header();
  print_row(fmt::format("read {} photos vs exiftool -fast -n -j", count), ours, peer);
  std::printf("positions agreeing with exiftool: %zu of %zu\n",
              agreeing_positions("/tmp/quenlo_bench_exif.ours", "/tmp/quenlo_bench_exif.peer"),
              count);

  // This part needs both trees, because its result is a ratio between them.
  if (!small.empty() && !large.empty()) {
    std::size_t n_small = 0, n_large = 0;
    const std::string small_list = write_list(small + "/photos", "small", &n_small);
    const std::string large_list = write_list(large + "/photos", "large", &n_large);
    const auto s = measure({self_path(), "--child-read", small_list}, 5);
    const auto l = measure({self_path(), "--child-read", large_list}, 5);
    // Dividing by the number of photos lets the two trees differ in count: 0.05 s over 100 photos
    // is 500 us each. A large/small ratio near 1 means the read cost does not grow with the size
    // of the photo.
    const double per_small = s.seconds / static_cast<double>(n_small);
    const double per_large = l.seconds / static_cast<double>(n_large);
    std::printf(
        "\nper-photo read cost: %zu small photos %.1f us, %zu large photos %.1f us, "
        "large/small %.2f\n",
        n_small, per_small * 1e6, n_large, per_large * 1e6, per_large / per_small);
    // One photo is enough for the dump comparison, so the first of the large list is used.
    const auto big = quenlo_tools::utils::get_image_file_list(large + "/photos", false, true);
    if (!big.empty()) bench_dump(big.front());
  }
  // The exit status is that of our own reader; exiftool's result does not affect it.
  return ours.status;
}
