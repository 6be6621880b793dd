/*
 * Keeps a file for each finished upload, named by its content hash, and uses it to stop the same
 * content from being sent twice. Two listeners do this on an import path's events: at the start
 * event one looks for the hash's file and throws to cancel, and at the finished event the other
 * writes that file. Both get the path from one function, so what the writer stores is what the
 * check finds. Nothing is remembered between events in memory; whether the file is there is the
 * whole state.
 */
#include "quenlo_tools/upload/history.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/description.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/model/utils.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/paths.hpp"
#include "quenlo_tools/upload/record_text.hpp"

namespace quenlo_tools::upload {
namespace {

const log::Logger LOG{"quenlo_tools.upload"};

// The descriptions of one sequence, by capture time, equal times in file order.
Records sequence_descs(const Records& descs, const std::string& uuid) {
  // Pointers keep the sort from moving whole records; they stay valid because descs is not changed
  // before the copies are made below.
  std::vector<std::pair<DateTime, const Record*>> selected;
  for (const Record& desc : descs) {
    // A description without a sequence gives nullopt, which is unequal to every string, so it is
    // skipped too.
    if (text_member(desc, desc_key::SEQUENCE_UUID) != uuid) continue;
    DateTime time{};
    try {
      time = DescriptionView(desc).capture_time();
    } catch (const std::exception&) {
      // Unvalidated records may lack it; they keep their place at the start.
    }
    selected.emplace_back(time, &desc);
  }
  std::stable_sort(selected.begin(), selected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Records out;
  for (const auto& [time, desc] : selected) out.push_back(*desc);
  return out;
}

}  // namespace

// The check comes before the path is built, so no separator or dot from a hash can lead out of the
// history directory. Two digits name the directory and the rest the file: "ab12cd" gives
// ab/12cd.json. The case of the letters is kept.
std::filesystem::path history_desc_path(const std::string& md5sum, const UploadSettings& road) {
  const bool hexadecimal =
      md5sum.size() >= 4 && std::all_of(md5sum.begin(), md5sum.end(), [](char c) {
        // isxdigit is undefined for negative values, which a plain char may hold; hence the cast.
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      });
  if (!hexadecimal) throw QuenloError(ErrorKind::ValueError, "Invalid md5sum " + md5sum);
  return road.history_path / md5sum.substr(0, 2) / (md5sum.substr(2) + ".json");
}

bool is_uploaded(const std::string& md5sum, const UploadSettings& road) {
  // Tested before the hash is, so with the history off even a malformed hash gives false and not
  // an exception.
  if (road.history_path.empty()) return false;
  // With an error code, a file that cannot be examined counts as not uploaded; a malformed hash
  // still throws.
  std::error_code ec;
  return std::filesystem::is_regular_file(history_desc_path(md5sum, road), ec);
}

void write_history(const std::string& md5sum, const Record& params, const Record& summary,
                   const std::optional<Records>& descs, const UploadSettings& road) {
  if (road.history_path.empty()) return;
  const std::filesystem::path path = history_desc_path(md5sum, road);
  LOG.debug("Writing upload history: {}", path.string());
  Record history = Record::object();
  history["params"] = params;
  history["summary"] = summary;
  // Without descriptions the key is left out; an empty list still writes it.
  if (descs) history["descs"] = Record(*descs);
  std::filesystem::create_directories(path.parent_path());
  // A file that is there marks the content as uploaded: never half of one.
  fs::write_file_atomically(path, dump(history));
}

void setup_cancel_due_to_duplication(uploader::EventEmitter& emitter, const UploadSettings& road) {
  // The settings are captured by value because the listener runs after this call has returned,
  // when a defaulted argument is gone.
  emitter.on(uploader::UPLOAD_START, [road](uploader::Progress& payload) {
    const auto md5sum = text_member(payload, "md5sum");
    // A payload without a hash cannot be looked up, so its upload goes ahead.
    if (!md5sum || !is_uploaded(*md5sum, road)) return;
    const std::string history = history_desc_path(*md5sum, road).string();
    if (const auto uuid = text_member(payload, "sequence_uuid")) {
      LOG.info("Sequence {} has been uploaded already. Check the upload history at {}", *uuid,
               history);
    } else {
      const std::string name =
          std::string(utils::path_basename(text_member(payload, "import_path").value_or("")));
      LOG.info("File {} has been uploaded already. Check the upload history at {}", name, history);
    }
    // Throwing is what cancels: upload_with_retries emits the start event before its retry loop,
    // so the exception leaves the upload and is not retried.
    throw uploader::upload_cancelled();
  });
}

void setup_write_upload_history(uploader::EventEmitter& emitter, const Record& params,
                                const std::optional<Records>& descs, const UploadSettings& road) {
  emitter.on(uploader::UPLOAD_FINISHED, [params, descs, road](uploader::Progress& payload) {
    const std::string md5sum = text_member(payload, "md5sum").value_or("");
    std::optional<Records> selected;
    const auto uuid = text_member(payload, "sequence_uuid");
    if (uuid && descs) selected = sequence_descs(*descs, *uuid);
    // The content is uploaded by now, so trouble with its history file is only warned about. A
    // missing hash has become "", which history_desc_path rejects when a history is kept.
    contain_failure([&] { write_history(md5sum, params, payload, selected, road); },
                    [&](const std::exception& e) {
                      LOG.warning("Error writing upload history {}: {}", md5sum, e.what());
                    });
  });
}

}  // namespace quenlo_tools::upload
