// The chunk transfer of an existing ZIP archive to the service stand-in on
// loopback: ours (Uploader::upload_zipfile: the offset query, the chunks read
// from the file as they are sent, the closing empty chunk, finish_upload)
// against curl posting the same chunks with the same headers to the same
// kind of server in one keep-alive run. Each run gets a fresh stand-in, so
// neither side finds bytes already held.
//
//   bench_upload [--size-mib N] [--runs N] [--keep DIR]
//
// The archive holds N entries of 1 MiB (default 1,024: 1 GiB), so both sides
// send chunks of 1 MiB. The chunks for curl are cut from the archive before
// the runs; curl streams each from its file (upload-file, sent as a POST).
// Target: ours at least 0.9x curl's throughput.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "bench_util.hpp"
#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/zip.hpp"
#include "quenlo_tools/uploader.hpp"

namespace {

namespace stdfs = std::filesystem;
constexpr std::size_t MiB = 1024 * 1024;

// Entries of pseudo-random bytes, no two alike.
void make_archive(const stdfs::path& path, int entries) {
  std::vector<quenlo_tools::zip::Entry> list;
  for (int i = 0; i < entries; ++i) {
    list.push_back({"entry" + std::to_string(i) + ".jpg", [i] {
                      std::mt19937_64 rng(static_cast<std::uint64_t>(i) + 1);
                      std::string bytes(MiB, '\0');
                      for (std::size_t j = 0; j + 8 <= bytes.size(); j += 8) {
                        const std::uint64_t v = rng();
                        std::memcpy(&bytes[j], &v, 8);
                      }
                      return bytes;
                    }});
  }
  quenlo_tools::zip::write_archive(path, list);
}

// The curl side: the archive cut into chunk files, and a config that posts
// them in order, then the closing empty chunk, on one connection.
std::string prepare_curl(const stdfs::path& dir, const stdfs::path& archive,
                         const std::string& session_key, std::uint64_t chunk) {
  // Read a chunk at a time: this program's memory counts against the
  // children it measures, which start as copies of it.
  quenlo_tools::io::FileSource source(archive.string());
  const std::uint64_t size = source.size();
  stdfs::create_directories(dir / "chunks");
  const stdfs::path config = dir / "curl.config";
  std::ofstream out(config);
  std::uint64_t offset = 0;
  int n = 0;
  const auto request = [&](const std::string& data_file) {
    if (n > 0 || offset > 0) out << "next\n";
    out << "url = \"URL/quenlo_public_uploads/" << session_key << "\"\n"
        << "request = \"POST\"\n"
        << "header = \"Authorization: OAuth tok\"\n"
        << "header = \"Offset: " << offset << "\"\n"
        << "header = \"X-Entity-Length: " << size << "\"\n"
        << "header = \"X-Entity-Name: " << session_key << "\"\n"
        << "header = \"X-Entity-Type: application/zip\"\n"
        << "header = \"Content-Type:\"\n"
        << "header = \"Expect:\"\n"
        << "upload-file = \"" << data_file << "\"\n"
        << "output = \"/dev/null\"\n";
  };
  while (offset < size) {
    const std::string bytes = source.read_up_to(chunk);
    const stdfs::path file = dir / "chunks" / std::to_string(n);
    std::ofstream(file, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    request(file.string());
    offset += bytes.size();
    ++n;
  }
  const stdfs::path empty = dir / "chunks" / "empty";
  std::ofstream(empty).close();
  request(empty.string());
  return config.string();
}

// The config with the stand-in's URL filled in.
std::string config_for(const std::string& config, const std::string& url) {
  std::string text = quenlo_tools::fs::read_file(config);
  for (std::size_t at = text.find("URL/"); at != std::string::npos; at = text.find("URL/", at)) {
    text.replace(at, 3, url);
  }
  const std::string filled = config + ".filled";
  quenlo_tools::fs::write_file_atomically(filled, text);
  return filled;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quenlo_tools;
  if (argc == 3 && std::string(argv[1]) == "--child") {
    // Endpoints come from the environment, as for quenlo_tool.
    uploader::Uploader uploader(Record{{"user_upload_token", "tok"}});
    const auto cluster = uploader.upload_zipfile(argv[2]);
    std::printf("%s\n", cluster ? cluster->dump().c_str() : "none");
    return cluster ? 0 : 1;
  }
  int size_mib = 1024, runs = 3;
  std::string keep;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size-mib") size_mib = std::stoi(argv[++i]);
    if (arg == "--runs") runs = std::stoi(argv[++i]);
    if (arg == "--keep") keep = argv[++i];
  }
  std::optional<fs::TempDir> temp;
  if (keep.empty()) temp.emplace("quenlo_bench_upload_");
  const stdfs::path dir = keep.empty() ? temp->path() : stdfs::path(keep);
  stdfs::create_directories(dir);
  const stdfs::path archive = dir / "bench.zip";
  if (!stdfs::exists(archive)) make_archive(archive, size_mib);
  const std::vector<std::string> names = zip::entry_names(archive);
  const std::string key = "qnl_tools_" + uploader::upload_md5sum(names) + ".zip";
  const std::uint64_t size = stdfs::file_size(archive);
  const std::uint64_t chunk = uploader::zip_chunk_size(size, names.size());
  const std::string config = prepare_curl(dir, archive, key, chunk);

  using namespace quenlo_bench;
  Measurement ours, peer;
  for (int run = 0; run <= runs; ++run) {  // run 0 warms the page cache
    {
      FakeService service((dir / ("ours" + std::to_string(run))).string());
      setenv("QUENLO_UPLOAD_ENDPOINT", (service.url() + "/quenlo_public_uploads").c_str(), 1);
      setenv("QUENLO_GRAPH_API_ENDPOINT", service.url().c_str(), 1);
      const Measurement m = run_once({self_path(), "--child", archive.string()});
      if (m.status != 0) std::fprintf(stderr, "our upload failed\n");
      if (run > 0 && (ours.seconds == 0 || m.seconds < ours.seconds)) ours.seconds = m.seconds;
      ours.peak_mib = std::max(ours.peak_mib, m.peak_mib);
    }
    {
      FakeService service((dir / ("peer" + std::to_string(run))).string());
      const Measurement m = run_once({"curl", "-s", "-f", "-K", config_for(config, service.url())});
      if (m.status != 0) std::fprintf(stderr, "curl failed with status %d\n", m.status);
      if (run > 0 && (peer.seconds == 0 || m.seconds < peer.seconds)) peer.seconds = m.seconds;
      peer.peak_mib = std::max(peer.peak_mib, m.peak_mib);
    }
    stdfs::remove_all(dir / ("ours" + std::to_string(run)));
    stdfs::remove_all(dir / ("peer" + std::to_string(run)));
  }
  print_header();
  print_row("upload_zipfile of " + std::to_string(size >> 20) + " MiB vs curl", ours, peer);
  std::printf("throughput: ours %.0f MiB/s, curl %.0f MiB/s (%llu chunks of %llu bytes)\n",
              static_cast<double>(size) / MiB / ours.seconds,
              static_cast<double>(size) / MiB / peer.seconds,
              static_cast<unsigned long long>((size + chunk - 1) / chunk),
              static_cast<unsigned long long>(chunk));
  std::printf("ours / curl throughput: %.2f (target at least 0.9)\n", peer.seconds / ours.seconds);
  return 0;
}
