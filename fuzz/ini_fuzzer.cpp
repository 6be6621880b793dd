// The stored accounts file: arbitrary bytes either read as a document or give
// a clear error; a document whose every name, key and value may be written is
// written and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/ini.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlo_tools;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ini::Document document;
  try {
    document = ini::parse(text);
  } catch (const QuenloError&) {
    return 0;
  }
  for (const ini::Section& section : document.sections) {
    if (ini::section_name_problem(section.name)) return 0;
    for (const auto& [key, value] : section.entries) {
      if (ini::key_problem(key) || ini::value_problem(value)) return 0;
    }
  }
  if (!(ini::parse(ini::write(document)) == document)) std::abort();
  return 0;
}
