#pragma once
// MP4 files built in code, for tests and benchmarks: single boxes in every
// size form (compact, 64-bit, "to the end"), the sample-table boxes, and whole
// files whose moov (mvhd, one trak per track with tkhd, mdia/mdhd/hdlr,
// minf/<media header>/dinf/stbl) describes samples laid out in an mdat. Sizes
// can lie on purpose: the raw forms write what they are told.
//
//   auto file = make_mp4({Track{.handler = "meta", .format = "camm",
//                               .samples = {camm_type5(...), ...}}});
//
// Large files: write_mp4 writes only the bytes that are not sample data and
// leaves the sample regions as holes, so a 4 GB file costs a few kilobytes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo_tools::fixtures::mp4 {

// ---- Numbers ----------------------------------------------------------------
std::string be16(std::uint16_t v);
std::string be24(std::uint32_t v);
std::string be32(std::uint32_t v);
std::string be64(std::uint64_t v);
std::string le16(std::uint16_t v);
std::string le32(std::uint32_t v);
std::string le_f32(float v);
std::string le_f64(double v);

// ---- Boxes ------------------------------------------------------------------
// Compact 32-bit size (the payload must be below 4 GiB - 8).
std::string box(std::string_view type, std::string_view payload = {});
// The payloads of `children` joined.
std::string container(std::string_view type, const std::vector<std::string>& children);
// size32 = 1 and the 64-bit size, or that size as given when `box_size` is set.
std::string box64(std::string_view type, std::string_view payload, std::uint64_t box_size = 0);
// size32 = 0: the box runs to the end of its region.
std::string box_to_end(std::string_view type, std::string_view payload = {});
// Any size32 at all, followed by the type and payload.
std::string raw_box(std::uint32_t size32, std::string_view type, std::string_view payload = {});
// version u8, flags u24, then the payload.
std::string full_box(std::string_view type, std::uint8_t version, std::uint32_t flags,
                     std::string_view payload = {});

// ---- Sample-table boxes -----------------------------------------------------
std::string mdhd(std::uint32_t timescale, std::uint64_t duration = 0, std::uint8_t version = 0,
                 std::uint64_t creation_time = 0, std::uint32_t flags = 0);
// One sample entry: size, format, 6 reserved bytes, data_reference_index, data.
std::string sample_entry(std::string_view format, std::string_view data = {},
                         std::uint16_t data_reference_index = 1);
std::string stsd(const std::vector<std::string>& entries);
std::string stsz_fixed(std::uint32_t sample_size, std::uint32_t sample_count);
std::string stsz_table(const std::vector<std::uint32_t>& sizes);
std::string stco(const std::vector<std::uint64_t>& offsets);  // each must fit 32 bits
std::string co64(const std::vector<std::uint64_t>& offsets);
std::string stts(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& count_delta);
struct ChunkRun {
  std::uint32_t first_chunk;
  std::uint32_t samples_per_chunk;
  std::uint32_t sample_description_index = 1;
};
std::string stsc(const std::vector<ChunkRun>& runs);

// ---- Whole files --------------------------------------------------------------
struct Track {
  std::string handler = "vide";  // hdlr handler_type: "vide", "soun", "meta", ...
  std::string format = "avc1";   // the sample entry's format
  std::string entry_data{};      // the sample entry's bytes after its index
  std::uint32_t timescale = 1000;
  std::vector<std::string> samples{};  // data, laid out in the mdat
  // Sizes only, when `samples` is empty: the data is not written (holes).
  std::vector<std::uint32_t> sample_sizes{};
  std::uint32_t sample_delta = 1000;  // ticks per sample, one stts entry
  std::uint32_t samples_per_chunk = 1;
  bool co64 = false;                // large chunk offsets
  std::uint64_t creation_time = 0;  // mdhd, seconds since 1904-01-01
  // tkhd presentation size of a "vide" track, in pixels.
  std::uint16_t width = 1920;
  std::uint16_t height = 1080;

  std::size_t sample_count() const {
    return samples.empty() ? sample_sizes.size() : samples.size();
  }
  std::uint32_t size_of(std::size_t i) const {
    return samples.empty() ? sample_sizes[i] : static_cast<std::uint32_t>(samples[i].size());
  }
};

struct Mp4Options {
  bool moov_first = true;     // ftyp, moov, mdat; otherwise ftyp, mdat, moov
  bool large_mdat = false;    // the mdat with a 64-bit size
  std::string extra_boxes{};  // top-level boxes placed right after ftyp
};

// Where the parts of a file go. `head` is everything before the mdat payload
// (with moov_first) and `tail` everything after it; the sample data of chunk
// j of track t starts at chunk_offsets[t][j].
struct Mp4Layout {
  std::string head;
  std::uint64_t mdat_payload_offset = 0;
  std::uint64_t mdat_payload_size = 0;
  std::string tail;
  std::vector<std::vector<std::uint64_t>> chunk_offsets;
  std::uint64_t file_size() const { return head.size() + mdat_payload_size + tail.size(); }
};

Mp4Layout layout_mp4(const std::vector<Track>& tracks, const Mp4Options& options = {});

// The whole file in memory (sample data included).
std::string make_mp4(const std::vector<Track>& tracks, const Mp4Options& options = {});
// Writes the file; sample data that `Track::samples` holds is written, the
// rest of the mdat is left as a hole. Returns the file size.
std::uint64_t write_mp4(const std::filesystem::path& path, const std::vector<Track>& tracks,
                        const Mp4Options& options = {});

// The moov of the tracks, with the given chunk offsets.
std::string moov(const std::vector<Track>& tracks,
                 const std::vector<std::vector<std::uint64_t>>& chunk_offsets);
std::string trak(const Track& track, std::uint32_t track_id,
                 const std::vector<std::uint64_t>& chunk_offsets);
std::string stbl(const Track& track, const std::vector<std::uint64_t>& chunk_offsets);

// ---- BlackVue -----------------------------------------------------------------
// A "free" box holding one "gps " box per log and, unless empty, a "cprt" box.
std::string blackvue_free(const std::vector<std::string>& gps_logs, std::string_view cprt = {});

}  // namespace quenlo_tools::fixtures::mp4
