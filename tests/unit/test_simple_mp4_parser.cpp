/*
 * Exercises the MP4 parser in layers, from single box headers through sibling, path and recursive
 * walks to the sample tables, their join into samples, and whole tracks. Cases build their bytes
 * with the writer helpers, open them as a source, and compare what comes out, or the kind and
 * message of the error. A walker and its caller share one source: a nested walk or a track parse
 * is given only the source and a length, so it starts where the source stands, right after the
 * header that next() just handed out. Walkers and extractors are pulled with next() until it gives
 * nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "quenlo_tools/video/simple_mp4_parser.hpp"
#include "support/expect_error.hpp"
#include "support/mp4_writer.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools::video::simple_mp4_parser {
namespace {

using namespace fixtures::mp4;
using testing::fails_with;

// Drains a walker into a vector. The element type comes from next() inside decltype, which is not
// evaluated, so working out the type consumes no item.
template <class Walker>
auto collect(Walker&& walker) {
  std::vector<std::decay_t<decltype(*walker.next())>> out;
  while (auto item = walker.next()) out.push_back(std::move(*item));
  return out;
}

std::vector<std::string> types(const std::vector<Header>& headers) {
  std::vector<std::string> out;
  for (const Header& h : headers) out.push_back(h.type);
  return out;
}

// ---- Headers and walks ------------------------------------------------------

TEST(BoxHeader, SizeForms) {
  struct Case {
    const char* name;
    std::string bytes;
    bool extend_eof;
    // The values are the header length, the type, the size field as stored, the resolved size of
    // the whole box and the payload length. The 64-bit case stores 1 in the size field and
    // resolves to 16 + 20 = 36. A box that runs to the end of an unbounded source stores 0 and has
    // payload length -1.
    Header want;
  };
  const Case cases[] = {
      {"compact", box("moov", "12345678"), false, {8, "moov", 16, 16, 8}},
      {"64-bit size", box64("mdat", std::string(20, 'x')), false, {16, "mdat", 1, 36, 20}},
      {"to the end, unbounded", box_to_end("mdat", "xyz"), true, {8, "mdat", 0, 0, -1}},
      {"nothing left: the end marker", "", false, {0, "", 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::MemorySource s(c.bytes);
    EXPECT_EQ(parse_box_header(s, -1, c.extend_eof), c.want);
  }
}

// A declared size has to cover its own header and stay inside the region, and the region's length
// counts the header too. The 30-byte payload in a region of 20 has only 20 - 8 = 12 bytes left.
// The 64-bit size of 2^40 asks for 1099511627776 - 16 = 1099511627760 bytes where 64 - 16 = 48
// remain.
TEST(BoxHeader, SizesThatDoNotFitAreRangeErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    std::int64_t maxsize;
    const char* message;
  };
  const Case cases[] = {
      {"size 0 without extend_eof", box_to_end("trak"), 100, "request 8 bytes but 0 bytes remain"},
      {"size smaller than its header", raw_box(4, "free"), -1,
       "request 8 bytes but 4 bytes remain"},
      {"payload beyond the region", box("udta", std::string(30, '\0')), 20,
       "request 30 bytes but 12 bytes remain"},
      {"64-bit size beyond the region", box64("mdat", "", 1ull << 40), 64,
       "request 1099511627760 bytes but 48 bytes remain"},
      {"64-bit size below its header", box64("mdat", "", 8), -1,
       "request 16 bytes but 8 bytes remain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::MemorySource s(c.bytes);
    EXPECT_TRUE(
        fails_with([&] { parse_box_header(s, c.maxsize); }, ErrorKind::RangeError, c.message));
  }
}

TEST(BoxWalk, SiblingsInOrderWithEverySizeForm) {
  // The last box has size 0, which is accepted because the walk below passes true for extend_eof.
  // Its payload is itself a well-formed box, so a walk that stepped into payloads would report a
  // fifth type.
  const std::string file = box("ftyp", "isom") + box64("free", "abc") + box("moov", "") +
                           box_to_end("mdat", box("fake", "not a box of this level"));
  io::MemorySource s(file);
  const auto boxes = collect(parse_boxes(s, -1, true));
  EXPECT_EQ(types(boxes), (std::vector<std::string>{"ftyp", "free", "moov", "mdat"}));
  EXPECT_EQ(boxes[1].header_size, 16u);
  EXPECT_EQ(boxes[1].maxsize, 3);
  // With no outer bound there is no length to give the open-ended box, so it stays -1.
  EXPECT_EQ(boxes[3].maxsize, -1);
}

TEST(BoxWalk, ToTheEndInsideABoundedRegionTakesWhatTheRegionHasLeft) {
  // The region is 10 + 12 + 8 = 30 bytes long. The first box and the second header use 18 of them,
  // which leaves 12 for the open-ended payload. The box that follows the region must not show up
  // in the walk.
  const std::string region = box("a   ", "12") + box_to_end("b   ", "3456") + "trailing";
  const std::string file = region + box("next", "");
  io::MemorySource s(file);
  const auto boxes = collect(parse_boxes(s, static_cast<std::int64_t>(region.size()), true));
  ASSERT_EQ(types(boxes), (std::vector<std::string>{"a   ", "b   "}));
  EXPECT_EQ(boxes[1].maxsize, 12);  // "3456" + "trailing"
}

TEST(BoxWalk, ZeroSizeNestedFailsAndEmptyRegionsEnd) {
  const std::string moov = container("moov", {box("mvhd", "x"), box_to_end("trak", "")});
  io::MemorySource s(moov);
  const Header h = *parse_boxes(s, -1, true).next();
  // The child walk has to be made while the source still stands at the start of the moov payload.
  // It passes false for extend_eof, so the size 0 that is legal at the top level becomes an error
  // here, after the intact first child has been handed out.
  BoxWalker children(s, h.maxsize, false);
  EXPECT_EQ(children.next()->type, "mvhd");
  EXPECT_TRUE(fails_with([&] { children.next(); }, ErrorKind::RangeError,
                         "request 8 bytes but 0 bytes remain"));

  const std::string empty;
  io::MemorySource e(empty);
  EXPECT_FALSE(parse_boxes(e).next());
  const std::string exact = box("a   ", "1") + box("b   ", "22");
  io::MemorySource x(exact);
  // The region is 9 + 10 = 19 bytes and the second box ends exactly on its edge, so the walk ends
  // there instead of asking for another header.
  EXPECT_EQ(collect(parse_boxes(x, static_cast<std::int64_t>(exact.size()))).size(), 2u);
}

TEST(BoxWalk, LastTopLevelBoxCutShortIsStillHandedOut) {
  const std::string whole = box("ftyp", "isom") + box("mdat", std::string(100, 'd'));
  // The whole file is 12 + 108 = 120 bytes and the cut keeps 60. The first box takes 12 and the
  // next header 8, so 40 of the 100 declared payload bytes are left.
  const std::string cut = whole.substr(0, whole.size() - 60);
  io::MemorySource s(cut);
  BoxWalker walk(s, -1, true);
  EXPECT_EQ(walk.next()->type, "ftyp");
  const Header mdat = *walk.next();
  // The header still reports the declared length. Reading the payload then gives just the bytes
  // that exist, and the walk ends without an error even though the next box would start past the
  // end of the source.
  EXPECT_EQ(mdat.maxsize, 100);
  EXPECT_EQ(read_payload(s, mdat), std::string(40, 'd'));
  EXPECT_FALSE(walk.next());
}

TEST(BoxWalk, ConsumerReadsAndNestedWalksDoNotDisturbTheWalk) {
  const std::string file =
      container("moov", {box("mvhd", "m"), container("trak", {box("tkhd", "1")}),
                         container("trak", {box("tkhd", "2")})}) +
      box("mdat", "data");
  io::MemorySource s(file);
  // The path walk has to remember its own place, because the loop below leaves the source two
  // bytes before the end of the file on every pass.
  PathWalker traks = parse_path(s, {"moov", "trak"});
  std::vector<std::string> seen;
  while (auto trak = traks.next()) {
    // Walk inside, then wander off to the end of the file before asking again.
    BoxWalker inner(s, trak->maxsize);
    const Header tkhd = *inner.next();
    seen.push_back(read_payload(s, tkhd));
    s.seek(file.size() - 2);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));

  io::MemorySource again(file);
  // An empty path matches nothing. The longer path goes through both trak boxes, so a match at one
  // level does not end the search at that level.
  EXPECT_FALSE(parse_path(again, {}).next());
  EXPECT_EQ(collect(parse_path(again, {"moov", "trak", "tkhd"})).size(), 2u);
}

TEST(BoxWalk, RecursiveWalkIsDepthFirstIntoContainersOnly) {
  const std::string file =
      box("ftyp", "") + container("moov", {container("trak", {box("tkhd", "")}),
                                           container("udta", {box("innr", "")})});
  io::MemorySource s(file);
  // The outermost boxes get depth 0, the third argument. A box is handed out before its children,
  // and only the listed types are entered: udta is reported at depth 1 but the box inside it is
  // not.
  RecursiveBoxWalker walk = parse_boxes_recursive(s, -1, 0, {"moov", "trak"});
  std::vector<std::pair<std::string, int>> seen;
  while (auto b = walk.next()) {
    seen.emplace_back(b->header.type, b->depth);
    s.seek(0);  // the walk seeks back where it needs to be
  }
  const std::vector<std::pair<std::string, int>> want = {
      {"ftyp", 0}, {"moov", 0}, {"trak", 1}, {"tkhd", 2}, {"udta", 1}};
  EXPECT_EQ(seen, want);
}

TEST(BoxWalk, NestingBeyondTheDepthLimitFails) {
  std::string file;
  // The inclusive bound wraps one box more than the limit, each around the previous one, so a
  // limit of 1000 gives 1001 nested boxes.
  for (std::size_t i = 0; i <= RecursiveBoxWalker::MAX_DEPTH; ++i) file = box("moov", file);
  io::MemorySource s(file);
  RecursiveBoxWalker walk(s, -1, 0, {"moov"});
  EXPECT_TRUE(fails_with(
      [&] {
        // The boxes above the limit are handed out normally, so the walk has to be drained to
        // reach the error.
        while (walk.next()) {
        }
      },
      ErrorKind::ParseError, "boxes nested deeper than 1000 levels"));
}

// ---- Sample-table boxes -----------------------------------------------------

std::string payload_of(const std::string& box_bytes) {
  // Drops a compact 8-byte header, so it suits only boxes written in that form. A box with a
  // 64-bit size has 16 header bytes and would leave 8 of them in the payload.
  return box_bytes.substr(8);
}

TEST(SampleTableBoxes, LayoutsAndMustBeZeroFields) {
  const SampleSizeBox fixed = parse_stsz(payload_of(stsz_fixed(512, 3)));
  EXPECT_EQ(fixed.count(), 3u);
  EXPECT_EQ(fixed.size_of(2), 512u);
  // A common size is kept as one number and size_of answers from it, so no per-sample list is
  // filled.
  EXPECT_TRUE(fixed.entry_sizes.empty());

  // Neither 2^40 nor 2^33 fits in 32 bits, so the values survive only if version 1 is read with
  // its 64-bit times.
  const MediaHeaderBox v1 = parse_mdhd(payload_of(mdhd(90000, 1ull << 40, 1, 1ull << 33)));
  EXPECT_EQ(v1.creation_time, 1ull << 33);
  EXPECT_EQ(v1.timescale, 90000u);
  EXPECT_EQ(v1.duration, 1ull << 40);

  const SampleDescriptionBox stsd_box =
      parse_stsd(payload_of(stsd({sample_entry("camm", "xyz", 7), sample_entry("gps ")})));
  ASSERT_EQ(stsd_box.entries.size(), 2u);
  EXPECT_EQ(stsd_box.entries[0].format, "camm");
  EXPECT_EQ(stsd_box.entries[0].data_reference_index, 7);
  EXPECT_EQ(stsd_box.entries[0].data, "xyz");
  EXPECT_EQ(stsd_box.entries[1].format, "gps ");

  struct Case {
    const char* name;
    std::string payload;
    // The parsers return different types. Wrapping them in a function that returns void drops the
    // result and lets them share one table.
    std::function<void(std::string_view)> parse;
    const char* message;
  };
  // The version 0 mdhd fields up to the duration take 4 × 5 = 20 bytes, so the cut falls just
  // before the 2-byte language. An stsd entry needs at least 16 bytes: the case with size 2 is
  // padded to 16 so that it passes the count check and fails on its own size, while two entries
  // need 32 bytes and only 20 remain. An entry of 400 still wants 396 after its size field.
  const Case cases[] = {
      {"stco version 1", payload_of(full_box("stco", 1, 0, be32(0))), parse_stco,
       "stco: version must be 0 but is 1"},
      {"stts version 1", payload_of(full_box("stts", 1, 0, be32(0))), parse_stts,
       "stts: version must be 0 but is 1"},
      {"mdhd flags 1", payload_of(mdhd(1000, 0, 0, 0, 1)), parse_mdhd,
       "mdhd: flags must be 0 but is 1"},
      {"mdhd cut short", payload_of(mdhd(1000)).substr(0, 20), parse_mdhd,
       "mdhd: request 2 bytes but 0 bytes remain"},
      {"stsd entry size below 4",
       payload_of(full_box("stsd", 0, 0, be32(1) + be32(2) + std::string(12, '\0'))), parse_stsd,
       "stsd: entry size 2 is smaller than its own size field"},
      {"stsd entry beyond the box",
       payload_of(full_box("stsd", 0, 0, be32(1) + be32(400) + std::string(20, 'x'))), parse_stsd,
       "stsd: request 396 bytes but 20 bytes remain"},
      {"stsd count beyond the box",
       payload_of(full_box("stsd", 0, 0, be32(2) + std::string(20, 'x'))), parse_stsd,
       "stsd: 2 entries of 16 bytes do not fit in the 20 bytes that remain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_with([&] { c.parse(c.payload); }, ErrorKind::ParseError, c.message));
  }
}

TEST(SampleTableBoxes, HugeDeclaredCountsFailBeforeAnyAllocation) {
  const std::string huge = be32(0xFFFFFFFF);
  struct Case {
    const char* name;
    std::string payload;
    std::function<void(std::string_view)> parse;
  };
  // The stsz case puts a common size of 0 before the count, which means that a list with one size
  // per sample follows, so the count has to fit the bytes left. The stts case holds one complete
  // entry, so checking for an empty rest would not be enough to refuse it.
  const Case cases[] = {
      {"stsd", payload_of(full_box("stsd", 0, 0, huge)), parse_stsd},
      {"stsz", payload_of(full_box("stsz", 0, 0, be32(0) + huge)), parse_stsz},
      {"stco", payload_of(full_box("stco", 0, 0, huge)), parse_stco},
      {"co64", payload_of(full_box("co64", 0, 0, huge)), parse_co64},
      {"stts", payload_of(full_box("stts", 0, 0, huge + be32(1) + be32(1))), parse_stts},
      {"stsc", payload_of(full_box("stsc", 0, 0, huge)), parse_stsc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_with([&] { c.parse(c.payload); }, ErrorKind::ParseError));
  }
}

// ---- The join ----------------------------------------------------------------

SampleTables tables_with(std::vector<SampleToChunkEntry> chunks, std::vector<std::uint64_t> offsets,
                         std::vector<std::uint32_t> sizes,
                         std::vector<TimeToSampleEntry> times = {}) {
  // Builds tables that agree unless a case makes them differ. Sample description indexes start at
  // 1, so 1 selects camm and 2 selects gpmd, while 0 and 3 are out of range.
  SampleTables t;
  t.descriptions = {SampleEntryBox{"camm", 1, ""}, SampleEntryBox{"gpmd", 1, ""}};
  t.chunk_entries = std::move(chunks);
  t.offsets = std::move(offsets);
  // Copied rather than moved, because the next line still needs the number of sizes. Without
  // explicit times, one run gives every sample a delta of 1, so the size and time counts match.
  t.sizes.entry_sizes = sizes;
  if (times.empty()) times = {{static_cast<std::uint32_t>(sizes.size()), 1}};
  t.time_deltas = std::move(times);
  return t;
}

std::vector<std::uint64_t> offsets_of(SampleExtractor extractor) {
  std::vector<std::uint64_t> out;
  while (auto s = extractor.next()) out.push_back(s->offset);
  return out;
}

TEST(ExtractSamples, ChunkRunsAndTheTrailingRun) {
  struct Case {
    const char* name;
    SampleTables tables;
    std::vector<std::uint64_t> offsets;
  };
  // A chunk entry holds the first chunk, the samples per chunk and the description index. In the
  // first case the run from chunk 1 to 3 covers two chunks of two samples, giving 1000, 1000 + 10,
  // 2000 and 2000 + 30, and the trailing run covers chunks 3 and 4. In the last case 9 - 7 = 2
  // chunks use the offsets 10 and 20, although numbering starts at 7.
  const Case cases[] = {
      {"two runs, the last chunk from the trailing run",
       tables_with({{1, 2, 1}, {3, 1, 1}}, {1000, 2000, 3000, 4000}, {10, 20, 30, 40, 50, 60}),
       {1000, 1010, 2000, 2030, 3000, 4000}},
      {"trailing run keeps samples of a chunk consecutive",
       tables_with({{1, 2, 1}}, {100, 200, 300}, {5, 6, 7, 8, 9, 10}),
       {100, 105, 200, 207, 300, 309}},
      {"first_chunk numbers only count chunks",
       tables_with({{7, 1, 1}, {9, 2, 1}}, {10, 20, 30}, {1, 1, 1, 1}),
       {10, 20, 30, 31}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offsets_of(SampleExtractor(c.tables)), c.offsets);
  }
}

TEST(ExtractSamples, TimesAreRunningTotalsOfTheDeltas) {
  // The field named delta holds the time since the start of the track, not a step. Three steps of
  // 100 lead to 300, the entry with count 0 adds nothing, and the next step of 50 gives 350. The
  // delta of the last sample does not show in any result.
  SampleExtractor e(tables_with({{1, 5, 1}}, {0}, {1, 1, 1, 1, 1}, {{3, 100}, {0, 7}, {2, 50}}));
  std::vector<std::uint64_t> times;
  while (auto s = e.next()) times.push_back(s->delta);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 100, 200, 300, 350}));
}

TEST(ExtractSamples, TablesThatDisagreeFail) {
  struct Case {
    const char* name;
    SampleTables tables;
    const char* message;
  };
  // With 0 samples per chunk, chunks 1 and 2 yield nothing while one sample is still owed, so the
  // search moves on to chunk 3 and finds no offset. With runs starting at 1 and 4, the first run
  // claims chunks 1 to 3 but only two offsets exist.
  const Case cases[] = {
      {"no chunk entries", tables_with({}, {0}, {1}), "empty chunk entries"},
      {"sizes and times differ", tables_with({{1, 1, 1}}, {0}, {1, 2}, {{3, 1}}),
       "sample sizes 2 != sample times 3"},
      {"0 samples per chunk in the trailing run", tables_with({{1, 0, 1}}, {0, 10}, {1}),
       "chunk 3 has no offset: the chunk offset table has 2 entries"},
      {"more chunks than offsets", tables_with({{1, 1, 1}, {4, 1, 1}}, {0, 10}, {1, 1, 1, 1}),
       "chunk 3 has no offset: the chunk offset table has 2 entries"},
      {"chunks hold more samples than the tables", tables_with({{1, 3, 1}}, {0}, {1, 1}),
       "sample 3 is beyond the 2 samples of the size and time tables"},
      {"sample description index 0", tables_with({{1, 1, 0}}, {0}, {1}),
       "sample description index 0 is outside the 2 sample entries"},
      {"sample description index beyond the entries", tables_with({{1, 1, 3}}, {0}, {1}),
       "sample description index 3 is outside the 2 sample entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Construction and draining both sit inside the lambda, so a case passes whichever of the two
    // reports the disagreement.
    EXPECT_TRUE(fails_with([&] { offsets_of(SampleExtractor(c.tables)); }, ErrorKind::ParseError,
                           c.message));
  }
}

TEST(ExtractSamples, FormatFilterGivesWhatFilteringEverySampleGives) {
  // Chunks alternate between the two sample entries, with uneven run lengths.
  SampleTables t =
      tables_with({{1, 2, 1}, {2, 3, 2}, {4, 1, 1}, {5, 2, 2}}, {0, 100, 200, 300, 400, 500, 600},
                  std::vector<std::uint32_t>(13, 4), {{6, 10}, {7, 20}});
  // The 13 samples are 2 + 3 + 3 + 1 + 2 + 2, which uses six of the seven offsets. The time step
  // changes from 10 to 20 after sample 6, inside chunk 3, so passing over chunks of the other
  // format must still add up the right time. The first gpmd sample, for example, is at offset 100
  // and time 20.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> filtered, skipped;
  SampleExtractor all(t);
  while (auto s = all.next()) {
    if (s->description->format == "gpmd") filtered.emplace_back(s->offset, s->delta);
  }
  SampleExtractor fast(t);
  while (auto s = fast.next_with_format("gpmd")) skipped.emplace_back(s->offset, s->delta);
  EXPECT_EQ(skipped, filtered);
  // Two empty lists would also be equal, so this makes sure that the comparison covered something.
  EXPECT_FALSE(skipped.empty());

  // A table claiming billions of samples of another format is passed over
  // a chunk at a time, and its disagreement is still reported.
  SampleTables huge;
  huge.descriptions = {SampleEntryBox{"avc1", 1, ""}};
  huge.chunk_entries = {{1, 0xFFFFFFFF, 1}};
  huge.offsets = {0, 1};
  huge.sizes.sample_size = 1;
  huge.sizes.sample_count = 0xFFFFFFFF;
  huge.time_deltas = {{0xFFFFFFFF, 1}};
  EXPECT_FALSE(SampleExtractor(huge).next_with_format("camm"));
  // The first chunk still claims 4294967295 samples but the tables now hold 4294967280, so sample
  // 4294967281 is the first one missing. The time run shrinks by the same amount, otherwise the
  // differing size and time counts would be reported instead.
  huge.sizes.sample_count = 0xFFFFFFF0;
  huge.time_deltas = {{0xFFFFFFF0, 1}};
  SampleExtractor skip(huge);
  EXPECT_TRUE(fails_with([&] { skip.next_with_format("camm"); }, ErrorKind::ParseError,
                         "sample 4294967281 is beyond the 4294967280 samples of the size and time "
                         "tables"));
}

// ---- Tracks and whole files --------------------------------------------------

TEST(TrackSamples, TimesInSecondsFromTheMediaTimescale) {
  // A delta of 40 ticks at 1000 ticks per second is 0.04 seconds per sample.
  Track t{.handler = "meta", .format = "camm", .timescale = 1000};
  t.samples = {"aa", "bbb", "c"};
  t.sample_delta = 40;
  const std::string file = make_mp4({t});
  io::MemorySource s(file);
  const Header trak = *parse_path(s, {"moov", "trak"}).next();
  TrackSamples samples = parse_samples_from_trak(s, trak.maxsize);
  std::vector<double> times;
  while (auto x = samples.next()) times.push_back(x->delta);
  EXPECT_EQ(times, (std::vector<double>{0.0, 0.04, 0.08}));
  EXPECT_EQ(samples.mdhd().timescale, 1000u);
}

TEST(TrackSamples, MissingMediaHeaderZeroTimescaleAndNoSampleTable) {
  {
    const std::string trak = container("trak", {container("mdia", {box("hdlr", "")})});
    io::MemorySource s(trak);
    const Header h = *parse_boxes(s).next();
    // A missing mdhd is reported while the track is being set up, before any sample is requested.
    EXPECT_TRUE(fails_with([&] { parse_samples_from_trak(s, h.maxsize); }, ErrorKind::ParseError,
                           "mdhd is required but not found"));
  }
  {
    Track t{.timescale = 0};
    t.samples = {"x"};
    const std::string file = make_mp4({t});
    io::MemorySource s(file);
    const Header h = *parse_path(s, {"moov", "trak"}).next();
    // Setting up the track succeeds with a timescale of 0 and the error comes from the first
    // next(), which is why this call stands outside the check.
    TrackSamples samples = parse_samples_from_trak(s, h.maxsize);
    EXPECT_TRUE(fails_with([&] { samples.next(); }, ErrorKind::ParseError));
  }
  {
    const std::string trak = container("trak", {container("mdia", {mdhd(1000)})});
    io::MemorySource s(trak);
    const Header h = *parse_boxes(s).next();
    // A track with a media header but no sample table is not an error; it simply has no samples.
    EXPECT_FALSE(parse_samples_from_trak(s, h.maxsize).next());
  }
}

TEST(TrackSamples, LaterChunkOffsetBoxWinsBetweenStcoAndCo64) {
  // Two samples with one per chunk make each sample start its own chunk, so the sample offsets
  // equal the chunk offset table and show which box was used.
  const std::string tables =
      stsd({sample_entry("camm")}) + stts({{2, 1}}) + stsc({{1, 1, 1}}) + stsz_fixed(4, 2);
  const std::string co64_last = box("stbl", tables + stco({10, 20}) + co64({1ull << 33, 5}));
  const std::string stco_last = box("stbl", tables + co64({1ull << 33, 5}) + stco({10, 20}));
  for (const auto& [name, table, want] :
       {std::tuple{"co64 last", co64_last, std::vector<std::uint64_t>{1ull << 33, 5}},
        std::tuple{"stco last", stco_last, std::vector<std::uint64_t>{10, 20}}}) {
    SCOPED_TRACE(name);
    io::MemorySource s(table);
    const Header h = *parse_boxes(s).next();
    EXPECT_EQ(offsets_of(parse_samples_from_stbl(s, h.maxsize)), want);
  }
}

// Every sample of every track, read back from its offset, is the data the
// writer put there: offsets, sizes and the sample-to-chunk join agree.
TEST(TrackSamples, SamplesOfWrittenFilesPointAtTheirData) {
  Track video{.handler = "vide", .format = "avc1", .samples_per_chunk = 3};
  Track telemetry{.handler = "meta", .format = "camm", .samples_per_chunk = 2};
  // The samples differ in both length and letter, from 3 bytes of 'a' to 10 bytes of 'h', so a
  // wrong offset or size cannot yield matching data. Eight samples at 3 per chunk, and five at 2,
  // do not divide evenly.
  for (int i = 0; i < 8; ++i)
    video.samples.push_back(
        std::string(static_cast<std::size_t>(i + 3), static_cast<char>('a' + i)));
  for (int i = 0; i < 5; ++i) telemetry.samples.push_back("t" + std::to_string(i));
  struct Case {
    const char* name;
    Mp4Options options;
    bool co64;
  };
  const Case cases[] = {
      {"moov first, stco", {}, false},
      {"moov last, 64-bit mdat, co64", {.moov_first = false, .large_mdat = true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    video.co64 = telemetry.co64 = c.co64;
    const std::vector<Track> tracks{video, telemetry};
    const std::string file = make_mp4(tracks, c.options);
    io::MemorySource s(file);
    PathWalker traks = parse_path(s, {"moov", "trak"});
    for (const Track& t : tracks) {
      const Header h = *traks.next();
      TrackSamples samples = parse_samples_from_trak(s, h.maxsize);
      std::vector<std::string> data;
      while (auto x = samples.next()) {
        EXPECT_EQ(x->description->format, t.format);
        // The data is cut from the file's bytes directly, so the check rests on the reported
        // offset and size alone.
        data.push_back(file.substr(static_cast<std::size_t>(x->offset), x->size));
      }
      EXPECT_EQ(data, t.samples);
    }
    EXPECT_FALSE(traks.next());
  }
}

// Walking a large file reads box headers and sample tables, never media.
TEST(TrackSamples, WalkingALargeFileReadsNoMediaPayload) {
  testing::TestDir dir;
  std::vector<Track> tracks(2);
  tracks[0].sample_sizes.assign(400, 512 * 1024);  // 200 MiB of video, written as a hole
  tracks[1].handler = "meta";
  tracks[1].format = "camm";
  tracks[1].sample_sizes.assign(400, 64);
  const Mp4Options options{.moov_first = false};
  // The layout tells where the media lies, so it has to be computed from the same tracks and
  // options as the file written next.
  const Mp4Layout layout = layout_mp4(tracks, options);
  write_mp4(dir / "big.mp4", tracks, options);

  io::FileSource file((dir / "big.mp4").string());
  io::CountingSource counting(file);
  RecursiveBoxWalker all(counting, -1, 0, {"moov", "trak", "mdia", "minf", "stbl"});
  while (all.next()) {
  }
  std::size_t samples = 0;
  // The recursive walk leaves the source wherever it ended, and the path walk starts from the
  // current position.
  counting.seek(0);
  PathWalker traks = parse_path(counting, {"moov", "trak"});
  while (auto trak = traks.next()) {
    TrackSamples s = parse_samples_from_trak(counting, trak->maxsize);
    while (s.next()) ++samples;
  }
  EXPECT_EQ(samples, 800u);
  const std::uint64_t media_begin = layout.mdat_payload_offset;
  const std::uint64_t media_end = media_begin + layout.mdat_payload_size;
  for (const auto& [at, n] : counting.reads()) {
    // Tests whether the half-open ranges [at, at + n) and [media_begin, media_end) overlap. An
    // empty read inside the media touches no byte, hence n > 0. The range starts after the mdat
    // header, which a walk has to read.
    EXPECT_FALSE(n > 0 && at < media_end && at + n > media_begin)
        << "read of " << n << " at " << at;
  }
  // Headers plus the moov's tables: a few kilobytes, whatever the media size.
  EXPECT_LT(counting.bytes_read(), 2 * layout.tail.size() + 4096);
}

TEST(TrackSamples, EveryPrefixOfAFileParsesOrFailsCleanly) {
  Track video{.samples_per_chunk = 2};
  Track telemetry{.handler = "meta", .format = "camm"};
  video.samples = {"v1", "v22", "v333"};
  telemetry.samples = {"t1", "t2"};
  const std::string file = make_mp4({video, telemetry});
  // Runs from the empty prefix up to the complete file. A QuenloError is an accepted outcome, but
  // any other exception leaves the loop and fails the test.
  for (std::size_t n = 0; n <= file.size(); ++n) {
    const std::string prefix = file.substr(0, n);
    io::MemorySource s(prefix);
    try {
      PathWalker traks = parse_path(s, {"moov", "trak"});
      while (auto trak = traks.next()) {
        TrackSamples samples = parse_samples_from_trak(s, trak->maxsize);
        while (auto x = samples.next()) {
          // A prefix can hold complete tables and still end before the media they point to, so
          // this seek may go past the end and the read may return fewer bytes than asked for.
          s.seek(x->offset);
          s.read_up_to(x->size);
        }
      }
    } catch (const QuenloError&) {
    }
  }
}

TEST(ToDatetime, SecondsSince1904) {
  EXPECT_EQ(to_datetime(0), *make_date(1904, 1, 1));
  // From 1904 to 1970 there are 66 years with 17 leap days, which is 24107 days or 2082844800
  // seconds. The upper limit is the last second of year 9999, and one second more is a ValueError.
  EXPECT_EQ(to_datetime(2082844800), UNIX_EPOCH);
  EXPECT_EQ(to_display(to_datetime(255485145599)), "9999-12-31 23:59:59");
  EXPECT_TRUE(fails_with([] { to_datetime(255485145600); }, ErrorKind::ValueError));
}

}  // namespace
}  // namespace quenlo_tools::video::simple_mp4_parser
