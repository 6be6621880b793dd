#pragma once
// What the diagnostic programs share: the command line (paths plus a few
// flags, "--verbose" for DEBUG logging), the expansion of directories into
// the video files below them, and one error line per file that fails, so a
// run over many files reports every one of them.

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/model/utils.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::tools {

struct CommandLine {
  std::vector<std::string> paths;
  std::set<std::string> flags;
  bool has(std::string_view flag) const { return flags.count(std::string(flag)) > 0; }
};

// Exits with status 2 and a usage line for an unknown flag or no path.
inline CommandLine parse_command_line(int argc, char** argv, std::string_view usage,
                                      const std::set<std::string>& known_flags) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      if (arg != "--verbose" && known_flags.count(arg) == 0) {
        fmt::print(stderr, "usage: {} {}\nunknown option: {}\n", argv[0], usage, arg);
        std::exit(2);
      }
      cl.flags.insert(arg);
    } else {
      cl.paths.push_back(arg);
    }
  }
  if (cl.paths.empty()) {
    fmt::print(stderr, "usage: {} {}\n", argv[0], usage);
    std::exit(2);
  }
  log::configure(cl.has("--verbose") ? log::Level::debug : log::Level::info);
  return cl;
}

// A directory becomes the video files below it (sorted), a file stays itself.
inline std::vector<std::string> expand_video_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const std::string& p : paths) {
    if (std::filesystem::is_directory(p)) {
      for (std::string& f : utils::get_video_file_list(p, false, true))
        files.push_back(std::move(f));
    } else {
      files.push_back(p);
    }
  }
  return files;
}

// Runs `fn` on each file; a failure prints "{path}: {kind}: {message}" to
// standard error and the next file follows. Gives the exit status.
inline int for_each_file(const std::vector<std::string>& files,
                         const std::function<void(const std::string&)>& fn) {
  int status = 0;
  for (const std::string& f : files) {
    try {
      fn(f);
    } catch (const QuenloError& e) {
      std::fflush(stdout);
      fmt::print(stderr, "{}: {}: {}\n", f, e.kind_name(), e.what());
      status = 1;
    } catch (const std::exception& e) {
      std::fflush(stdout);
      fmt::print(stderr, "{}: {}\n", f, e.what());
      status = 1;
    }
  }
  return status;
}

// A track, indented: every point "time lat lon alt" with `all`, else the first
// and the last.
inline void print_points(const std::vector<GPXPoint>& points, bool all, std::string_view indent) {
  const auto point_text = [](const GPXPoint& p) {
    return fmt::format("{} {} {} {}", to_display(p.time), text::repr_double(p.lat),
                       text::repr_double(p.lon), p.alt ? text::repr_double(*p.alt) : "-");
  };
  if (all) {
    for (const GPXPoint& p : points) fmt::print("{}{}\n", indent, point_text(p));
  } else if (!points.empty()) {
    fmt::print("{0}first {1}\n{0}last  {2}\n", indent, point_text(points.front()),
               point_text(points.back()));
  }
}

}  // namespace quenlo_tools::tools
