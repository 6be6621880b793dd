#pragma once
// The last stage of `process`: shifts times and headings, optionally writes
// them back into the photos, fails the images whose description cannot be
// embedded, writes the description file and logs the summary.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools {

struct FinalizeOptions {
  std::string import_path;
  bool skip_process_errors = false;
  bool overwrite_all_EXIF_tags = false;
  bool overwrite_EXIF_time_tag = false;
  bool overwrite_EXIF_gps_tag = false;
  bool overwrite_EXIF_direction_tag = false;
  bool overwrite_EXIF_orientation_tag = false;
  double offset_time = 0.0;
  double offset_angle = 0.0;
  std::optional<std::string> desc_path;

  template <class F>
  void fields(F&& f) {
    f("import_path", import_path);
    f("skip_process_errors", skip_process_errors);
    f("overwrite_all_EXIF_tags", overwrite_all_EXIF_tags);
    f("overwrite_EXIF_time_tag", overwrite_EXIF_time_tag);
    f("overwrite_EXIF_gps_tag", overwrite_EXIF_gps_tag);
    f("overwrite_EXIF_direction_tag", overwrite_EXIF_direction_tag);
    f("overwrite_EXIF_orientation_tag", overwrite_EXIF_orientation_tag);
    f("offset_time", offset_time);
    f("offset_angle", offset_angle);
    f("desc_path", desc_path);
  }
};

// Refuses offsets that are not finite numbers, and time offsets beyond any
// span of capture times (1e12 s), with QuenloBadParameterError. The command
// calls it before the first stage so that a bad value costs no work.
void check_finalize_options(const FinalizeOptions& options);

// Finishes the records and writes the description file (or, for "-", prints
// it to `out` followed by one line end). The file is replaced atomically.
// Throws QuenloBadParameterError (see check_finalize_options), QuenloError
// (OSError) when the file cannot be written, and QuenloProcessError after
// writing when images failed and skip_process_errors is false; when every
// failed image failed for the same known reason, its hint names that reason
// and the options that address it.
void process_finalize(const FinalizeOptions& options, Records descs, std::ostream& out);

// Writes time, position, direction and orientation of `desc` into the image
// at `image_path`, as the options' overwrite flags ask, and names the tags
// written ("capture time", "GPS position", "direction", "orientation"). Lets
// the EXIF writer's failures through.
std::vector<std::string_view> overwrite_exif_tags(const std::string& image_path, const Record& desc,
                                                  const FinalizeOptions& options);

// The description unchanged when it can be embedded into its image's EXIF,
// else an error record for the failure. Reads only the image's metadata.
Record verify_exif_write(const std::string& import_path, Record& desc);

}  // namespace quenlo_tools
