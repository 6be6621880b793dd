#pragma once
// The container side of EXIF access: where an image's EXIF block lives, found
// without reading the image data.
//
// A JPEG file is a sequence of marker segments:
//   FF D8                      SOI, start of image
//   FF xx len(u16 BE) payload  a segment; len counts itself and the payload
//   ...                        (FF fill bytes may precede a marker)
//   FF DA len header           SOS; the entropy-coded image data follows
// The EXIF block is the payload of the first APP1 (FF E1) segment that starts
// with "Exif\0\0"; the rest of that payload is a TIFF structure (byte order
// mark, IFD0 offset, directories). A segment holds at most 65,533 payload
// bytes, so an EXIF block is at most 65,527 bytes.
//
// A TIFF file is that TIFF structure on its own ("II*\0" or "MM\0*").
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/byte_source.hpp"

namespace quenlo_tools::image_file {

inline constexpr std::string_view EXIF_HEADER{"Exif\0\0", 6};
// The largest EXIF block one APP1 segment can carry.
inline constexpr std::size_t MAX_EXIF_BLOCK = 0xFFFF - 2 - EXIF_HEADER.size();

enum class Format { jpeg, tiff, other };
// From the first bytes of a file (four are enough).
Format detect_format(std::string_view head);

// Reads exactly `n` bytes at `offset` into `out`, which must have room. Throws
// QuenloError(OSError) when the source ends first (a file that shrank while
// it was read).
void read_exactly(io::ByteSource& source, std::uint64_t offset, std::size_t n, char* out);

// A whole file mapped read-only: pages are read only where they are touched.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path);  // throws QuenloError(OSError)
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(m_data), m_size}; }

 private:
  void* m_data = nullptr;
  std::size_t m_size = 0;
};

struct Segment {
  std::uint8_t marker = 0;
  std::uint64_t offset = 0;  // of its FF byte
  std::uint64_t size = 0;    // marker, length field and payload
};

struct JpegLayout {
  std::optional<Segment> exif;  // the first APP1 segment holding EXIF
  // Where a new EXIF segment goes: after SOI and the APP0 segments that must
  // stay first (JFIF, JFXX).
  std::uint64_t insert_at = 2;
  // The first byte the walk did not look at: right after the SOS header (the
  // image data), or the EOI marker of a file without image data. Zero when the
  // walk stopped at the EXIF segment.
  std::uint64_t data_offset = 0;
};

// Walks the segments from SOI to the first SOS or EOI, or with `stop_at_exif`
// only until the EXIF segment. Reads a few bytes at a time: give it a
// buffered source for a file. Throws QuenloError(`kind`) for a file that is
// not a JPEG, a broken marker sequence, or a segment cut short by the end of
// the file.
JpegLayout scan_jpeg(io::ByteSource& source, ErrorKind kind, bool stop_at_exif = false);

// The TIFF structure inside an EXIF segment (the payload after "Exif\0\0").
std::string read_exif_block(io::ByteSource& source, const Segment& exif);

// The JPEG APP1 segment for a TIFF block: marker, length, "Exif\0\0", block.
std::string exif_segment(std::string_view tiff_block);

}  // namespace quenlo_tools::image_file
