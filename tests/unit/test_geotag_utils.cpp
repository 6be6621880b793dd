/*
 * Builds a GPXDocument from points in memory, serialises it with to_xml and parses the text again
 * with pugixml, so the checks look at the XML as a reader sees it. A second document, made from no
 * points, covers the case without a description.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "quenlo_tools/video/utils.hpp"

namespace quenlo_tools::video::utils {
namespace {

TEST(ConvertPointsToGpx, OneSegmentInInputOrder) {
  // The first point is 1.2 seconds later than the second, so output sorted by time would swap
  // them.
  GPXDocument doc = convert_points_to_gpx({
      {*make_datetime(2019, 10, 16, 2, 59, 59, 200000), 53.952395833333334, -27.5, 222.3},
      {*make_datetime(2019, 10, 16, 2, 59, 58), 53.9, 27.0, std::nullopt},
  });
  doc.description = "Extracted from DR900S & co";
  pugi::xml_document xml;
  ASSERT_TRUE(xml.load_string(doc.to_xml().c_str()));
  const pugi::xml_node gpx = xml.child("gpx");
  EXPECT_STREQ(gpx.attribute("version").value(), "1.1");
  EXPECT_STREQ(gpx.child("metadata").child_value("desc"), "Extracted from DR900S & co");
  std::vector<pugi::xml_node> points;
  for (pugi::xml_node t : gpx.children("trk")) {
    for (pugi::xml_node s : t.children("trkseg")) {
      for (pugi::xml_node p : s.children("trkpt")) points.push_back(p);
    }
  }
  ASSERT_EQ(points.size(), 2u);
  // Coordinates round-trip exactly; elevation only where there is one.
  EXPECT_EQ(points[0].attribute("lat").as_double(), 53.952395833333334);
  EXPECT_STREQ(points[0].attribute("lon").value(), "-27.5");
  EXPECT_STREQ(points[0].child_value("ele"), "222.3");
  // 200000 microseconds are written as six digits; the whole second of the other point gets no
  // fraction.
  EXPECT_STREQ(points[0].child_value("time"), "2019-10-16T02:59:59.200000Z");
  EXPECT_FALSE(points[1].child("ele"));
  EXPECT_STREQ(points[1].child_value("time"), "2019-10-16T02:59:58Z");

  // Without description there is no metadata.
  pugi::xml_document empty;
  ASSERT_TRUE(empty.load_string(convert_points_to_gpx({}).to_xml().c_str()));
  EXPECT_FALSE(empty.child("gpx").child("metadata"));
  EXPECT_TRUE(empty.child("gpx").child("trk").child("trkseg"));
}

}  // namespace
}  // namespace quenlo_tools::video::utils
