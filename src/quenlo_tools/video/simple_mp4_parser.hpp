#pragma once
// A small read-only reader of MP4 / ISO base media files: lazy walks over the
// boxes of a seekable stream, and the join of one track's sample tables into a
// flat sequence of samples (sample entry, absolute offset, size, start time).
// It never decodes media and never loads a file: only box headers and the
// payloads of the sample-table boxes are read.
//
// Box format (all integers big-endian):
//   size32 u32 | type 4 bytes | [box_size u64 when size32 == 1] | payload
// size32 counts the whole box, header included; 0 means "to the end of the
// enclosing region", which is honoured only at the outermost level of a walk
// (extend_eof) and is an error deeper down.
//
// Regions and bounds: every walk runs over a region of `maxsize` bytes, or -1
// for a region that runs to the end of the stream. A box that claims more
// bytes than its region has left fails with QuenloError(RangeError)
// "request {size} bytes but {bound} bytes remain". The unbounded top level
// does not compare sizes with the real file length: a last box cut short is
// still handed out, and the walk ends at the next header it cannot read.
//
// Walks share one stream: each walker seeks to an absolute offset before every
// header it reads and hands each box out with the stream at its first payload
// byte, so the consumer (and walks nested inside a box) may read and seek
// freely between items. Walkers are pull objects: `while (auto h = w.next())`.
//
// Sample tables (full boxes: version u8, flags u24 first):
//   stsd  entries: count u32, then per entry: size u32 (whole entry), format
//         4 bytes, 6 reserved bytes, data_reference_index u16, data (rest)
//   stsz  sample_size u32, sample_count u32, [entry_sizes u32 x count when
//         sample_size == 0]
//   stco  count u32, chunk_offset u32 x count        (version must be 0)
//   co64  count u32, chunk_offset u64 x count        (version must be 0)
//   stts  count u32, (sample_count u32, sample_delta u32) x count (version 0)
//   stsc  count u32, (first_chunk, samples_per_chunk,
//         sample_description_index: u32 each) x count (version must be 0)
//   mdhd  creation_time, modification_time (u64 when version is 1, else u32),
//         timescale u32, duration (u64/u32), language u16, 2 reserved bytes
// flags must be 0 in all of them. Failures of a layout and tables that do not
// agree are QuenloError(ParseError).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/datetime.hpp"

namespace quenlo_tools::video::simple_mp4_parser {

struct Header {
  std::uint32_t header_size = 0;  // 8, 16, fewer at a cut-off end, 0 for "nothing left"
  std::string type;               // 4 raw bytes ("gps " keeps its blank)
  std::uint32_t size32 = 0;       // as stored: 1 = 64-bit size follows, 0 = to the end
  std::uint64_t box_size = 0;     // whole box, header included
  std::int64_t maxsize = 0;       // payload bytes; -1 when running to an unbounded end

  bool operator==(const Header&) const = default;
};

// Reads one header at the stream's position within a region of `maxsize`
// bytes. Throws QuenloError(RangeError) when the box does not fit.
Header parse_box_header(io::ByteSource& stream, std::int64_t maxsize = -1, bool extend_eof = false);

// Up to `header.maxsize` payload bytes from the stream's position (all that is
// left for -1), never more than the stream holds.
std::string read_payload(io::ByteSource& stream, const Header& header);

// parse_boxes: the sibling boxes of one region, in file order.
class BoxWalker {
 public:
  // The region starts at `start`, or at the stream's position when absent.
  BoxWalker(io::ByteSource& stream, std::int64_t maxsize = -1, bool extend_eof = false,
            std::optional<std::uint64_t> start = std::nullopt);
  std::optional<Header> next();

 private:
  io::ByteSource* m_stream;
  std::int64_t m_left;
  bool m_extend_eof;
  std::uint64_t m_start;
  std::uint64_t m_box_start = 0;
  std::optional<Header> m_current;
  bool m_done = false;
};

inline BoxWalker parse_boxes(io::ByteSource& stream, std::int64_t maxsize = -1,
                             bool extend_eof = false) {
  return BoxWalker(stream, maxsize, extend_eof);
}

struct BoxAtDepth {
  Header header;
  int depth = 0;
};

// parse_boxes_recursive: every box of the region, depth first, descending into
// boxes whose type is in `box_list_types` (nothing is a container otherwise).
// Nesting deeper than MAX_DEPTH levels fails with QuenloError(ParseError).
class RecursiveBoxWalker {
 public:
  static constexpr std::size_t MAX_DEPTH = 1000;

  RecursiveBoxWalker(io::ByteSource& stream, std::int64_t maxsize, int depth,
                     std::vector<std::string> box_list_types);
  std::optional<BoxAtDepth> next();

 private:
  struct Level {
    BoxWalker walker;
    int depth;
  };
  struct Descend {
    std::uint64_t payload_offset;
    std::int64_t maxsize;
    int depth;
  };
  io::ByteSource* m_stream;
  std::vector<std::string> m_box_list_types;
  std::vector<Level> m_stack;
  std::optional<Descend> m_descend;
};

inline RecursiveBoxWalker parse_boxes_recursive(io::ByteSource& stream, std::int64_t maxsize = -1,
                                                int depth = 0,
                                                std::vector<std::string> box_list_types = {}) {
  return RecursiveBoxWalker(stream, maxsize, depth, std::move(box_list_types));
}

// parse_path: every box reached by following `path` (box types) from the
// region downwards, every match at every level, in file order.
class PathWalker {
 public:
  PathWalker(io::ByteSource& stream, std::vector<std::string> path, std::int64_t maxsize,
             int depth);
  std::optional<Header> next();

 private:
  struct Level {
    BoxWalker walker;
    std::size_t index;  // position in the path this level matches
  };
  io::ByteSource* m_stream;
  std::vector<std::string> m_path;
  std::vector<Level> m_stack;
};

inline PathWalker parse_path(io::ByteSource& stream, std::vector<std::string> path,
                             std::int64_t maxsize = -1, int depth = 0) {
  return PathWalker(stream, std::move(path), maxsize, depth);
}

// ---- Sample-table boxes, parsed from their payload bytes -------------------

struct MediaHeaderBox {
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
  std::uint64_t creation_time = 0;      // seconds since 1904-01-01
  std::uint64_t modification_time = 0;  // seconds since 1904-01-01
  std::uint32_t timescale = 0;          // ticks per second
  std::uint64_t duration = 0;           // ticks
  std::uint16_t language = 0;
};

struct SampleEntryBox {
  std::string format;  // 4 raw bytes, e.g. "camm"
  std::uint16_t data_reference_index = 0;
  std::string data;
};

struct SampleDescriptionBox {
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
  std::vector<SampleEntryBox> entries;
};

struct SampleSizeBox {
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
  std::uint32_t sample_size = 0;  // when not 0, every sample has this size
  std::uint32_t sample_count = 0;
  std::vector<std::uint32_t> entry_sizes;  // only when sample_size is 0

  std::uint32_t size_of(std::uint64_t sample) const {
    return sample_size != 0 ? sample_size : entry_sizes[static_cast<std::size_t>(sample)];
  }
  std::uint64_t count() const { return sample_size != 0 ? sample_count : entry_sizes.size(); }
};

struct ChunkOffsetBox {  // "stco" and "co64"
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
  std::vector<std::uint64_t> entries;  // chunk_offset
};

struct TimeToSampleEntry {
  std::uint32_t sample_count = 0;
  std::uint32_t sample_delta = 0;
};

struct TimeToSampleBox {
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
  std::vector<TimeToSampleEntry> entries;
};

struct SampleToChunkEntry {
  std::uint32_t first_chunk = 0;  // counts from 1
  std::uint32_t samples_per_chunk = 0;
  std::uint32_t sample_description_index = 0;  // counts from 1
};

struct SampleToChunkBox {
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
  std::vector<SampleToChunkEntry> entries;
};

// Each parses a box payload; throws QuenloError(ParseError) for a payload too
// short for its layout, a count that does not fit, or a must-be-0 field that
// is not 0.
MediaHeaderBox parse_mdhd(std::string_view payload);
SampleDescriptionBox parse_stsd(std::string_view payload);
SampleSizeBox parse_stsz(std::string_view payload);
ChunkOffsetBox parse_stco(std::string_view payload);
ChunkOffsetBox parse_co64(std::string_view payload);
TimeToSampleBox parse_stts(std::string_view payload);
SampleToChunkBox parse_stsc(std::string_view payload);

// ---- Samples ----------------------------------------------------------------

// `delta` is the sample's start time from the start of the track: ticks
// (std::uint64_t) from a sample table alone, seconds (double) for a track.
template <class Delta>
struct BasicSample {
  std::shared_ptr<const SampleEntryBox> description;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  Delta delta{};
};
using Sample = BasicSample<std::uint64_t>;
using TrackSample = BasicSample<double>;

// The decoded tables of one "stbl". Sizes and times stay in their compact
// stored forms (a fixed size; run-length time deltas), so a table that claims
// billions of samples costs nothing until they are asked for.
struct SampleTables {
  std::vector<SampleEntryBox> descriptions;
  SampleSizeBox sizes;
  std::vector<SampleToChunkEntry> chunk_entries;
  std::vector<std::uint64_t> offsets;
  std::vector<TimeToSampleEntry> time_deltas;
};

// extract_samples: joins the tables lazily. Chunks come from the chunk offset
// list in order (first_chunk numbers only count chunks); a chunk entry covers
// (next first_chunk - its own) chunks, the last one chunk, and then, while
// samples are left, one more chunk of the last entry after another (the
// trailing run). Throws QuenloError(ParseError): at construction "empty chunk
// entries" or "sample sizes {n} != sample times {m}"; from next() when a
// sample, chunk or sample entry number runs past the end of its table.
class SampleExtractor {
 public:
  explicit SampleExtractor(SampleTables tables);
  std::optional<Sample> next();
  // The next sample whose sample entry has `format`. Samples of other entries
  // are passed over a chunk at a time without being produced, with the same
  // errors as next() would raise for them.
  std::optional<Sample> next_with_format(std::string_view format);

 private:
  bool open_chunk();
  const std::shared_ptr<const SampleEntryBox>& description_of_chunk() const;
  void require_samples(std::uint64_t count) const;
  void advance_times(std::uint64_t count);

  std::shared_ptr<const std::vector<std::shared_ptr<const SampleEntryBox>>> m_descriptions;
  SampleTables m_tables;
  std::uint64_t m_sample_count = 0;
  // Position in the chunk entries.
  std::size_t m_next_entry = 0;
  std::size_t m_entry = 0;
  std::uint64_t m_chunks_left = 0;
  // Position in the current chunk.
  bool m_in_chunk = false;
  std::uint64_t m_in_chunk_index = 0;
  std::uint64_t m_running_offset = 0;
  // Global positions.
  std::uint64_t m_s = 0;
  std::uint64_t m_c = 0;
  // The time cursor: start time of sample m_s.
  std::size_t m_time_entry = 0;
  std::uint64_t m_time_in_entry = 0;
  std::uint64_t m_time = 0;
};

inline SampleExtractor extract_samples(SampleTables tables) {
  return SampleExtractor(std::move(tables));
}

// The samples of one "stbl" payload (the stream at its first byte), times in
// ticks. Later boxes of a kind replace earlier ones; "stco" and "co64" set the
// same offset list.
SampleExtractor parse_samples_from_stbl(io::ByteSource& stream, std::int64_t maxsize = -1);

// The samples of one "trak" payload (the stream at its first byte), times in
// seconds: the first "stbl" under mdia/minf, divided by the first mdia/mdhd's
// timescale. Throws QuenloError(ParseError) "mdhd is required but not found",
// and from next() when the timescale is 0.
class TrackSamples {
 public:
  // No extractor: a track without a sample table, which has no samples.
  TrackSamples(MediaHeaderBox mdhd, std::optional<SampleExtractor> samples)
      : m_mdhd(mdhd), m_samples(std::move(samples)) {}
  std::optional<TrackSample> next();
  std::optional<TrackSample> next_with_format(std::string_view format);
  const MediaHeaderBox& mdhd() const { return m_mdhd; }

 private:
  std::optional<TrackSample> timed(std::optional<Sample> sample) const;
  MediaHeaderBox m_mdhd;
  std::optional<SampleExtractor> m_samples;
};

TrackSamples parse_samples_from_trak(io::ByteSource& stream, std::int64_t maxsize = -1);

// 1904-01-01 00:00:00 plus the seconds. Throws QuenloError(ValueError) beyond
// the year 9999.
DateTime to_datetime(std::uint64_t seconds_since_1904);

}  // namespace quenlo_tools::video::simple_mp4_parser
