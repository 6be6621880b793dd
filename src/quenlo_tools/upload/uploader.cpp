/*
 * Turns photos, ZIP files and BlackVue videos into uploads, each under a session key made from an
 * MD5 sum, and passes them to upload_with_retries with a real service or, in a dry run, a fake
 * one. Photos are checked, grouped into sequences and archived as they are sent, several sequences
 * at once if allowed; ZIP files and videos go one per call. A progress payload gains the item's
 * details on the way down. A cancelled item gives an empty result, while other errors reach the
 * caller. The same checks and grouping serve to write archives into a directory.
 */
#include "quenlo_tools/upload/uploader.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/description.hpp"
#include "quenlo_tools/model/schemas.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/digest.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/parallel.hpp"
#include "quenlo_tools/support/zip.hpp"
#include "quenlo_tools/upload/upload_api_v4.hpp"

namespace quenlo_tools::uploader {
namespace {

const log::Logger LOG{"quenlo_tools.uploader"};

std::optional<Record> organization_of(const Record& user_items) {
  const auto key = user_items.find("QNLOrganizationKey");
  if (key == user_items.end()) return std::nullopt;
  return *key;
}

std::unique_ptr<upload_api_v4::UploadService> make_service(const Record& user_items,
                                                           const std::string& session_key,
                                                           std::uint64_t entity_size,
                                                           std::string_view file_type,
                                                           bool dry_run) {
  const std::string token = user_items.at("user_upload_token").get<std::string>();
  // An empty file arrives here as 0 and is refused by the service's constructor, before any
  // request.
  const auto size = static_cast<std::int64_t>(entity_size);
  if (dry_run) {
    return std::make_unique<upload_api_v4::FakeUploadService>(
        token, session_key, size, organization_of(user_items), file_type);
  }
  return std::make_unique<upload_api_v4::UploadService>(token, session_key, size,
                                                        organization_of(user_items), file_type);
}

// A sequence's UUID as part of a file name: letters, digits, "_" and "-"
// stay, anything else (a "/" above all) becomes "_".
std::string file_name_part(std::string_view uuid) {
  // Works byte by byte, so "a/b" gives "a_b" and a letter of two bytes in UTF-8 gives two
  // underscores.
  std::string out(uuid);
  for (char& c : out) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    if (!plain) c = '_';
  }
  return out;
}

bool is_cancellation(const QuenloError& e) {
  return e.kind() == ErrorKind::UploadCancelled;
}

}  // namespace

void for_each_upload(std::size_t count, unsigned concurrency,
                     const std::function<void(std::size_t)>& upload) {
  const interrupt::InterruptScope scope;
  // One Ctrl-C must reach every transfer in flight, not only the first
  // thread that looks.
  const interrupt::SharedInterruption shared;
  // Both guards above stay in force until this call returns. A concurrency of 0 is raised to 1.
  parallel::for_each_index(count, upload, std::max(concurrency, 1U));
}

// Stops at the first bad description. The callers run it over the whole list before they send or
// write anything, so one missing photo fails the call early. A path that cannot be examined counts
// as missing, for the error code makes the test false.
void check_descriptions(const Records& descs, std::string_view import_dir) {
  for (const Record& desc : descs) {
    validate_desc(desc);
    const std::string filename = DescriptionView(desc).path_in(import_dir);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(filename, ec)) {
      throw QuenloError(ErrorKind::OSError, "Image not found: " + filename);
    }
  }
}

std::vector<std::pair<std::string, Records>> group_sequences(const Records& descs) {
  // One UUID for the whole call: the descriptions without a UUID of their own all fall into the
  // same sequence.
  const std::string fresh = utils::uuid4();
  std::vector<std::pair<std::string, Records>> sequences;
  std::map<std::string, std::size_t> sequence_of;
  // Runs parallel to `sequences`: the map at an index gives each filename's place in that
  // sequence's records, so the two must grow together.
  std::vector<std::map<std::string, std::size_t>> position_of;
  for (const Record& desc : descs) {
    const std::string uuid = DescriptionView(desc).sequence_uuid().value_or(fresh);
    auto [it, added] = sequence_of.try_emplace(uuid, sequences.size());
    if (added) {
      sequences.emplace_back(uuid, Records{});
      position_of.emplace_back();
    }
    Records& members = sequences[it->second].second;
    const std::string& filename = DescriptionView(desc).filename();
    // A filename repeated within a sequence replaces the earlier record but keeps its place: a, b
    // and then a again gives the second a followed by b. The same filename in another sequence is
    // a separate entry.
    auto [at, first] = position_of[it->second].try_emplace(filename, members.size());
    if (first)
      members.push_back(desc);
    else
      members[at->second] = desc;
  }
  return sequences;
}

namespace {

// The video's upload; a cancellation reaches the caller as UploadCancelled.
Record upload_blackvue_file(const std::filesystem::path& blackvue_path, const Record& user_items,
                            const Progress& event_payload, const EventEmitter* emitter,
                            bool dry_run, const Pause& pause) {
  validate_user_item(user_items);
  io::FileSource stream(blackvue_path.string());
  // The sum covers the video's content, so the same video gets the same session key on a later run
  // and can continue from the bytes already held under it.
  const std::string md5sum = utils::md5sum_fp(stream);
  const std::uint64_t entity_size = stream.size();
  const auto service = make_service(user_items, "qnl_tools_" + md5sum + ".mp4", entity_size,
                                    upload_api_v4::FILE_TYPE_BLACKVUE, dry_run);
  Progress payload = event_payload;
  payload["entity_size"] = entity_size;
  payload["import_path"] = blackvue_path.string();
  payload["md5sum"] = md5sum;
  return upload_with_retries(stream, *service, blackvue_chunk_size(entity_size), payload, emitter,
                             pause);
}

}  // namespace

Uploader::Uploader(Record user_items, const EventEmitter* emitter, bool dry_run, Pause pause,
                   unsigned concurrency)
    : m_user_items(std::move(user_items)),
      m_emitter(emitter),
      m_dry_run(dry_run),
      m_pause(std::move(pause)),
      m_concurrency(std::max(concurrency, 1U)) {
  validate_user_item(m_user_items);
}

// The session key rests on the `md5sum` handed in, not on a reading of the stream. The caller must
// give equal content an equal sum, or a broken-off upload is not found again.
Record Uploader::upload_zip_entity(io::ByteSource& stream, const std::string& md5sum,
                                   std::uint64_t image_count, Progress payload) {
  const std::uint64_t entity_size = stream.size();
  const auto service = make_service(m_user_items, "qnl_tools_" + md5sum + ".zip", entity_size,
                                    upload_api_v4::FILE_TYPE_ZIP, m_dry_run);
  payload["entity_size"] = entity_size;
  payload["md5sum"] = md5sum;
  return upload_with_retries(stream, *service, zip_chunk_size(entity_size, image_count), payload,
                             m_emitter, m_pause);
}

std::optional<Record> Uploader::upload_sequence(const std::string& uuid, const Records& sequence,
                                                Progress payload, std::string_view import_dir) {
  payload["sequence_image_count"] = sequence.size();
  payload["sequence_uuid"] = uuid;
  // Produced from the photos as it is sent: nothing on disk.
  const sequence_archive::SequenceArchive archive(sequence, import_dir);
  const std::unique_ptr<io::ByteSource> stream = archive.open();
  try {
    return upload_zip_entity(*stream, archive.upload_md5sum(), sequence.size(), std::move(payload));
  } catch (const QuenloError& e) {
    // Only a cancellation ends here as nullopt, so the other sequences of upload_images go on; any
    // other error leaves the method.
    if (!is_cancellation(e)) throw;
  }
  return std::nullopt;
}

Record Uploader::upload_images(const Records& descs, std::string_view import_dir) {
  check_descriptions(descs, import_dir);
  const auto sequences = group_sequences(descs);
  // One slot per sequence, sized before the threads start: each call writes only to its own index,
  // so no lock is needed.
  std::vector<std::optional<Record>> clusters(sequences.size());
  for_each_upload(sequences.size(), m_concurrency, [&](std::size_t i) {
    Progress payload = Progress::object();
    payload["sequence_idx"] = i;
    payload["total_sequence_count"] = sequences.size();
    clusters[i] =
        upload_sequence(sequences[i].first, sequences[i].second, std::move(payload), import_dir);
  });
  Record uploaded = Record::object();
  // Merged after the uploads have returned, in the order of the sequences and not of their
  // completion. A slot left empty by a cancellation adds no key.
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    if (clusters[i]) uploaded[sequences[i].first] = std::move(*clusters[i]);
  }
  return uploaded;
}

std::optional<Record> Uploader::upload_zipfile(const std::filesystem::path& zip_path,
                                               const Progress& event_payload) {
  const std::vector<std::string> names = zip::entry_names(zip_path);
  // An empty result of this method therefore means either a ZIP file without entries or a
  // cancelled upload.
  if (names.empty()) {
    LOG.warning("Skipping empty zipfile: {}", zip_path.string());
    return std::nullopt;
  }
  Progress payload = event_payload;
  payload["import_path"] = zip_path.string();
  // Each entry counts as one image. The sum below is likewise taken from the entry names, not from
  // the file's bytes.
  payload["sequence_image_count"] = names.size();
  io::FileSource stream(zip_path.string());
  try {
    return upload_zip_entity(stream, upload_md5sum(names), names.size(), payload);
  } catch (const QuenloError& e) {
    if (!is_cancellation(e)) throw;
  }
  return std::nullopt;
}

std::optional<Record> Uploader::upload_blackvue(const std::filesystem::path& blackvue_path,
                                                const Progress& event_payload) {
  try {
    return upload_blackvue_file(blackvue_path, m_user_items, event_payload, m_emitter, m_dry_run,
                                m_pause);
  } catch (const QuenloError& e) {
    if (!is_cancellation(e)) throw;
  }
  return std::nullopt;
}

void write_sequence_archives(const Records& descs, const std::filesystem::path& zip_dir,
                             std::string_view import_dir) {
  // Checked before the directory is made, so a bad description leaves nothing behind.
  check_descriptions(descs, import_dir);
  const auto sequences = group_sequences(descs);
  std::filesystem::create_directories(zip_dir);
  for (const auto& [uuid, sequence] : sequences) {
    const sequence_archive::SequenceArchive archive(sequence, import_dir);
    // The final name has the form of the session key that upload_zip_entity builds. The second
    // name carries the process id, so two processes writing the same sequence into one directory
    // use different ones: UUID "a/b" in process 42 gives qnl_tools_a_b.42.wip.
    archive.write(zip_dir / ("qnl_tools_" + archive.upload_md5sum() + ".zip"),
                  fmt::format("qnl_tools_{}.{}.wip", file_name_part(uuid), ::getpid()));
  }
}

}  // namespace quenlo_tools::uploader
