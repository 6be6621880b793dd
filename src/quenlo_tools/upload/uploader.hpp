#pragma once
// Turns what the user uploads into entities of the resumable upload protocol
// and drives each one to a cluster id: image descriptions are grouped into
// sequences and each sequence packed into one ZIP archive; a ZIP archive or a
// BlackVue video is sent as it is. Every session key comes from the content
// ("qnl_tools_{md5}.zip" / ".mp4"), so the same upload run again resumes at
// the server's offset, and the archive of a sequence is the same byte for
// byte on every run, so the bytes sent after a resume are the bytes the first
// run would have sent.
//
// The archive of a sequence (see sequence_archive) is produced from its
// photos as it is sent: no temporary file, and the same bytes on every run.
//
// Several uploads may be in flight at once, each on a thread of its own with
// its own kept-alive connection: a link far from the service is kept busy by
// the others while one waits for an answer. Each upload goes through the
// retry loop (see retry), which reports its life through an EventEmitter
// (see events).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/upload/events.hpp"
#include "quenlo_tools/upload/retry.hpp"
#include "quenlo_tools/upload/sequence_archive.hpp"

namespace quenlo_tools::io {
class ByteSource;
}

namespace quenlo_tools::uploader {

// Runs upload(i) for each i in [0, count), up to `concurrency` at once (the
// calling thread among them, so its connection outlives the batch). After a
// failure no further upload starts, those in flight finish, and the first
// failure is rethrown. Ctrl-C or SIGTERM ends every upload in flight at once.
void for_each_upload(std::size_t count, unsigned concurrency,
                     const std::function<void(std::size_t)>& upload);

class Uploader {
 public:
  // Throws QuenloError(ValidationError) when `user_items` do not match the
  // user-item schema. Up to `concurrency` sequences are uploaded at once.
  explicit Uploader(Record user_items, const EventEmitter* emitter = nullptr, bool dry_run = false,
                    Pause pause = interruptible_sleep, unsigned concurrency = 1);

  // Uploads one archive per sequence; gives {sequence uuid: cluster id} for
  // the sequences that were uploaded (not the cancelled ones). Every
  // description is checked before the first archive is built. Each
  // "filename" is relative to `import_dir` (taken as it stands when that is
  // empty).
  Record upload_images(const Records& descs, std::string_view import_dir = {});
  // The cluster id; nullopt for an archive without entries or a cancelled
  // upload. A file that is no ZIP archive throws QuenloError(ParseError).
  std::optional<Record> upload_zipfile(const std::filesystem::path& zip_path,
                                       const Progress& event_payload = Progress::object());
  // The cluster id; nullopt for a cancelled upload.
  std::optional<Record> upload_blackvue(const std::filesystem::path& blackvue_path,
                                        const Progress& event_payload = Progress::object());

  const Record& user_items() const { return m_user_items; }
  bool dry_run() const { return m_dry_run; }
  unsigned concurrency() const { return m_concurrency; }

 private:
  Record upload_zip_entity(io::ByteSource& stream, const std::string& md5sum,
                           std::uint64_t image_count, Progress payload);
  // The cluster id; nullopt for a cancelled upload.
  std::optional<Record> upload_sequence(const std::string& uuid, const Records& sequence,
                                        Progress payload, std::string_view import_dir);

  Record m_user_items;
  const EventEmitter* m_emitter;
  bool m_dry_run;
  Pause m_pause;
  unsigned m_concurrency;
};

// Writes one archive per sequence into `zip_dir` (created when missing) as
// "qnl_tools_{upload hash}.zip", replacing an archive of that name (the same
// name means the same content). While it is written the archive is an
// anonymous file that only its owner can read, of which nothing stays if the
// run dies; complete, it is named "qnl_tools_{sequence uuid}.{pid}.wip" and
// renamed (see fs::NewFile).
void write_sequence_archives(const Records& descs, const std::filesystem::path& zip_dir,
                             std::string_view import_dir = {});

// The parts of the uploader that tests look at one by one.

// Validates every description and requires its file; throws the validation
// error or QuenloError(OSError) "Image not found: {filename}".
void check_descriptions(const Records& descs, std::string_view import_dir = {});
// Sequences in the order of their first description: {uuid, descriptions};
// descriptions without "QNLSequenceUUID" share one fresh UUID, and within a
// sequence a later description of the same "filename" replaces the earlier.
std::vector<std::pair<std::string, Records>> group_sequences(const Records& descs);
// The upload hash of an archive with these entry names.
using sequence_archive::upload_md5sum;

}  // namespace quenlo_tools::uploader
