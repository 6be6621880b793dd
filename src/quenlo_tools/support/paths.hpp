#pragma once
// Path text helpers with the program's one set of rules (POSIX separators).
// They only look at the text: nothing here touches the file system.

#include <string>
#include <string_view>
#include <utility>

namespace quenlo_tools::utils {

std::string_view path_basename(std::string_view path);  // after the last "/"
std::string_view path_dirname(std::string_view path);   // before the last "/"
std::string path_join(std::string_view dir, std::string_view name);
// (stem, extension): the extension is the last "." part of the base name, and
// leading dots do not start one (".jpg" has none, ".e.jpg" has ".jpg").
std::pair<std::string_view, std::string_view> path_splitext(std::string_view path);

}  // namespace quenlo_tools::utils
