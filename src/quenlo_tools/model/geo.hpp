#pragma once
// Position arithmetic on the WGS84 ellipsoid: ECEF coordinates, distances,
// bearings, EXIF degree/minute/second rationals and interpolation on a track.
// Pure functions: no state, no files.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quenlo_tools/support/datetime.hpp"

namespace quenlo_tools::geo {

inline constexpr double WGS84_a = 6378137.0;
inline constexpr double WGS84_b = 6356752.314245;

struct Point {
  DateTime time;
  double lat = 0;
  double lon = 0;
  std::optional<double> alt;
  std::optional<double> angle;
};

using LatLon = std::pair<double, double>;
using Rational = std::pair<std::int64_t, std::int64_t>;  // numerator, denominator

std::array<double, 3> ecef_from_lla(double lat, double lon, double alt);
// Straight-line (chord) distance in metres between two positions at altitude 0.
double gps_distance(LatLon latlon_1, LatLon latlon_2);
double get_max_distance_from_start(const std::vector<LatLon>& latlons);
// Degrees, minutes and truncated seconds × precision, for a non-negative value.
std::array<Rational, 3> decimal_to_dms(double value, std::int64_t precision);
// Initial great-circle bearing in [0, 360).
double compute_bearing(double start_lat, double start_lon, double end_lat, double end_lon);
double diff_bearing(double b1, double b2);
// Into [0, 360). With `check_hex`, a value above 360 is first read as an
// inverted bit pattern (4294967286 gives 351). Throws QuenloError(ValueError)
// for an infinite value that needs that reading.
double normalize_bearing(double bearing, bool check_hex = false);

// (s0, s1), (s1, s2), ... of a sequence.
template <class T>
std::vector<std::pair<T, T>> pairwise(const std::vector<T>& s) {
  std::vector<std::pair<T, T>> out;
  for (std::size_t i = 1; i < s.size(); ++i) out.emplace_back(s[i - 1], s[i]);
  return out;
}

// Position at `t` on a time-ordered track, extrapolating along the end segments.
// Throws QuenloError(ValueError) "Expect non-empty points" for an empty track.
Point interpolate_lat_lon(const std::vector<Point>& points, DateTime t);

}  // namespace quenlo_tools::geo
