#pragma once
// What the fuzz targets of the track readers (GPX, NMEA, BlackVue logs) ask of
// any reading: its points, or its failure as one text to compare readings by,
// and points that lie on the globe.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/types.hpp"

namespace fuzz {

// Empty after `read` put its points into `points`; "{kind}: {message}" when
// it failed.
template <class Read>
std::string read_points(Read&& read, std::vector<quenlo_tools::GPXPoint>& points) {
  try {
    points = read();
  } catch (const quenlo_tools::QuenloError& e) {
    return std::string(e.kind_name()) + ": " + e.what();
  }
  return {};
}

// Aborts unless every point has a latitude, a longitude and an altitude (when
// it has one) that a description can hold.
inline void check_on_globe(const std::vector<quenlo_tools::GPXPoint>& points) {
  for (const quenlo_tools::GPXPoint& p : points) {
    if (!(std::fabs(p.lat) <= 90) || !(std::fabs(p.lon) <= 180)) std::abort();
    if (p.alt && !std::isfinite(*p.alt)) std::abort();
  }
}

}  // namespace fuzz
