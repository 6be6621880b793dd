// The MP4 box walks and the sample-table join over arbitrary bytes: every
// walk ends with a result or a QuenloError, and nothing is sized by a number
// from the input before it is checked against what the input holds.
#include <cstdint>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/video/simple_mp4_parser.hpp"

namespace {

using namespace quenlo_tools;
namespace mp4 = video::simple_mp4_parser;

// Samples listed per track: a consumer may stop early, and tables may
// legitimately describe billions of empty-sized samples.
constexpr int MAX_SAMPLES = 10000;

void walk(io::ByteSource& s) {
  try {
    mp4::RecursiveBoxWalker boxes(s, -1, 0,
                                  {"dinf", "edts", "gmhd", "mdia", "minf", "moof", "moov", "mvex",
                                   "schi", "stbl", "traf", "trak", "udta"});
    while (auto b = boxes.next()) s.read_up_to(32);
  } catch (const QuenloError&) {
  }
  try {
    s.seek(0);
    mp4::PathWalker traks(s, {"moov", "trak"}, -1, 0);
    while (auto trak = traks.next()) {
      const std::uint64_t payload = s.tell();
      try {
        mp4::TrackSamples all = mp4::parse_samples_from_trak(s, trak->maxsize);
        for (int i = 0; i < MAX_SAMPLES && all.next(); ++i) {
        }
        s.seek(payload);
        mp4::TrackSamples camm = mp4::parse_samples_from_trak(s, trak->maxsize);
        for (int i = 0; i < MAX_SAMPLES; ++i) {
          auto sample = camm.next_with_format("camm");
          if (!sample) break;
          s.seek(sample->offset);
          s.read_up_to(sample->size);
        }
      } catch (const QuenloError&) {
      }
    }
  } catch (const QuenloError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  io::MemorySource source(bytes);
  walk(source);
  return 0;
}
