/*
 * Walks the boxes of an MP4 file and joins a track's sample tables into samples with a
 * description, offset, size and start time. BoxWalker steps through the boxes of one level with
 * parse_box_header; RecursiveBoxWalker and PathWalker each keep a stack of such walkers, one for
 * each open level. parse_samples_from_trak finds the media header and the sample table by path,
 * the table parsers decode the payloads, and SampleExtractor joins them one sample at a time. The
 * walkers share the caller's stream and seek by positions they saved, so a payload may be read
 * between two steps. TrackSamples turns the track's time units into seconds.
 */
#include "quenlo_tools/video/simple_mp4_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/byte_reader.hpp"
#include "quenlo_tools/support/endian.hpp"

namespace quenlo_tools::video::simple_mp4_parser {
namespace {

// Marks a region whose length is not known. check_bound refuses any lower number.
constexpr std::int64_t UNBOUNDED = -1;

[[noreturn]] void throw_range(std::uint64_t size, std::int64_t bound) {
  throw QuenloError(ErrorKind::RangeError,
                    fmt::format("request {} bytes but {} bytes remain", size, bound));
}

[[noreturn]] void throw_parse(const std::string& message) {
  throw QuenloError(ErrorKind::ParseError, message);
}

void check_bound(std::int64_t bound) {
  if (bound < UNBOUNDED) {
    throw QuenloError(ErrorKind::ValueError, fmt::format("got size=0 bound={}", bound));
  }
}

// Reads within a region: never more than the bytes it has left, and what was
// obtained is taken off them. A short read is not an error by itself.
class BoundedReads {
 public:
  BoundedReads(io::ByteSource& stream, std::int64_t left) : m_stream(stream), m_left(left) {}

  std::size_t read(unsigned char* out, std::size_t n) {
    // A region with 3 bytes left gives at most 3 of the 4 asked for, and at 0 the stream is not
    // touched.
    if (m_left != UNBOUNDED) n = static_cast<std::size_t>(std::min<std::int64_t>(m_left, n));
    const std::size_t got = n == 0 ? 0 : m_stream.read(out, n);
    if (m_left != UNBOUNDED) m_left -= static_cast<std::int64_t>(got);
    return got;
  }
  std::int64_t left() const { return m_left; }

 private:
  io::ByteSource& m_stream;
  std::int64_t m_left;
};

bool is_one_of(const std::string& type, const std::vector<std::string>& types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// The version and flags that start every sample-table layout, into `box`;
// flags must be 0.
template <typename Box>
void read_full_box(io::ByteReader& r, Box& box) {
  box.version = r.read<io::u8>();
  box.flags = r.read_u24();
  r.expect_zero("flags", box.flags);
}

}  // namespace

// ---- Box walks ----------------------------------------------------------------

Header parse_box_header(io::ByteSource& stream, std::int64_t maxsize, bool extend_eof) {
  check_bound(maxsize);
  BoundedReads reads(stream, maxsize);
  unsigned char buf[8];

  const std::size_t size_len = reads.read(buf, 4);
  Header h;
  // At the end of the region size_len may be below 4; only the bytes obtained are decoded.
  h.size32 = static_cast<std::uint32_t>(io::big_endian_value(buf, size_len));
  const std::size_t type_len = reads.read(buf, 4);
  h.type.assign(reinterpret_cast<const char*>(buf), type_len);
  h.box_size = h.size32;
  std::size_t large_len = 0;
  // A 32-bit size of 1 says that the real size follows the type as 64 bits, which makes the header
  // 16 bytes long instead of 8.
  if (h.size32 == 1) {
    large_len = reads.read(buf, 8);
    h.box_size = io::big_endian_value(buf, large_len);
  }
  h.header_size = static_cast<std::uint32_t>(size_len + type_len + large_len);
  // Not one byte was left, so the level is finished. A box whose size field is 0 still has a
  // header of 8 bytes and cannot be taken for this.
  if (h.header_size == 0) return Header{};  // the end marker

  // Size 0 means that the box reaches to the end of its region, so its payload is whatever is
  // left, or UNBOUNDED when the region is. Without extend_eof such a box goes on to the next test
  // and fails there, as 0 is less than the header.
  if (extend_eof && h.size32 == 0) {
    h.maxsize = reads.left();
    return h;
  }
  // The size counts the header as well, so a box of size 5 with a header of 8 bytes is an error.
  // The test also keeps the subtraction below from wrapping; a size of 24 leaves a payload of 16.
  if (h.box_size < h.header_size) throw_range(h.header_size, static_cast<std::int64_t>(h.box_size));
  const std::uint64_t payload = h.box_size - h.header_size;
  // The header has already been taken off what is left, so only the payload is compared.
  if (maxsize != UNBOUNDED && payload > static_cast<std::uint64_t>(reads.left())) {
    throw_range(payload, reads.left());
  }
  // Only reachable at an unbounded level: no file holds 8 EiB.
  if (payload > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw_range(payload, std::numeric_limits<std::int64_t>::max());
  }
  h.maxsize = static_cast<std::int64_t>(payload);
  return h;
}

// The stream must stand at the start of the payload, where parse_box_header and the walkers' next
// leave it.
std::string read_payload(io::ByteSource& stream, const Header& header) {
  const std::uint64_t want = header.maxsize == UNBOUNDED
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : static_cast<std::uint64_t>(header.maxsize);
  return stream.read_up_to(want);
}

// The start, by default the present position, is only noted here and sought by the first next. The
// stream may be moved in between.
BoxWalker::BoxWalker(io::ByteSource& stream, std::int64_t maxsize, bool extend_eof,
                     std::optional<std::uint64_t> start)
    : m_stream(&stream),
      m_left(maxsize),
      m_extend_eof(extend_eof),
      m_start(start ? *start : stream.tell()) {
  check_bound(maxsize);
}

// Moves on from the start of the box returned last and not from where the stream stands, so the
// caller may read or seek at will between two calls.
std::optional<Header> BoxWalker::next() {
  if (m_done) return std::nullopt;
  if (m_current) {
    const Header& h = *m_current;
    // This box takes up the rest of its region, so the step goes to the region's end and the next
    // header read finds nothing. In an unbounded region the end is that of the stream, but never
    // before the end of the box's own header.
    if (m_extend_eof && h.size32 == 0) {
      if (m_left == UNBOUNDED) {
        m_stream->seek(std::max(m_stream->size(), m_box_start + h.header_size));
      } else {
        // m_left is lowered only when the walk leaves a box, so here it still counts from the
        // start of this one, and the sum is the end of the region.
        m_stream->seek(m_box_start + static_cast<std::uint64_t>(m_left));
        m_left = 0;
      }
    } else {
      if (m_left != UNBOUNDED) {
        if (h.box_size > static_cast<std::uint64_t>(m_left)) throw_range(h.box_size, m_left);
        // The whole box comes off, header included: a box of 40 bytes in a region of 100 leaves
        // 60.
        m_left -= static_cast<std::int64_t>(h.box_size);
      }
      m_stream->seek(m_box_start + h.box_size);  // wraps only past 2^64: caught below
    }
    // A position that did not advance would bring the same boxes round again without end. m_done
    // is set before the throw, so a further call ends the walk.
    if (m_stream->tell() <= m_box_start) {
      m_done = true;
      throw_parse("must move");
    }
  } else {
    m_stream->seek(m_start);
  }
  m_box_start = m_stream->tell();
  Header h = parse_box_header(*m_stream, m_left, m_extend_eof);
  if (h.header_size == 0) {
    m_done = true;
    m_current.reset();
    return std::nullopt;
  }
  m_current = h;
  return h;
}

RecursiveBoxWalker::RecursiveBoxWalker(io::ByteSource& stream, std::int64_t maxsize, int depth,
                                       std::vector<std::string> box_list_types)
    : m_stream(&stream), m_box_list_types(std::move(box_list_types)) {
  // Only a walk that starts at depth 0 accepts a box of size 0 that reaches to the end. The depth
  // given is also the one reported for the boxes of the first level.
  m_stack.push_back({BoxWalker(stream, maxsize, depth == 0), depth});
}

std::optional<BoxAtDepth> RecursiveBoxWalker::next() {
  // The descent into a container waits until the next call, so the container is returned before
  // its children. Its payload offset was saved, so the caller may have moved the stream since.
  if (m_descend) {
    if (m_stack.size() >= MAX_DEPTH) {
      m_stack.clear();
      throw_parse(fmt::format("boxes nested deeper than {} levels", MAX_DEPTH));
    }
    m_stack.push_back({BoxWalker(*m_stream, m_descend->maxsize, false, m_descend->payload_offset),
                       m_descend->depth + 1});
    m_descend.reset();
  }
  while (!m_stack.empty()) {
    std::optional<Header> h = m_stack.back().walker.next();
    if (!h) {
      // The level is done. The parent's walker then steps over the whole container from its own
      // saved start, wherever the children left the stream.
      m_stack.pop_back();
      continue;
    }
    const int depth = m_stack.back().depth;
    if (is_one_of(h->type, m_box_list_types)) {
      // The header has just been read, so the stream's position is the start of the payload.
      m_descend = Descend{m_stream->tell(), h->maxsize, depth};
    }
    return BoxAtDepth{std::move(*h), depth};
  }
  return std::nullopt;
}

PathWalker::PathWalker(io::ByteSource& stream, std::vector<std::string> path, std::int64_t maxsize,
                       int depth)
    : m_stream(&stream), m_path(std::move(path)) {
  // An empty path leaves the stack empty, so next finds nothing. The second member is the index in
  // the path of the type that the level looks for.
  if (!m_path.empty()) m_stack.push_back({BoxWalker(stream, maxsize, depth == 0), 0});
}

std::optional<Header> PathWalker::next() {
  while (!m_stack.empty()) {
    std::optional<Header> h = m_stack.back().walker.next();
    if (!h) {
      m_stack.pop_back();
      continue;
    }
    const std::size_t index = m_stack.back().index;
    if (h->type != m_path[index]) continue;
    // The stream now stands at the payload of the match, which callers read or walk from there.
    // The stack is kept, so a further call looks for more matches among the following siblings and
    // then those of the parents.
    if (index + 1 == m_path.size()) return h;
    m_stack.push_back({BoxWalker(*m_stream, h->maxsize, false), index + 1});
  }
  return std::nullopt;
}

// ---- Sample-table boxes -------------------------------------------------------

MediaHeaderBox parse_mdhd(std::string_view payload) {
  io::ByteReader r(payload, "mdhd");
  MediaHeaderBox box;
  read_full_box(r, box);
  // Version 1 widens the two times and the duration to 64 bits, while the timescale keeps 32. Any
  // other version is read in the 32-bit layout.
  if (box.version == 1) {
    box.creation_time = r.read<io::ub64>();
    box.modification_time = r.read<io::ub64>();
    box.timescale = r.read<io::ub32>();
    box.duration = r.read<io::ub64>();
  } else {
    box.creation_time = r.read<io::ub32>();
    box.modification_time = r.read<io::ub32>();
    box.timescale = r.read<io::ub32>();
    box.duration = r.read<io::ub32>();
  }
  box.language = r.read<io::ub16>();
  r.skip(2);  // pre_defined
  return box;
}

SampleDescriptionBox parse_stsd(std::string_view payload) {
  io::ByteReader r(payload, "stsd");
  SampleDescriptionBox box;
  read_full_box(r, box);
  // An entry holds at least its size, format, reserved bytes and index.
  constexpr std::size_t MIN_ENTRY = 16;
  // The smallest entry is 4 + 4 + 6 + 2 bytes. The count comes from the file, so it is checked
  // before it sizes the reserve below.
  const std::size_t count = r.checked_count(r.read<io::ub32>(), MIN_ENTRY);
  box.entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t entry_size = r.read<io::ub32>();
    // The size includes its own 4 bytes, so a smaller one would make the subtraction below wrap to
    // a huge length.
    if (entry_size < 4) {
      throw_parse(
          fmt::format("stsd: entry size {} is smaller than its own size field", entry_size));
    }
    // A reader of its own keeps the reads inside the entry, and the outer reader moves on by the
    // full size whatever the entry holds. A size of 40 leaves 36 bytes: 4 of format, 6 reserved, 2
    // of index and 24 of data.
    io::ByteReader e(r.bytes(entry_size - 4), "stsd entry");
    SampleEntryBox entry;
    entry.format = std::string(e.bytes(4));
    e.skip(6);  // reserved
    entry.data_reference_index = e.read<io::ub16>();
    entry.data = std::string(e.rest());
    box.entries.push_back(std::move(entry));
  }
  return box;
}

SampleSizeBox parse_stsz(std::string_view payload) {
  io::ByteReader r(payload, "stsz");
  SampleSizeBox box;
  read_full_box(r, box);
  box.sample_size = r.read<io::ub32>();
  box.sample_count = r.read<io::ub32>();
  // A size other than 0 holds for all samples and no table follows it; 0 means that each sample
  // has its own entry.
  if (box.sample_size == 0) {
    const std::size_t count = r.checked_count(box.sample_count, 4);
    box.entry_sizes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) box.entry_sizes.push_back(r.read<io::ub32>());
  }
  return box;
}

namespace {

// The layout the four tables share: a full box of version 0, an entry count,
// then the entries, each read as `Field` and turned into the box's entry.
template <class Box, class Field, class Convert>
Box parse_entry_table(std::string_view payload, std::string_view name, Convert convert) {
  io::ByteReader r(payload, name);
  Box box;
  read_full_box(r, box);
  r.expect_zero("version", box.version);
  // sizeof(Field) is taken as the entry's size in the file, so a Field must have no padding.
  const std::size_t count = r.checked_count(r.read<io::ub32>(), sizeof(Field));
  box.entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) box.entries.push_back(convert(r.read<Field>()));
  return box;
}

// Both widths end up as 64-bit offsets in the same box type, so the join need not know which table
// the file had.
template <class Field>
ChunkOffsetBox parse_chunk_offsets(std::string_view payload, std::string_view name) {
  return parse_entry_table<ChunkOffsetBox, Field>(
      payload, name, [](const Field& offset) -> std::uint64_t { return offset; });
}

}  // namespace

ChunkOffsetBox parse_stco(std::string_view payload) {
  return parse_chunk_offsets<io::ub32>(payload, "stco");
}

ChunkOffsetBox parse_co64(std::string_view payload) {
  return parse_chunk_offsets<io::ub64>(payload, "co64");
}

TimeToSampleBox parse_stts(std::string_view payload) {
  struct Entry {
    io::ub32 sample_count;
    io::ub32 sample_delta;
  };
  static_assert(sizeof(Entry) == 8);
  return parse_entry_table<TimeToSampleBox, Entry>(payload, "stts", [](const Entry& e) {
    return TimeToSampleEntry{e.sample_count, e.sample_delta};
  });
}

SampleToChunkBox parse_stsc(std::string_view payload) {
  struct Entry {
    io::ub32 first_chunk;
    io::ub32 samples_per_chunk;
    io::ub32 sample_description_index;
  };
  static_assert(sizeof(Entry) == 12);
  return parse_entry_table<SampleToChunkBox, Entry>(payload, "stsc", [](const Entry& e) {
    return SampleToChunkEntry{e.first_chunk, e.samples_per_chunk, e.sample_description_index};
  });
}

// ---- The join -------------------------------------------------------------------

SampleExtractor::SampleExtractor(SampleTables tables) : m_tables(std::move(tables)) {
  if (m_tables.chunk_entries.empty()) throw_parse("empty chunk entries");
  // Counted without expanding the tables; a sum beyond 2^64 cannot match any
  // size table, so saturating it keeps the comparison right.
  std::uint64_t times = 0;
  for (const TimeToSampleEntry& e : m_tables.time_deltas) {
    // The room left is compared before adding, because the sum itself could wrap and then look
    // small.
    times = e.sample_count > std::numeric_limits<std::uint64_t>::max() - times
                ? std::numeric_limits<std::uint64_t>::max()
                : times + e.sample_count;
  }
  m_sample_count = m_tables.sizes.count();
  // From here on m_sample_count limits both tables, and reading a size or a time relies on their
  // agreement. Time entries of 3 and 2 samples need exactly 5 sizes.
  if (m_sample_count != times) {
    throw_parse(fmt::format("sample sizes {} != sample times {}", m_sample_count, times));
  }
  auto descriptions = std::make_shared<std::vector<std::shared_ptr<const SampleEntryBox>>>();
  descriptions->reserve(m_tables.descriptions.size());
  for (SampleEntryBox& d : m_tables.descriptions) {
    // The entries move into shared pointers, so samples can share one description instead of
    // copying its data. Lookups go through m_descriptions from then on, and the emptied originals
    // are cleared.
    descriptions->push_back(std::make_shared<const SampleEntryBox>(std::move(d)));
  }
  m_tables.descriptions.clear();
  m_descriptions = std::move(descriptions);
}

// Moves to the next chunk, setting its table entry and offset, or returns false when the entries
// are used up and no samples remain. It does not look at samples left in the chunk it leaves, so
// callers finish or skip those first.
bool SampleExtractor::open_chunk() {
  const std::size_t entries = m_tables.chunk_entries.size();
  for (;;) {
    if (m_chunks_left > 0) {
      --m_chunks_left;
      break;
    }
    if (m_next_entry < entries) {
      m_entry = m_next_entry++;
      if (m_entry + 1 < entries) {
        const auto own = static_cast<std::int64_t>(m_tables.chunk_entries[m_entry].first_chunk);
        const auto next =
            static_cast<std::int64_t>(m_tables.chunk_entries[m_entry + 1].first_chunk);
        // A run ends where the next entry begins: first chunks 1 and 4 give the first entry 3
        // chunks. An entry whose successor does not start later gets none and is passed over.
        m_chunks_left = next > own ? static_cast<std::uint64_t>(next - own) : 0;
      } else {
        // The last entry has no successor to end its run. One chunk is opened in any case, and the
        // trailing run below repeats the entry while samples remain.
        m_chunks_left = 1;
      }
      continue;
    }
    // The trailing run: one more chunk of the last entry while samples remain.
    if (m_s < m_sample_count) {
      m_entry = entries - 1;
      break;
    }
    m_in_chunk = false;
    return false;
  }
  // m_c is the 0-based number of the chunk to open; the message counts from 1. The test also ends
  // a trailing run whose entry has 0 samples per chunk, which would otherwise never use up the
  // samples.
  if (m_c >= m_tables.offsets.size()) {
    m_in_chunk = false;
    throw_parse(fmt::format("chunk {} has no offset: the chunk offset table has {} entries",
                            m_c + 1, m_tables.offsets.size()));
  }
  m_running_offset = m_tables.offsets[static_cast<std::size_t>(m_c)];
  ++m_c;
  m_in_chunk = true;
  m_in_chunk_index = 0;
  return true;
}

const std::shared_ptr<const SampleEntryBox>& SampleExtractor::description_of_chunk() const {
  const std::uint32_t index = m_tables.chunk_entries[m_entry].sample_description_index;
  // The file counts descriptions from 1, so 0 names none and index 1 is the first element of the
  // vector.
  if (index == 0 || index > m_descriptions->size()) {
    throw_parse(fmt::format("sample description index {} is outside the {} sample entries", index,
                            m_descriptions->size()));
  }
  return (*m_descriptions)[index - 1];
}

void SampleExtractor::require_samples(std::uint64_t count) const {
  // m_s cannot exceed m_sample_count, because it grows only after this test, so the subtraction
  // does not wrap.
  if (count > m_sample_count - m_s) {
    throw_parse(fmt::format("sample {} is beyond the {} samples of the size and time tables",
                            m_sample_count + 1, m_sample_count));
  }
}

// Keeps m_time at the start time of sample m_s, so it must be called with exactly the number of
// samples m_s moved by. It takes whole runs at once: with entries of 3 samples at 10 and 2 at 20,
// advancing 4 from the start gives 3 * 10 + 1 * 20 = 50, where the fifth sample begins.
void SampleExtractor::advance_times(std::uint64_t count) {
  while (count > 0 && m_time_entry < m_tables.time_deltas.size()) {
    const TimeToSampleEntry& e = m_tables.time_deltas[m_time_entry];
    const std::uint64_t take = std::min<std::uint64_t>(count, e.sample_count - m_time_in_entry);
    m_time += take * e.sample_delta;
    m_time_in_entry += take;
    count -= take;
    // An entry with a count of 0 also ends here, after a take of 0, so it cannot hold up the loop.
    if (m_time_in_entry == e.sample_count) {
      ++m_time_entry;
      m_time_in_entry = 0;
    }
  }
}

std::optional<Sample> SampleExtractor::next() {
  for (;;) {
    if (m_in_chunk && m_in_chunk_index < m_tables.chunk_entries[m_entry].samples_per_chunk) {
      const auto& description = description_of_chunk();
      require_samples(1);
      // Built before the counters move, because the offset and time in them are those of this
      // sample. Samples lie one after another in their chunk: a chunk at 1000 with sizes 50 and 70
      // gives offsets 1000 and 1050. The last value is the start time in track units.
      Sample sample{description, m_running_offset, m_tables.sizes.size_of(m_s), m_time};
      m_running_offset += sample.size;
      ++m_in_chunk_index;
      ++m_s;
      advance_times(1);
      return sample;
    }
    // A chunk with 0 samples per chunk falls through to here again, and the next one is opened.
    if (!open_chunk()) return std::nullopt;
  }
}

std::optional<Sample> SampleExtractor::next_with_format(std::string_view format) {
  for (;;) {
    const std::uint32_t per_chunk =
        m_in_chunk ? m_tables.chunk_entries[m_entry].samples_per_chunk : 0;
    if (m_in_chunk && m_in_chunk_index < per_chunk) {
      // A chunk has one description for all its samples, so the format is decided for the chunk as
      // a whole. next finds the same chunk open and produces its sample without opening another.
      if (description_of_chunk()->format == format) return next();
      // Pass over the rest of the chunk without producing it.
      const std::uint64_t rest = per_chunk - m_in_chunk_index;
      require_samples(rest);
      m_s += rest;
      // The time must count skipped samples too, or later ones would start too early. The running
      // offset can stay as it is, since open_chunk sets it anew.
      advance_times(rest);
      m_in_chunk_index = per_chunk;
      continue;
    }
    if (!open_chunk()) return std::nullopt;
  }
}

namespace {

// The sample table's children that are read, each into its place in the
// tables; any other child is passed over without reading its payload.
struct TableBox {
  std::string_view type;
  void (*read)(std::string_view payload, SampleTables& tables);
};

// "stco" and "co64" fill the same table, and a later box replaces what an earlier one of its kind
// stored.
constexpr TableBox TABLE_BOXES[] = {
    {"stsd", [](std::string_view p, SampleTables& t) { t.descriptions = parse_stsd(p).entries; }},
    {"stsz", [](std::string_view p, SampleTables& t) { t.sizes = parse_stsz(p); }},
    {"stco", [](std::string_view p, SampleTables& t) { t.offsets = parse_stco(p).entries; }},
    {"co64", [](std::string_view p, SampleTables& t) { t.offsets = parse_co64(p).entries; }},
    {"stsc", [](std::string_view p, SampleTables& t) { t.chunk_entries = parse_stsc(p).entries; }},
    {"stts", [](std::string_view p, SampleTables& t) { t.time_deltas = parse_stts(p).entries; }},
};

}  // namespace

SampleExtractor parse_samples_from_stbl(io::ByteSource& stream, std::int64_t maxsize) {
  SampleTables tables;
  BoxWalker children(stream, maxsize, false);
  while (std::optional<Header> h = children.next()) {
    const auto box = std::find_if(std::begin(TABLE_BOXES), std::end(TABLE_BOXES),
                                  [&](const TableBox& b) { return b.type == h->type; });
    if (box == std::end(TABLE_BOXES)) continue;
    box->read(read_payload(stream, *h), tables);
  }
  // A child that was absent leaves its table empty. The constructor refuses an empty chunk table,
  // and size and time tables that disagree.
  return SampleExtractor(std::move(tables));
}

std::optional<TrackSample> TrackSamples::timed(std::optional<Sample> sample) const {
  if (!sample) return std::nullopt;
  // Tested only once there is a sample, so a track without samples may have a timescale of 0.
  if (m_mdhd.timescale == 0) {
    throw_parse("mdhd timescale is 0: the track's sample times cannot be computed");
  }
  // Here delta is the start time summed from the time table, not the length of one sample: 90000
  // at a timescale of 30000 is 3 seconds.
  return TrackSample{std::move(sample->description), sample->offset, sample->size,
                     static_cast<double>(sample->delta) / m_mdhd.timescale};
}

std::optional<TrackSample> TrackSamples::next() {
  // Absent when the track has no sample table; it then ends at once without an error.
  if (!m_samples) return std::nullopt;
  return timed(m_samples->next());
}

std::optional<TrackSample> TrackSamples::next_with_format(std::string_view format) {
  if (!m_samples) return std::nullopt;
  return timed(m_samples->next_with_format(format));
}

TrackSamples parse_samples_from_trak(io::ByteSource& stream, std::int64_t maxsize) {
  const std::uint64_t start = stream.tell();
  std::optional<MediaHeaderBox> mdhd;
  {
    PathWalker walk(stream, {"mdia", "mdhd"}, maxsize, 0);
    if (std::optional<Header> h = walk.next()) mdhd = parse_mdhd(read_payload(stream, *h));
  }
  if (!mdhd) throw_parse("mdhd is required but not found");
  // The second walk covers the same range as the first, which left the stream somewhere inside it.
  // A walker takes its start from the stream when it is built, so the seek has to come before.
  stream.seek(start);
  PathWalker walk(stream, {"mdia", "minf", "stbl"}, maxsize, 0);
  std::optional<Header> stbl = walk.next();
  if (!stbl) return TrackSamples(*mdhd, std::nullopt);  // no sample table, no samples
  // The walk has left the stream at the payload of the sample table. The samples are worked out
  // from the decoded tables alone, so the result needs the stream no more.
  return TrackSamples(*mdhd, parse_samples_from_stbl(stream, stbl->maxsize));
}

DateTime to_datetime(std::uint64_t seconds_since_1904) {
  namespace chr = std::chrono;
  constexpr auto BASE = chr::sys_days{chr::year{1904} / 1 / 1};
  // The last second of the year 9999: the seconds up to the start of 10000, less one.
  constexpr auto MAX_SECONDS = static_cast<std::uint64_t>(
      chr::seconds{chr::sys_days{chr::year{10000} / 1 / 1} - BASE}.count() - 1);
  // Must come before the cast below, since a 64-bit time can exceed the signed range.
  // 2'082'844'800 seconds passes and gives 1970-01-01.
  if (seconds_since_1904 > MAX_SECONDS) {
    throw QuenloError(
        ErrorKind::ValueError,
        fmt::format("time {} seconds after 1904 is out of range", seconds_since_1904));
  }
  return DateTime{BASE} + chr::seconds{static_cast<std::int64_t>(seconds_since_1904)};
}

}  // namespace quenlo_tools::video::simple_mp4_parser
