#pragma once
// The upload history: one JSON file per uploaded content hash. Its directory
// is the setting QUENLO_UPLOAD_HISTORY_PATH (the road's history_path; empty:
// no history). A content hash must be hexadecimal digits, at least four
// (QuenloError(ValueError) "Invalid md5sum {md5sum}").

#include <filesystem>
#include <optional>
#include <string>

#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/upload/events.hpp"
#include "quenlo_tools/upload/upload_settings.hpp"

namespace quenlo_tools::upload {

// "{history}/{md5sum[0:2]}/{md5sum[2:]}.json"
std::filesystem::path history_desc_path(const std::string& md5sum, const UploadSettings& road = {});
bool is_uploaded(const std::string& md5sum, const UploadSettings& road = {});
// Writes {"params", "summary"[, "descs"]} on one line, replacing the file
// atomically: a crash leaves the old file or the new one, never a part.
void write_history(const std::string& md5sum, const Record& params, const Record& summary,
                   const std::optional<Records>& descs = std::nullopt,
                   const UploadSettings& road = {});

// The history's listeners, attached first and last of an import path's (see
// listeners): an upload whose content is in the history is cancelled at its
// start; a finished one is written to it, with its sequence's descriptions.
void setup_cancel_due_to_duplication(uploader::EventEmitter& emitter,
                                     const UploadSettings& road = {});
void setup_write_upload_history(uploader::EventEmitter& emitter, const Record& params,
                                const std::optional<Records>& descs = std::nullopt,
                                const UploadSettings& road = {});

}  // namespace quenlo_tools::upload
