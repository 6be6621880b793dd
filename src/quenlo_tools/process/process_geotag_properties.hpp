#pragma once
// The first stage of `process`: checks the import directory, builds the
// geotag source the user chose, and returns one record per image with every
// description validated.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools {

// The geotag sources in the order the command line lists them.
std::vector<std::string> geotag_source_names();
// The sources that place images on a track, as the help texts name them.
std::vector<std::string> track_geotag_source_names();
// The sources that read the track a video recorded itself.
std::vector<std::string> video_geotag_source_names();

struct GeotagOptions {
  std::string import_path;
  std::string geotag_source = "exif";
  bool skip_subfolders = false;
  std::optional<std::string> video_import_path;
  std::optional<std::string> geotag_source_path;
  bool interpolation_use_gpx_start_time = false;
  double interpolation_offset_time = 0.0;

  template <class F>
  void fields(F&& f) {
    f("import_path", import_path);
    f("geotag_source", geotag_source);
    f("skip_subfolders", skip_subfolders);
    f("video_import_path", video_import_path);
    f("geotag_source_path", geotag_source_path);
    f("interpolation_use_gpx_start_time", interpolation_use_gpx_start_time);
    f("interpolation_offset_time", interpolation_offset_time);
  }
};

// One record per image the source handled, in the source's order. Throws
// QuenloFileNotFoundError for a missing import directory (checked first) or a
// missing or absent source path; std::logic_error for a source name that is
// not one of the built sources.
Records process_geotag_properties(const GeotagOptions& options);

// The description itself when it validates, else {"error": ..., "filename": ...}.
Record validate_and_fail_desc(Record& desc);

// Refuses a time offset that is not a finite number or reaches beyond any
// span of capture times (10000 years), with QuenloBadParameterError naming
// the option `name`. Both stages shift capture times by an offset.
void check_time_offset(std::string_view name, double offset);

}  // namespace quenlo_tools
