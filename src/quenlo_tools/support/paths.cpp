/*
 * Splits and joins paths by searching for separators and dots in the text. The splitting functions
 * return views into their argument, so its characters must outlive the result; path_join() builds
 * a new string.
 */
#include "quenlo_tools/support/paths.hpp"

namespace quenlo_tools::utils {

std::string_view path_basename(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view path_dirname(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view head = path.substr(0, slash + 1);
  // "a//b" has the directory "a"; "/b" has "/".
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  return head;
}

// An absolute `name` replaces `dir`; an empty one leaves `dir` with a closing slash.
std::string path_join(std::string_view dir, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::pair<std::string_view, std::string_view> path_splitext(std::string_view path) {
  const std::string_view base = path_basename(path);
  const auto base_start = path.size() - base.size();
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {path, {}};
  // Dots that only lead the name ("..x", ".x") do not start an extension.
  if (base.find_first_not_of('.') >= dot) return {path, {}};
  // "a.d/b.tar.gz" has its base at 4 and the last dot at 5 within it, giving "a.d/b.tar" and
  // ".gz".
  return {path.substr(0, base_start + dot), path.substr(base_start + dot)};
}

}  // namespace quenlo_tools::utils
