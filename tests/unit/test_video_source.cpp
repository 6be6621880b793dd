// The video geotag sources on frames and videos built in code: which videos
// are read, how each source's track times meet the frames' capture times,
// stationary and unreadable videos, and what the BlackVue source adds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/geotag/geotag_from_blackvue.hpp"
#include "quenlo_tools/geotag/geotag_from_camm.hpp"
#include "quenlo_tools/geotag/geotag_from_gopro.hpp"
#include "quenlo_tools/model/capture_time.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/support/log.hpp"
#include "support/captured_log.hpp"
#include "support/exif_fixture.hpp"
#include "support/mp4_writer.hpp"
#include "support/telemetry_video.hpp"
#include "support/telemetry_writer.hpp"
#include "support/test_dir.hpp"
#include "support/video_builder.hpp"

namespace quenlo_tools::testing {
namespace {

namespace stdfs = std::filesystem;
namespace mp4 = fixtures::mp4;
using fixtures::Drive;

DateTime at(const std::string& capture_time) {
  return capture_time_to_datetime(capture_time);
}

// Sets the start alone, so speed and the other fields keep the defaults of Drive. Tests that need
// another motion copy DRIVE and change the copy.
Drive drive_at(const std::string& start) {
  Drive d;
  d.start = at(start);
  return d;
}

const Drive DRIVE = drive_at("2021_06_01_10_00_00_000");

// Frames "{stem}_000001.jpg", ... of `video` in the image directory, stamped
// with the given capture times the way sample_video stamps them.
std::vector<std::string> write_frames(const TestDir& dir, const std::string& video,
                                      const std::vector<DateTime>& times) {
  // Names are returned in the order of `times`, not sorted by time, so a test can index them by
  // the position of the time it passed.
  std::vector<std::string> names;
  const std::string stem = stdfs::path(video).stem().string();
  for (std::size_t i = 0; i < times.size(); ++i) {
    // Numbering starts at 1 and is padded to six digits: the first frame of V.mp4 is
    // V.mp4/V_000001.jpg. The directory keeps the video's extension, which ties the frame to its
    // video.
    const std::string name = fmt::format("{}/{}_{:06}.jpg", video, stem, i + 1);
    // The file goes under frames/, but the name returned leaves that prefix out, because records
    // give "filename" relative to the image directory handed to the source.
    dir.write("frames/" + name,
              fixtures::jpeg_with_exif({{"Exif.Photo.DateTimeOriginal", "Ascii",
                                         format_datetime(times[i], "%Y:%m:%d %H:%M:%S")}}));
    names.push_back(name);
  }
  return names;
}

// A video file holding only telemetry: the sources never look at pictures.
void write_video(const TestDir& dir, const std::string& name, std::vector<mp4::Track> tracks,
                 std::string extra_boxes = {}) {
  // Creates videos/ and nothing below it. A name with a sub-directory, such as sub/B.mp4, needs
  // that directory made by the test first.
  stdfs::create_directories(dir / "videos");
  mp4::write_mp4(dir / "videos" / name, tracks, {.extra_boxes = std::move(extra_boxes)});
}

std::vector<std::string> filenames(const Records& records) {
  std::vector<std::string> names;
  for (const Record& r : records) names.push_back(r.at("filename").get<std::string>());
  return names;
}

// Every record is a description placed where the drive was at `seconds[i]`.
void expect_placed(const Records& records, const Drive& drive, const std::vector<double>& seconds,
                   double tolerance_degrees = 1e-9) {
  // Guards the seconds[i] lookups below. A fatal assertion leaves this helper only, so the calling
  // test carries on with its own checks afterwards.
  ASSERT_EQ(records.size(), seconds.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i].dump());
    // An error record has no position to read, so this has to come before the coordinate lookups.
    ASSERT_FALSE(is_error(records[i]));
    // Seconds count from the drive's start, not from the first frame. The altitude is optional and
    // is dereferenced below, so a drive used here must supply one.
    const GPXPoint expected = drive.at(seconds[i]);
    EXPECT_NEAR(records[i]["QNLLatitude"].get<double>(), expected.lat, tolerance_degrees);
    EXPECT_NEAR(records[i]["QNLLongitude"].get<double>(), expected.lon, tolerance_degrees);
    EXPECT_NEAR(records[i]["QNLAltitude"].get<double>(), *expected.alt, 1e-6);
    EXPECT_EQ(records[i]["QNLCompassHeading"]["TrueHeading"], 0.0);  // due north
  }
}

// A frame's place on the track is its capture time minus the earliest capture time, plus the
// offset. With offset 1.5 the frame stamped 12:00:04 lies at 4 - 0 + 1.5 = 5.5 s, still inside the
// 10 s track.
TEST(CammSource, TheTrackStartsAtTheFirstFrameWhateverTheClock) {
  TestDir dir;
  // The frames' clock has nothing to do with the drive's: only the track's
  // own seconds count, from the earliest frame on.
  const auto frames = write_frames(dir, "V.mp4",
                                   {at("2030_01_01_12_00_04_000"), at("2030_01_01_12_00_00_000"),
                                    at("2030_01_01_12_00_02_000")});
  write_video(dir, "V.mp4", {fixtures::camm_track(DRIVE, 10)});
  struct Case {
    double offset;
    std::vector<double> seconds;
    std::vector<std::string> capture_times;
  };
  const Case cases[] = {
      {0.0,
       {0, 2, 4},
       {"2030_01_01_12_00_00_000", "2030_01_01_12_00_02_000", "2030_01_01_12_00_04_000"}},
      {1.5,
       {1.5, 3.5, 5.5},
       {"2030_01_01_12_00_01_500", "2030_01_01_12_00_03_500", "2030_01_01_12_00_05_500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    // Each case builds a new source over the same files, so only the offset differs between the
    // two runs.
    geotag::GeotagFromCAMM source((dir / "frames").string(), (dir / "videos").string(), c.offset);
    const Records records = source.to_description();
    // In capture-time order.
    EXPECT_EQ(filenames(records), (std::vector<std::string>{frames[1], frames[2], frames[0]}));
    expect_placed(records, DRIVE, c.seconds);
    for (std::size_t i = 0; i < records.size(); ++i) {
      // The reported time stays on the frames' own clock, in 2030, and moves by the offset:
      // 12:00:04 becomes 12:00:05.500. The drive's 2021 date does not show up.
      EXPECT_EQ(records[i]["QNLCaptureTime"], c.capture_times[i]);
      EXPECT_FALSE(records[i].contains("QNLDeviceMake"));
    }
  }
}

TEST(CammSource, OnlySampledVideosAreReadAndOnlyTheirFramesDescribed) {
  TestDir dir;
  const auto frames =
      write_frames(dir, "B.mp4", {DRIVE.start, DRIVE.start + std::chrono::seconds(2)});
  write_frames(dir, "Elsewhere.mp4", {DRIVE.start});  // no such video in the source
  stdfs::create_directories(dir / "videos" / "sub");
  // A.mp4 has no frames: reading it would fail the run.
  dir.write("videos/A.mp4", "not an MP4 at all");
  // The video sits in sub/ while its frames are under frames/B.mp4, so the two are paired by file
  // name and not by relative directory.
  write_video(dir, "sub/B.mp4", {fixtures::camm_track(DRIVE, 5)});
  geotag::GeotagFromCAMM source((dir / "frames").string(), (dir / "videos").string());
  // The listing still holds A.mp4, which has no frames. Leaving it out is therefore a matter for
  // to_description(), which must not open it.
  EXPECT_EQ(source.videos(), (std::vector<std::string>{(dir / "videos/A.mp4").string(),
                                                       (dir / "videos/sub/B.mp4").string()}));
  const Records records = source.to_description();
  EXPECT_EQ(filenames(records), frames);
  expect_placed(records, DRIVE, {0, 2});
}

TEST(CammSource, StationaryAndTracklessVideosFailTheirFrames) {
  TestDir dir;
  Drive parked = DRIVE;
  parked.speed = 0.9;  // 9 m in 10 s: never 10 m from the start
  // Both frames carry the same capture time, and the checks below expect them back in file-name
  // order.
  const auto parked_frames = write_frames(dir, "Parked.mp4", {DRIVE.start, DRIVE.start});
  write_video(dir, "Parked.mp4", {fixtures::camm_track(parked, 10)});
  const auto gyro_frames = write_frames(dir, "Gyro.mp4", {DRIVE.start});
  // A CAMM track with a gyro sample and no position. It yields an empty GPS track, which is
  // reported differently from a track that has points but does not move.
  write_video(dir, "Gyro.mp4",
              {{.handler = "meta",
                .format = "camm",
                .samples = {fixtures::telemetry::camm_gyro(0, 0, 1)}}});
  // Has to exist before the source runs, since the warning checked at the end is logged during
  // to_description().
  CapturedLog log;
  const Records records =
      geotag::GeotagFromCAMM((dir / "frames").string(), (dir / "videos").string()).to_description();
  ASSERT_EQ(records.size(), 3u);
  // Videos in listing order: Gyro.mp4, then Parked.mp4.
  EXPECT_EQ(records[0]["filename"], gyro_frames[0]);
  EXPECT_EQ(records[0]["error"]["type"], "QuenloGPXEmptyError");
  for (std::size_t i = 0; i < 2; ++i) {
    // Comparing the whole record also rules out extra keys, such as a position left beside the
    // error.
    EXPECT_EQ(
        records[1 + i],
        (Record{{"error",
                 {{"type", "QuenloStationaryVideoError"}, {"message", "Stationary CAMM video"}}},
                {"filename", parked_frames[i]}}));
  }
  // One warning covers the video and counts its frames, rather than one warning for each frame.
  EXPECT_NE(log.text().find("WARNING - Fail 2 sample images due to stationary video " +
                            (dir / "videos/Parked.mp4").string() + "\n"),
            std::string::npos)
      << log.text();
}

TEST(BlackVueSource, PlacedFramesGetTheMakeAndTheCameraModel) {
  TestDir dir;
  const std::vector<DateTime> times{DRIVE.start, DRIVE.start + std::chrono::seconds(2),
                                    DRIVE.start + std::chrono::seconds(4)};
  struct Case {
    const char* name;
    std::string model;
  };
  for (const Case& c : {Case{"with a model", "DR900S-2CH"}, Case{"without a model", ""}}) {
    SCOPED_TRACE(c.name);
    // A directory for each case keeps the frames and video of one model from mixing with those of
    // the other.
    TestDir cdir;
    write_frames(cdir, "V.mp4", times);
    // The GPS log travels in an extra box and the track list is empty, so the source has to find
    // its data without any media track. The source below is given this one file's path instead of
    // a directory.
    write_video(cdir, "V.mp4", {}, fixtures::blackvue_box(DRIVE, 0, 8, 9, c.model));
    const Records records =
        geotag::GeotagFromBlackVue((cdir / "frames").string(), (cdir / "videos/V.mp4").string())
            .to_description();
    // The log's fixes are taken 1.8 s before their GPS time, and NMEA keeps
    // positions to 1e-5 minutes.
    expect_placed(records, DRIVE, {1.8, 3.8, 5.8}, 2e-7);
    for (const Record& r : records) {
      EXPECT_EQ(r["QNLDeviceMake"], "Blackvue");
      // The model key must be absent when the recording names no model, not present with an empty
      // value. The make is set in both cases.
      EXPECT_EQ(r.contains("QNLDeviceModel"), !c.model.empty());
      if (!c.model.empty()) {
        EXPECT_EQ(r["QNLDeviceModel"], c.model);
      }
    }
  }
}

// A.mp4 is listed before B.mp4, so B's frame being placed shows that the failure stayed with the
// first video and did not stop the loop.
TEST(BlackVueSource, AnUnparsableRecordingFailsItsFramesAndTheRunGoesOn) {
  TestDir dir;
  const auto bad_frames = write_frames(dir, "A.mp4", {DRIVE.start, DRIVE.start});
  // Zero-filled padding before the GPS log: not a sequence of boxes.
  write_video(dir, "A.mp4", {},
              mp4::box("free", std::string(64, '\0')) + fixtures::blackvue_box(DRIVE, 0, 8));
  const auto good_frames = write_frames(dir, "B.mp4", {DRIVE.start});
  write_video(dir, "B.mp4", {}, fixtures::blackvue_box(DRIVE, 0, 8));
  CapturedLog log;
  const Records records =
      geotag::GeotagFromBlackVue((dir / "frames").string(), (dir / "videos").string())
          .to_description();
  ASSERT_EQ(records.size(), 3u);
  const std::string bad_video = (dir / "videos/A.mp4").string();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i],
              (Record{{"error",
                       {{"type", "QuenloInvalidBlackVueVideoError"},
                        {"message", "Unable to parse the BlackVue video: " + bad_video}}},
                      {"filename", bad_frames[i]}}));
  }
  EXPECT_EQ(records[2]["filename"], good_frames[0]);
  EXPECT_EQ(records[2]["QNLDeviceMake"], "Blackvue");
  // The text is matched up to the error's type only, so the wording of the parser's own message
  // may change without breaking this test.
  EXPECT_NE(log.text().find("WARNING - Unable to parse the BlackVue video " + bad_video +
                            ": RangeError: "),
            std::string::npos)
      << log.text();
}

// Unlike a recording that cannot be parsed, a missing file is not turned into error records: the
// exception leaves to_description().
TEST(BlackVueSource, AFileThatCannotBeReadEndsTheRun) {
  TestDir dir;
  write_frames(dir, "A.mp4", {DRIVE.start});
  // Gone since it was sampled.
  geotag::GeotagFromBlackVue source((dir / "frames").string(), (dir / "videos/A.mp4").string());
  // The inner catch checks the error's kind, which EXPECT_THROW cannot do, and then rethrows.
  // Without the rethrow EXPECT_THROW would see no exception and fail. The constructor stands
  // outside, so it must accept the missing path.
  EXPECT_THROW(
      {
        try {
          source.to_description();
        } catch (const QuenloError& e) {
          EXPECT_EQ(e.kind(), ErrorKind::OSError);
          throw;
        }
      },
      QuenloError);
}

TEST(GoProSource, OnlyVideosWithFramesAreProbedAndFramesLieOnTheTrack) {
  TestDir dir;
  const auto frames =
      write_frames(dir, "GX01.MP4",
                   {DRIVE.start + std::chrono::seconds(1), DRIVE.start + std::chrono::seconds(3)});
  write_video(dir, "GX01.MP4", {fixtures::gopro_track(DRIVE, 5)});
  write_video(dir, "GX02.MP4", {fixtures::gopro_track(DRIVE, 5)});
  // ffprobe notes every file it is asked about.
  const video::ffmpeg::Programs programs{
      "ffmpeg", fixtures::write_script(dir / "ffprobe",
                                       "for a; do f=$a; done\necho \"$f\" >> \"$0.log\"\n"
                                       "exec ffprobe \"$@\"")
                    .string()};
  struct Case {
    bool use_gpx_start_time;
    double offset;
    std::vector<double> seconds;
  };
  // Without the start-time flag a frame lies at its capture time minus the drive's start plus the
  // offset: 3 - 0.5 = 2.5. With it the earliest frame becomes zero, so the second frame lies at 3
  // - 1 + 1.25 = 3.25.
  const Case cases[] = {
      {false, 0.0, {1, 3}},
      {false, -0.5, {0.5, 2.5}},
      {true, 0.0, {0, 2}},  // the first frame on the first point
      {true, 1.25, {1.25, 3.25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.seconds));
    // The script appends, so a log kept from the previous case would add lines to this one. On the
    // first pass there is no file yet, and remove() simply returns false.
    stdfs::remove(dir / "ffprobe.log");
    geotag::GeotagFromGoPro source((dir / "frames").string(), (dir / "videos").string(),
                                   c.use_gpx_start_time, c.offset, programs);
    const Records records = source.to_description();
    EXPECT_EQ(filenames(records), frames);
    expect_placed(records, DRIVE, c.seconds, 1e-7);
    std::ifstream probed(dir / "ffprobe.log");
    std::stringstream text;
    text << probed.rdbuf();
    // Exactly one line: GX01.MP4 is probed once for its two frames, and GX02.MP4 not at all
    // although it holds a valid track.
    EXPECT_EQ(text.str(), (dir / "videos/GX01.MP4").string() + "\n");
  }
}

TEST(GoProSource, Gps9AloneIsReadAndPointsWithoutAFixAreLeftOut) {
  using std::chrono::seconds;
  TestDir dir;
  // As a HERO13 writes it: GPS9 samples, no GPS5 and no GPSU.
  const auto gps9_frames =
      write_frames(dir, "A9.MP4", {DRIVE.start + seconds(1), DRIVE.start + seconds(3)});
  write_video(dir, "A9.MP4", {fixtures::gopro_track(DRIVE, 5, 10, {.gps5 = false, .gps9 = true})});
  // A receiver without a fix writing one stale position: no track at all,
  // rather than a stationary one.
  Drive stale = DRIVE;
  // With the fix flag ignored, this unmoving position would pass for a stationary video. The error
  // type checked below tells the two outcomes apart.
  stale.speed = 0;
  const auto stale_frames = write_frames(dir, "B5.MP4", {DRIVE.start, DRIVE.start + seconds(2)});
  write_video(dir, "B5.MP4", {fixtures::gopro_track(stale, 3, 18, {.gpsf = 0})});
  CapturedLog log;
  const Records records =
      geotag::GeotagFromGoPro((dir / "frames").string(), (dir / "videos").string())
          .to_description();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(filenames({records[0], records[1]}), gps9_frames);
  expect_placed({records[0], records[1]}, DRIVE, {1, 3}, 1e-7);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records[2 + i]["filename"], stale_frames[i]);
    EXPECT_EQ(records[2 + i]["error"]["type"], "QuenloGPXEmptyError");
  }
  const std::string text = log.text();
  // All 54 points, 3 × 18 from the arguments of gopro_track, are dropped, which leaves the track
  // empty.
  const std::string dropped = "WARNING - Dropped 54 of 54 GPS points of video " +
                              (dir / "videos/B5.MP4").string() +
                              " taken without a fix (GPS5 points of records with GPSF 0)\n";
  EXPECT_NE(text.find(dropped), std::string::npos) << text;
  // The first and last occurrence coincide only if the word appears once. The check above has
  // already shown that it appears, so both being npos is ruled out.
  EXPECT_EQ(text.find("Dropped"), text.rfind("Dropped")) << "one warning, for B5 only: " << text;
}

// Hints are worked out for each video separately, since A and B are wrong in opposite directions
// and no single offset would suit both. C's frame, 1 s into a 3 s track, is placed normally.
TEST(GoProSource, EachVideoWhoseClockIsOffByHoursGetsItsOwnHint) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  TestDir dir;
  // Frames stamped 7 hours ahead, 5 hours 30 minutes behind, and on time.
  write_frames(dir, "A.MP4", {DRIVE.start + hours(7), DRIVE.start + hours(7) + seconds(2)});
  write_frames(dir, "B.MP4", {DRIVE.start - hours(5) - minutes(30)});
  write_frames(dir, "C.MP4", {DRIVE.start + seconds(1)});
  for (const char* video : {"A.MP4", "B.MP4", "C.MP4"}) {
    write_video(dir, video, {fixtures::gopro_track(DRIVE, 3)});
  }
  CapturedLog log;
  const Records records =
      geotag::GeotagFromGoPro((dir / "frames").string(), (dir / "videos").string())
          .to_description();
  ASSERT_EQ(records.size(), 4u);
  // The first three records are A's two frames and B's one. The hint is only logged: the frames
  // still fail, and no correction is applied to them.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i]["error"]["type"], "QuenloOutsideGPXTrackError") << records[i].dump();
  }
  EXPECT_FALSE(is_error(records[3]));
  const std::string text = log.text();
  const auto hint = [&](const char* video, const char* side, const char* clock,
                        const char* offset) {
    return fmt::format(
        "WARNING - All frames of video {} lie {} the GPS track, as if the camera clock were {} "
        "the track's: --interpolation_use_gpx_start_time aligns the earliest with the track's "
        "start, --interpolation_offset_time {} shifts them all by that much\n",
        (dir / "videos" / video).string(), side, clock, offset);
  };
  // The suggested offset is added to capture times, so its sign is opposite to the clock's error:
  // 7 hours ahead gives -7 × 3600 = -25200, and 5 hours 30 minutes behind gives 5 × 3600 + 30 × 60
  // = 19800.
  const std::string a = hint("A.MP4", "beyond", "7 hours ahead of", "-25200");
  const std::string b = hint("B.MP4", "behind", "5 hours 30 minutes behind", "19800");
  EXPECT_NE(text.find(a), std::string::npos) << text;
  EXPECT_NE(text.find(b), std::string::npos) << text;
  std::size_t warnings = 0;
  // Counts every warning, not just hints, so an unrelated one fails the test too. Searching again
  // from at + 1 steps past the match just counted; the local `at` hides the helper of that name
  // here.
  for (auto at = text.find("WARNING"); at != std::string::npos; at = text.find("WARNING", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << "no other warning, for C.MP4 none: " << text;
}

}  // namespace
}  // namespace quenlo_tools::testing
