#include "support/mp4_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quenlo_tools::fixtures::mp4 {
namespace {

std::string big_endian(std::uint64_t v, int bytes) {
  std::string out(static_cast<std::size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

std::string little_endian(std::uint64_t v, int bytes) {
  std::string out(static_cast<std::size_t>(bytes), '\0');
  for (int i = 0; i < bytes; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

std::string type4(std::string_view type) {
  if (type.size() != 4) throw std::invalid_argument("a box type has 4 bytes");
  return std::string(type);
}

// The 3x3 unity matrix of mvhd and tkhd (16.16 and 2.30 fixed point).
std::string unity_matrix() {
  return be32(0x00010000) + be32(0) + be32(0) + be32(0) + be32(0x00010000) + be32(0) + be32(0) +
         be32(0) + be32(0x40000000);
}

std::uint64_t track_duration(const Track& t) {
  return static_cast<std::uint64_t>(t.sample_count()) * t.sample_delta;
}

std::size_t chunk_count(const Track& t) {
  const std::size_t per = t.samples_per_chunk == 0 ? 1 : t.samples_per_chunk;
  return (t.sample_count() + per - 1) / per;
}

std::string mvhd(const std::vector<Track>& tracks) {
  // Movie time in milliseconds: the longest track.
  std::uint64_t duration_ms = 0;
  for (const Track& t : tracks) {
    if (t.timescale) duration_ms = std::max(duration_ms, track_duration(t) * 1000 / t.timescale);
  }
  const std::string payload =
      be32(0) + be32(0) + be32(1000) + be32(static_cast<std::uint32_t>(duration_ms)) +
      be32(0x00010000) + be16(0x0100) + std::string(10, '\0') + unity_matrix() +
      std::string(24, '\0') + be32(static_cast<std::uint32_t>(tracks.size() + 1));
  return full_box("mvhd", 0, 0, payload);
}

std::string tkhd(const Track& t, std::uint32_t track_id) {
  const bool video = t.handler == "vide";
  const std::uint64_t duration_ms = t.timescale ? track_duration(t) * 1000 / t.timescale : 0;
  const std::string payload = be32(0) + be32(0) + be32(track_id) + be32(0) +
                              be32(static_cast<std::uint32_t>(duration_ms)) + std::string(8, '\0') +
                              be16(0) + be16(0) + be16(t.handler == "soun" ? 0x0100 : 0) + be16(0) +
                              unity_matrix() + be32(video ? std::uint32_t{t.width} << 16 : 0) +
                              be32(video ? std::uint32_t{t.height} << 16 : 0);
  return full_box("tkhd", 0, 3, payload);  // enabled, in movie
}

std::string hdlr(const Track& t) {
  return full_box(
      "hdlr", 0, 0,
      be32(0) + type4(t.handler) + std::string(12, '\0') + "quenlo fixture" + std::string(1, '\0'));
}

std::string media_header(const Track& t) {
  if (t.handler == "vide") return full_box("vmhd", 0, 1, be16(0) + std::string(6, '\0'));
  if (t.handler == "soun") return full_box("smhd", 0, 0, be16(0) + be16(0));
  return full_box("nmhd", 0, 0);
}

std::string dinf() {
  return container("dinf", {full_box("dref", 0, 0, be32(1) + full_box("url ", 0, 1))});
}

}  // namespace

std::string be16(std::uint16_t v) {
  return big_endian(v, 2);
}
std::string be24(std::uint32_t v) {
  return big_endian(v, 3);
}
std::string be32(std::uint32_t v) {
  return big_endian(v, 4);
}
std::string be64(std::uint64_t v) {
  return big_endian(v, 8);
}
std::string le16(std::uint16_t v) {
  return little_endian(v, 2);
}
std::string le32(std::uint32_t v) {
  return little_endian(v, 4);
}
std::string le_f32(float v) {
  return little_endian(std::bit_cast<std::uint32_t>(v), 4);
}
std::string le_f64(double v) {
  return little_endian(std::bit_cast<std::uint64_t>(v), 8);
}

std::string box(std::string_view type, std::string_view payload) {
  if (payload.size() > 0xFFFFFFFFull - 8) throw std::invalid_argument("payload too large");
  return be32(static_cast<std::uint32_t>(payload.size() + 8)) + type4(type) + std::string(payload);
}

std::string container(std::string_view type, const std::vector<std::string>& children) {
  std::string payload;
  for (const std::string& c : children) payload += c;
  return box(type, payload);
}

std::string box64(std::string_view type, std::string_view payload, std::uint64_t box_size) {
  return be32(1) + type4(type) + be64(box_size ? box_size : payload.size() + 16) +
         std::string(payload);
}

std::string box_to_end(std::string_view type, std::string_view payload) {
  return be32(0) + type4(type) + std::string(payload);
}

std::string raw_box(std::uint32_t size32, std::string_view type, std::string_view payload) {
  return be32(size32) + std::string(type) + std::string(payload);
}

std::string full_box(std::string_view type, std::uint8_t version, std::uint32_t flags,
                     std::string_view payload) {
  return box(type, std::string(1, static_cast<char>(version)) + be24(flags) + std::string(payload));
}

std::string mdhd(std::uint32_t timescale, std::uint64_t duration, std::uint8_t version,
                 std::uint64_t creation_time, std::uint32_t flags) {
  std::string payload;
  if (version == 1) {
    payload = be64(creation_time) + be64(creation_time) + be32(timescale) + be64(duration);
  } else {
    payload = be32(static_cast<std::uint32_t>(creation_time)) +
              be32(static_cast<std::uint32_t>(creation_time)) + be32(timescale) +
              be32(static_cast<std::uint32_t>(duration));
  }
  payload += be16(0x55C4) + be16(0);  // "und", pre_defined
  return full_box("mdhd", version, flags, payload);
}

std::string sample_entry(std::string_view format, std::string_view data,
                         std::uint16_t data_reference_index) {
  const std::string body =
      type4(format) + std::string(6, '\0') + be16(data_reference_index) + std::string(data);
  return be32(static_cast<std::uint32_t>(body.size() + 4)) + body;
}

std::string stsd(const std::vector<std::string>& entries) {
  std::string payload = be32(static_cast<std::uint32_t>(entries.size()));
  for (const std::string& e : entries) payload += e;
  return full_box("stsd", 0, 0, payload);
}

std::string stsz_fixed(std::uint32_t sample_size, std::uint32_t sample_count) {
  return full_box("stsz", 0, 0, be32(sample_size) + be32(sample_count));
}

std::string stsz_table(const std::vector<std::uint32_t>& sizes) {
  std::string payload = be32(0) + be32(static_cast<std::uint32_t>(sizes.size()));
  for (const std::uint32_t s : sizes) payload += be32(s);
  return full_box("stsz", 0, 0, payload);
}

std::string stco(const std::vector<std::uint64_t>& offsets) {
  std::string payload = be32(static_cast<std::uint32_t>(offsets.size()));
  for (const std::uint64_t o : offsets) {
    if (o > 0xFFFFFFFFull) throw std::invalid_argument("stco offset beyond 4 GiB: use co64");
    payload += be32(static_cast<std::uint32_t>(o));
  }
  return full_box("stco", 0, 0, payload);
}

std::string co64(const std::vector<std::uint64_t>& offsets) {
  std::string payload = be32(static_cast<std::uint32_t>(offsets.size()));
  for (const std::uint64_t o : offsets) payload += be64(o);
  return full_box("co64", 0, 0, payload);
}

std::string stts(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& count_delta) {
  std::string payload = be32(static_cast<std::uint32_t>(count_delta.size()));
  for (const auto& [count, delta] : count_delta) payload += be32(count) + be32(delta);
  return full_box("stts", 0, 0, payload);
}

std::string stsc(const std::vector<ChunkRun>& runs) {
  std::string payload = be32(static_cast<std::uint32_t>(runs.size()));
  for (const ChunkRun& r : runs) {
    payload += be32(r.first_chunk) + be32(r.samples_per_chunk) + be32(r.sample_description_index);
  }
  return full_box("stsc", 0, 0, payload);
}

std::string stbl(const Track& t, const std::vector<std::uint64_t>& chunk_offsets) {
  std::vector<std::uint32_t> sizes;
  sizes.reserve(t.sample_count());
  for (std::size_t i = 0; i < t.sample_count(); ++i) sizes.push_back(t.size_of(i));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> times;
  if (t.sample_count() > 0) {
    times.emplace_back(static_cast<std::uint32_t>(t.sample_count()), t.sample_delta);
  }
  // One run covers every chunk; the last chunk may hold fewer samples only
  // when the track ends there, which the trailing run of a reader handles.
  const std::uint32_t per = t.samples_per_chunk == 0 ? 1 : t.samples_per_chunk;
  std::vector<ChunkRun> runs{{1, per, 1}};
  if (t.sample_count() % per != 0 && chunk_offsets.size() > 1) {
    runs = {{1, per, 1},
            {static_cast<std::uint32_t>(chunk_offsets.size()),
             static_cast<std::uint32_t>(t.sample_count() % per), 1}};
  } else if (t.sample_count() % per != 0) {
    runs = {{1, static_cast<std::uint32_t>(t.sample_count() % per), 1}};
  }
  return container("stbl", {stsd({sample_entry(t.format, t.entry_data)}), stts(times), stsc(runs),
                            stsz_table(sizes), t.co64 ? co64(chunk_offsets) : stco(chunk_offsets)});
}

std::string trak(const Track& t, std::uint32_t track_id,
                 const std::vector<std::uint64_t>& chunk_offsets) {
  const std::string minf = container("minf", {media_header(t), dinf(), stbl(t, chunk_offsets)});
  const std::string mdia =
      container("mdia", {mdhd(t.timescale, track_duration(t), 0, t.creation_time), hdlr(t), minf});
  return container("trak", {tkhd(t, track_id), mdia});
}

std::string moov(const std::vector<Track>& tracks,
                 const std::vector<std::vector<std::uint64_t>>& chunk_offsets) {
  std::vector<std::string> children{mvhd(tracks)};
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    children.push_back(trak(tracks[i], static_cast<std::uint32_t>(i + 1), chunk_offsets[i]));
  }
  return container("moov", children);
}

Mp4Layout layout_mp4(const std::vector<Track>& tracks, const Mp4Options& options) {
  const std::string ftyp = box("ftyp", "isom" + be32(0x200) + "isomiso2mp41");
  // Chunks of each track, one after another, relative to the mdat payload.
  std::vector<std::vector<std::uint64_t>> relative(tracks.size());
  std::uint64_t mdat_size = 0;
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    const Track& track = tracks[t];
    const std::size_t per = track.samples_per_chunk == 0 ? 1 : track.samples_per_chunk;
    for (std::size_t c = 0; c < chunk_count(track); ++c) {
      relative[t].push_back(mdat_size);
      for (std::size_t s = c * per; s < std::min(track.sample_count(), (c + 1) * per); ++s) {
        mdat_size += track.size_of(s);
      }
    }
  }
  const std::uint64_t mdat_header = options.large_mdat ? 16 : 8;
  if (!options.large_mdat && mdat_size + 8 > 0xFFFFFFFFull) {
    throw std::invalid_argument("mdat beyond 4 GiB needs large_mdat");
  }
  const auto absolute = [&](std::uint64_t base) {
    auto offsets = relative;
    for (auto& list : offsets) {
      for (auto& o : list) o += base;
    }
    return offsets;
  };
  const std::string mdat_head = options.large_mdat
                                    ? be32(1) + "mdat" + be64(mdat_size + 16)
                                    : be32(static_cast<std::uint32_t>(mdat_size + 8)) + "mdat";
  Mp4Layout layout;
  layout.mdat_payload_size = mdat_size;
  if (options.moov_first) {
    // The moov's size does not depend on the offset values it holds.
    const std::size_t moov_size = moov(tracks, absolute(0)).size();
    const std::uint64_t base = ftyp.size() + options.extra_boxes.size() + moov_size + mdat_header;
    layout.chunk_offsets = absolute(base);
    layout.head = ftyp + options.extra_boxes + moov(tracks, layout.chunk_offsets) + mdat_head;
  } else {
    const std::uint64_t base = ftyp.size() + options.extra_boxes.size() + mdat_header;
    layout.chunk_offsets = absolute(base);
    layout.head = ftyp + options.extra_boxes + mdat_head;
    layout.tail = moov(tracks, layout.chunk_offsets);
  }
  layout.mdat_payload_offset = layout.head.size();
  return layout;
}

namespace {

// Calls `put(offset, data)` for every sample whose data the track holds.
template <class F>
void for_each_sample_data(const std::vector<Track>& tracks, const Mp4Layout& layout, F&& put) {
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    const Track& track = tracks[t];
    if (track.samples.empty()) continue;
    const std::size_t per = track.samples_per_chunk == 0 ? 1 : track.samples_per_chunk;
    for (std::size_t s = 0; s < track.samples.size(); ++s) {
      std::uint64_t at = layout.chunk_offsets[t][s / per];
      for (std::size_t k = (s / per) * per; k < s; ++k) at += track.samples[k].size();
      put(at, track.samples[s]);
    }
  }
}

}  // namespace

std::string make_mp4(const std::vector<Track>& tracks, const Mp4Options& options) {
  const Mp4Layout layout = layout_mp4(tracks, options);
  std::string file = layout.head;
  file.resize(static_cast<std::size_t>(layout.head.size() + layout.mdat_payload_size), '\0');
  for_each_sample_data(tracks, layout, [&](std::uint64_t at, const std::string& data) {
    std::memcpy(file.data() + at, data.data(), data.size());
  });
  return file + layout.tail;
}

std::uint64_t write_mp4(const std::filesystem::path& path, const std::vector<Track>& tracks,
                        const Mp4Options& options) {
  const Mp4Layout layout = layout_mp4(tracks, options);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
  const auto put = [&](std::uint64_t at, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n =
          ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
      if (n <= 0) {
        ::close(fd);
        throw std::runtime_error("cannot write " + path.string());
      }
      done += static_cast<std::size_t>(n);
    }
  };
  put(0, layout.head);
  for_each_sample_data(tracks, layout,
                       [&](std::uint64_t at, const std::string& data) { put(at, data); });
  put(layout.head.size() + layout.mdat_payload_size, layout.tail);
  // Holes up to the end when the file ends in sample data.
  if (::ftruncate(fd, static_cast<off_t>(layout.file_size())) != 0 || ::close(fd) != 0) {
    throw std::runtime_error("cannot finish " + path.string());
  }
  return layout.file_size();
}

std::string blackvue_free(const std::vector<std::string>& gps_logs, std::string_view cprt) {
  std::vector<std::string> children;
  for (const std::string& log : gps_logs) children.push_back(box("gps ", log));
  if (!cprt.empty()) children.push_back(box("cprt", cprt));
  return container("free", children);
}

}  // namespace quenlo_tools::fixtures::mp4
