#pragma once
// Side-by-side measurement of whole programs: wall time and peak resident
// memory of a child process, best of several warm runs, printed as one table
// row per comparison with the ratio peer/ours (above 1 means we are faster).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quenlo_bench {

struct Measurement {
  double seconds = 0;      // wall time of the best run
  double cpu_seconds = 0;  // user and system time of the child (run_once)
  double peak_mib = 0;     // largest resident set of the child over the runs
  int status = 0;          // exit status of the last run
};

// Runs `argv` (no shell) `runs` times (at least once) after one untimed
// warm-up run, with its
// standard output sent to `stdout_path`.
Measurement measure(const std::vector<std::string>& argv, int runs = 3,
                    const std::string& stdout_path = "/dev/null");

// One timed run, no warm-up (for callers that interleave their runs);
// standard error goes to `stderr_path` when one is given.
Measurement run_once(const std::vector<std::string>& argv,
                     const std::string& stdout_path = "/dev/null",
                     const std::string& stderr_path = "");

// This program's own path, for measuring a child mode of it.
std::string self_path();
// A program built beside this one (quenlo_tool, gen_dataset, ...).
std::string sibling(const std::string& name);

// quenlo_fake_service (from beside this program) on 127.0.0.1, with one
// account whose access token is "tok" and its state in `state_dir`; stopped
// when this is destroyed, its accounts file (beside `state_dir`) removed.
class FakeService {
 public:
  explicit FakeService(const std::string& state_dir);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return m_port; }
  // http://127.0.0.1:PORT
  std::string url() const;

 private:
  std::string m_accounts;
  int m_pid = -1;
  int m_port = 0;
};

// "name  ours  peer  ratio  ours-peak  peer-peak"
void print_header();
void print_row(const std::string& name, const Measurement& ours, const Measurement& peer);
void print_single(const std::string& name, const Measurement& ours);

// `root/photos`: N photos of `photo_size` bytes in `folders` folders, made
// by gen_dataset and described by `quenlo_tool` (beside this program, or
// `tool`) `process` (a sequence per folder, of at most 500), unless an
// earlier run left them there. Throws std::runtime_error when either
// program fails.
std::filesystem::path make_described_photos(const std::filesystem::path& root, long photos,
                                            long photo_size, long folders = 1,
                                            const std::string& tool = "");
// The .jpg files under `dir`, sorted.
std::vector<std::string> photo_files(const std::filesystem::path& dir);
// The size of the largest of `files`.
std::uint64_t largest_file(const std::vector<std::string>& files);

// Everything the child wrote to `path` (for checking that both sides agree).
std::string slurp(const std::string& path);

}  // namespace quenlo_bench
