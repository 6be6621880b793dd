/*
 * Plans the archive of an image sequence in one pass and leaves producing its bytes for later. The
 * photos are sorted, then each is hashed for its entry name and paired with a function that embeds
 * its description on demand. The joined names give the upload hash, and the plan built from the
 * entries serves both reading and writing.
 */
#include "quenlo_tools/upload/sequence_archive.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "quenlo_tools/exif/exif_write.hpp"
#include "quenlo_tools/model/description.hpp"
#include "quenlo_tools/model/descriptions.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/digest.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/support/paths.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::sequence_archive {

std::string upload_md5sum(const std::vector<std::string>& entry_names) {
  std::string joined;
  for (const std::string& name : entry_names) {
    // Nothing separates the joined names: "ab.jpg" and "cd.jpg" are hashed as "abcd", and swapping
    // the two gives another hash.
    joined += utils::path_splitext(utils::path_basename(name)).first;
  }
  return utils::md5sum_bytes(joined);
}

struct SequenceArchive::Entries {
  std::vector<std::string> names;
  std::vector<zip::Entry> entries;
};

namespace {

// A sort key with a borrowed description: `desc` points into the sequence being planned, so a
// Photo must not outlive it.
struct Photo {
  DateTime time;
  std::string path;
  const Record* desc;
};

// By capture time, then by path: the order of the entries, which the upload
// hash follows.
std::vector<Photo> in_archive_order(const Records& sequence, std::string_view import_dir) {
  std::vector<Photo> photos;
  photos.reserve(sequence.size());
  for (const Record& record : sequence) {
    const DescriptionView desc(record);
    photos.push_back({desc.capture_time(), desc.path_in(import_dir), &record});
  }
  std::stable_sort(photos.begin(), photos.end(), [](const Photo& a, const Photo& b) {
    return std::tie(a.time, a.path) < std::tie(b.time, b.path);
  });
  return photos;
}

}  // namespace

SequenceArchive::Entries SequenceArchive::entries_of(const Records& sequence,
                                                     std::string_view import_dir) {
  const interrupt::InterruptScope interrupts;
  Entries out;
  for (const Photo& photo : in_archive_order(sequence, import_dir)) {
    interrupt::throw_if_interrupted();
    // The hash is taken of the file as it lies on disk, before its description is embedded, so
    // editing only the description leaves the entry name as it was.
    out.names.push_back(utils::file_md5sum(photo.path) +
                        text::to_lower(utils::path_splitext(photo.path).second));
    // Each entry holds what it needs: readers of the archive may outlive
    // the descriptions and run on other threads.
    out.entries.push_back({out.names.back(),
                           [filename = photo.path, exif = desc_file_to_exif(*photo.desc)] {
                             ExifEdit edit(filename);
                             edit.add_image_description(exif);
                             return edit.dump_image_bytes();
                           },
                           {},
                           photo.path});
  }
  return out;
}

SequenceArchive::SequenceArchive(const Records& sequence, std::string_view import_dir)
    : SequenceArchive(entries_of(sequence, import_dir)) {}

// Members are initialised in the order the class declares them, so m_names must stay declared
// ahead of m_md5sum, which is computed from it.
SequenceArchive::SequenceArchive(Entries entries)
    : m_names(std::move(entries.names)),
      m_md5sum(sequence_archive::upload_md5sum(m_names)),
      m_plan(std::move(entries.entries)) {}

std::unique_ptr<io::ByteSource> SequenceArchive::open() const {
  return m_plan.open();
}

void SequenceArchive::write(const std::filesystem::path& target, std::string_view work_name) const {
  m_plan.write(target, work_name);
}

}  // namespace quenlo_tools::sequence_archive
