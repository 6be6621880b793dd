// Listing a large tree of photos: our sorted image listing against
// `find DIR -type f | sort` on the same tree, page cache warm for both.
//
//   bench_listing [--files N]     (default 100,000, in folders of 1,000)

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_util.hpp"
#include "quenlo_tools/model/utils.hpp"
#include "quenlo_tools/support/fs.hpp"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child") {
    const auto files = quenlo_tools::utils::get_image_file_list(argv[2]);
    for (const auto& f : files) std::fputs((f + "\n").c_str(), stdout);
    return 0;
  }
  long count = 100000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--files") count = std::stol(argv[++i]);

  quenlo_tools::fs::TempDir tree("quenlo_bench_listing_");
  const auto root = tree.path().string();
  for (long i = 0; i < count; ++i) {
    const auto dir = tree.path() / ("seq_" + std::to_string(i / 1000));
    if (i % 1000 == 0) std::filesystem::create_directory(dir);
    std::ofstream(dir / ("IMG_" + std::to_string(i) + ".jpg"));
  }
  using namespace quenlo_bench;
  const auto ours = measure({self_path(), "--child", root});
  const auto peer = measure({"sh", "-c", "find \"$0\" -type f | sort", root});
  print_header();
  print_row("list " + std::to_string(count) + " files vs find | sort", ours, peer);
  return ours.status;
}
