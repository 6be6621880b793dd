#pragma once
// What the upload road takes from the settings. The road reads them once
// where it starts and passes them down, as the process road passes its
// options; a default-made one reads the settings of the moment, for callers
// (tests among them) that use one piece of the road alone.

#include <filesystem>
#include <optional>
#include <string>

#include "quenlo_tools/constants.hpp"

namespace quenlo_tools::upload {

struct UploadSettings {
  std::string image_description_filename = settings().IMAGE_DESCRIPTION_FILENAME;
  // The upload history's directory; empty: no history.
  std::filesystem::path history_path = settings().UPLOAD_HISTORY_PATH;
  bool history_for_dry_run = settings().ENABLE_UPLOAD_HISTORY_FOR_DRY_RUN;
  bool disable_api_logging = settings().DISABLE_API_LOGGING;
  bool disable_blackvue_check = settings().DISABLE_BLACKVUE_CHECK;
  std::optional<unsigned> upload_concurrency = settings().UPLOAD_CONCURRENCY;
};

}  // namespace quenlo_tools::upload
