/*
 * Builds small MP4 files in memory and checks the points that parse_gpx() takes from their camm
 * tracks. The helpers form one path: a track is filled with encoded samples, make_mp4() lays the
 * tracks out as a file, and parse() runs the parser over it. A point's time comes from its
 * sample's place in the track, so the tests vary tracks, timescales and damage to the bytes
 * separately.
 */
#include <gtest/gtest.h>

#include "quenlo_tools/video/camm_parser.hpp"
#include "support/expect_error.hpp"
#include "support/mp4_writer.hpp"
#include "support/telemetry_writer.hpp"

namespace quenlo_tools::video::camm_parser {
namespace {

using namespace fixtures::mp4;
using namespace fixtures::telemetry;
using testing::fails_with;

std::vector<DeltaPoint> parse(const std::string& file) {
  io::MemorySource source(file);
  return parse_gpx(source);
}

// With the defaults, a sample lasts 100 ticks of a 1000-per-second clock, so sample number i
// starts at i * 0.1 seconds.
Track camm_track(std::vector<std::string> samples, std::uint32_t timescale = 1000,
                 std::uint32_t delta = 100) {
  Track t;
  t.handler = "meta";
  t.format = "camm";
  t.timescale = timescale;
  t.sample_delta = delta;
  t.samples = std::move(samples);
  return t;
}

Track video_track() {
  Track t;
  t.samples = {"frame1", "frame2"};
  return t;
}

TEST(Camm, PositionsOfTypes5And6AtTheirSampleTimes) {
  const std::string file = make_mp4(
      {video_track(), camm_track({camm_type6(47.3977514, 8.5456, 420.5f, 1.2e9), camm_gyro(1, 2, 3),
                                  camm_type5(-33.5, 151.25, 12.75), camm_sample(9, "")})});
  // The gyroscope sample gives no point but still takes its 0.1 seconds, which puts the third
  // sample at 0.2. The 1.2e9 passed to the type 6 sample does not show up in its time.
  const std::vector<DeltaPoint> want = {{0.0, 47.3977514, 8.5456, 420.5},
                                        {0.2, -33.5, 151.25, 12.75}};
  EXPECT_EQ(parse(file), want);
}

TEST(Camm, FirstTrackWithPointsWins) {
  // A camm track of motion readings only gives no point; the next one does.
  const std::string file =
      make_mp4({camm_track({camm_gyro(0, 0, 1), camm_sample(3, std::string(12, '\0'))}),
                camm_track({camm_type5(1, 2, 3)}, 90000, 9000), camm_track({camm_type5(4, 5, 6)})});
  // Points are not merged across tracks: the third track's 4, 5, 6 must be missing. The 90000
  // timescale does not matter for a first sample, which starts at 0.
  const std::vector<DeltaPoint> want = {{0.0, 1, 2, 3}};
  EXPECT_EQ(parse(file), want);

  // Only the format differs from a track that would give a point, so the format decides. Having no
  // camm track, no track or no bytes at all is an empty result, not an error.
  Track not_camm = camm_track({camm_type5(1, 2, 3)});
  not_camm.format = "mett";
  EXPECT_TRUE(parse(make_mp4({video_track(), not_camm})).empty());
  EXPECT_TRUE(parse(make_mp4({})).empty());
  EXPECT_TRUE(parse("").empty());
}

TEST(Camm, TimesFollowTheMediaTimescale) {
  const std::string file = make_mp4(
      {camm_track({camm_type5(1, 1, 1), camm_type5(2, 2, 2), camm_type5(3, 3, 3)}, 1000, 100)});
  std::vector<double> deltas;
  for (const DeltaPoint& p : parse(file)) deltas.push_back(p.delta);
  // The doubles are compared exactly: 100 / 1000 and 200 / 1000 must be the same values as the
  // literals 0.1 and 0.2.
  EXPECT_EQ(deltas, (std::vector<double>{0.0, 0.1, 0.2}));
}

TEST(Camm, ShortSamplesFail) {
  struct Case {
    const char* name;
    std::string sample;
    const char* message;
  };
  // The type takes the first 4 bytes, so the remaining count in a message is the cut length less
  // 4: 40 gives 36, 20 gives 16 and 8 gives 4. A sample too short for the type itself fails before
  // a type can be named.
  const Case cases[] = {
      {"type 6 cut to 40 bytes", camm_type6(1, 2, 3).substr(0, 40),
       "camm sample of type 6: request 56 bytes but 36 bytes remain"},
      {"type 5 cut short", camm_type5(1, 2, 3).substr(0, 20),
       "camm sample of type 5: request 24 bytes but 16 bytes remain"},
      {"gyroscope cut short", camm_gyro(1, 2, 3).substr(0, 8),
       "camm sample of type 2: request 12 bytes but 4 bytes remain"},
      {"no type", std::string("\0", 1), "camm sample: request 4 bytes but 1 bytes remain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_with([&] { parse(make_mp4({camm_track({c.sample})})); },
                           ErrorKind::ParseError, c.message));
  }
}

TEST(Camm, TablesOfTracksBeforeTheCammTrackMustDecode) {
  Track video = video_track();
  std::string file = make_mp4({video, camm_track({camm_type5(1, 2, 3)})});
  // Empty the video track's sample-to-chunk table: same box size, 0 entries.
  const std::string stsc_one = stsc({{1, 1, 1}});
  const std::size_t at = file.find(stsc_one);
  ASSERT_NE(at, std::string::npos);
  // One entry takes 12 bytes, so a count of 0 followed by 12 zero bytes keeps the box length. A
  // different length would shift what follows and break the file in another way than the one
  // tested.
  file.replace(at, stsc_one.size(), full_box("stsc", 0, 0, be32(0) + std::string(12, '\0')));
  EXPECT_TRUE(fails_with([&] { parse(file); }, ErrorKind::ParseError, "empty chunk entries"));
}

TEST(Camm, EveryPrefixParsesOrFailsCleanly) {
  const std::string file =
      make_mp4({video_track(), camm_track({camm_type6(47.39, 8.54, 420.5f), camm_type5(1, 2, 3)})});
  // The bound is inclusive, so the whole file is tried too. Only QuenloError is caught; another
  // exception type would escape and fail the test.
  for (std::size_t n = 0; n <= file.size(); ++n) {
    try {
      parse(file.substr(0, n));
    } catch (const QuenloError&) {
    }
  }
}

}  // namespace
}  // namespace quenlo_tools::video::camm_parser
