/*
 * Pins the edge cases of splitting and joining path strings, each by a literal input and its exact
 * result.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "quenlo_tools/support/paths.hpp"

namespace quenlo_tools::utils {
namespace {

TEST(Paths, SplitJoinAndDirname) {
  EXPECT_EQ(path_splitext("a.b.mp4"),
            (std::pair<std::string_view, std::string_view>{"a.b", ".mp4"}));
  EXPECT_EQ(path_splitext("dir.x/name").second, "");
  // Leading dots belong to the name, so "..x" has no extension.
  EXPECT_EQ(path_splitext("..x").second, "");
  EXPECT_EQ(path_join("dir/", "a"), "dir/a");
  EXPECT_EQ(path_join("dir", "a"), "dir/a");
  // The whole run of slashes goes, but a root stays.
  EXPECT_EQ(path_dirname("a//b"), "a");
  EXPECT_EQ(path_dirname("/b"), "/");
  EXPECT_EQ(path_dirname("b"), "");
}

}  // namespace
}  // namespace quenlo_tools::utils
