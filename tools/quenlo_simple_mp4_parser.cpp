// Dumps MP4 box trees, lists the samples of every track, and checks that the
// samples of a file neither overlap nor leave gaps.
//   quenlo_simple_mp4_parser [--samples] [--validate] [--header] PATH...
#include <fmt/format.h>

#include <algorithm>

#include "quenlo_tools/support/datetime.hpp"
#include "quenlo_tools/support/text.hpp"
#include "quenlo_tools/video/simple_mp4_parser.hpp"
#include "tool_common.hpp"

namespace {

using namespace quenlo_tools;
namespace mp4 = video::simple_mp4_parser;

// Turns each video file into a text report: an indented box tree, a per-track sample list, or a
// list of places where sample data overlaps or leaves holes. main expands the paths and hands each
// file to validate, list_samples or dump_boxes, which open it themselves and pull boxes or samples
// from a walker until it runs dry. The describe overloads, hex and delta_text only format text.
// This list steers both the descent of the box walker and the choice in dump_boxes between a bare
// label and a byte preview.
const std::vector<std::string> CONTAINERS = {"dinf", "edts", "gmhd", "mdia", "minf", "moof", "moov",
                                             "mvex", "schi", "stbl", "traf", "trak", "udta"};

// The cast matters where char is signed: byte 0xa9 would otherwise be a negative number. The bytes
// of "moov" give "6d 6f 6f 76".
std::string hex(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

std::string describe(const mp4::Header& h) {
  return fmt::format("Header(header_size={}, type={}, size32={}, box_size={}, maxsize={})",
                     h.header_size, hex(h.type), h.size32, h.box_size, h.maxsize);
}

// The type of a sample's delta picks the overload, so one describe template serves both integer
// ticks and seconds.
std::string delta_text(std::uint64_t ticks) {
  return std::to_string(ticks);
}
std::string delta_text(double seconds) {
  return text::repr_double(seconds);
}

template <class S>
std::string describe(const S& s) {
  return fmt::format("Sample(format={}, offset={}, size={}, delta={})",
                     text::is_valid_utf8(s.description->format) ? s.description->format
                                                                : hex(s.description->format),
                     s.offset, s.size, delta_text(s.delta));
}

// Gathers the samples of all tracks before judging any, since data of one track may fill the space
// between samples of another.
void validate(const std::string& path) {
  fmt::print("validating {}\n", path);
  io::FileSource file(path);
  std::vector<mp4::Sample> samples;
  mp4::PathWalker stbls(file, {"moov", "trak", "mdia", "minf", "stbl"}, -1, 0);
  while (auto h = stbls.next()) {
    mp4::SampleExtractor extractor = mp4::parse_samples_from_stbl(file, h->maxsize);
    while (auto s = extractor.next()) {
      // Tables may claim billions of samples; a file cannot hold more samples
      // than bytes unless they overlap wholesale, which is reported as such.
      if (samples.size() >= file.size()) {
        throw QuenloError(ErrorKind::ParseError,
                          fmt::format("more samples than the file's {} bytes: the sample tables "
                                      "overlap wholesale",
                                      file.size()));
      }
      samples.push_back(std::move(*s));
    }
  }
  // Offset order makes neighbours in the vector neighbours in the file; samples with equal offsets
  // keep their table order.
  std::stable_sort(samples.begin(), samples.end(),
                   [](const auto& a, const auto& b) { return a.offset < b.offset; });
  const mp4::Sample* previous = nullptr;
  for (const mp4::Sample& s : samples) {
    if (previous) {
      // With offset 100 and size 50 the end is 150: a next sample at 140 is an overlap, one at 160
      // a gap, one at 150 prints nothing.
      const std::uint64_t end = previous->offset + previous->size;
      if (s.offset != end) {
        fmt::print("{}\n{}\n{}\n",
                   s.offset < end ? "overlap found:" : "gap found:", describe(*previous),
                   describe(s));
      }
    }
    previous = &s;
  }
}

void list_samples(const std::string& path) {
  fmt::print("sampling {}\n", path);
  io::FileSource file(path);
  mp4::PathWalker traks(file, {"moov", "trak"}, -1, 0);
  while (auto trak = traks.next()) {
    mp4::TrackSamples samples = mp4::parse_samples_from_trak(file, trak->maxsize);
    const mp4::MediaHeaderBox& m = samples.mdhd();
    fmt::print(
        "MediaHeaderBox(version={}, flags={}, creation_time={}, modification_time={}, "
        "timescale={}, duration={}, language={})\n",
        m.version, m.flags, m.creation_time, m.modification_time, m.timescale, m.duration,
        m.language);
    fmt::print("{}\n", to_display(mp4::to_datetime(m.creation_time)));
    // Guards the division; a duration of 45000 at timescale 30000 prints 1.5 seconds.
    if (m.timescale != 0) {
      fmt::print("{}\n", text::repr_double(static_cast<double>(m.duration) / m.timescale));
    } else {
      fmt::print("duration unknown: timescale is 0\n");
    }
    while (auto s = samples.next()) fmt::print("{}\n", describe(*s));
  }
}

void dump_boxes(const std::string& path) {
  fmt::print("parsing {}\n", path);
  io::FileSource file(path);
  mp4::RecursiveBoxWalker boxes(file, -1, 0, CONTAINERS);
  while (auto b = boxes.next()) {
    const mp4::Header& h = b->header;
    const std::string indent(static_cast<std::size_t>(b->depth), '\t');
    // A type that isn't valid UTF-8 is shown in hex with the whole header.
    const std::string label =
        text::is_valid_utf8(h.type) ? fmt::format("{} {}:", h.type, h.box_size) : describe(h);
    if (std::find(CONTAINERS.begin(), CONTAINERS.end(), h.type) != CONTAINERS.end()) {
      fmt::print("{}{}\n", indent, label);
    } else {
      // Caps the preview: maxsize 10 reads at most 10 bytes, while 500 or a negative maxsize gives
      // 32.
      const std::uint64_t n = h.maxsize < 0 ? 32 : std::min<std::uint64_t>(32, h.maxsize);
      fmt::print("{}{} {}\n", indent, label, hex(file.read_up_to(n)));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto cl =
      tools::parse_command_line(argc, argv, "[--samples] [--validate] [--header] PATH...",
                                {"--samples", "--validate", "--header"});
  // The exit status turns 1 when a file throws; reported gaps and overlaps leave it unchanged.
  return tools::for_each_file(tools::expand_video_paths(cl.paths), [&](const std::string& path) {
    if (cl.has("--validate")) validate(path);
    if (cl.has("--samples")) {
      list_samples(path);
    } else {
      dump_boxes(path);
    }
  });
}
