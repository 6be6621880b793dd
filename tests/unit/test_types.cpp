/*
 * Checks the JSON description of GPX points, with and without altitude and heading, and the order
 * in which points sort.
 */
#include <gtest/gtest.h>

#include <optional>

#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools {
namespace {

TEST(GPXPoint, AsDescAndOrdering) {
  // The 678900 microseconds are cut to 678 milliseconds, not rounded to 679.
  const GPXPoint p{*make_datetime(2021, 1, 2, 3, 4, 5, 678900), 1.5, 2.5, std::nullopt};
  EXPECT_EQ(p.as_desc().dump(),
            R"({"QNLLatitude":1.5,"QNLLongitude":2.5,"QNLCaptureTime":"2021_01_02_03_04_05_678"})");
  const GPXPointAngle with_angle{GPXPoint{p.time, 1.5, 2.5, 10.0}, 90.0};
  EXPECT_EQ(with_angle.as_desc()["QNLAltitude"], 10.0);
  EXPECT_EQ(with_angle.as_desc()["QNLCompassHeading"]["MagneticHeading"], 90.0);
  EXPECT_FALSE((GPXPointAngle{p, std::nullopt}.as_desc().contains("QNLCompassHeading")));

  const GPXPoint earlier{*make_datetime(2021, 1, 1, 0, 0, 0), 50, 50, std::nullopt};
  EXPECT_LT(earlier, p);
  // With equal times the lower latitude comes first, although its longitude is higher.
  EXPECT_LT((GPXPoint{p.time, 1.0, 9.0, std::nullopt}), p);
}

}  // namespace
}  // namespace quenlo_tools
