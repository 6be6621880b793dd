// MD5 of a large file: our digest against md5sum on the same file, page cache
// warm for both.
//
//   bench_md5 [FILE] [--size BYTES]
//
// Without FILE, a file of --size bytes (default 2 GB) is made under the
// temporary directory and removed afterwards.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_util.hpp"
#include "quenlo_tools/support/digest.hpp"

namespace {

void make_file(const std::string& path, std::size_t size) {
  std::mt19937_64 rng(42);
  std::string block(1 << 20, '\0');
  for (auto& c : block) c = static_cast<char>(rng());
  std::ofstream out(path, std::ios::binary);
  for (std::size_t written = 0; written < size; written += block.size()) {
    const std::size_t n = std::min(block.size(), size - written);
    block[0] = static_cast<char>(written >> 20);  // no two blocks alike
    out.write(block.data(), static_cast<std::streamsize>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child") {
    std::printf("%s  %s\n", quenlo_tools::utils::file_md5sum(argv[2]).c_str(), argv[2]);
    return 0;
  }
  std::string file;
  std::size_t size = 2'000'000'000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size" && i + 1 < argc)
      size = std::stoull(argv[++i]);
    else
      file = arg;
  }
  const bool made = file.empty();
  if (made) {
    file = (std::filesystem::temp_directory_path() / "quenlo_bench_md5.bin").string();
    make_file(file, size);
  }
  using namespace quenlo_bench;
  const auto ours = measure({self_path(), "--child", file}, 3, "/tmp/quenlo_bench_md5.ours");
  const auto peer = measure({"md5sum", file}, 3, "/tmp/quenlo_bench_md5.peer");
  print_header();
  print_row("md5 of " + std::to_string(std::filesystem::file_size(file)) + " bytes vs md5sum", ours,
            peer);
  const bool same = slurp("/tmp/quenlo_bench_md5.ours") == slurp("/tmp/quenlo_bench_md5.peer");
  std::printf("digests %s\n", same ? "agree" : "DIFFER");
  if (made) std::filesystem::remove(file);
  return same && ours.status == 0 ? 0 : 1;
}
