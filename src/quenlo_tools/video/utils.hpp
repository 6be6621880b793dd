#pragma once
// Operations the video telemetry readers share: track points as a GPX
// document, for the diagnostic programs.

#include <string>
#include <vector>

#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools::video::utils {

// A GPX 1.1 document with one track of one segment.
struct GPXDocument {
  std::string description;  // metadata/desc; left out when empty
  std::vector<GPXPoint> points;

  // The document as XML text: one <trkpt lat lon> per point with <ele> (when
  // the point has an altitude) and <time> (UTC, ISO 8601, "Z").
  std::string to_xml() const;
};

// Each point becomes one track point, in input order.
GPXDocument convert_points_to_gpx(std::vector<GPXPoint> points);

}  // namespace quenlo_tools::video::utils
