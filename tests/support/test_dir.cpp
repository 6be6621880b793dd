/*
 * Writes a test's input file, making its parent directories first because a stream cannot create
 * them, and in binary mode so bytes stay unchanged.
 */
#include "support/test_dir.hpp"

#include <fstream>

namespace quenlo_tools::testing {

std::filesystem::path TestDir::write(std::string_view name, std::string_view content) const {
  const auto file = m_dir.path() / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return file;
}

}  // namespace quenlo_tools::testing
