// The GPX file source placing photos with their EXIF details.
#include <gtest/gtest.h>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/geotag/geotag_from_gpx_file.hpp"
#include "quenlo_tools/support/log.hpp"
#include "support/captured_log.hpp"
#include "support/exif_fixture.hpp"
#include "support/expect_error.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools::geotag {
namespace {

using testing::CapturedLog;
using testing::fails_with;
using testing::TestDir;

// A null orientation leaves the tag out altogether, which lets a test see the default of 1 that
// the source then reports.
std::string photo(const char* time, const char* orientation = nullptr) {
  std::vector<fixtures::ExifEntry> tags = {{"Exif.Photo.DateTimeOriginal", "Ascii", time},
                                           {"Exif.Image.Make", "Ascii", "Maker"},
                                           {"Exif.Image.Model", "Ascii", "Model 1"}};
  if (orientation != nullptr) tags.push_back({"Exif.Image.Orientation", "Short", orientation});
  return fixtures::jpeg_with_exif(tags);
}

TEST(GeotagFromGPXFile, MergesSegmentsAndAddsTheDetailsOfEachPhoto) {
  TestDir dir;
  // Two segments with a gap from 10:01 to 10:09; the second has no elevation.
  const auto track = dir.write("t.gpx", R"(<gpx version="1.1"><trk><trkseg>
    <trkpt lat="0" lon="0"><ele>100</ele><time>2021-03-04T10:00:00Z</time></trkpt>
    <trkpt lat="0.1" lon="0"><ele>110</ele><time>2021-03-04T10:01:00Z</time></trkpt>
    </trkseg><trkseg>
    <trkpt lat="0.9" lon="0"><time>2021-03-04T10:09:00+05:00</time></trkpt>
    <trkpt lat="1.0" lon="0"><time>2021-03-04T10:10:00+05:00</time></trkpt>
    </trkseg></trk></gpx>)");
  // The +05:00 in the second segment does not move its points: they count as 10:09 and 10:10,
  // which is why c.jpg at 10:09:30 falls between them. Converted to UTC they would come before the
  // first segment.
  dir.write("a.jpg", photo("2021:03:04 10:00:30", "6"));
  dir.write("b.jpg", photo("2021:03:04 10:05:00"));
  dir.write("c.jpg", photo("2021:03:04 10:09:30"));
  dir.write("d.jpg", photo("2021:03:04 11:00:00"));
  dir.write("e.jpg", "not a photo");
  // Set up before the source exists, so that warnings from its constructor are captured as well.
  const CapturedLog log;
  GeotagFromGPXFile source(dir.path().string(), {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"},
                           track.string());
  const Records out = source.to_description();
  // The number in the message counts segments: the file has one trk element holding two trkseg.
  EXPECT_NE(log.text().find("WARNING - Found 2 tracks in the GPX file " + track.string() +
                            ". Will merge points in all the tracks as a single track for "
                            "interpolation"),
            std::string::npos)
      << log.text();
  ASSERT_EQ(out.size(), 5u);
  // Last in the list but first in the output, because it has no time to sort by.
  EXPECT_EQ(out[0]["filename"], "e.jpg");
  EXPECT_EQ(out[0]["error"]["type"], "ExifError") << out[0].dump();
  // Halfway through the first minute, so latitude is 0.05 and altitude 105. The photo's details
  // follow the filename, and the comparison of the dumped text below pins that order.
  const Record a = {{"QNLLatitude", 0.05},
                    {"QNLLongitude", 0.0},
                    {"QNLCaptureTime", "2021_03_04_10_00_30_000"},
                    {"QNLAltitude", 105.0},
                    {"QNLCompassHeading", {{"TrueHeading", 0.0}, {"MagneticHeading", 0.0}}},
                    {"filename", "a.jpg"},
                    {"QNLOrientation", 6},
                    {"QNLDeviceMake", "Maker"},
                    {"QNLDeviceModel", "Model 1"}};
  EXPECT_EQ(out[1].dump(), a.dump());
  // Across the gap as if it were one track, without an altitude (one side
  // has none), and orientation 1 when the photo has no tag.
  EXPECT_EQ(out[2]["filename"], "b.jpg");
  // 10:05 is halfway between 10:01 at 0.1 and 10:09 at 0.9.
  EXPECT_NEAR(out[2]["QNLLatitude"].get<double>(), 0.5, 1e-12);
  EXPECT_FALSE(out[2].contains("QNLAltitude"));
  EXPECT_EQ(out[2]["QNLOrientation"], 1);
  EXPECT_EQ(out[3]["filename"], "c.jpg");
  EXPECT_NEAR(out[3]["QNLLatitude"].get<double>(), 0.95, 1e-12);
  EXPECT_EQ(out[4]["filename"], "d.jpg");
  EXPECT_EQ(out[4]["error"]["message"],
            "The image timestamp is 3000.0 seconds beyond the GPX end point");
}

// A waypoint is not a track point, so this file counts as empty. b.jpg is never written, yet it
// gets the same record as a.jpg: the empty track is reported ahead of any trouble with the photos.
TEST(GeotagFromGPXFile, ATrackWithoutPointsGivesEveryPhotoTheEmptyTrackRecord) {
  TestDir dir;
  const auto track = dir.write("t.gpx", "<gpx><wpt lat='1' lon='1'/><trk><trkseg/></trk></gpx>");
  dir.write("a.jpg", photo("2021:03:04 10:00:30"));
  const CapturedLog log;
  GeotagFromGPXFile source(dir.path().string(), {"a.jpg", "b.jpg"}, track.string());
  const Records out = source.to_description();
  ASSERT_EQ(out.size(), 2u);
  for (const Record& r : out) EXPECT_EQ(r["error"]["type"], "QuenloGPXEmptyError");
  EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
}

// The file is parsed in the constructor, so the error is thrown there and no records are produced.
// The image list is empty, which leaves the track as the only possible cause.
TEST(GeotagFromGPXFile, AFileThatIsNotGPXStopsAtConstruction) {
  TestDir dir;
  const auto track = dir.write("t.gpx", "$GPRMC,120000,A\n");
  EXPECT_TRUE(fails_with([&] { GeotagFromGPXFile(dir.path().string(), {}, track.string()); },
                         ErrorKind::ParseError));
}

}  // namespace
}  // namespace quenlo_tools::geotag
