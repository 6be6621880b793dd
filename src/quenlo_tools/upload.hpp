#pragma once
// Reading back the image description file that `process` wrote, for the
// uploads and for `zip`, which writes the archives of the sequences into a
// directory instead of sending them.

#include <optional>
#include <string>

#include "quenlo_tools/types.hpp"

namespace quenlo_tools::upload {

// The descriptions of the file at `desc_path` ("-": standard input), error
// records left out, unvalidated, in file order. Throws
// QuenloFileNotFoundError for a missing file and QuenloInvalidDescriptionFile
// for one that is no JSON array of records.
Records read_image_descriptions(const std::string& desc_path);

// The descriptions with each "filename" joined to `import_path`.
Records join_paths(const std::string& import_path, const Records& descs);

// Writes the archive of every sequence described in `desc_path` (by default
// the description file inside `import_path`) into `zip_dir`. Throws
// QuenloFileNotFoundError when `import_path` is no directory.
void zip_images(const std::string& import_path, const std::string& zip_dir,
                const std::optional<std::string>& desc_path = std::nullopt);

}  // namespace quenlo_tools::upload
