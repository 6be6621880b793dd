/*
 * Computes positions and angles in double precision, with degrees at the interface and radians
 * only inside. Distances are taken between ecef_from_lla's coordinates, and interpolate_lat_lon
 * gets its angle from compute_bearing. The track given to interpolate_lat_lon must already be
 * sorted by time, because it is searched by bisection.
 */
#include "quenlo_tools/model/geo.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "quenlo_tools/exceptions.hpp"

namespace quenlo_tools::geo {
namespace {

constexpr double PI = std::numbers::pi;
double radians(double deg) {
  return deg * PI / 180.0;
}
double degrees(double rad) {
  return rad * 180.0 / PI;
}
// Floored modulo: the result has the sign of the divisor.
double floored_mod(double x, double m) {
  const double r = std::fmod(x, m);
  // fmod keeps the sign of x, so a remainder of the wrong sign is moved by one m: -10 with m = 360
  // becomes 350.
  return (r != 0 && (r < 0) != (m < 0)) ? r + m : r;
}

// (a·b) mod m for a, b < m = 360, for the bit-pattern reading.
std::uint64_t mulmod(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
  return a % m * (b % m) % m;
}

}  // namespace

std::array<double, 3> ecef_from_lla(double lat, double lon, double alt) {
  const double a2 = WGS84_a * WGS84_a;
  const double b2 = WGS84_b * WGS84_b;
  const double phi = radians(lat);
  const double lambda = radians(lon);
  // a2 * L is the ellipsoid's prime vertical radius; at the equator L is 1/a, which leaves a + alt
  // as the distance from the axis.
  const double L =
      1.0 / std::sqrt(a2 * std::cos(phi) * std::cos(phi) + b2 * std::sin(phi) * std::sin(phi));
  return {(a2 * L + alt) * std::cos(phi) * std::cos(lambda),
          (a2 * L + alt) * std::cos(phi) * std::sin(lambda), (b2 * L + alt) * std::sin(phi)};
}

double gps_distance(LatLon latlon_1, LatLon latlon_2) {
  const auto [x1, y1, z1] = ecef_from_lla(latlon_1.first, latlon_1.second, 0.0);
  const auto [x2, y2, z2] = ecef_from_lla(latlon_2.first, latlon_2.second, 0.0);
  return std::sqrt((x1 - x2) * (x1 - x2) + (y1 - y2) * (y1 - y2) + (z1 - z2) * (z1 - z2));
}

double get_max_distance_from_start(const std::vector<LatLon>& latlons) {
  double best = 0.0;
  // front() is reached only when there is a point, so an empty list gives 0.
  for (const LatLon& p : latlons) best = std::max(best, gps_distance(latlons.front(), p));
  return best;
}

std::array<Rational, 3> decimal_to_dms(double value, std::int64_t precision) {
  const double deg = std::floor(value);
  const double min = std::floor((value - deg) * 60.0);
  // Scaling before the floor keeps fractions of a second: 12.515625 with precision 100 gives 12,
  // 30 and 5625/100.
  const double sec =
      std::floor((value - deg - min / 60.0) * 3600.0 * static_cast<double>(precision));
  return {Rational{static_cast<std::int64_t>(deg), 1}, Rational{static_cast<std::int64_t>(min), 1},
          Rational{static_cast<std::int64_t>(sec), precision}};
}

double compute_bearing(double start_lat, double start_lon, double end_lat, double end_lon) {
  const double phi1 = radians(start_lat);
  const double phi2 = radians(end_lat);
  double dlambda = radians(end_lon) - radians(start_lon);
  // Takes the short way across the antimeridian: from 179 to -179 the difference of -358 degrees
  // becomes 2.
  if (std::fabs(dlambda) > PI) dlambda = dlambda > 0 ? -(2 * PI - dlambda) : 2 * PI + dlambda;
  const double y = std::sin(dlambda) * std::cos(phi2);
  const double x =
      std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlambda);
  // atan2 yields -180 to 180 degrees, so due west comes out as -90 and becomes 270.
  return floored_mod(degrees(std::atan2(y, x)) + 360.0, 360.0);
}

double diff_bearing(double b1, double b2) {
  const double d = std::fabs(b2 - b1);
  // Expects both bearings in [0, 360): 350 and 10 are 340 apart, which gives 20.
  return d > 180.0 ? 360.0 - d : d;
}

double normalize_bearing(double bearing, bool check_hex) {
  if (check_hex && bearing > 360.0) {
    // Infinity must be stopped before frexp, which leaves the exponent unspecified for it.
    if (std::isinf(bearing)) {
      throw QuenloError(ErrorKind::ValueError, "cannot convert float infinity to integer");
    }
    // n = int(bearing) has L bits; inverting them gives (2^L - 1) - n, and the
    // result is -(that) mod 360. For n = m·2^e (m < 2^53) everything is taken
    // mod 360 so that any finite double is handled exactly.
    int exp = 0;
    // mant lies in [0.5, 1), which makes exp the bit length of n: 32 for 4294967286.
    const double mant = std::frexp(std::floor(bearing), &exp);  // n = mant·2^exp
    const auto m = static_cast<std::uint64_t>(std::ldexp(mant, 53));
    const int shift = exp - 53;  // n = m·2^shift (shift may be negative)
    std::uint64_t n_mod;
    if (shift >= 0) {
      std::uint64_t p = 1, base = 2;
      for (int s = shift; s > 0; s >>= 1, base = mulmod(base, base, 360))
        if (s & 1) p = mulmod(p, base, 360);
      n_mod = mulmod(m % 360, p, 360);
    } else {
      // The bits shifted out are zero because floor removed the fraction, and n >= 360 keeps the
      // shift at 44 or less.
      n_mod = (m >> -shift) % 360;
    }
    std::uint64_t pow_l = 1, base = 2;  // 2^exp mod 360; n has exp bits
    for (int s = exp; s > 0; s >>= 1, base = mulmod(base, base, 360))
      if (s & 1) pow_l = mulmod(pow_l, base, 360);
    // -((2^L - 1) - n) = n - 2^L + 1
    const auto r = static_cast<std::int64_t>(n_mod) - static_cast<std::int64_t>(pow_l) + 1;
    // For 4294967286, n_mod is 246 and pow_l is 256, so r is -9; adding 360 after the signed
    // remainder gives 351.
    return static_cast<double>(((r % 360) + 360) % 360);
  }
  return floored_mod(bearing, 360.0);
}

Point interpolate_lat_lon(const std::vector<Point>& points, DateTime t) {
  if (points.empty()) throw QuenloError(ErrorKind::ValueError, "Expect non-empty points");
  // Finds the first point not earlier than t, so a t equal to an inner point's time gets weight 1
  // and lands on that point.
  const auto it = std::lower_bound(points.begin(), points.end(), t,
                                   [](const Point& p, DateTime when) { return p.time < when; });
  const auto idx = static_cast<std::size_t>(it - points.begin());
  const std::size_t n = points.size();
  const Point* before;
  const Point* after;
  if (idx > 0 && idx < n) {
    before = &points[idx - 1];
    after = &points[idx];
  } else if (idx == 0) {
    // A t before the track gives a negative weight: with points at 10 s and 20 s, t = 5 s gives
    // -0.5. Past the end, 25 s gives 1.5.
    before = &points[0];
    after = n >= 2 ? &points[1] : &points[0];
  } else {
    before = n >= 2 ? &points[n - 2] : &points[n - 1];
    after = &points[n - 1];
  }
  double weight = 0.0;
  // Times can be equal here only for a single point or duplicates at an end of the track; weight 0
  // then avoids dividing by zero.
  if (before->time != after->time) {
    weight = to_seconds(t - before->time) / to_seconds(after->time - before->time);
  }
  Point out;
  out.time = t;
  out.lat = before->lat + (after->lat - before->lat) * weight;
  out.lon = before->lon + (after->lon - before->lon) * weight;
  if (before->alt && after->alt) out.alt = *before->alt + (*after->alt - *before->alt) * weight;
  // The angle is the direction of the chosen segment; the angles stored in the points are not
  // used.
  out.angle = compute_bearing(before->lat, before->lon, after->lat, after->lon);
  return out;
}

}  // namespace quenlo_tools::geo
