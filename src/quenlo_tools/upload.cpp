/*
 * Loads image descriptions from a JSON file or standard input, joins their filenames to the import
 * directory and hands them to the uploader for zipping. zip_images() checks the directory before
 * reading, so a missing one is reported first.
 */
#include "quenlo_tools/upload.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/uploader.hpp"
#include "quenlo_tools/utils.hpp"

namespace quenlo_tools::upload {
namespace {

const log::Logger LOG{"quenlo_tools.upload"};

}  // namespace

Records read_image_descriptions(const std::string& desc_path) {
  if (desc_path == "-") {
    const std::string text = fs::read_file("/dev/stdin");
    // Only the parsing is wrapped, so a failed read keeps the error read_file() raised.
    try {
      return parse_description_file(text);
    } catch (const QuenloError& e) {
      throw QuenloError(ErrorKind::QuenloInvalidDescriptionFile,
                        fmt::format("Invalid JSON stream from stdin: {}", e.what()));
    }
  }
  // With an error_code the test does not throw: a directory or a path that cannot be examined ends
  // in the same not-found error.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(desc_path, ec)) {
    throw QuenloError(ErrorKind::QuenloFileNotFoundError,
                      fmt::format("Image description file {} not found. Please process the image "
                                  "directory first",
                                  desc_path));
  }
  const std::string text = fs::read_file(desc_path);
  try {
    return parse_description_file(text);
  } catch (const QuenloError& e) {
    throw QuenloError(ErrorKind::QuenloInvalidDescriptionFile,
                      fmt::format("Invalid JSON file {}: {}", desc_path, e.what()));
  }
}

Records join_paths(const std::string& import_path, const Records& descs) {
  Records joined;
  joined.reserve(descs.size());
  for (const Record& desc : descs) {
    Record copy = desc;
    const auto filename = desc.find("filename");
    // A record without a text filename is passed on unchanged. The caller's records are never
    // modified, since the join is written to the copy.
    if (filename != desc.end() && filename->is_string()) {
      copy["filename"] = utils::path_join(import_path, filename->get<std::string>());
    }
    joined.push_back(std::move(copy));
  }
  return joined;
}

void zip_images(const std::string& import_path, const std::string& zip_dir,
                const std::optional<std::string>& desc_path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(import_path, ec)) {
    throw QuenloError(ErrorKind::QuenloFileNotFoundError,
                      "Import directory not found: " + import_path);
  }
  // Without an explicit path, the description file is looked for inside the import directory.
  const std::string path =
      desc_path.value_or(utils::path_join(import_path, settings().IMAGE_DESCRIPTION_FILENAME));
  const Records descs = read_image_descriptions(path);
  // Error records were already left out, so a file holding nothing else also ends here, with a
  // warning and no exception.
  if (descs.empty()) {
    LOG.warning("No images found in {}", path);
    return;
  }
  uploader::zip_images(join_paths(import_path, descs), zip_dir);
}

}  // namespace quenlo_tools::upload
