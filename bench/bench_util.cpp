#include "bench_util.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quenlo_bench {

// Throws only if the program cannot be started; a failing program is reported in the status. With
// an empty stderr_path the child shares this process's stderr.
Measurement run_once(const std::vector<std::string>& argv, const std::string& stdout_path,
                     const std::string& stderr_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // The spawn call wants writable char pointers, so they point into a copy that must stay alive
  // and unresized until the call is made.
  std::vector<std::string> storage = argv;
  std::vector<char*> args;
  for (auto& a : storage) args.push_back(a.data());
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // The p variant searches PATH, so a bare name such as curl works as well as a full path.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  // wait4 returns the usage of this one child, whereas getrusage would mix in the earlier runs.
  wait4(pid, &status, 0, &usage);
  Measurement m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // Linux gives ru_maxrss in KiB: 65536 becomes 64.0 MiB.
  m.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // Death by a signal is mapped as shells do it: signal 9 gives 137, so it cannot pass for
  // success.
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

Measurement measure(const std::vector<std::string>& argv, int runs,
                    const std::string& stdout_path) {
  run_once(argv, stdout_path);  // warm the page cache and the program
  // At least one timed run, or best would hold no measurement.
  runs = std::max(runs, 1);
  Measurement best;
  for (int i = 0; i < runs; ++i) {
    const Measurement m = run_once(argv, stdout_path);
    if (i == 0 || m.seconds < best.seconds) best.seconds = m.seconds;
    if (m.peak_mib > best.peak_mib) best.peak_mib = m.peak_mib;
    best.status = m.status;
  }
  return best;
}

std::string sibling(const std::string& name) {
  const std::string self = self_path();
  // Keeps the slash: /a/b/bench and gen_dataset give /a/b/gen_dataset.
  return self.substr(0, self.rfind('/') + 1) + name;
}

FakeService::FakeService(const std::string& state_dir) {
  std::filesystem::create_directories(state_dir);
  // Placed beside the state directory, not in it, so the destructor has to remove it separately.
  m_accounts = state_dir + ".accounts.json";
  std::ofstream(m_accounts) << R"({"users": [{"email": "b@example.com", "password": "p",)"
                            << R"( "user_id": 1, "access_token": "tok"}]})";
  const std::vector<std::string> args{
      sibling("quenlo_fake_service"), "--accounts", m_accounts, "--state", state_dir, "--quiet"};
  std::vector<std::string> storage = args;
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or a child that dies early would never show up as end of
  // file below.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  m_pid = pid;
  // The server's first output line is its port, which also signals that it has started. The wait
  // is up to 10 seconds for each byte, not for the whole line.
  std::string line;
  char c = 0;
  pollfd p{out[0], POLLIN, 0};
  while (poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line.empty()) throw std::runtime_error("quenlo_fake_service printed no port");
  m_port = std::stoi(line);
}

// Waiting after SIGTERM means the server is gone on return, so callers can then read or delete its
// state directory.
FakeService::~FakeService() {
  kill(m_pid, SIGTERM);
  int status = 0;
  waitpid(m_pid, &status, 0);
  // The error code form keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove(m_accounts, ec);
}

std::string FakeService::url() const {
  return "http://127.0.0.1:" + std::to_string(m_port);
}

std::string self_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("cannot find own path");
  // readlink adds no terminating null, so the length must come from its result.
  return std::string(buf, static_cast<std::size_t>(n));
}

void print_header() {
  std::printf("%-44s %10s %10s %8s %11s %11s\n", "benchmark", "ours (s)", "peer (s)", "ratio",
              "ours (MiB)", "peer (MiB)");
}

// The ratio is peer time over ours, so above 1 means ours is faster: 3.0 s against 1.5 s prints
// 2.00x.
void print_row(const std::string& name, const Measurement& ours, const Measurement& peer) {
  std::printf("%-44s %10.3f %10.3f %7.2fx %11.1f %11.1f\n", name.c_str(), ours.seconds,
              peer.seconds, peer.seconds / ours.seconds, ours.peak_mib, peer.peak_mib);
  std::fflush(stdout);
}

void print_single(const std::string& name, const Measurement& ours) {
  std::printf("%-44s %10.3f %10s %8s %11.1f %11s\n", name.c_str(), ours.seconds, "-", "-",
              ours.peak_mib, "-");
  std::fflush(stdout);
}

// The description file, written by the process step, marks a set as present. A set found that way
// is reused as it is, whatever counts and sizes are asked for.
std::filesystem::path make_described_photos(const std::filesystem::path& root, long photos,
                                            long photo_size, long folders,
                                            const std::string& tool) {
  const std::filesystem::path dir = root / "photos";
  if (!std::filesystem::exists(dir / "quenlo_image_description.json")) {
    const auto made = run_once({sibling("gen_dataset"), root.string(), "--photos",
                                std::to_string(photos), "--folders", std::to_string(folders),
                                "--photo-size", std::to_string(photo_size)});
    const auto processed =
        run_once({tool.empty() ? sibling("quenlo_tool") : tool, "process", dir.string()});
    if (made.status != 0 || processed.status != 0) throw std::runtime_error("no photos made");
  }
  return dir;
}

std::vector<std::string> photo_files(const std::filesystem::path& dir) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().extension() == ".jpg") files.push_back(entry.path().string());
  }
  // Directory iteration has no defined order; sorting makes the list repeatable and lets callers
  // compare slices of it.
  std::sort(files.begin(), files.end());
  return files;
}

// Gives 0 for an empty list.
std::uint64_t largest_file(const std::vector<std::string>& files) {
  std::uint64_t size = 0;
  for (const std::string& f : files) {
    size = std::max<std::uint64_t>(size, std::filesystem::file_size(f));
  }
  return size;
}

// A file that cannot be opened yields an empty string, not an error, so callers notice it when
// parsing fails.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace quenlo_bench
