#pragma once
// The usage log: what the service is told of an upload run that ended or
// failed.

#include <exception>

#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/upload/upload_settings.hpp"

namespace quenlo_tools::upload {

// The usage log; nothing when QUENLO_DISABLE_API_LOGGING is set, and a
// failure is a warning only.
void api_logging_finished(const Record& user_items, const Record& summary,
                          const UploadSettings& road = {});
void api_logging_failed(const Record& user_items, const Record& summary,
                        const std::exception& error, const UploadSettings& road = {});

}  // namespace quenlo_tools::upload
