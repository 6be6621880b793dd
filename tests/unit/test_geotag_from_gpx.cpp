// Placing images on a track by time: the margin at both ends, offsets and
// start-time alignment, the order of the entries, and the capture-time hook.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/geotag/geotag_from_gpx.hpp"
#include "quenlo_tools/model/capture_time.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/progress.hpp"
#include "support/captured_log.hpp"
#include "support/exif_fixture.hpp"
#include "support/expect_error.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools::geotag {
namespace {

using testing::CapturedLog;
using testing::fails_with;
using testing::TestDir;

// Dereferences the result of make_datetime without a check, so the arguments must form a real time
// of day. The date is fixed, which is why the expected capture times below start with 2021_03_04.
DateTime at(unsigned hour, unsigned minute, unsigned second, std::uint32_t micros = 0) {
  return *make_datetime(2021, 3, 4, hour, minute, second, micros);
}

// With the longitude left at 0 a track runs along a meridian, so its bearing is 0 whenever the
// latitude rises. Leaving out the altitude gives a point that has none, which is different from an
// altitude of 0.
GPXPoint point(DateTime t, double lat, double lon = 0.0, std::optional<double> alt = {}) {
  return GPXPoint{t, lat, lon, alt};
}

// Capture times given per image instead of read from files. An image named
// "broken*" fails to read; one missing from the map has no capture time.
class KnownTimes : public GeotagFromGPX {
 public:
  // The base is built before m_times, and a virtual call made from a base constructor would not
  // reach the override, so the hook can answer only once construction is over.
  KnownTimes(std::map<std::string, DateTime> times, std::vector<std::string> images,
             std::vector<GPXPoint> points, InterpolationOptions options = {})
      : GeotagFromGPX("dir", std::move(images), std::move(points), options),
        m_times(std::move(times)) {}

  // Has two ways to fail, and the tests tell them apart: a throw ends up as an ExifError record,
  // while nullopt ends up as a QuenloGeoTaggingError record.
  std::optional<DateTime> read_image_capture_time(const std::string& image) override {
    // Counted before anything can throw, so failed reads are included in the number the tests
    // compare.
    ++reads;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: "broken1" fails to read, "unbroken" would not.
    if (image.rfind("broken", 0) == 0) throw QuenloError(ErrorKind::ExifError, "cannot read");
    const auto it = m_times.find(image);
    if (it == m_times.end()) return std::nullopt;
    return it->second;
  }

  std::atomic<int> reads{0};  // the hook runs on several threads

 private:
  // Filled by the constructor and only searched afterwards, so the reading threads can share it
  // without a lock. Changing it while to_description runs would break that.
  std::map<std::string, DateTime> m_times;
};

// One image per time, named "a", "b", ... in the order given.
Records place(const std::vector<DateTime>& times, std::vector<GPXPoint> track,
              InterpolationOptions options = {}) {
  std::map<std::string, DateTime> known;
  std::vector<std::string> images;
  for (const DateTime t : times) {
    // The size is taken before the new name goes in, so the first image is "a" and the second "b".
    // Lists longer than 26 would run past "z".
    images.emplace_back(1, static_cast<char>('a' + images.size()));
    known[images.back()] = t;
  }
  // Takes the options as given, so a test can name just the fields it cares about and leave the
  // rest at their defaults.
  KnownTimes source(known, images, std::move(track), options);
  return source.to_description();
}

// One degree and 100 m over 600 seconds: each second adds 1/600 degree of latitude, and 10:05:00
// falls on latitude 0.5 and altitude 150. The expected values in the tests below follow from this
// slope.
const std::vector<GPXPoint> TEN_MINUTES = {point(at(10, 0, 0), 0.0, 0.0, 100.0),
                                           point(at(10, 10, 0), 1.0, 0.0, 200.0)};

// Gives an empty string for a placed image, so it can be used on either kind of record. The check
// comes first because the record is const and a lookup cannot create the missing key.
std::string error_type(const Record& r) {
  return r.contains("error") ? r["error"]["type"].get<std::string>() : "";
}

// The track is looked at before the images: with no points, each image gets the same error in list
// order and the hook is not called once.
TEST(GeotagFromGPX, EmptyTrackFailsEveryImageWithoutReadingAny) {
  KnownTimes source({}, {"a", "b", "c"}, {});
  const Records out = source.to_description();
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i]["error"]["type"], "QuenloGPXEmptyError");
    EXPECT_EQ(out[i]["error"]["message"], "Empty GPS extracted from the geotag source");
    EXPECT_EQ(out[i]["filename"], std::string(1, static_cast<char>('a' + i)));
  }
  EXPECT_EQ(source.reads, 0);
}

// The margin is one millisecond and includes its own limit: 1000 microseconds early is placed,
// 1001 is not. Inside the margin the position is extrapolated along the end segment instead of
// being clamped to the end point.
TEST(GeotagFromGPX, ImagesWithinAMillisecondOfTheEndsArePlacedOthersAreOutside) {
  struct Case {
    const char* name;
    DateTime time;
    const char* message;  // empty: placed
    // Compared only when the image is placed; cases that expect a message leave it at 0.
    double lat = 0;
  };
  // At 1/600 degree per second, half a millisecond early gives -0.0005 / 600, written here as -1.0
  // / 1200 / 1000. Distances in messages are rounded to three decimals: 12.3456 becomes 12.346,
  // and 1.001 milliseconds shows as 0.001 although it is over the margin. A whole number keeps one
  // decimal, as in 3600.0.
  const Case cases[] = {
      {"half a millisecond early: extrapolated", at(9, 59, 59, 999500), "", -1.0 / 1200 / 1000},
      {"exactly a millisecond early", at(9, 59, 59, 999000), "", -1.0 / 600 / 1000},
      {"a millisecond and a microsecond early", at(9, 59, 59, 998999),
       "The image timestamp is 0.001 seconds behind the GPX start point"},
      {"ten milliseconds early", at(9, 59, 59, 990000),
       "The image timestamp is 0.01 seconds behind the GPX start point"},
      {"at the start", at(10, 0, 0), "", 0.0},
      {"in the middle", at(10, 5, 0), "", 0.5},
      {"at the end", at(10, 10, 0), "", 1.0},
      {"a millisecond late", at(10, 10, 0, 1000), "", 1.0 + 1.0 / 600 / 1000},
      {"rounded to three decimals", at(10, 10, 12, 345600),
       "The image timestamp is 12.346 seconds beyond the GPX end point"},
      {"an hour late", at(11, 10, 0),
       "The image timestamp is 3600.0 seconds beyond the GPX end point"},
      {"two milliseconds late", at(10, 10, 0, 2000),
       "The image timestamp is 0.002 seconds beyond the GPX end point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Records out = place({c.time}, TEN_MINUTES);
    ASSERT_EQ(out.size(), 1u);
    if (*c.message == '\0') {
      ASSERT_FALSE(out[0].contains("error")) << out[0].dump();
      // The smallest extrapolated step is about 8e-7 degrees, far above this tolerance, so
      // clamping to the track's end would fail the test.
      EXPECT_NEAR(out[0]["QNLLatitude"].get<double>(), c.lat, 1e-12);
      // The record keeps the image's own time even when it lies slightly outside the track.
      EXPECT_EQ(out[0]["QNLCaptureTime"], datetime_to_capture_time(c.time));
    } else {
      EXPECT_EQ(error_type(out[0]), "QuenloOutsideGPXTrackError");
      EXPECT_EQ(out[0]["error"]["message"], c.message);
      // The start and end reported are those of the track itself, without the millisecond of
      // margin.
      const Record vars = {{"image_time", datetime_to_capture_time(c.time)},
                           {"gpx_start_time", "2021_03_04_10_00_00_000"},
                           {"gpx_end_time", "2021_03_04_10_10_00_000"}};
      EXPECT_EQ(out[0]["error"]["vars"], vars);
    }
  }
}

// An offset of -3600 moves 11:05 to 10:05, halfway along the track: latitude 0.5, altitude 150.
// The record carries the moved time, not the one read from the image.
TEST(GeotagFromGPX, DescriptionHoldsTheShiftedTimeAndTheSegmentBearing) {
  const Records out = place({at(11, 5, 0)}, TEN_MINUTES, {.offset_time = -3600});
  ASSERT_EQ(out.size(), 1u);
  const Record expected = {{"QNLLatitude", 0.5},
                           {"QNLLongitude", 0.0},
                           {"QNLCaptureTime", "2021_03_04_10_05_00_000"},
                           {"QNLAltitude", 150.0},
                           {"QNLCompassHeading", {{"TrueHeading", 0.0}, {"MagneticHeading", 0.0}}},
                           {"filename", "a"}};
  EXPECT_EQ(out[0], expected);
  // Comparing the written text also pins the order of the keys, which readers of the output would
  // see change.
  EXPECT_EQ(out[0].dump(), expected.dump()) << "key order";
}

// Covers the two ways of lining up images and track. One moves the images so that the earliest
// falls on the first point, the other moves the track so that it starts at the earliest image; a
// plain offset is added on top.
TEST(GeotagFromGPX, StartTimeAlignmentAndOffsets) {
  struct Case {
    const char* name;
    std::vector<DateTime> images;
    std::vector<GPXPoint> track;
    bool use_gpx_start_time, use_image_start_time;
    double offset;
    std::vector<std::string> times;  // expected QNLCaptureTime, in order
    std::vector<double> lats;
  };
  const DateTime epoch = UNIX_EPOCH;
  // The second segment climbs twice as fast as the first, so an image interpolated in the wrong
  // segment gets a visibly wrong latitude.
  const std::vector<GPXPoint> relative = {point(epoch, 0.0),
                                          point(epoch + std::chrono::seconds(1), 1.0),
                                          point(epoch + std::chrono::seconds(2), 3.0)};
  // In the first case the earliest image is second in the list, so taking the list's first entry
  // as the anchor would fail; the other lands 10 seconds in, at 10/600 = 1/60. With an offset of 2
  // the images land at 2/600 and 12/600. On the relative track 1.5 seconds is halfway from 1.0 to
  // 3.0, hence 2.0. An offset of 1.4 microseconds becomes 1, and the 1e-12 tolerance is fine
  // enough to tell the two apart.
  const Case cases[] = {
      {"the earliest image falls on the first point",
       {at(12, 0, 10), at(12, 0, 0)},
       TEN_MINUTES,
       true,
       false,
       0.0,
       {"2021_03_04_10_00_00_000", "2021_03_04_10_00_10_000"},
       {0.0, 1.0 / 60}},
      {"then shifted by the offset",
       {at(12, 0, 0), at(12, 0, 10)},
       TEN_MINUTES,
       true,
       false,
       2.0,
       {"2021_03_04_10_00_02_000", "2021_03_04_10_00_12_000"},
       {1.0 / 300, 1.0 / 50}},
      {"epoch-relative track anchored at the earliest image",
       {at(12, 0, 0), at(12, 0, 1, 500000)},
       relative,
       false,
       true,
       0.0,
       {"2021_03_04_12_00_00_000", "2021_03_04_12_00_01_500"},
       {0.0, 2.0}},
      {"sub-microsecond offsets round to the nearest microsecond",
       {at(10, 0, 0)},
       TEN_MINUTES,
       false,
       false,
       0.0000014,
       {"2021_03_04_10_00_00_000"},
       {1.0 / 600 * 0.000001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The options are filled by position, so the order of the fields in InterpolationOptions
    // matters here; swapping the two flags there would compile and change what is tested.
    const Records out =
        place(c.images, c.track, {c.use_gpx_start_time, c.use_image_start_time, c.offset});
    ASSERT_EQ(out.size(), c.times.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_FALSE(out[i].contains("error")) << out[i].dump();
      EXPECT_EQ(out[i]["QNLCaptureTime"], c.times[i]);
      EXPECT_NEAR(out[i]["QNLLatitude"].get<double>(), c.lats[i], 1e-12);
    }
  }
}

// The delta is the track's start minus the earliest image, 10:00 - 12:00 = -7200 seconds, and the
// final offset is the sum 1.5 - 7200 = -7198.5.
TEST(GeotagFromGPX, OffsetsAreLoggedAtDebugLevel) {
  const CapturedLog captured(log::Level::debug);
  place({at(12, 0, 0)}, TEN_MINUTES, {.use_gpx_start_time = true, .offset_time = 1.5});
  const std::string text = captured.text();
  // The newline is part of each text searched for, so a value with further digits does not match.
  const auto first = text.find("Initial time offset for interpolation: 1.5\n");
  const auto delta = text.find("GPX start time delta: -7200.0\n");
  const auto final_offset = text.find("Final time offset for interpolation: -7198.5\n");
  // The positions are compared below only after each is known to exist, since npos would make the
  // order meaningless.
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(delta, std::string::npos) << text;
  ASSERT_NE(final_offset, std::string::npos) << text;
  EXPECT_LT(first, delta);
  EXPECT_LT(delta, final_offset);
}

// The hint's line; none when `seconds` is empty.
std::string clock_hint(const char* side, const char* clock, const char* seconds) {
  // The seconds are the shift to apply, so their sign is opposite to the clock's error: a clock 7
  // hours ahead takes -25200.
  return fmt::format(
      "WARNING - All images lie {} the GPS track, as if the camera clock were {} the track's: "
      "--interpolation_use_gpx_start_time aligns the earliest with the track's start, "
      "--interpolation_offset_time {} shifts them all by that much\n",
      side, clock, seconds);
}

// A hint needs all images on one side of the track and a single whole number of quarter hours that
// brings them onto it, give or take about two minutes.
TEST(GeotagFromGPX, ImagesOffTheTrackByWholeQuarterHoursGetOneHint) {
  struct Case {
    const char* name;
    std::vector<DateTime> images;
    std::string hint;  // empty: none
    double offset = 0.0;
    // Most cases use the ten-minute track; only the ambiguous one replaces it.
    std::vector<GPXPoint> track = TEN_MINUTES;
  };
  const std::vector<GPXPoint> two_hours = {point(at(10, 0, 0), 0.0), point(at(12, 0, 0), 1.0)};
  const std::string seven_hours_ahead = clock_hint("beyond", "7 hours ahead of", "-25200");
  // Moved back 7 hours, 17:11:59 is 1:59 past the end and still gets the hint, while 17:12:01 is
  // 2:01 past and does not. With 1800.5 given, the images sit at 17:30:00.5 and 17:35:00.5 and
  // need -27000 more, so the suggestion is 1800.5 - 27000 = -25199.5: it replaces the given offset
  // and is not added to it. On the two-hour track, any shift from 8 to 10 hours puts 20:00 on it,
  // so no single answer stands out.
  const Case cases[] = {
      {"seven hours ahead", {at(17, 0, 0), at(17, 5, 0), at(17, 2, 0)}, seven_hours_ahead},
      {"five and a half hours behind",
       {at(4, 31, 0), at(4, 33, 0)},
       clock_hint("behind", "5 hours 30 minutes behind", "19800")},
      {"a quarter hour behind",
       {at(9, 45, 0), at(9, 55, 0)},
       clock_hint("behind", "15 minutes behind", "900")},
      {"two minutes off seven hours", {at(17, 1, 59), at(17, 11, 59)}, seven_hours_ahead},
      {"a given offset counts in the one suggested",
       {at(17, 0, 0), at(17, 5, 0)},
       clock_hint("beyond", "6 hours 59 minutes 59.5 seconds ahead of", "-25199.5"),
       1800.5},
      {"a little over two minutes off", {at(17, 2, 1), at(17, 12, 1)}, ""},
      {"seven minutes off the nearest quarter hour", {at(17, 7, 0), at(17, 17, 0)}, ""},
      {"an image on the track", {at(10, 5, 0), at(17, 5, 0)}, ""},
      {"images on both sides", {at(9, 0, 0), at(11, 0, 0)}, ""},
      {"just beyond the end", {at(10, 10, 1)}, ""},
      {"no clear number of quarter hours", {at(20, 0, 0)}, "", 0.0, two_hours},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps a hint from an earlier case out of this one's text.
    const CapturedLog captured;
    place(c.images, c.track, {.offset_time = c.offset});
    const std::string text = captured.text();
    if (c.hint.empty()) {
      EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.hint), std::string::npos) << text;
      // The first and last occurrence being the same means the log holds no second warning.
      EXPECT_EQ(text.find("WARNING"), text.rfind("WARNING")) << "one hint: " << text;
    }
  }

  // Aligned with the track's start, or a track anchored at the images, they
  // lie where the user's own offset put them: no hint.
  for (const auto& [gpx_start, image_start] : {std::pair{true, false}, std::pair{false, true}}) {
    SCOPED_TRACE(gpx_start);
    const CapturedLog captured;
    const std::vector<GPXPoint> relative = {point(UNIX_EPOCH, 0.0),
                                            point(UNIX_EPOCH + std::chrono::seconds(60), 1.0)};
    // The offset of 25200 puts the images exactly 7 hours past the track in both modes, at 17:00
    // against 10:00 or 19:00 against 12:00. Without the alignment that distance would earn a hint.
    const Records out = place({at(12, 0, 0), at(12, 1, 0)}, gpx_start ? TEN_MINUTES : relative,
                              {gpx_start, image_start, 25200});
    // Shows that the images really are off the track, so the missing warning is not just the
    // result of a successful placement.
    EXPECT_EQ(error_type(out[0]), "QuenloOutsideGPXTrackError");
    EXPECT_EQ(captured.text().find("WARNING"), std::string::npos) << captured.text();
  }
}

// "y" and "z" share a time, and "y" comes first although the list has "z" first. "late" is an
// error too, but it has a capture time and therefore sorts by it instead of joining the unreadable
// ones.
TEST(GeotagFromGPX, EntryOrderUnreadableFirstThenByTimeThenByPath) {
  KnownTimes source(
      {{"z", at(10, 1, 0)}, {"y", at(10, 1, 0)}, {"x", at(10, 0, 30)}, {"late", at(12, 0, 0)}},
      {"z", "broken1", "late", "y", "notime", "x", "broken2"}, TEN_MINUTES);
  const Records out = source.to_description();
  std::vector<std::string> order;
  for (const Record& r : out) order.push_back(r["filename"].get<std::string>());
  EXPECT_EQ(order,
            (std::vector<std::string>{"broken1", "notime", "broken2", "x", "y", "z", "late"}));
  // Compares the whole error object, so an extra key such as "vars" would fail here.
  EXPECT_EQ(out[0]["error"], (Record{{"type", "ExifError"}, {"message", "cannot read"}}));
  EXPECT_EQ(out[1]["error"]["type"], "QuenloGeoTaggingError");
  EXPECT_EQ(out[1]["error"]["message"], "No capture time found from the image for interpolation");
  EXPECT_EQ(error_type(out[6]), "QuenloOutsideGPXTrackError");
}

// Capture times are read on several threads; the records still come in
// list order for the failures, then in time order.
TEST(GeotagFromGPX, EntryOrderDoesNotDependOnTheReadingThreads) {
  std::map<std::string, DateTime> times;
  std::vector<std::string> images;
  std::vector<std::string> failed;
  // The last time is 399 seconds in, inside the 600 of the track, so the images that have a time
  // are all placed.
  for (int i = 0; i < 400; ++i) {
    // The numbers fall as the list goes on, so sorting the placed images by name would give the
    // reverse of the order by time and be caught.
    const std::string name = (i % 7 == 0 ? "broken" : "img") + std::to_string(1000 - i);
    images.push_back(name);
    // Multiples of 7 throw, and the remaining multiples of 11 have no entry in the map. The two
    // kinds of failure are mixed through the list and must keep their list order together.
    if (i % 7 == 0 || i % 11 == 0) {
      failed.push_back(name);
    } else {
      times[name] = at(10, 0, 0) + std::chrono::seconds(i);
    }
  }
  KnownTimes source(times, images, TEN_MINUTES);
  const Records out = source.to_description();
  ASSERT_EQ(out.size(), images.size());
  // Exactly one read for each image, whichever thread took it.
  EXPECT_EQ(source.reads.load(), 400);
  std::vector<std::string> order;
  for (const Record& r : out) order.push_back(r["filename"].get<std::string>());
  std::vector<std::string> expected = failed;
  for (const std::string& name : images) {
    if (times.count(name) != 0) expected.push_back(name);  // times rise with the list
  }
  EXPECT_EQ(order, expected);
}

// Tracks with one point, unsorted points, equal times or missing altitudes. The heading is that of
// the segment used, or 0 when a single point leaves no segment.
TEST(GeotagFromGPX, UnusualTracks) {
  const DateTime t0 = at(10, 0, 0);
  const DateTime t10 = at(10, 0, 10);
  struct Case {
    const char* name;
    std::vector<GPXPoint> track;
    DateTime image;
    double lat;
    std::optional<double> alt;
    double heading;
  };
  // For equal times the point given first wins: with 5.0 and 1.0 both at 10:00:10, the image at
  // that time gets 5.0, so the sort by time has to be stable. The last track runs east along the
  // equator, hence the heading of 90.
  const Case cases[] = {
      {"a single point places an image at its time on it",
       {point(t0, 5.0, 6.0, 7.0)},
       t0,
       5.0,
       7.0,
       0.0},
      {"points come in any order", {point(t10, 1.0), point(t0, 0.0)}, at(10, 0, 5), 0.5, {}, 0.0},
      {"points at equal times keep their input order",
       {point(t10, 5.0), point(t0, 0.0), point(t10, 1.0)},
       t10,
       5.0,
       {},
       0.0},
      {"equal times at the start give the earlier point",
       {point(t0, 2.0), point(t0, 3.0)},
       t0,
       2.0,
       {},
       0.0},
      {"no altitude when one bracketing point has none",
       {point(t0, 0.0, 0.0, 10.0), point(t10, 0.0, 1.0)},
       at(10, 0, 5),
       0.0,
       {},
       90.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Records out = place({c.image}, c.track);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_FALSE(out[0].contains("error")) << out[0].dump();
    EXPECT_NEAR(out[0]["QNLLatitude"].get<double>(), c.lat, 1e-12);
    // Checks both directions: an altitude where none is expected fails as well as a missing one.
    EXPECT_EQ(out[0].contains("QNLAltitude"), c.alt.has_value());
    if (c.alt) {
      EXPECT_DOUBLE_EQ(out[0]["QNLAltitude"].get<double>(), *c.alt);
    }
    EXPECT_NEAR(out[0]["QNLCompassHeading"]["TrueHeading"].get<double>(), c.heading, 1e-9);
  }
}

// With no capture time there is no earliest image to anchor the track to. Each image must still
// get its own record with its own reason instead of the whole run failing.
TEST(GeotagFromGPX, ImageStartTimeWithoutAnyCaptureTimeFailsEveryImage) {
  KnownTimes source({}, {"a", "broken"}, TEN_MINUTES, {.use_image_start_time = true});
  const Records out = source.to_description();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(error_type(out[0]), "QuenloGeoTaggingError");
  EXPECT_EQ(error_type(out[1]), "ExifError");
}

// Uses the real hook on files, unlike the tests above. The failures come first in list order, a
// photo without a time tag and then a file that is no image, followed by the placed one.
TEST(GeotagFromGPX, ReadsCaptureTimesFromExifAndAdvancesTheBarForEveryImage) {
  TestDir dir;
  dir.write("a.jpg", fixtures::jpeg_with_exif(
                         {{"Exif.Photo.DateTimeOriginal", "Ascii", "2021:03:04 10:05:00"}}));
  dir.write("sub/b.jpg", fixtures::jpeg_with_exif({{"Exif.Image.Make", "Ascii", "Cam"}}));
  dir.write("c.jpg", "not an image");
  // Declared before the source, which is handed a pointer to it, so the bar is still alive when
  // the source is destroyed.
  progress::ProgressBar bar("Interpolating", "images", 3);
  GeotagFromGPX source(dir.path().string(), {"a.jpg", "sub/b.jpg", "c.jpg"}, TEN_MINUTES);
  source.set_progress_bar(&bar);
  const Records out = source.to_description();
  // Failed images advance the bar too; otherwise it would stop at 1 of 3.
  EXPECT_EQ(bar.count(), 3u);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["filename"], "sub/b.jpg");
  EXPECT_EQ(out[0]["error"]["type"], "QuenloGeoTaggingError");
  EXPECT_EQ(out[1]["filename"], "c.jpg");
  EXPECT_EQ(out[1]["error"]["type"], "ExifError");
  EXPECT_EQ(out[2]["filename"], "a.jpg");
  // Exact comparison works because 300 of 600 seconds is 0.5, which a double holds without
  // rounding.
  EXPECT_EQ(out[2]["QNLLatitude"], 0.5);
}

// The photos of a track source are read while the track is: what was read
// waits for the asking, whoever asks first.
TEST(ExifPrefetch, ReadsEveryPhotoOnceForAnyAsker) {
  TestDir dir;
  std::vector<std::string> images;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    // The seconds run from 10 to 59, so they keep two digits and stay valid; p0 and p50 share a
    // time.
    const std::string when = "2021:03:04 10:05:" + std::to_string(10 + i % 50);
    dir.write(name, fixtures::jpeg_with_exif({{"Exif.Photo.DateTimeOriginal", "Ascii", when},
                                              {"Exif.Image.Make", "Ascii", "Cam"},
                                              {"Exif.Image.Orientation", "Short", "6"}}));
    images.push_back(name);
  }
  // Two entries that fail differently: this file exists but holds no image, and missing.jpg is
  // listed without being written.
  dir.write("junk.jpg", "not an image");
  images.push_back("junk.jpg");
  images.push_back("missing.jpg");

  ExifPrefetch prefetch(dir.path().string(), images);
  std::vector<std::thread> askers;
  std::atomic<int> placed{0};
  // Three threads ask for the same 60 photos, so they race with each other as well as with the
  // reading. The threads only count matches, and the check is made after they are joined: 3 * 60 =
  // 180.
  for (int t = 0; t < 3; ++t) {
    askers.emplace_back([&] {
      for (int i = 0; i < 60; ++i) {
        const auto time = prefetch.capture_time("p" + std::to_string(i) + ".jpg");
        if (time == make_datetime(2021, 3, 4, 10, 5, 10 + i % 50, 0)) ++placed;
      }
    });
  }
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(placed.load(), 180);
  const ExifPrefetch::Read& read = prefetch.get("p3.jpg");
  EXPECT_EQ(read.orientation, 6);
  EXPECT_EQ(read.make, "Cam");
  // The photos carry no model tag. A tag that is absent leaves the field empty and does not count
  // as a failure.
  EXPECT_FALSE(read.model);
  EXPECT_FALSE(read.details_failure);
  // A failed read is held back until that photo is asked for and then thrown with its own kind, so
  // one bad file does not disturb the others.
  EXPECT_TRUE(fails_with([&] { prefetch.capture_time("junk.jpg"); }, ErrorKind::ExifError));
  EXPECT_TRUE(fails_with([&] { prefetch.capture_time("missing.jpg"); }, ErrorKind::OSError));
  // Asking for a photo that was not in the list is a mistake in the calling code, hence
  // logic_error and not a QuenloError.
  EXPECT_THROW(prefetch.get("other.jpg"), std::logic_error);

  // Left before anyone asks (the track could not be read): nothing is lost
  // or left running.
  { ExifPrefetch unused(dir.path().string(), images); }
}

}  // namespace
}  // namespace quenlo_tools::geotag
