#pragma once
// A fresh temporary directory per test. When the test failed, the directory is
// kept and its path printed, so the files it left can be looked at.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "quenlo_tools/support/fs.hpp"

namespace quenlo_tools::testing {

class TestDir {
 public:
  TestDir() : m_dir("quenlo_test_") {}
  ~TestDir() {
    if (::testing::Test::HasFailure()) {
      m_dir.keep();
      std::fprintf(stderr, "kept test directory: %s\n", m_dir.path().c_str());
    }
  }
  const std::filesystem::path& path() const { return m_dir.path(); }
  std::filesystem::path operator/(std::string_view name) const { return m_dir.path() / name; }

  // Writes `content` to the relative path `name`, creating directories.
  std::filesystem::path write(std::string_view name, std::string_view content) const;

 private:
  fs::TempDir m_dir;
};

}  // namespace quenlo_tools::testing
