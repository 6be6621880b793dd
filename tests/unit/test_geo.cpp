/*
 * Runs the geodesy helpers on inputs whose results can be worked out by hand: Earth-centred
 * coordinates and distances in metres, angles and bearings in degrees, and positions interpolated
 * along a timed track. The tests share no state, so their order does not matter. Times come from
 * one helper that fixes the day, so tracks and queries differ only in clock time.
 */
#include <gtest/gtest.h>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/geo.hpp"

namespace quenlo_tools::geo {
namespace {

DateTime at(unsigned h, unsigned m, unsigned s, std::uint32_t us = 0) {
  return *make_datetime(2021, 1, 1, h, m, s, us);
}

TEST(Geo, EcefAndDistances) {
  const auto origin = ecef_from_lla(0, 0, 0);
  EXPECT_DOUBLE_EQ(origin[0], 6378137.0);
  EXPECT_NEAR(origin[1], 0.0, 1e-9);
  EXPECT_NEAR(ecef_from_lla(90, 0, 0)[2], 6356752.314245, 1e-6);

  EXPECT_NEAR(gps_distance({42.1, -11.1}, {42.2, -11.3}), 19916, 1);
  // The expected figure is the straight chord, 2 * 6378137 * sin(0.5°) = 111318.08; the arc along
  // the surface, 111319.49, would miss the tolerance of 1.
  EXPECT_NEAR(gps_distance({0, 0}, {0, 1}), 111318, 1);
  EXPECT_NEAR(gps_distance({0, 0}, {1, 0}), 110573, 1);

  EXPECT_EQ(get_max_distance_from_start({}), 0.0);
  EXPECT_EQ(get_max_distance_from_start({{1, 1}}), 0.0);
  // The farthest point counts, not the last one: the track comes back after reaching 1 degree.
  EXPECT_NEAR(get_max_distance_from_start({{0, 0}, {0, 1}, {0, 0.5}}), 111318, 1);
}

TEST(Geo, DecimalToDmsTruncatesSeconds) {
  using R = Rational;
  EXPECT_EQ(decimal_to_dms(12.5, 1000), (std::array<R, 3>{R{12, 1}, R{30, 1}, R{0, 1000}}));
  // 0.2296756 * 60 = 13.780536 minutes, and 0.780536 * 60 = 46.83216 seconds, which over the
  // denominator 100 is cut to 4683.
  EXPECT_EQ(decimal_to_dms(52.2296756, 100), (std::array<R, 3>{R{52, 1}, R{13, 1}, R{4683, 100}}));
  // On paper this is 7.92 seconds, but binary floating point lands just below, so cutting gives
  // 79199999 where rounding would give 79200000.
  EXPECT_EQ(decimal_to_dms(2.3522, 10000000),
            (std::array<R, 3>{R{2, 1}, R{21, 1}, R{79199999, 10000000}}));
}

TEST(Geo, Bearings) {
  struct Case {
    double lat1, lon1, lat2, lon2, expected;
  };
  // Bearings run clockwise from north. The pairs at 179 and -179 must take the short way over the
  // antimeridian, and two equal points give 0.
  const Case cases[] = {
      {0, 0, 1, 0, 0},       {0, 0, 0, 1, 90},       {0, 0, -1, 0, 180}, {0, 0, 0, -1, 270},
      {0, 179, 0, -179, 90}, {0, -179, 0, 179, 270}, {5, 5, 5, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.lat1 << "," << c.lon1 << " -> " << c.lat2 << "," << c.lon2);
    EXPECT_NEAR(compute_bearing(c.lat1, c.lon1, c.lat2, c.lon2), c.expected, 1e-9);
  }
  EXPECT_EQ(diff_bearing(350, 10), 20);
  EXPECT_EQ(diff_bearing(10, 350), 20);
  EXPECT_EQ(diff_bearing(0, 180), 180);
}

TEST(Geo, NormalizeBearingWithAndWithoutBitPatternRepair) {
  struct Case {
    double bearing;
    bool check_hex;
    double expected;
  };
  // With check_hex a value above 360 is cut to a whole number, its significant bits are inverted
  // and the result negated: 361 is 101101001, inverted 010010110 = 150, and -150 becomes 210. 360
  // itself is only reduced modulo 360.
  const Case cases[] = {
      {-9, false, 351},          {725.5, false, 5.5},
      {360, false, 0},           {4294967286.0, false, 246},
      {4294967286.0, true, 351}, {361, true, 210},
      {370, true, 219},          {360, true, 0},
      {359.5, true, 359.5},      {-90, true, 270},
      {361.9, true, 210},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bearing << " check_hex=" << c.check_hex);
    EXPECT_DOUBLE_EQ(normalize_bearing(c.bearing, c.check_hex), c.expected);
  }
  // Values beyond 64 bits are still read exactly: 2^64 is 1 followed by 64
  // zeros; inverted it is 2^64 - 1, negated and taken modulo 360.
  const double big = 18446744073709551616.0;
  // 2^64 - 1 leaves 15 modulo 360, so the expected value is 345.
  EXPECT_DOUBLE_EQ(normalize_bearing(big, true),
                   1.0 * ((360 - (18446744073709551615ull % 360)) % 360));
  EXPECT_THROW(normalize_bearing(INFINITY, true), QuenloError);
}

TEST(Geo, Pairwise) {
  EXPECT_TRUE(pairwise(std::vector<int>{}).empty());
  EXPECT_TRUE(pairwise(std::vector<int>{1}).empty());
  EXPECT_EQ(pairwise(std::vector<int>{1, 2, 3}),
            (std::vector<std::pair<int, int>>{{1, 2}, {2, 3}}));
}

TEST(Geo, InterpolationInsideAtAndBeyondTheEnds) {
  const std::vector<Point> track = {{at(10, 0, 0), 0, 0, 100.0, {}},
                                    {at(10, 0, 10), 1, 0, 200.0, {}}};
  struct Case {
    DateTime t;
    double lat;
    double alt;
  };
  // The track gains 1 degree and 100 m in 10 s, and the same line runs on past both ends: 10 s
  // before the start gives -1 and 0 m, 10 s after the end 2 and 300 m.
  const Case cases[] = {
      {at(10, 0, 5), 0.5, 150}, {at(9, 59, 50), -1, 0},  {at(10, 0, 20), 2, 300},
      {at(10, 0, 0), 0, 100},   {at(10, 0, 10), 1, 200},
  };
  for (const auto& c : cases) {
    const Point p = interpolate_lat_lon(track, c.t);
    EXPECT_DOUBLE_EQ(p.lat, c.lat);
    EXPECT_DOUBLE_EQ(*p.alt, c.alt);
    EXPECT_DOUBLE_EQ(*p.angle, 0.0);
    EXPECT_EQ(p.time, c.t);
  }
}

TEST(Geo, InterpolationEdgeTracks) {
  // The inner handler checks the text and rethrows, so that EXPECT_THROW still sees the type.
  EXPECT_THROW(
      {
        try {
          interpolate_lat_lon({}, at(0, 0, 0));
        } catch (const QuenloError& e) {
          EXPECT_STREQ(e.what(), "Expect non-empty points");
          throw;
        }
      },
      QuenloError);

  const Point single{at(10, 0, 0), 3, 4, 5.0, {}};
  // One point gives no speed or direction, so the position is unchanged two hours later.
  const Point p = interpolate_lat_lon({single}, at(12, 0, 0));
  EXPECT_EQ(p.lat, 3);
  EXPECT_EQ(p.lon, 4);
  EXPECT_EQ(p.alt, 5.0);
  EXPECT_EQ(p.angle, 0.0);

  // Equal times at either end give the earlier point, not a division by zero.
  const std::vector<Point> doubled_ends = {{at(10, 0, 0), 0, 0, {}, {}},
                                           {at(10, 0, 0), 1, 1, {}, {}},
                                           {at(10, 0, 10), 2, 2, {}, {}},
                                           {at(10, 0, 10), 3, 3, {}, {}}};
  EXPECT_EQ(interpolate_lat_lon(doubled_ends, at(9, 0, 0)).lat, 0);
  EXPECT_EQ(interpolate_lat_lon(doubled_ends, at(11, 0, 0)).lat, 2);
  EXPECT_FALSE(interpolate_lat_lon(doubled_ends, at(10, 0, 5)).alt.has_value());

  // Without an altitude on one bracketing point, there is none.
  const std::vector<Point> half_alt = {{at(10, 0, 0), 0, 0, 1.0, {}},
                                       {at(10, 0, 10), 1, 0, {}, {}}};
  EXPECT_FALSE(interpolate_lat_lon(half_alt, at(10, 0, 5)).alt.has_value());
}

}  // namespace
}  // namespace quenlo_tools::geo
