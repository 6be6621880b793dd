// The sequence stage: where sequences are cut, which images are duplicates,
// which directions images get, the 500-image cap and the output order.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <set>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/capture_time.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/model/geo.hpp"
#include "quenlo_tools/process/process_sequence_properties.hpp"

namespace quenlo_tools {
namespace {

constexpr double METRE_LAT = 1.0 / 111'320.0;  // about a metre of latitude

// A description `north` metres north and `east` metres east of a fixed spot,
// `seconds` after a fixed time.
Record photo(const std::string& filename, double north, double seconds,
             std::optional<double> heading = {}, double east = 0) {
  // The date is fixed and valid, so the result can be dereferenced unchecked. Seconds may be
  // fractional or negative; the tests use 59.999 and -600.
  const DateTime t = *make_datetime(2021, 6, 1, 12, 0, 0) + seconds_to_micros(seconds);
  Record desc = {{"QNLLatitude", 48.0 + north * METRE_LAT},
                 {"QNLLongitude", 11.0 + east * METRE_LAT / 0.669},
                 {"QNLCaptureTime", datetime_to_capture_time(t)},
                 {"filename", filename}};
  // The heading becomes the fifth key, behind the filename; the test of key places counts on that.
  if (heading) desc["QNLCompassHeading"] = compass_heading(*heading);
  return desc;
}

// The distances, times and angles in the tests are chosen around these limits, so changing one can
// turn a plain neighbour into a cut or a duplicate.
SequenceOptions defaults() {
  SequenceOptions o;
  o.cutoff_distance = 600;
  o.cutoff_time = 60;
  o.duplicate_distance = 0.1;
  o.duplicate_angle = 5;
  return o;
}

// filename -> sequence identifier, for the descriptions of the output.
std::map<std::string, std::string> sequences_of(const Records& out) {
  std::map<std::string, std::string> ids;
  // Error records, duplicates among them, have no sequence identifier and are left out, so a test
  // can tell from the size of the map whether an image was lost to an error.
  for (const Record& r : out)
    if (!is_error(r)) ids[r["filename"]] = r["QNLSequenceUUID"];
  return ids;
}

std::vector<std::string> filenames(const Records& out) {
  std::vector<std::string> names;
  for (const Record& r : out) names.push_back(r["filename"]);
  return names;
}

TEST(ProcessSequence, CutoffsAreInclusiveAndTheDistanceIsTestedFirst) {
  const Record a = photo("a.jpg", 0, 0);
  const Record far = photo("b.jpg", 600, 10);
  // The equality case needs the very number the stage arrives at, so the distance is computed from
  // the finished descriptions and not taken as 600.
  const double gap = geo::gps_distance({a["QNLLatitude"], a["QNLLongitude"]},
                                       {far["QNLLatitude"], far["QNLLongitude"]});
  struct Case {
    const char* name;
    Record second;
    double cutoff_distance, cutoff_time;
    bool cut;
  };
  // nextafter gives the smallest double above the gap, so the first two cases differ by one step:
  // a gap equal to the cutoff cuts, a gap just below it does not. The time cases do the same with
  // one millisecond, the finest step a capture time holds. Ten minutes backwards does not cut, so
  // the time step is compared with its sign.
  const Case cases[] = {
      {"distance equal to the cutoff", far, gap, 60, true},
      {"distance just below the cutoff", far, std::nextafter(gap, 1e9), 60, false},
      {"time step of exactly 60 s", photo("b.jpg", 5, 60.0), 600, 60, true},
      {"time step of 59.999 s", photo("b.jpg", 5, 59.999), 600, 60, false},
      {"ten minutes backwards", photo("b.jpg", 5, -600), 600, 60, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceOptions o = defaults();
    o.cutoff_distance = c.cutoff_distance;
    o.cutoff_time = c.cutoff_time;
    const auto ids = sequences_of(process_sequence_properties(o, {a, c.second}));
    // Both images must still be descriptions, or at() below would throw.
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids.at("a.jpg") != ids.at("b.jpg"), c.cut);
  }
}

// A negative or NaN limit would make every comparison come out the same way:
// cutting or duplicate marking silently all on or all off.
TEST(ProcessSequence, LimitsThatAreNegativeOrNotFiniteAreRefused) {
  struct Case {
    // A pointer to member lets one loop set a different limit in each case while the others keep
    // valid defaults.
    double SequenceOptions::*field;
    double value;
    const char* message;
  };
  const Case cases[] = {
      {&SequenceOptions::cutoff_distance, -5,
       "Invalid --cutoff_distance: -5 (expected a finite number, 0 or more)"},
      {&SequenceOptions::cutoff_time, std::nan(""),
       "Invalid --cutoff_time: nan (expected a finite number, 0 or more)"},
      {&SequenceOptions::cutoff_time, -1,
       "Invalid --cutoff_time: -1 (expected a finite number, 0 or more)"},
      {&SequenceOptions::duplicate_distance, -0.1,
       "Invalid --duplicate_distance: -0.1 (expected a finite number, 0 or more)"},
      {&SequenceOptions::duplicate_angle, INFINITY,
       "Invalid --duplicate_angle: inf (expected a finite number, 0 or more)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SequenceOptions o = defaults();
    o.*c.field = c.value;
    try {
      // The list is empty, so the limits have to be checked even when there is nothing to cut.
      process_sequence_properties(o, {});
      ADD_FAILURE() << "accepted";
    } catch (const QuenloError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::QuenloBadParameterError);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  SequenceOptions zeros = defaults();
  // Zero is the lowest value allowed for each of the four limits.
  zeros.cutoff_distance = zeros.cutoff_time = zeros.duplicate_distance = zeros.duplicate_angle = 0;
  EXPECT_NO_THROW(check_sequence_options(zeros));
}

TEST(ProcessSequence, FoldersAreSequencesInByteOrderWithErrorsFirst) {
  const Record error = {{"error", {{"type", "QuenloGeoTaggingError"}, {"message", "m"}}},
                        {"filename", "b/bad.jpg"}};
  // The first images of the four folders all lie on the same spot within 4 seconds, so nothing but
  // the folder can separate them. In folder b, 1.jpg comes before 0.jpg in the list as well as in
  // time, which shows that images are not sorted by name.
  const Records in = {photo("b/1.jpg", 0, 0), photo("a/1.jpg", 0, 1), error,
                      photo("top.jpg", 0, 2), photo("b/0.jpg", 5, 3), photo("B/1.jpg", 0, 4),
                      photo("a/2.jpg", 5, 5)};
  const Records out = process_sequence_properties(defaults(), in);
  // Folder order "", "B", "a", "b"; input order within each folder.
  EXPECT_EQ(filenames(out), (std::vector<std::string>{"b/bad.jpg", "top.jpg", "B/1.jpg", "a/1.jpg",
                                                      "a/2.jpg", "b/1.jpg", "b/0.jpg"}));
  EXPECT_EQ(out[0], error);
  const auto ids = sequences_of(out);
  // A set drops repeats, so a size of 4 means that the four identifiers all differ.
  EXPECT_EQ(std::set<std::string>(
                {ids.at("top.jpg"), ids.at("B/1.jpg"), ids.at("a/1.jpg"), ids.at("b/1.jpg")})
                .size(),
            4u);
  EXPECT_EQ(ids.at("a/1.jpg"), ids.at("a/2.jpg"));
  EXPECT_EQ(ids.at("b/1.jpg"), ids.at("b/0.jpg"));
}

TEST(ProcessSequence, DuplicatesAreComparedWithTheLastKeptImage) {
  struct Case {
    const char* name;
    std::vector<std::optional<double>> headings;  // of A, B, C 0.05 m apart
    double duplicate_angle;
    std::vector<std::string> duplicates;
  };
  // In the second case B is 2 degrees from A and is taken out. C is 16 - 10 = 6 degrees from A,
  // over the limit of 5, and stays; measured against B it would be 4 degrees and a duplicate.
  // Without a direction there is no angle to compare, so closeness alone does not make a duplicate
  // until the angle limit is 360.
  const Case cases[] = {
      // C differs from B by 1 degree but is compared with A (B was taken out).
      {"chain on one spot", {10.0, 12.0, 11.0}, 5, {"B.jpg", "C.jpg"}},
      {"C turned away from A", {10.0, 12.0, 16.0}, 5, {"B.jpg"}},
      {"no direction, no duplicate", {10.0, std::nullopt, std::nullopt}, 5, {}},
      {"any direction with an angle of 360", {10.0, 190.0, 300.0}, 360, {"B.jpg", "C.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceOptions o = defaults();
    o.duplicate_angle = c.duplicate_angle;
    const Records out = process_sequence_properties(
        o, {photo("A.jpg", 0, 0, c.headings[0]), photo("B.jpg", 0.05, 1, c.headings[1]),
            photo("C.jpg", 0.1, 2, c.headings[2])});
    ASSERT_EQ(out.size(), 3u);
    std::vector<std::string> duplicates;
    for (const Record& r : out) {
      if (is_error(r)) {
        EXPECT_EQ(r["error"]["type"], "QuenloDuplicationError");
        duplicates.push_back(r["filename"]);
      }
    }
    EXPECT_EQ(duplicates, c.duplicates);
  }
}

TEST(ProcessSequence, ADuplicateRecordCarriesTheDescriptionAsItWasFound) {
  const Record b = photo("B.jpg", 0.05, 1, std::nullopt);
  Record b_with_heading = b;
  b_with_heading["QNLCompassHeading"] = compass_heading(12.0);
  SequenceOptions o = defaults();
  o.interpolate_directions = true;
  // B is 0.05 m and 2 degrees from A, so it is a duplicate. C lies 30 m to the east and is kept,
  // which leaves A and C as neighbours.
  const Records out = process_sequence_properties(
      o, {photo("A.jpg", 0, 0, 10.0), b_with_heading, photo("C.jpg", 0, 2, {}, 30)});
  // Duplicates precede the images of their sequence.
  ASSERT_EQ(filenames(out), (std::vector<std::string>{"B.jpg", "A.jpg", "C.jpg"}));
  // The description inside the error still has the heading of 12 that the image came with,
  // although interpolation is on and replaces the headings of the kept images.
  const Record expected = {{"error",
                            {{"type", "QuenloDuplicationError"},
                             {"message", "duplicated"},
                             {"vars", {{"desc", b_with_heading}}}}},
                           {"filename", "B.jpg"}};
  EXPECT_EQ(out[0].dump(), expected.dump());  // no sequence id, key order kept
  // A points at C (east), not at B (north): a duplicate is no neighbour.
  EXPECT_NEAR(out[1]["QNLCompassHeading"]["TrueHeading"].get<double>(), 90.0, 0.01);
  EXPECT_NEAR(out[2]["QNLCompassHeading"]["TrueHeading"].get<double>(), 90.0, 0.01);
}

TEST(ProcessSequence, ImagesWithoutDirectionPointAtTheNextImage) {
  auto headings = [](const Records& out) {
    std::vector<double> h;
    for (const Record& r : out) h.push_back(r["QNLCompassHeading"]["TrueHeading"]);
    return h;
  };
  auto near = [](std::vector<double> got, std::vector<double> want) {
    // This assertion ends the lambda and not the test; it keeps the loop from reading past the
    // shorter list.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Brings the difference into -180 to 180, so that directions on either side of north count
      // as close. 359.995 against 0 gives fmod(899.995, 360) - 180 = -0.005, where a plain
      // subtraction would give almost 360.
      const double d = std::fmod(got[i] - want[i] + 540.0, 360.0) - 180.0;
      EXPECT_NEAR(d, 0.0, 0.01) << "image " << i;
    }
  };
  SequenceOptions o = defaults();
  // Each image lies 10 m north of the one before, so the first two point at 0. The third has no
  // next image and takes the direction of the second.
  near(headings(process_sequence_properties(
           o, {photo("1.jpg", 0, 0), photo("2.jpg", 10, 1), photo("3.jpg", 20, 2)})),
       {0, 0, 0});
  // The last image copies the direction its neighbour has after the first pass.
  near(headings(process_sequence_properties(
           o, {photo("1.jpg", 0, 0), photo("2.jpg", 10, 1), photo("3.jpg", 10, 2, {}, 10)})),
       {0, 90, 90});
  // A direction an image has is kept, and the last image copies it.
  near(headings(process_sequence_properties(
           o, {photo("1.jpg", 0, 0), photo("2.jpg", 10, 1, 200.0), photo("3.jpg", 20, 2)})),
       {0, 200, 200});
  // With this option, directions the images already have are replaced too: 200 gives way to the
  // direction of the next image, and the last image's 30 to a copy of its neighbour's.
  o.interpolate_directions = true;
  near(headings(process_sequence_properties(
           o, {photo("1.jpg", 0, 0), photo("2.jpg", 10, 1, 200.0), photo("3.jpg", 20, 2, 30.0)})),
       {0, 0, 0});
}

TEST(ProcessSequence, AnAddedHeadingGoesLastAndAnExistingOneKeepsItsPlace) {
  Record with = photo("2.jpg", 10, 1, 200.0);
  // Adding a key behind the heading makes its place visible: had the heading been removed and
  // added again, it would come after the orientation.
  with["QNLOrientation"] = 1;
  SequenceOptions o = defaults();
  o.interpolate_directions = true;
  const Records out = process_sequence_properties(o, {photo("1.jpg", 0, 0), with});
  // The first image had no heading. Its new one stands second to last because the sequence
  // identifier is written after it.
  EXPECT_EQ(std::prev(out[0].end()).key(), "QNLSequenceUUID");
  EXPECT_EQ(std::prev(out[0].end(), 2).key(), "QNLCompassHeading");
  EXPECT_EQ(std::next(out[1].begin(), 4).key(), "QNLCompassHeading");
}

TEST(ProcessSequence, ASingleImageKeepsItsMissingDirection) {
  // With no neighbour there is nothing to point at or copy from, so the key stays absent instead
  // of getting a made-up value. The image still forms a sequence.
  const Records out = process_sequence_properties(defaults(), {photo("only.jpg", 0, 0)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].contains("QNLCompassHeading"));
  EXPECT_TRUE(out[0].contains("QNLSequenceUUID"));
}

TEST(ProcessSequence, LongSequencesAreCappedAt500WithFreshVersion4Identifiers) {
  Records in;
  // Steps of 2 m and 1 s stay far below both cutoffs and above the duplicate distance, so the cap
  // is the one reason left to split: 1201 = 500 + 500 + 201.
  for (int i = 0; i < 1201; ++i) in.push_back(photo(fmt::format("{:04d}.jpg", i), i * 2.0, i));
  const Records out = process_sequence_properties(defaults(), in);
  ASSERT_EQ(out.size(), 1201u);
  std::vector<std::pair<std::string, int>> runs;  // identifier, images
  for (const Record& r : out) {
    const std::string id = r["QNLSequenceUUID"];
    // A new run starts whenever the identifier changes from one image to the next. An identifier
    // that came back later would open a fourth run, so the check for 3 runs also shows that each
    // sequence is in one piece.
    if (runs.empty() || runs.back().first != id) runs.emplace_back(id, 0);
    ++runs.back().second;
  }
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].second, 500);
  EXPECT_EQ(runs[1].second, 500);
  EXPECT_EQ(runs[2].second, 201);
  // A version 4 identifier has a 4 at the start of its third group and 8, 9, a or b at the start
  // of the fourth.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& [id, count] : runs) EXPECT_TRUE(std::regex_match(id, v4)) << id;
  EXPECT_NE(runs[0].first, runs[1].first);
  EXPECT_NE(runs[1].first, runs[2].first);
  EXPECT_EQ(filenames(out), filenames(in));
}

TEST(ProcessSequence, OnlyErrorRecordsPassThroughUnchanged) {
  // The names are in reverse alphabetical order, so the comparison would fail if error records
  // were sorted.
  const Records in = {
      {{"error", {{"type", "A"}, {"message", "1"}}}, {"filename", "z.jpg"}},
      {{"error", {{"type", "B"}, {"message", "2"}}}, {"filename", "a.jpg"}},
  };
  EXPECT_EQ(process_sequence_properties(defaults(), in), in);
  EXPECT_TRUE(process_sequence_properties(defaults(), {}).empty());
}

}  // namespace
}  // namespace quenlo_tools
