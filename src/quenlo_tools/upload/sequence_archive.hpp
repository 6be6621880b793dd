#pragma once
// The ZIP archive of one image sequence, as it is uploaded and as `zip`
// writes it: one stored entry per image, by capture time then path, named
// "{MD5 of the file}{lower-case extension}", holding the image with its
// description embedded in the EXIF (the file itself never changes), every
// entry dated 1980-01-01 00:00:00. Its upload hash is the MD5 of the entry
// names without their extensions, joined, so it follows which photos (by
// content) are in the sequence and in what order.
//
// The archive is never written whole before it is sent. Planning it reads
// every photo once (hash, embed, size, CRC-32) and keeps only the headers;
// a reader then produces the bytes from the photos wherever it is asked for
// them, one photo in memory at a time, so an upload starts at once, needs no
// temporary disk, and resumes at the server's offset straight from the
// photos. The bytes are those of every earlier version of this program for
// the same photos, which is what lets an upload begun by one resume in
// another.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/zip.hpp"

namespace quenlo_tools::io {
class ByteSource;
}

namespace quenlo_tools::sequence_archive {

// The upload hash of an archive with these entry names: each name without
// its directory and its last extension, joined, MD5 in hexadecimal.
std::string upload_md5sum(const std::vector<std::string>& entry_names);

class SequenceArchive {
 public:
  // Plans the archive of `sequence`, descriptions whose "filename" names a
  // readable photo under `import_dir` (as it stands when that is empty). Throws what hashing a
  // photo or embedding its description throws (QuenloError: OSError, InvalidImageDataError,
  // ExifError), and QuenloError(Interrupted) on Ctrl-C.
  explicit SequenceArchive(const Records& sequence, std::string_view import_dir = {});

  const std::string& upload_md5sum() const { return m_md5sum; }
  const std::vector<std::string>& entry_names() const { return m_names; }
  std::size_t image_count() const { return m_names.size(); }
  // The archive's length: the entity size of its upload.
  std::uint64_t entity_size() const { return m_plan.size(); }

  // A reader of the archive's bytes, one per upload or thread (see
  // zip::Plan::open); it throws QuenloError(ChecksumError) naming the photo
  // when a photo changed after the archive was planned.
  std::unique_ptr<io::ByteSource> open() const;
  // Writes the archive as `target`, named `work_name` in its directory just
  // before (see zip::Plan::write).
  void write(const std::filesystem::path& target, std::string_view work_name) const;

 private:
  // The entries' names and producers, in archive order.
  struct Entries;
  static Entries entries_of(const Records& sequence, std::string_view import_dir);
  explicit SequenceArchive(Entries entries);

  std::vector<std::string> m_names;
  std::string m_md5sum;
  zip::Plan m_plan;
};

}  // namespace quenlo_tools::sequence_archive
