// The GoPro track: which stream is copied out, how its records become timed
// points, and that the copy's temporary file never outlives a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/geotag/geotag_from_gopro.hpp"
#include "quenlo_tools/model/capture_time.hpp"
#include "support/expect_error.hpp"
#include "support/mp4_writer.hpp"
#include "support/telemetry_writer.hpp"
#include "support/test_dir.hpp"
#include "support/video_builder.hpp"

namespace quenlo_tools::testing {
namespace {

namespace stdfs = std::filesystem;
namespace gpmf = video::gpmf;
using fixtures::write_script;
using fixtures::telemetry::gopro_payload;
using fixtures::telemetry::GpsFix;

DateTime at(const std::string& capture_time) {
  return capture_time_to_datetime(capture_time);
}

// An empty `time` leaves the record without one, the case that must be refused. Points step 1e-5
// degrees north and 1 m up, so a result's latitude and altitude tell which point it came from.
gpmf::GPSRecord record(const std::string& time, std::size_t points, double lat = 48.0) {
  gpmf::GPSRecord r;
  if (!time.empty()) r.time = at(time);
  for (std::size_t i = 0; i < points; ++i) {
    r.gps.push_back({lat + static_cast<double>(i) * 1e-5, 11.0, 500.0 + static_cast<double>(i), 0,
                     0, std::nullopt});
  }
  return r;
}

// Takes only the first line, without its newline; a file that can't be opened gives an empty
// string.
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

TEST(GoProPoints, EachRecordSpreadsOverTheTimeToTheNextTheLastOverOneSecond) {
  const auto points = geotag::track_from_gps_records({record("2021_06_01_10_00_00_000", 18),
                                                      record("2021_06_01_10_00_01_000", 18, 49.0),
                                                      record("2021_06_01_10_00_02_000", 18, 50.0)})
                          .points;
  ASSERT_EQ(points.size(), 54u);
  struct Case {
    std::size_t index;
    const char* time;
    double lat, alt;
  };
  // 18 points over 1 s step 55555.6 µs, rounded to 55556. Index 18 starts the second record. Index
  // 53 is 17 steps into the third, 944452 µs, as that record has no successor and is given 1 s.
  const Case cases[] = {
      {0, "2021_06_01_10_00_00_000", 48.0, 500.0},
      {1, "2021_06_01_10_00_00_055", 48.00001, 501.0},  // step 55556 µs
      {18, "2021_06_01_10_00_01_000", 49.0, 500.0},
      {53, "2021_06_01_10_00_02_944", 50.00017, 517.0},  // the last record ends 1 s later
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(datetime_to_capture_time(points[c.index].time), c.time);
    EXPECT_DOUBLE_EQ(points[c.index].lat, c.lat);
    EXPECT_EQ(points[c.index].lon, 11.0);
    EXPECT_EQ(points[c.index].alt, c.alt);
  }
  // Capture times stop at the millisecond, so the table cannot tell 55556 µs from 55555; these two
  // lines compare the exact durations.
  EXPECT_EQ(points[1].time - points[0].time, Microseconds(55556));
  EXPECT_EQ(points[53].time, at("2021_06_01_10_00_02_000") + Microseconds(17 * 55556));

  // A record two and a half seconds before the next spreads over that time.
  const auto uneven = geotag::track_from_gps_records({record("2021_06_01_10_00_00_000", 2),
                                                      record("2021_06_01_10_00_02_500", 1)})
                          .points;
  ASSERT_EQ(uneven.size(), 3u);
  EXPECT_EQ(uneven[1].time, at("2021_06_01_10_00_01_250"));
  EXPECT_EQ(uneven[2].time, at("2021_06_01_10_00_02_500"));

  EXPECT_TRUE(geotag::track_from_gps_records({}).points.empty());
  // One missing time spoils the whole track, wherever it stands: the second set has a valid record
  // first.
  for (const auto& records : {std::vector{record("", 3)},
                              std::vector{record("2021_06_01_10_00_00_000", 3), record("", 3)}}) {
    EXPECT_TRUE(fails_with([&] { geotag::track_from_gps_records(records); }, ErrorKind::ValueError,
                           "GPS record without GPSU time"));
  }
}

// A record's GPS9 samples, one a tenth of a second from `time` on per fix
// value, at latitudes 60, 60.00001, ...
std::vector<gpmf::GPSPoint> gps9_samples(const std::string& time,
                                         const std::vector<std::uint32_t>& fixes) {
  std::vector<gpmf::GPSPoint> samples;
  for (std::size_t i = 0; i < fixes.size(); ++i) {
    samples.push_back({60.0 + static_cast<double>(i) * 1e-5, 11.0, 500.0, 0, 0,
                       at(time) + std::chrono::milliseconds(100 * i), 1.5, fixes[i]});
  }
  return samples;
}

TEST(GoProPoints, Gps5WhenAnyRecordHasItElseGps9AndNeverPointsWithoutAFix) {
  // Each record below has GPS5 points at latitude 48, 49 or 50 and GPS9
  // samples at 60 and on.
  const auto both = [](const std::string& time, std::size_t points, double lat,
                       std::optional<std::uint32_t> gpsf, std::vector<std::uint32_t> fixes) {
    // `gpsf` applies to all GPS5 points of the record, while `fixes` holds one value per GPS9
    // sample.
    gpmf::GPSRecord r = record(time, points, lat);
    r.fix = gpsf;
    r.gps9 = gps9_samples(time, fixes);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<gpmf::GPSRecord> records;
    geotag::GPSStream stream;
    std::vector<std::pair<const char*, double>> points;  // time, latitude
    // Counts points dropped, not records, and only those of the stream in use.
    std::size_t without_fix;
  };
  // In the GPSF 0 case the first record's two points spread over the 3 s to the dropped record, a
  // step of 1.5 s; had that record been removed before the timing, the span would be 4 s and the
  // second point at 2 s. A GPSF that is not set keeps the points, as in the first case. The GPS9
  // case drops one sample from each record, hence 2, and keeps the samples' own times. The last
  // case counts its 4 GPS5 points but not its GPS9 sample.
  const Case cases[] = {
      {"GPS5 beside GPS9 as before, GPS9 unread",
       {both("2021_06_01_10_00_00_000", 2, 48.0, 3, {3, 3}),
        both("2021_06_01_10_00_01_000", 1, 49.0, std::nullopt, {0})},
       geotag::GPSStream::gps5,
       {{"2021_06_01_10_00_00_000", 48.0},
        {"2021_06_01_10_00_00_500", 48.00001},
        {"2021_06_01_10_00_01_000", 49.0}},
       0},
      {"a record without GPS5 among others: left out, its GPS9 unread",
       {both("2021_06_01_10_00_00_000", 1, 48.0, 3, {3}),
        both("2021_06_01_10_00_00_500", 0, 0.0, 3, {3}),
        both("2021_06_01_10_00_02_000", 1, 50.0, 3, {3})},
       geotag::GPSStream::gps5,
       {{"2021_06_01_10_00_00_000", 48.0}, {"2021_06_01_10_00_02_000", 50.0}},
       0},
      {"GPSF 0: the record's points left out, its time still ends the span before",
       {both("2021_06_01_10_00_00_000", 2, 48.0, 3, {}),
        both("2021_06_01_10_00_03_000", 3, 49.0, 0, {}),
        both("2021_06_01_10_00_04_000", 1, 50.0, 2, {})},
       geotag::GPSStream::gps5,
       {{"2021_06_01_10_00_00_000", 48.0},
        {"2021_06_01_10_00_01_500", 48.00001},
        {"2021_06_01_10_00_04_000", 50.0}},
       3},
      {"GPS9 alone at its own times, fix 0 left out",
       {both("2021_06_01_10_00_00_000", 0, 0.0, std::nullopt, {3, 0, 2}),
        both("2021_06_01_10_00_05_000", 0, 0.0, std::nullopt, {0})},
       geotag::GPSStream::gps9,
       {{"2021_06_01_10_00_00_000", 60.0}, {"2021_06_01_10_00_00_200", 60.00002}},
       2},
      {"every point without a fix",
       {both("2021_06_01_10_00_00_000", 4, 48.0, 0, {0})},
       geotag::GPSStream::gps5,
       {},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const geotag::GoProTrack track = geotag::track_from_gps_records(c.records);
    EXPECT_EQ(track.stream, c.stream);
    EXPECT_EQ(track.without_fix, c.without_fix);
    // Must stop here on a mismatch, as the loop indexes both lists by the expected size.
    ASSERT_EQ(track.points.size(), c.points.size());
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      EXPECT_EQ(datetime_to_capture_time(track.points[i].time), c.points[i].first) << i;
      EXPECT_DOUBLE_EQ(track.points[i].lat, c.points[i].second) << i;
    }
  }
}

// A gpmd track whose one payload holds one fix at `lat`.
fixtures::mp4::Track gpmd_track(double lat) {
  // The payload's time text is year, month, day, hour, minute and second run together, with two
  // digits for the year: 2021-06-01 10:00:00.
  return {.handler = "meta",
          .format = "gpmd",
          .samples = {gopro_payload("210601100000.000", {GpsFix{lat, 11.0, 500.0, 0, 0}})}};
}

TEST(GoProStream, TheLastGpmdStreamIsCopiedOutByTheRealFFmpeg) {
  TestDir dir;
  const stdfs::path video = dir / "GX010001.MP4";
  // The two gpmd streams differ only in latitude, which shows the one that was copied. The camm
  // stream after them shows that the last gpmd stream is meant, not the last stream of the file.
  fixtures::mp4::write_mp4(
      video, {gpmd_track(48.0),
              gpmd_track(49.0),
              {.handler = "meta", .format = "camm", .samples = {std::string(16, '\0')}}});
  const auto records = geotag::extract_and_parse_bin(video.string());
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].gps.size(), 1u);
  EXPECT_EQ(records[0].gps[0].lat, 49.0);
  EXPECT_EQ(records[0].time, at("2021_06_01_10_00_00_000"));

  const auto points = geotag::get_points_from_gpmf(video.string());
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].lat, 49.0);
}

TEST(GoProStream, FailuresEndTheReadingAndLeaveNoTemporaryFile) {
  TestDir dir;
  const std::string mp4_probe =
      R"({"format": {"format_name": "mov,mp4,m4a,3gp,3g2,mj2"}, "streams": [)"
      R"({"index": 0, "codec_type": "video", "codec_tag_string": "avc1"},)"
      R"({"index": 3, "codec_type": "data", "codec_tag_string": "gpmd"}]})";
  // The stand-in FFmpeg notes where it was asked to write (its last argument)
  // and writes `gpmf` there, then does `action`.
  const auto ffmpeg = [&](const std::string& gpmf, const std::string& action) {
    // The loop leaves the last argument in `dest`, and the note goes beside the script, as
    // $0.dest. printf turns octal escapes in `gpmf` into bytes, and its redirection creates the
    // file even for an empty `gpmf`, so there is something to clean up once the script has run.
    return write_script(dir / "ffmpeg",
                        "for a; do dest=$a; done\necho \"$dest\" > \"$0.dest\"\nprintf '" + gpmf +
                            "' > \"$dest\"\n" + action)
        .string();
  };
  const auto ffprobe = [&](const std::string& json) {
    // The JSON goes through a file so that its quotes need no escaping in the shell script.
    dir.write("probe.json", json);
    return write_script(dir / "ffprobe", "cat '" + (dir / "probe.json").string() + "'").string();
  };
  struct Case {
    const char* name;
    std::string probe;
    std::string gpmf, action;
    ErrorKind kind;
    std::string message;
    // Whether FFmpeg was to be started at all; a refusal based on the probe must come before any
    // copying.
    bool copied;
  };
  // The escape 024 in the GPS5 payload is octal for 20, the number of characters after the header;
  // the last escape needs its three digits because a '1' follows it. In the interrupt case the
  // script signals its parent process, then exec puts sleep in the script's place under the same
  // process id, so ending the child ends the wait too instead of leaving a stray sleep.
  const Case cases[] = {
      {"a Matroska file", R"({"format": {"format_name": "matroska,webm"}, "streams": []})", "", "",
       ErrorKind::OSError, "File must be an mp4", false},
      {"no format at all", R"({"streams": []})", "", "", ErrorKind::OSError, "File must be an mp4",
       false},
      {"no gpmd stream",
       R"({"format": {"format_name": "mov,mp4"}, "streams": [{"index": 0, "codec_tag_string": "avc1"}]})",
       "", "", ErrorKind::OSError, "No GoPro metadata track found - was GPS turned on?", false},
      {"FFmpeg fails", mp4_probe, "", "exit 1", ErrorKind::ProcessError, "", true},
      {"GPS5 before any SCAL", mp4_probe, "GPS5l\\024\\000\\001" + std::string(20, '1'), "",
       ErrorKind::ParseError, "", true},
      {"the user stops the run", mp4_probe, "", "kill -INT $PPID\nexec sleep 10",
       ErrorKind::Interrupted, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is shared by all cases, so a note from an earlier one would pass for this
    // one's.
    stdfs::remove(dir / "ffmpeg.dest");
    const video::ffmpeg::Programs fake{ffmpeg(c.gpmf, c.action), ffprobe(c.probe)};
    // An empty message in the table stands for an error whose text is not pinned down here. The
    // view points into the case, which outlives the call.
    const std::optional<std::string_view> message =
        c.message.empty() ? std::nullopt : std::optional<std::string_view>(c.message);
    EXPECT_TRUE(fails_with([&] { geotag::extract_and_parse_bin("v.mp4", fake); }, c.kind, message));
    ASSERT_EQ(stdfs::exists(dir / "ffmpeg.dest"), c.copied);
    if (c.copied) {
      const std::string dest = read_text(dir / "ffmpeg.dest");
      // Without a path the next check would prove nothing, since an empty path does not exist
      // anyway.
      EXPECT_FALSE(dest.empty());
      EXPECT_FALSE(stdfs::exists(dest)) << dest;
    }
  }
}

}  // namespace
}  // namespace quenlo_tools::testing
