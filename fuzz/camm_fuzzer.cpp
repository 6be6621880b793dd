// CAMM positions out of arbitrary MP4 bytes: a list of points or a QuenloError.
#include <cstdint>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/video/camm_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlo_tools;
  io::MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    video::camm_parser::parse_gpx(source);
  } catch (const QuenloError&) {
  }
  return 0;
}
