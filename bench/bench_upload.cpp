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
//
//   bench_upload --end-to-end [--photos N] [--photo-size BYTES] [--runs N] [--keep DIR]
//
// The whole `quenlo_tool upload` of described photos (default 2,000 of
// 1,000,000 bytes: four sequences of 500) against the shell pipeline a user
// would write to send the same photos: md5sum, zip -0 per group of 500,
// split into chunks, one curl -K run; the pipeline's every step is timed.
// Targets: ours at most 1.0x the pipeline's time; our peak memory at most
// 64 MiB plus the largest photo.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>

#include "bench_util.hpp"
#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/zip.hpp"
#include "quenlo_tools/upload/uploader.hpp"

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

// The pipeline a user would write to send photos to the upload endpoint. The
// session key stands for the content as ours does, here the hash of the
// photos' hashes; the chunk size is the archive's average photo size within
// the same bounds as ours. Every text comes in as an argument, none is
// written into the script.
constexpr char PEER_SCRIPT[] = R"(# sh peer.sh PHOTOS WORK URL TOKEN
set -eu
photos=$1 work=$2 url=$3 token=$4
config=$work/curl.config
empty=$work/empty
: >"$config"
: >"$empty"
cd "$photos"
find . -name '*.jpg' | LC_ALL=C sort | split -l 500 - "$work/group."
next=
for group in "$work"/group.??; do
  key=qnl_tools_$(xargs -d '\n' md5sum <"$group" | md5sum | cut -c 1-32).zip
  zip -q -0 -X "$group.zip" -@ <"$group"
  size=$(stat -c %s "$group.zip")
  chunk=$((size / $(wc -l <"$group")))
  [ "$chunk" -ge 1048576 ] || chunk=1048576
  [ "$chunk" -le 16777216 ] || chunk=16777216
  mkdir "$group.chunks"
  split -b "$chunk" -d -a 6 "$group.zip" "$group.chunks/"
  offset=0
  for part in "$group.chunks"/* "$empty"; do
    printf '%surl = "%s/quenlo_public_uploads/%s"\n' "$next" "$url" "$key"
    printf 'request = "POST"\nheader = "Authorization: OAuth %s"\n' "$token"
    printf 'header = "Offset: %s"\nheader = "X-Entity-Length: %s"\n' "$offset" "$size"
    printf 'header = "X-Entity-Name: %s"\nheader = "X-Entity-Type: application/zip"\n' "$key"
    printf 'header = "Content-Type:"\nheader = "Expect:"\n'
    printf 'upload-file = "%s"\noutput = "/dev/null"\n' "$part"
    next='next
'
    offset=$((offset + chunk))
    [ "$offset" -lt "$size" ] || offset=$size
  done >>"$config"
done
curl -s -f -K "$config"
)";

// What a stand-in holds once a run is over.
struct Held {
  int complete_sessions = 0;  // every byte came and a file handle was given
  std::uint64_t bytes = 0;    // in the complete sessions
  std::size_t clusters = 0;   // finish_upload calls that made a cluster
};

Held held_by(const stdfs::path& state) {
  Held held;
  std::error_code ec;
  for (stdfs::directory_iterator it(state / "sessions", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto session = nlohmann::json::parse(
        quenlo_bench::slurp((it->path() / "session.json").string()), nullptr, false);
    if (!session.is_object()) continue;
    const auto offset = session.value("offset", std::uint64_t{0});
    if (offset == session.value("entity_length", std::uint64_t{0}) &&
        !session.value("handle", std::string()).empty()) {
      ++held.complete_sessions;
      held.bytes += offset;
    }
  }
  const auto clusters = nlohmann::json::parse(
      quenlo_bench::slurp((state / "clusters.json").string()), nullptr, false);
  if (clusters.is_object() && clusters.contains("clusters"))
    held.clusters = clusters["clusters"].size();
  return held;
}

// The sequences of the description file, each as its photos' paths sorted,
// in the order of their first photo.
std::vector<std::vector<std::string>> described_sequences(const stdfs::path& photos) {
  const auto descs =
      nlohmann::json::parse(quenlo_tools::fs::read_file(photos / "quenlo_image_description.json"));
  std::map<std::string, std::size_t> index_of;
  std::vector<std::vector<std::string>> sequences;
  for (const auto& desc : descs) {
    if (!desc.contains("QNLSequenceUUID")) continue;
    const auto [it, added] =
        index_of.try_emplace(desc["QNLSequenceUUID"].get<std::string>(), sequences.size());
    if (added) sequences.emplace_back();
    sequences[it->second].push_back((photos / desc["filename"].get<std::string>()).string());
  }
  for (auto& files : sequences) std::sort(files.begin(), files.end());
  return sequences;
}

void chunk_transfer(const stdfs::path& dir, int size_mib, int runs) {
  using namespace quenlo_tools;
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
}

void end_to_end(const stdfs::path& dir, long photos, long photo_size, int runs) {
  using namespace quenlo_bench;
  const stdfs::path set = make_described_photos(dir / "set", photos, photo_size);
  const std::string tool = sibling("quenlo_tool");
  setenv("QUENLO_CONFIG_PATH", (dir / "config.ini").c_str(), 1);
  setenv("QUENLO_UPLOAD_HISTORY_PATH", "", 1);  // every run uploads
  if (run_once({tool, "authenticate", "--user_name", "bench", "--jwt", "tok"}).status != 0) {
    throw std::runtime_error("quenlo_tool authenticate failed");
  }
  const stdfs::path script = dir / "peer.sh";
  quenlo_tools::fs::write_file_atomically(script, PEER_SCRIPT);
  const stdfs::path work = dir / "peer_work";

  Measurement ours, peer;
  std::vector<Held> ours_held, peer_held;
  // One side's run against a fresh stand-in kept in `state`: the best time
  // after the warm-up, the highest peak, and what the stand-in then holds.
  const auto measure = [&](int run, const stdfs::path& state, const char* name,
                           const std::function<std::vector<std::string>(const std::string&)>& args,
                           Measurement& best, std::vector<Held>& held) {
    // Both sides write gigabytes: neither should pay for the writeback of
    // the run before it.
    sync();
    {
      FakeService service(state.string());
      const Measurement m = run_once(args(service.url()));
      if (m.status != 0) std::fprintf(stderr, "%s failed (%d)\n", name, m.status);
      if (run > 0 && (best.seconds == 0 || m.seconds < best.seconds)) best.seconds = m.seconds;
      best.peak_mib = std::max(best.peak_mib, m.peak_mib);
    }
    held.push_back(held_by(state));
    stdfs::remove_all(state);
    stdfs::remove_all(work);
  };
  for (int run = 0; run <= runs; ++run) {  // run 0 warms the page cache
    measure(
        run, dir / ("ours" + std::to_string(run)), "quenlo_tool upload",
        [&](const std::string& url) {
          setenv("QUENLO_UPLOAD_ENDPOINT", (url + "/quenlo_public_uploads").c_str(), 1);
          setenv("QUENLO_GRAPH_API_ENDPOINT", url.c_str(), 1);
          return std::vector<std::string>{tool, "upload", set.string()};
        },
        ours, ours_held);
    stdfs::create_directories(work);
    measure(
        run, dir / ("peer" + std::to_string(run)), "the peer pipeline",
        [&](const std::string& url) {
          return std::vector<std::string>{"sh", script.string(), set.string(), work.string(), url,
                                          "tok"};
        },
        peer, peer_held);
  }

  // Read only now: this program's memory counts against the children it
  // starts.
  const std::vector<std::string> files = photo_files(set);
  const auto sequences = described_sequences(set);
  std::vector<std::vector<std::string>> groups;
  for (std::size_t i = 0; i < files.size(); i += 500) {
    groups.emplace_back(
        files.begin() + static_cast<std::ptrdiff_t>(i),
        files.begin() + static_cast<std::ptrdiff_t>(std::min(i + 500, files.size())));
  }
  const auto expected = static_cast<int>(sequences.size());
  const auto fewest = [](const std::vector<Held>& each_run, auto field) {
    auto least = each_run.front().*field;
    for (const Held& h : each_run) least = std::min(least, h.*field);
    return least;
  };
  const int ours_sessions = fewest(ours_held, &Held::complete_sessions);
  const std::size_t ours_clusters = fewest(ours_held, &Held::clusters);
  const int peer_sessions = fewest(peer_held, &Held::complete_sessions);

  const double budget = 64.0 + static_cast<double>(largest_file(files)) / MiB;
  print_header();
  print_row("upload of " + std::to_string(files.size()) + " photos vs by-hand pipeline", ours,
            peer);
  std::printf("sequences: %d (the peer's groups of 500 %s)\n", expected,
              groups == sequences ? "are the same" : "DIFFER");
  std::printf(
      "ours after each of %zu runs: at least %d complete sessions, %zu clusters, %llu bytes: %s\n",
      ours_held.size(), ours_sessions, ours_clusters,
      static_cast<unsigned long long>(ours_held.back().bytes),
      ours_sessions == expected && ours_clusters == sequences.size() ? "ok" : "FAILED");
  std::printf("peer after each of %zu runs: at least %d complete sessions, %llu bytes: %s\n",
              peer_held.size(), peer_sessions,
              static_cast<unsigned long long>(peer_held.back().bytes),
              peer_sessions == expected ? "ok" : "FAILED");
  std::printf("ours / peer time: %.2f (target at most 1.0)\n", ours.seconds / peer.seconds);
  std::printf("peak memory: %.1f MiB (budget 64 MiB + largest photo = %.1f MiB)\n", ours.peak_mib,
              budget);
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
  long photos = 2000, photo_size = 1'000'000;
  bool whole_upload = false;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--end-to-end") whole_upload = true;
    if (i + 1 >= argc) continue;
    if (arg == "--size-mib") size_mib = std::stoi(argv[++i]);
    if (arg == "--runs") runs = std::stoi(argv[++i]);
    if (arg == "--photos") photos = std::stol(argv[++i]);
    if (arg == "--photo-size") photo_size = std::stol(argv[++i]);
    if (arg == "--keep") keep = argv[++i];
  }
  std::optional<fs::TempDir> temp;
  if (keep.empty()) temp.emplace("quenlo_bench_upload_");
  const stdfs::path dir = keep.empty() ? temp->path() : stdfs::path(keep);
  stdfs::create_directories(dir);
  if (whole_upload) {
    end_to_end(dir / "end_to_end", photos, photo_size, runs);
  } else {
    chunk_transfer(dir, size_mib, runs);
  }
  return 0;
}
