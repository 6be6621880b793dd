/*
 * Locates the EXIF segment of a JPEG by its segment structure, reads the block out of it and
 * builds a new segment around a block. scan_jpeg hops from one length field to the next and
 * returns offsets, which read_exif_block uses on the same source. The readers seek before they
 * read, so they do not depend on the source's position, but they do move it. exif_segment and
 * detect_format work on bytes in memory, and MappedFile offers a whole file as one view.
 */
#include "quenlo_tools/exif/image_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quenlo_tools/support/fs.hpp"

namespace quenlo_tools::image_file {
namespace {

constexpr std::uint8_t SOI = 0xD8;
constexpr std::uint8_t EOI = 0xD9;
constexpr std::uint8_t SOS = 0xDA;
constexpr std::uint8_t APP0 = 0xE0;
constexpr std::uint8_t APP1 = 0xE1;
constexpr std::uint8_t TEM = 0x01;
constexpr std::uint8_t RST0 = 0xD0;
constexpr std::uint8_t RST7 = 0xD7;

// How far to look for the next marker at once.
constexpr std::size_t WINDOW = 64 * 1024;

std::uint8_t byte_at(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

// Up to `n` bytes at `offset` (fewer at the end of the source).
std::string read_at(io::ByteSource& source, std::uint64_t offset, std::size_t n) {
  source.seek(offset);
  return source.read_up_to(n);
}

// The offset of the next FF byte from `pos`.
std::uint64_t find_marker(io::ByteSource& source, std::uint64_t pos, ErrorKind kind) {
  // Windows need no overlap because a single byte is sought: a hit at index 5 of the window read
  // at 100 gives 105.
  while (true) {
    const std::string chunk = read_at(source, pos, WINDOW);
    if (chunk.empty()) {
      throw QuenloError(kind, fmt::format("JPEG image truncated at offset {}", pos));
    }
    const std::size_t at = chunk.find('\xFF');
    if (at != std::string_view::npos) return pos + at;
    pos += chunk.size();
  }
}

}  // namespace

Format detect_format(std::string_view head) {
  if (head.size() >= 3 && byte_at(head, 0) == 0xFF && byte_at(head, 1) == SOI &&
      byte_at(head, 2) == 0xFF) {
    return Format::jpeg;
  }
  // The explicit length 4 keeps the NUL bytes in the comparison. A shorter head yields a shorter
  // view, which compares unequal, so an empty head ends as Format::other.
  if (head.substr(0, 4) == std::string_view("II*\0", 4) ||
      head.substr(0, 4) == std::string_view("MM\0*", 4)) {
    return Format::tiff;
  }
  return Format::other;
}

void read_exactly(io::ByteSource& source, std::uint64_t offset, std::size_t n, char* out) {
  source.seek(offset);
  if (source.read(out, n) != n) {
    throw QuenloError(ErrorKind::OSError, "File changed while it was read");
  }
}

MappedFile::MappedFile(const std::string& path) {
  std::uint64_t size = 0;
  const fs::Fd file{fs::open_regular_file(path, size)};
  m_size = static_cast<std::size_t>(size);
  // mmap rejects a length of zero, so an empty file stays unmapped and bytes() returns an empty
  // view. A mapping outlives its descriptor, so only the destructor has to unmap.
  if (m_size > 0) {
    m_data = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (m_data == MAP_FAILED) {
      m_data = nullptr;
      fs::throw_os_error(errno, path);
    }
  }
}

MappedFile::~MappedFile() {
  if (m_data) ::munmap(m_data, m_size);
}

JpegLayout scan_jpeg(io::ByteSource& source, ErrorKind kind, bool stop_at_exif) {
  const auto fail = [kind](const std::string& what) -> void { throw QuenloError(kind, what); };
  const std::string soi = read_at(source, 0, 2);
  if (soi.size() < 2 || byte_at(soi, 0) != 0xFF || byte_at(soi, 1) != SOI) {
    fail("Not a JPEG image");
  }
  JpegLayout layout;
  // True while nothing but APP0 segments has been seen; insert_at is fixed when it ends.
  bool leading_app0 = true;
  std::uint64_t pos = 2;
  while (true) {
    // A marker: one or more FF bytes, then the marker code.
    std::string b = read_at(source, pos, 1);
    if (b.empty()) fail(fmt::format("JPEG image truncated at offset {}", pos));
    if (byte_at(b, 0) != 0xFF) {
      // Bytes between segments (a segment whose length field is too short):
      // decoders skip them to the next marker, and so do we; they are kept.
      pos = find_marker(source, pos, kind);
    }
    const std::uint64_t marker_offset = pos;
    std::uint8_t marker = 0xFF;
    while (marker == 0xFF) {
      b = read_at(source, ++pos, 1);
      if (b.empty()) fail(fmt::format("JPEG image truncated at offset {}", pos));
      marker = byte_at(b, 0);
    }
    ++pos;
    // FF 00 is an escaped data byte, not a marker, and a second SOI cannot occur between segments.
    if (marker == 0x00 || marker == SOI) {
      fail(fmt::format("Invalid JPEG marker at offset {}", marker_offset));
    }
    if (marker == EOI) {
      layout.data_offset = marker_offset;
      // With no segment other than APP0, a new one goes directly before EOI.
      if (leading_app0) layout.insert_at = marker_offset;
      return layout;
    }
    if (marker == TEM || (marker >= RST0 && marker <= RST7)) continue;  // no length field
    const std::string len = read_at(source, pos, 2);
    if (len.size() < 2) fail(fmt::format("JPEG image truncated at offset {}", pos));
    const std::uint64_t length = (std::uint64_t{byte_at(len, 0)} << 8) | byte_at(len, 1);
    if (length < 2) fail(fmt::format("Invalid JPEG segment length at offset {}", pos));
    // The length counts its own two bytes: a marker at 2 puts the field at 4, and a value of 16
    // gives end 20 and a segment size of 18.
    const std::uint64_t end = pos + length;
    if (end > source.size()) {
      fail(fmt::format("JPEG segment at offset {} runs past the end of the file", marker_offset));
    }
    // This comes before both early returns below, so insert_at is valid even when the walk stops
    // at the EXIF segment.
    if (leading_app0 && marker != APP0) {
      leading_app0 = false;
      layout.insert_at = marker_offset;
    }
    // The minimum of 8 keeps the header comparison inside this segment and the subtraction in
    // read_exif_block from wrapping. Later EXIF segments do not replace the first.
    if (marker == APP1 && !layout.exif && length >= 2 + EXIF_HEADER.size() &&
        read_at(source, pos + 2, EXIF_HEADER.size()) == EXIF_HEADER) {
      layout.exif = Segment{marker, marker_offset, end - marker_offset};
      if (stop_at_exif) return layout;
    }
    pos = end;
    if (marker == SOS) {
      layout.data_offset = pos;
      return layout;
    }
  }
}

std::string read_exif_block(io::ByteSource& source, const Segment& exif) {
  const std::uint64_t header = 4 + EXIF_HEADER.size();
  const auto n = static_cast<std::size_t>(exif.size - header);
  return read_at(source, exif.offset + header, n);
}

// The block must not exceed MAX_EXIF_BLOCK, since only the low 16 bits of the length are written.
// A block of 100 bytes gives length 108, stored as 00 6C, and 110 bytes in all.
std::string exif_segment(std::string_view tiff_block) {
  const std::size_t length = 2 + EXIF_HEADER.size() + tiff_block.size();
  std::string out;
  out.reserve(2 + length);
  out += '\xFF';
  out += static_cast<char>(APP1);
  out += static_cast<char>((length >> 8) & 0xFF);
  out += static_cast<char>(length & 0xFF);
  out += EXIF_HEADER;
  out += tiff_block;
  return out;
}

}  // namespace quenlo_tools::image_file
