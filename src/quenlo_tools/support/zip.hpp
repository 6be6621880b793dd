#pragma once
// ZIP archives: written for the upload, read back for their entry names.
//
// An archive we write holds its entries in the given order, at the top level,
// each stored as it is (method 0, no compression) under its name as given:
//
//   per entry   local header (30 bytes), name, [ZIP64 field], the bytes
//   then        per entry a central header (46 bytes), name, [ZIP64 field]
//               [ZIP64 end record (56 bytes), ZIP64 end locator (20 bytes)]
//               end record (22 bytes)
//
// Every entry is dated 1980-01-01 00:00:00 (DOS date 0x0021, time 0), "made
// by" version 6.3 on Unix (0x033F) with the permission bits rw-r--r--, needs
// version 1.0 (2.0 for a name ending in "/", 4.5 with a ZIP64 field), and is
// flagged UTF-8 (bit 11) when its name holds bytes beyond ASCII in the form of
// UTF-8. A size or offset of 0xFFFFFFFF or more is written as 0xFFFFFFFF with
// a ZIP64 field; more than 65,535 entries, or a central directory that
// starts beyond 4 GiB or is larger, add the ZIP64 end records. Nothing comes
// from the clock, the user or the file system, so the same names and bytes
// give the same archive, byte for byte: an upload that resumes after a break
// sends the bytes the first run would have sent.
//
// An archive is planned before it is written: one pass over the entries
// takes each one's size and CRC-32 and lets its bytes go, which fixes every
// header and offset. A source over the plan then gives the archive's bytes
// from any position, asking an entry's producer again for its bytes when
// reading reaches them, so no temporary file is needed and memory holds one
// entry at most.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/support/endian.hpp"

namespace quenlo_tools::io {
class ByteSource;
}

namespace quenlo_tools::zip {

// The records of the format, little-endian, in their order on disk.
namespace records {

using io::ul16;
using ul32 = io::EndianField<std::uint32_t, std::endian::little>;
using ul64 = io::EndianField<std::uint64_t, std::endian::little>;

inline constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;    // "PK\3\4"
inline constexpr std::uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;  // "PK\1\2"
inline constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;       // "PK\6\6"
inline constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;   // "PK\6\7"
inline constexpr std::uint32_t END_SIGNATURE = 0x06054b50;             // "PK\5\6"
inline constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;

// What a local header and the entry's central header both hold, in the
// same order.
struct EntryFields {
  ul16 version_needed;
  ul16 flags;
  ul16 method;
  ul16 time;
  ul16 date;
  ul32 crc32;
  ul32 compressed_size;
  ul32 uncompressed_size;
  ul16 name_length;
  ul16 extra_length;
};
static_assert(sizeof(EntryFields) == 26);

// Before each entry's bytes; the name and the extra fields follow.
struct LocalHeader {
  ul32 signature;
  EntryFields fields;
};
static_assert(sizeof(LocalHeader) == 30);

// One per entry in the central directory; the name, the extra fields and
// the comment follow.
struct CentralHeader {
  ul32 signature;
  ul16 version_made_by;
  EntryFields fields;
  ul16 comment_length;
  ul16 disk_number;
  ul16 internal_attributes;
  ul32 external_attributes;
  ul32 local_header_offset;
};
static_assert(sizeof(CentralHeader) == 46);

// Heads each extra field; `size` bytes of data follow.
struct ExtraFieldHeader {
  ul16 id;
  ul16 size;
};
static_assert(sizeof(ExtraFieldHeader) == 4);

struct Zip64EndOfCentralDirectory {
  ul32 signature;
  ul64 record_size;  // what follows this field: 44
  ul16 version_made_by;
  ul16 version_needed;
  ul32 disk_number;
  ul32 central_directory_disk;
  ul64 disk_entries;
  ul64 total_entries;
  ul64 central_directory_size;
  ul64 central_directory_offset;
};
static_assert(sizeof(Zip64EndOfCentralDirectory) == 56);

struct Zip64EndLocator {
  ul32 signature;
  ul32 end_disk;
  ul64 end_offset;  // of the ZIP64 end record
  ul32 total_disks;
};
static_assert(sizeof(Zip64EndLocator) == 20);

struct EndOfCentralDirectory {
  ul32 signature;
  ul16 disk_number;
  ul16 central_directory_disk;
  ul16 disk_entries;
  ul16 total_entries;
  ul32 central_directory_size;
  ul32 central_directory_offset;
  ul16 comment_length;  // the comment follows
};
static_assert(sizeof(EndOfCentralDirectory) == 22);

}  // namespace records

struct Entry {
  // Stored as these bytes: 1 to 65,535 of them, none of them NUL.
  std::string name;
  // Gives the entry's bytes: once when the archive is planned, and again
  // each time reading reaches them. Must give the same bytes every time.
  std::function<std::string()> content;
  // Instead of `content`, for an entry too large to hold: a fresh source of
  // its bytes at each call, read a block at a time.
  std::function<std::unique_ptr<io::ByteSource>()> stream = {};
  // Where the bytes come from (a file), named in messages when they change.
  std::string origin = {};
};

// The layout of an archive of `entries`, with every header fixed.
class Plan {
 public:
  // Runs every producer once, in order, holding one entry's bytes at a time.
  // Throws QuenloError(ValueError) for a name that cannot be stored, before
  // any producer runs; what a producer throws comes out unchanged, and a
  // Ctrl-C ends the pass with QuenloError(Interrupted).
  explicit Plan(std::vector<Entry> entries);

  // The archive's length in bytes.
  std::uint64_t size() const;
  std::size_t entry_count() const;

  // A source of the archive's bytes, independent of every other: sources of
  // one plan may be read at once on different threads, and a source may
  // outlive its plan. Its reads produce the entries they reach again and
  // throw QuenloError(ChecksumError) naming the entry when the bytes differ
  // from the planned ones (another size or CRC-32: the file they come from
  // changed), QuenloError(Interrupted) on Ctrl-C, and what a producer throws.
  std::unique_ptr<io::ByteSource> open() const;

  // Writes the archive as the new file `target` (see fs::NewFile: the file
  // is anonymous until complete, then named `work_name` in the target's
  // directory and renamed to `target`, replacing a file of that name). On
  // failure no file is left and an existing target keeps its content.
  // Throws QuenloError(OSError) and what reading the plan throws.
  void write(const std::filesystem::path& target, std::string_view work_name) const;

  struct Layout;

 private:
  std::shared_ptr<const Layout> m_layout;
};

// Plans `entries` and writes them into a new archive at `path`, as
// Plan::write does; an existing file there is replaced once the archive is
// complete. A name given twice is written twice (readers take the later
// entry).
void write_archive(const std::filesystem::path& path, std::vector<Entry> entries);

// The entry names in central-directory order, as stored (bytes; a name ends at
// a NUL byte). Throws QuenloError(OSError) when the file cannot be read and
// QuenloError(ParseError) "Not a ZIP archive: {path}: {reason}" when it does
// not read as one.
std::vector<std::string> entry_names(const std::filesystem::path& path);
// The same for an archive in memory; `name` stands for it in messages.
std::vector<std::string> entry_names_of_bytes(std::string_view bytes,
                                              std::string_view name = "<memory>");

}  // namespace quenlo_tools::zip
