// ZIP archives from outside: arbitrary bytes give the entry names or a clear
// error that names the input, never a crash, a hang or an outsized
// allocation. Names are never invented: each comes from a central directory
// record of at least 46 bytes plus the name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlo_tools;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> names;
  try {
    names = zip::entry_names_of_bytes(bytes, "input");
  } catch (const QuenloError& e) {
    const std::string_view prefix = "Not a ZIP archive: input: ";
    if (e.kind() != ErrorKind::ParseError ||
        std::string_view(e.what()).substr(0, prefix.size()) != prefix) {
      std::abort();
    }
    return 0;
  }
  std::size_t directory_bytes = 0;
  for (const std::string& name : names) directory_bytes += 46 + name.size();
  if (directory_bytes > size) std::abort();
  return 0;
}
