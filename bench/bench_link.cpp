// `quenlo_tool upload` on emulated real links (link_emulator.hpp) against the
// by-hand pipeline a user would write with curl, four sequences at once.
//
//   bench_link [--tool PATH]... [--links A,B,C] [--workloads w1,w2,w3] [--runs N]
//              [--tool-arg ARG]... [--no-pipeline] [--keep DIR]
//
// Workloads (photos of 1,000,000 bytes unless said otherwise, made by
// gen_dataset, described by `quenlo_tool process`, a sequence per folder):
//   w1  4 sequences of 25 photos (25 MB each), `upload`
//   w2  30 sequences of 4 photos of 250,000 bytes (1 MB each; 20 on link A), `upload`
//   w3  one sequence of 100 photos zipped by `quenlo_tool zip`, `upload_zip`
// Every run gets a fresh quenlo_fake_service behind a fresh emulator (both
// endpoints point at the emulator), a fresh history and the account stored
// once by `authenticate`; afterwards the stand-in must hold every sequence
// whole (each archive `quenlo_tool zip` writes, byte for byte, a file handle
// and a cluster), or the run counts as failed, not as a time.
//
// The pipeline sends exactly the requests the tool sends today (the offset
// query, the archive cut into chunks of its average photo size within 1 and
// 16 MiB, each POST with the protocol's headers, the closing empty chunk,
// finish_upload), four sequences at once: four lanes, each a curl run that
// keeps one connection for all its sequences' transfers, then one for their
// finish_upload calls. The chunks are cut beforehand, untimed.
//
// Each cell: the runs of every tool and of the pipeline interleaved (tool 1,
// tool 2, pipeline, tool 1, ...); min and median; time over the physical
// limit (the archives' bytes over the link's rate plus four round trips);
// and each tool over the pipeline. `--tool-arg` passes an argument (as one
// word: --name=value) to every tool whose `upload --help` names the option,
// and leaves it out, with a note, for a tool that does not know it.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "link_emulator.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/zip.hpp"
#include "quenlo_tools/upload/uploader.hpp"

namespace {

namespace stdfs = std::filesystem;
using quenlo_bench::Measurement;
using quenlo_bench::NamedLink;

constexpr char TOKEN[] = "tok";

struct Workload {
  const char* name;
  const char* what;
  long photos;
  long folders;
  long photo_size;
  bool zip;  // one archive through upload_zip, not the photos through upload
};

// w2 on link A holds 20 sequences, not 30 (the same photos per sequence).
Workload workload_for(const std::string& name, const NamedLink& link) {
  if (name == "w1") return {"w1", "4 sequences of 25 MB", 100, 4, 1'000'000, false};
  if (name == "w2") {
    if (std::string(link.name) == "A")
      return {"w2", "20 sequences of 1 MB", 80, 20, 250'000, false};
    return {"w2", "30 sequences of 1 MB", 120, 30, 250'000, false};
  }
  if (name == "w3") return {"w3", "one 100 MB ZIP (upload_zip)", 100, 1, 1'000'000, true};
  throw std::invalid_argument("no workload " + name);
}

// One archive as the stand-in must hold it afterwards, and the chunks the
// pipeline sends it in.
struct Sequence {
  std::string key;  // qnl_tools_{md5}.zip, the session key
  stdfs::path archive;
  std::uint64_t size = 0;
  std::vector<stdfs::path> chunks;
};

struct Dataset {
  stdfs::path photos;
  std::vector<Sequence> sequences;
  std::uint64_t bytes = 0;
};

// The chunk rule the tool follows today: the average bytes per photo, kept
// within MIN_CHUNK_SIZE and MAX_CHUNK_SIZE. Written out here so that the
// pipeline keeps it when the tool's own rule changes.
std::uint64_t todays_chunk_size(std::uint64_t size, std::uint64_t photos) {
  using quenlo_tools::uploader::MAX_CHUNK_SIZE;
  using quenlo_tools::uploader::MIN_CHUNK_SIZE;
  return std::clamp(size / std::max<std::uint64_t>(photos, 1), MIN_CHUNK_SIZE, MAX_CHUNK_SIZE);
}

void write_bytes(const stdfs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// The photos, their archives (by `tool zip`) and the archives' chunks under
// `root`, made unless an earlier run left them there.
Dataset make_dataset(const stdfs::path& root, const Workload& w, const std::string& tool) {
  Dataset data;
  data.photos = quenlo_bench::make_described_photos(root, w.photos, w.photo_size, w.folders, tool);
  const stdfs::path zips = root / "zips";
  if (!stdfs::exists(zips)) {
    const stdfs::path wip = root / "zips.wip";
    stdfs::remove_all(wip);
    if (quenlo_bench::run_once({tool, "zip", data.photos.string(), wip.string()}).status != 0) {
      throw std::runtime_error("quenlo_tool zip failed for " + root.string());
    }
    stdfs::rename(wip, zips);
  }
  std::vector<stdfs::path> archives;
  for (const auto& entry : stdfs::directory_iterator(zips)) archives.push_back(entry.path());
  std::sort(archives.begin(), archives.end());
  if (static_cast<long>(archives.size()) != w.folders) {
    throw std::runtime_error(root.string() + ": " + std::to_string(archives.size()) +
                             " archives, not one per folder (" + std::to_string(w.folders) + ")");
  }
  for (const stdfs::path& archive : archives) {
    Sequence s;
    s.key = archive.filename().string();
    s.archive = archive;
    s.size = stdfs::file_size(archive);
    const std::uint64_t chunk =
        todays_chunk_size(s.size, quenlo_tools::zip::entry_names(archive).size());
    const stdfs::path dir = root / "chunks" / s.key;
    const bool cut = stdfs::exists(dir / "done");
    if (!cut) {
      stdfs::remove_all(dir);
      stdfs::create_directories(dir);
    }
    quenlo_tools::io::FileSource in(archive.string());
    for (std::uint64_t offset = 0; offset < s.size; offset += chunk) {
      char name[24];  // room for any 64-bit number
      std::snprintf(name, sizeof name, "%06llu", static_cast<unsigned long long>(offset / chunk));
      s.chunks.push_back(dir / name);
      if (!cut) write_bytes(s.chunks.back(), in.read_up_to(chunk));
    }
    if (!cut) write_bytes(dir / "done", "");
    s.chunks.push_back(root / "chunks" / "empty");  // the closing empty chunk
    write_bytes(s.chunks.back(), "");
    data.bytes += s.size;
    data.sequences.push_back(std::move(s));
  }
  return data;
}

// The by-hand pipeline; the texts come in as arguments.
constexpr char PIPELINE[] = R"sh(# sh pipeline.sh DIR URL TOKEN
# Four lanes at once (DIR/lane.N), each with a share of the sequences and two
# curl runs of one connection each: transfers.config holds, per sequence, the
# offset query, every chunk and the closing empty chunk, whose answer
# (KEY.answer) names the file handle; then one finish_upload per handle.
set -eu
dir=$1 url=$2 token=$3
pids=
for lane in "$dir"/lane.*; do
  (
    curl -s -K "$lane/transfers.config"
    next=
    for answer in "$lane"/*.answer; do
      handle=$(sed -n 's/.*"h": *"\([^"]*\)".*/\1/p' "$answer")
      printf '%surl = "%s/finish_upload"\nfail\noutput = "/dev/null"\n' "$next" "$url"
      printf 'header = "Authorization: OAuth %s"\n' "$token"
      printf 'header = "Content-Type: application/json"\n'
      printf 'data-binary = "{\\"file_handle\\": \\"%s\\", \\"file_type\\": \\"zip\\"}"\n' "$handle"
      next='next
'
    done >"$lane/finish.config"
    curl -s -K "$lane/finish.config"
  ) &
  pids="$pids $!"
done
for pid in $pids; do wait "$pid"; done
)sh";
constexpr int LANES = 4;

// The lanes' curl configs for the stand-in at `url`: sequence i goes to lane
// i mod 4.
void write_pipeline_configs(const stdfs::path& dir, const Dataset& data, const std::string& url) {
  std::vector<std::string> configs(std::min<std::size_t>(LANES, data.sequences.size()));
  for (std::size_t i = 0; i < data.sequences.size(); ++i) {
    const Sequence& s = data.sequences[i];
    const stdfs::path lane = dir / ("lane." + std::to_string(i % LANES));
    std::string& config = configs[i % LANES];
    const std::string target = url + "/quenlo_public_uploads/" + s.key;
    const std::string auth = std::string("header = \"Authorization: OAuth ") + TOKEN + "\"\n";
    config += (config.empty() ? "" : "next\n") + ("url = \"" + target + "\"\nfail\n") + auth +
              "output = \"/dev/null\"\n";
    std::uint64_t offset = 0;
    for (const stdfs::path& chunk : s.chunks) {
      const bool last = &chunk == &s.chunks.back();
      config += "next\nurl = \"" + target + "\"\nfail\nrequest = \"POST\"\n" + auth;
      config += "header = \"Offset: " + std::to_string(offset) + "\"\n";
      config += "header = \"X-Entity-Length: " + std::to_string(s.size) + "\"\n";
      config += "header = \"X-Entity-Name: " + s.key + "\"\n";
      config += "header = \"X-Entity-Type: application/zip\"\n";
      config += "header = \"Content-Type:\"\nheader = \"Expect:\"\n";
      config += "upload-file = \"" + chunk.string() + "\"\n";
      config +=
          "output = \"" + (last ? (lane / (s.key + ".answer")).string() : "/dev/null") + "\"\n";
      offset += last ? 0 : stdfs::file_size(chunk);
    }
  }
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const stdfs::path lane = dir / ("lane." + std::to_string(i));
    stdfs::create_directories(lane);
    write_bytes(lane / "transfers.config", configs[i]);
  }
}

bool same_bytes(const stdfs::path& a, const stdfs::path& b) {
  std::error_code ec;
  if (!stdfs::is_regular_file(a, ec) || stdfs::file_size(a) != stdfs::file_size(b)) return false;
  quenlo_tools::io::FileSource x(a.string()), y(b.string());
  for (std::uint64_t left = x.size(); left > 0;) {
    const std::string p = x.read_up_to(1 << 20), q = y.read_up_to(1 << 20);
    if (p.empty() || p != q) return false;
    left -= p.size();
  }
  return true;
}

// Empty when the stand-in's state holds every sequence whole; else what is
// missing.
std::string missing(const stdfs::path& state, const Dataset& data) {
  const auto clusters = nlohmann::json::parse(
      quenlo_bench::slurp((state / "clusters.json").string()), nullptr, false);
  std::string problems;
  for (const Sequence& s : data.sequences) {
    const stdfs::path dir = state / "sessions" / s.key;
    const auto session =
        nlohmann::json::parse(quenlo_bench::slurp((dir / "session.json").string()), nullptr, false);
    bool clustered = false;
    if (clusters.is_object() && clusters.contains("clusters")) {
      for (const auto& c : clusters["clusters"]) clustered |= c.value("session_key", "") == s.key;
    }
    std::string problem;
    if (!session.is_object()) {
      problem = "no session";
    } else if (session.value("offset", std::uint64_t{0}) != s.size ||
               session.value("entity_length", std::uint64_t{0}) != s.size) {
      problem = "incomplete";
    } else if (!session.contains("handle") || !session["handle"].is_string()) {
      problem = "no file handle";
    } else if (!same_bytes(dir / "bytes", s.archive)) {
      problem = "bytes differ from the archive";
    } else if (!clustered) {
      problem = "no cluster";
    }
    if (!problem.empty()) problems += (problems.empty() ? "" : "; ") + s.key + ": " + problem;
  }
  return problems;
}

struct Program {
  std::string label;
  std::string tool;  // empty: the pipeline
  stdfs::path config;
  std::vector<std::string> upload_args, upload_zip_args;
};

struct Outcome {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;
  double late_percent = 0;
  std::string requests;  // what the stand-in was asked, by kind
  std::string problem;
};

// "offset/chunk/finish/logging requests, refused, connections" from the
// stand-in's request log: both sides must ask the same, and the count of
// connections shows how each reuses them.
std::string requests_seen(const stdfs::path& state) {
  std::map<std::string, int> kinds;
  std::set<std::uint64_t> ports;
  int refused = 0;
  std::istringstream log(quenlo_bench::slurp((state / "requests.jsonl").string()));
  for (std::string line; std::getline(log, line);) {
    const auto request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object()) continue;
    ++kinds[request.value("kind", "")];
    refused += request.value("status", 0) >= 400 ? 1 : 0;
    ports.insert(request.value("client_port", std::uint64_t{0}));
  }
  return std::to_string(kinds["upload_offset"]) + "/" + std::to_string(kinds["upload_chunk"]) +
         "/" + std::to_string(kinds["finish_upload"]) + "/" + std::to_string(kinds["logging"]) +
         ", " + std::to_string(refused) + ", " + std::to_string(ports.size());
}

struct Cell {
  NamedLink link;
  Workload workload;
  const Dataset* data;
  std::map<std::string, std::vector<Outcome>> runs;  // by program label
};

std::string read_text(const stdfs::path& path) {
  return quenlo_bench::slurp(path.string());
}

std::string last_lines(const stdfs::path& path, int lines) {
  const std::string text = read_text(path);
  std::size_t at = text.size();
  for (int n = 0; n <= lines && at != std::string::npos && at > 0; ++n) {
    at = text.rfind('\n', at - 1);
  }
  return at == std::string::npos ? text : text.substr(at + 1);
}

Outcome run_one(const Program& program, const Cell& cell, const stdfs::path& dir) {
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  // The stand-in writes every byte it receives: no run should pay for the
  // writeback of the one before.
  sync();
  Outcome outcome;
  Measurement m;
  quenlo_bench::LinkStats stats;
  {
    quenlo_bench::FakeService service((dir / "state").string());
    quenlo_bench::LinkSettings settings;
    settings.rate_bps = cell.link.rate_bps;
    settings.rtt_seconds = cell.link.rtt_seconds;
    quenlo_bench::LinkEmulator emulator(settings, service.port());
    const std::string url = "http://127.0.0.1:" + std::to_string(emulator.start());
    std::vector<std::string> argv;
    if (program.tool.empty()) {
      write_pipeline_configs(dir / "pipeline", *cell.data, url);
      argv = {"sh", (dir.parent_path() / "pipeline.sh").string(), (dir / "pipeline").string(), url,
              TOKEN};
    } else {
      setenv("QUENLO_UPLOAD_ENDPOINT", (url + "/quenlo_public_uploads").c_str(), 1);
      setenv("QUENLO_GRAPH_API_ENDPOINT", url.c_str(), 1);
      setenv("QUENLO_CONFIG_PATH", program.config.c_str(), 1);
      setenv("QUENLO_UPLOAD_HISTORY_PATH", (dir / "history").c_str(), 1);
      // Where a --dry_run passed with --tool-arg would write.
      setenv("QUENLO_UPLOAD_PATH", (dir / "dry_run").c_str(), 1);
      const bool zip = cell.workload.zip;
      argv = {program.tool, zip ? "upload_zip" : "upload",
              zip ? cell.data->sequences.front().archive.string() : cell.data->photos.string()};
      const auto& extra = zip ? program.upload_zip_args : program.upload_args;
      argv.insert(argv.end(), extra.begin(), extra.end());
    }
    m = quenlo_bench::run_once(argv, (dir / "out.log").string(), (dir / "err.log").string());
    stats = emulator.stats();
  }
  outcome.seconds = m.seconds;
  outcome.peak_mib = m.peak_mib;
  outcome.late_percent = 100.0 * static_cast<double>(stats.late_arrivals) /
                         static_cast<double>(std::max<std::uint64_t>(stats.arrivals, 1));
  outcome.requests = requests_seen(dir / "state");
  outcome.problem = missing(dir / "state", *cell.data);
  if (m.status != 0) {
    outcome.problem = "exit status " + std::to_string(m.status) +
                      (outcome.problem.empty() ? "" : "; " + outcome.problem);
  }
  outcome.ok = outcome.problem.empty();
  if (outcome.ok) {
    stdfs::remove_all(dir);
  } else {
    std::fprintf(stderr, "  FAILED: %s\n  (kept %s; the end of err.log:)\n%s\n",
                 outcome.problem.c_str(), dir.c_str(), last_lines(dir / "err.log", 5).c_str());
  }
  return outcome;
}

// The arguments of `extra` that `tool command --help` names.
std::vector<std::string> known_args(const std::string& tool, const std::string& command,
                                    const std::vector<std::string>& extra,
                                    const stdfs::path& scratch, const std::string& label) {
  const stdfs::path help = scratch / "help.txt";
  quenlo_bench::run_once({tool, command, "--help"}, help.string(), "/dev/null");
  const std::string text = read_text(help);
  std::vector<std::string> kept;
  for (const std::string& arg : extra) {
    const std::string name = arg.substr(0, arg.find('='));
    bool named = false;
    for (std::size_t at = text.find(name); at != std::string::npos && !named;
         at = text.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      named = end == text.size() || !(std::isalnum(static_cast<unsigned char>(text[end])) ||
                                      text[end] == '_' || text[end] == '-');
    }
    if (named) {
      kept.push_back(arg);
    } else {
      std::printf("note: %s's `%s` does not know %s; it runs without it\n", label.c_str(),
                  command.c_str(), name.c_str());
    }
  }
  return kept;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Summary {
  int ok = 0, runs = 0;
  double min = 0, median = 0, peak_mib = 0, late_percent = 0;
};

Summary summarize(const std::vector<Outcome>& outcomes) {
  Summary s;
  std::vector<double> times;
  for (const Outcome& o : outcomes) {
    ++s.runs;
    s.late_percent = std::max(s.late_percent, o.late_percent);
    if (!o.ok) continue;
    ++s.ok;
    times.push_back(o.seconds);
    s.peak_mib = std::max(s.peak_mib, o.peak_mib);
  }
  if (!times.empty()) {
    s.min = *std::min_element(times.begin(), times.end());
    s.median = median(times);
  }
  return s;
}

double physical_limit(const Cell& cell) {
  return static_cast<double>(cell.data->bytes) * 8 / cell.link.rate_bps + 4 * cell.link.rtt_seconds;
}

std::string fixed(const char* pattern, double value) {
  char text[32];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

void print_tables(const std::vector<Cell>& cells, const std::vector<Program>& programs) {
  std::printf(
      "\n| Link | Workload | MB | Limit (s) | Program | Runs ok | Min (s) | Median (s) "
      "| Min / limit | Median / limit | / pipeline (min, median) | Peak MiB | Late > 1 ms "
      "| Requests |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Cell& cell : cells) {
    const double limit = physical_limit(cell);
    // No pipeline runs: a summary of nothing, so no ratio.
    const auto pipeline = cell.runs.find("pipeline");
    const Summary peer = pipeline == cell.runs.end() ? Summary{} : summarize(pipeline->second);
    for (const Program& program : programs) {
      const Summary s = summarize(cell.runs.at(program.label));
      const bool timed = s.ok > 0;
      std::string versus = "-";
      if (timed && !program.tool.empty() && peer.ok > 0) {
        versus = fixed("%.2fx", s.min / peer.min) + ", " + fixed("%.2fx", s.median / peer.median);
      }
      const auto& outcomes = cell.runs.at(program.label);
      std::printf(
          "| %s | %s %s | %.1f | %.2f | %s | %d/%d | %s | %s | %s | %s | %s | %s | %s | %s |\n",
          cell.link.name, cell.workload.name, cell.workload.what,
          static_cast<double>(cell.data->bytes) / 1e6, limit, program.label.c_str(), s.ok, s.runs,
          timed ? fixed("%.2f", s.min).c_str() : "FAIL",
          timed ? fixed("%.2f", s.median).c_str() : "FAIL",
          timed ? fixed("%.2fx", s.min / limit).c_str() : "-",
          timed ? fixed("%.2fx", s.median / limit).c_str() : "-", versus.c_str(),
          program.tool.empty() ? "-" : fixed("%.1f", s.peak_mib).c_str(),
          fixed("%.2f %%", s.late_percent).c_str(),
          outcomes.empty() ? "-" : outcomes.back().requests.c_str());
    }
  }

  // The short form: median over the physical limit, and over the pipeline.
  std::vector<std::string> links, workloads;
  for (const Cell& cell : cells) {
    if (std::find(links.begin(), links.end(), cell.link.name) == links.end())
      links.push_back(cell.link.name);
    if (std::find(workloads.begin(), workloads.end(), cell.workload.name) == workloads.end())
      workloads.push_back(cell.workload.name);
  }
  for (const Program& program : programs) {
    std::printf("\n%s: median time / physical limit%s\n\n| Link |", program.label.c_str(),
                program.tool.empty() ? "" : " (median / the pipeline's)");
    for (const std::string& w : workloads) std::printf(" %s |", w.c_str());
    std::printf("\n|---|");
    for (std::size_t i = 0; i < workloads.size(); ++i) std::printf("---|");
    std::printf("\n");
    for (const std::string& l : links) {
      std::printf("| %s |", l.c_str());
      for (const std::string& w : workloads) {
        const auto found = std::find_if(cells.begin(), cells.end(), [&](const Cell& c) {
          return l == c.link.name && w == c.workload.name;
        });
        if (found == cells.end()) {
          std::printf(" - |");
          continue;
        }
        const Summary s = summarize(found->runs.at(program.label));
        const auto pipeline = found->runs.find("pipeline");
        std::string cell_text =
            s.ok > 0 ? fixed("%.2fx", s.median / physical_limit(*found)) : "FAIL";
        if (s.ok > 0 && !program.tool.empty() && pipeline != found->runs.end()) {
          const Summary peer = summarize(pipeline->second);
          if (peer.ok > 0) cell_text += " (" + fixed("%.2fx", s.median / peer.median) + ")";
        }
        std::printf(" %s |", cell_text.c_str());
      }
      std::printf("\n");
    }
  }
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t comma = text.find(','); start <= text.size(); comma = text.find(',', start)) {
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return parts;
}

constexpr char USAGE[] =
    "usage: bench_link [--tool PATH]... [--links A,B,C] [--workloads w1,w2,w3] [--runs N]\n"
    "                  [--tool-arg ARG]... [--no-pipeline] [--keep DIR]\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> tools, tool_args;
  std::vector<std::string> link_names{"A", "B", "C"}, workload_names{"w1", "w2", "w3"};
  int runs = 3;
  bool pipeline = true;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    // "--name value" or "--name=value" (so "--tool-arg=--upload_concurrency=4" reads as meant).
    std::string arg = argv[i];
    std::optional<std::string> value;
    if (const std::size_t equals = arg.find('='); arg.starts_with("--") && equals != arg.npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    } else if (arg != "--no-pipeline" && i + 1 < argc) {
      value = argv[++i];
    }
    if (arg == "--no-pipeline" && !value) {
      pipeline = false;
    } else if (arg == "--tool" && value) {
      tools.push_back(stdfs::absolute(*value).string());
    } else if (arg == "--tool-arg" && value) {
      tool_args.push_back(*value);
    } else if (arg == "--links" && value) {
      link_names = split(*value);
    } else if (arg == "--workloads" && value) {
      workload_names = split(*value);
    } else if (arg == "--runs" && value) {
      runs = std::max(1, std::stoi(*value));
    } else if (arg == "--keep" && value) {
      keep = *value;
    } else {
      std::fprintf(stderr, "bench_link: unexpected %s\n%s", arg.c_str(), USAGE);
      return 2;
    }
  }
  if (tools.empty()) tools.push_back(quenlo_bench::sibling("quenlo_tool"));
  const auto started = std::chrono::steady_clock::now();
  try {
    // A parent's IPC channel or leftover settings would change what is measured.
    for (const char* name : {"NODE_CHANNEL_FD", "QUENLO_DISABLE_API_LOGGING",
                             "QUENLO__ENABLE_UPLOAD_HISTORY_FOR_DRY_RUN"}) {
      unsetenv(name);
    }
    std::optional<quenlo_tools::fs::TempDir> temp;
    if (keep.empty()) temp.emplace("quenlo_bench_link_");
    const stdfs::path root = keep.empty() ? temp->path() : stdfs::absolute(keep);
    stdfs::create_directories(root / "runs");
    quenlo_tools::fs::write_file_atomically(root / "runs" / "pipeline.sh", PIPELINE);

    std::vector<Program> programs;
    for (std::size_t i = 0; i < tools.size(); ++i) {
      Program p;
      p.label = tools.size() == 1 ? "quenlo_tool" : "tool " + std::to_string(i + 1);
      p.tool = tools[i];
      p.config = root / ("config" + std::to_string(i + 1) + ".ini");
      setenv("QUENLO_CONFIG_PATH", p.config.c_str(), 1);
      if (quenlo_bench::run_once({p.tool, "authenticate", "--user_name", "bench", "--jwt", TOKEN})
              .status != 0) {
        throw std::runtime_error(p.tool + " authenticate failed");
      }
      p.upload_args = known_args(p.tool, "upload", tool_args, root, p.label);
      p.upload_zip_args = known_args(p.tool, "upload_zip", tool_args, root, p.label);
      std::printf("%s: %s\n", p.label.c_str(), p.tool.c_str());
      programs.push_back(std::move(p));
    }
    if (pipeline) programs.push_back({"pipeline", "", {}, {}, {}});

    std::map<std::string, Dataset> datasets;
    std::vector<Cell> cells;
    for (const std::string& l : link_names) {
      const auto* link =
          std::find_if(std::begin(quenlo_bench::LINKS), std::end(quenlo_bench::LINKS),
                       [&](const NamedLink& n) { return l == n.name; });
      if (link == std::end(quenlo_bench::LINKS)) throw std::invalid_argument("no link " + l);
      for (const std::string& w : workload_names) {
        const Workload workload = workload_for(w, *link);
        const std::string key = std::string(workload.name) + "_" + std::to_string(workload.folders);
        if (!datasets.count(key)) {
          datasets[key] = make_dataset(root / "data" / key, workload, tools.front());
        }
        cells.push_back({*link, workload, &datasets[key], {}});
      }
    }

    for (Cell& cell : cells) {
      for (int run = 0; run < runs; ++run) {
        std::fprintf(stderr, "[%s %s] run %d/%d:", cell.link.name, cell.workload.name, run + 1,
                     runs);
        for (const Program& program : programs) {
          std::string name =
              std::string(cell.link.name) + "_" + cell.workload.name + "_" + program.label;
          std::replace(name.begin(), name.end(), ' ', '_');
          const Outcome o = run_one(program, cell, root / "runs" / name);
          std::fprintf(stderr, "  %s %.2f s%s", program.label.c_str(), o.seconds,
                       o.ok ? "" : " FAILED");
          cell.runs[program.label].push_back(o);
        }
        std::fprintf(stderr, "\n");
      }
    }
    print_tables(cells, programs);
    std::printf(
        "\n%d runs per cell, interleaved; the whole table took %.1f minutes.\n", runs,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_link: %s\n", e.what());
    return 1;
  }
}
