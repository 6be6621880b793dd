#pragma once
// The records every stage passes around: image descriptions and error records
// (JSON maps whose key order reaches the files), and track points.

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "quenlo_tools/support/datetime.hpp"

namespace quenlo_tools {

// A description (ImageDescriptionFile / ImageDescriptionEXIF), an error record
// (ImageDescriptionFileError) or a user record (UserItem).
using Record = nlohmann::ordered_json;
using Records = std::vector<Record>;

// {"TrueHeading": angle, "MagneticHeading": angle}
Record compass_heading(double angle);

// Track point; compares field by field, time first.
struct GPXPoint {
  DateTime time;
  double lat = 0;
  double lon = 0;
  std::optional<double> alt;

  auto operator<=>(const GPXPoint&) const = default;
  Record as_desc() const;
};

struct GPXPointAngle {
  GPXPoint point;
  std::optional<double> angle;

  Record as_desc() const;
};

}  // namespace quenlo_tools
