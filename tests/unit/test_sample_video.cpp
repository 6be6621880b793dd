// The video frame sampler's pieces: reading a video's duration and creation
// time from the probe, stamping frames, and the frames directory written back
// into the argument map for the commands chained after sample_video.
#include <gtest/gtest.h>

#include <sstream>

#include "quenlo_tools/commands/command.hpp"
#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/exif/exif_read.hpp"
#include "quenlo_tools/process/sample_video.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/log.hpp"
#include "support/captured_log.hpp"
#include "support/jpeg_builder.hpp"
#include "support/test_dir.hpp"
#include "support/video_builder.hpp"

namespace quenlo_tools::testing {
namespace {

// Every case shares one day, so only the time of day varies. The result of make_datetime is
// dereferenced without a check, so the arguments must form a real time; at(12, 36, 36) is
// 2020-12-28 12:36:36.
DateTime at(int h, int m, int s, std::uint32_t us = 0) {
  return *make_datetime(2020, 12, 28, static_cast<unsigned>(h), static_cast<unsigned>(m),
                        static_cast<unsigned>(s), us);
}

TEST(DurationAndCreationTime, ComeFromTheFirstVideoStream) {
  TestDir dir;
  struct Case {
    const char* name;
    std::string streams;  // the probe's "streams" list
    double duration = 0;
    std::optional<DateTime> creation;
    std::string error;  // QuenloVideoError text, "{}" standing for the video path
  };
  // Shared tail of the creation time errors. It names both accepted forms, and the fraction in the
  // second is six literal zeros, which is why .500000Z is refused. 2021-02-29 has the right form
  // but fails because 2021 is not a leap year.
  const std::string bad_format = " as %Y-%m-%d %H:%M:%S or %Y-%m-%dT%H:%M:%S.000000Z";
  const Case cases[] = {
      {"second form",
       R"([{"codec_type": "video", "duration": "60.500000",
            "tags": {"creation_time": "2020-12-28T12:36:36.000000Z"}}])",
       60.5, at(12, 36, 36), ""},
      {"first form",
       R"([{"codec_type": "video", "duration": "3", "tags": {"creation_time": "2020-12-28 12:36:36"}}])",
       3, at(12, 36, 36), ""},
      {"audio first, then two video streams",
       R"([{"codec_type": "audio", "duration": "9"},
           {"codec_type": "video", "duration": "4", "tags": {"creation_time": "2020-12-28 01:02:03"}},
           {"codec_type": "video", "duration": "5"}])",
       4, at(1, 2, 3), ""},
      {"a fraction other than six zeros",
       R"([{"codec_type": "video", "duration": "3", "tags": {"creation_time": "2020-12-28T12:36:36.500000Z"}}])",
       0,
       {},
       "Failed to parse 2020-12-28T12:36:36.500000Z" + bad_format},
      {"not a real date",
       R"([{"codec_type": "video", "duration": "3", "tags": {"creation_time": "2021-02-29 12:36:36"}}])",
       0,
       {},
       "Failed to parse 2021-02-29 12:36:36" + bad_format},
      {"trailing text",
       R"([{"codec_type": "video", "duration": "3", "tags": {"creation_time": "2020-12-28 12:36:36Z"}}])",
       0,
       {},
       "Failed to parse 2020-12-28 12:36:36Z" + bad_format},
      {"no video stream",
       R"([{"codec_type": "audio", "duration": "3"}])",
       0,
       {},
       "No video streams found in {}"},
      {"no duration",
       R"([{"codec_type": "video", "tags": {"creation_time": "2020-12-28 12:36:36"}}])",
       0,
       {},
       "Failed to find video stream duration None from video {}"},
      {"duration not a number",
       R"([{"codec_type": "video", "duration": "N/A", "tags": {"creation_time": "2020-12-28 12:36:36"}}])",
       0,
       {},
       "Failed to find video stream duration N/A from video {}"},
      {"duration not finite",
       R"([{"codec_type": "video", "duration": "inf", "tags": {"creation_time": "2020-12-28 12:36:36"}}])",
       0,
       {},
       "Failed to find video stream duration inf from video {}"},
      {"no creation time",
       R"([{"codec_type": "video", "duration": "3", "tags": {}}])",
       0,
       {},
       "Failed to find video creation_time in {}"},
      {"no tags",
       R"([{"codec_type": "video", "duration": "3"}])",
       0,
       {},
       "Failed to find video creation_time in {}"},
  };
  // The clip itself is never created; its path only has to turn up in the error messages.
  const std::string video = (dir / "clip.mp4").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case holds just the list of streams, so it is wrapped here into a whole probe document.
    const auto out = dir.write("probe.json", R"({"streams": )" + c.streams + "}");
    // The single quotes keep the path one word for the shell. Only the second program is replaced
    // by a script.
    const video::ffmpeg::Programs fake{
        "ffmpeg", fixtures::write_script(dir / "ffprobe", "cat '" + out.string() + "'").string()};
    if (c.error.empty()) {
      const auto [duration, creation] = extract_duration_and_creation_time(video, fake);
      // Exact comparison of doubles works here because 60.5, 3 and 4 all have exact binary forms.
      EXPECT_EQ(duration, c.duration);
      EXPECT_EQ(creation, c.creation);
      continue;
    }
    try {
      extract_duration_and_creation_time(video, fake);
      // This records a failure without throwing or returning, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const QuenloError& e) {
      std::string expected = c.error;
      // Only messages that name the video hold the placeholder; the parse errors have none and are
      // compared as written.
      if (auto p = expected.find("{}"); p != std::string::npos) expected.replace(p, 2, video);
      EXPECT_EQ(e.kind(), ErrorKind::QuenloVideoError);
      EXPECT_EQ(e.what(), expected);
    }
  }
}

// The second stream has neither duration nor tags. Reading it would raise an error, so the call
// succeeds only if the first stream alone supplies the values.
TEST(DurationAndCreationTime, WarnsWhenThereAreSeveralVideoStreams) {
  TestDir dir;
  const auto out = dir.write("probe.json", R"({"streams": [
      {"codec_type": "video", "duration": "4", "tags": {"creation_time": "2020-12-28 01:02:03"}},
      {"codec_type": "video"}]})");
  const video::ffmpeg::Programs fake{
      "ffmpeg", fixtures::write_script(dir / "ffprobe", "cat '" + out.string() + "'").string()};
  // Must exist before the call, or the warning would be logged before anything captures it.
  const CapturedLog logged;
  extract_duration_and_creation_time("v.mp4", fake);
  EXPECT_NE(logged.text().find("WARNING - Found 2 video streams -- will use the first one\n"),
            std::string::npos)
      << logged.text();
}

// The index counts from zero while file numbers start at 1. With interval 2 and ratio 0.5,
// v_000003.jpg has index 2 and gets 2 * 2 * 0.5 = 2 seconds, so 12:00:02.
TEST(FrameTimestamps, AreStartPlusIndexTimesIntervalTimesRatio) {
  struct Case {
    double interval, ratio;
    std::vector<DateTime> times;
  };
  // The last case needs fractions of a second: 0.1 has no exact binary form, yet the times must
  // read back as exactly 100000 and 200000 microseconds.
  const Case cases[] = {
      {2, 1, {at(12, 0, 0), at(12, 0, 2), at(12, 0, 4)}},
      {2, 0.5, {at(12, 0, 0), at(12, 0, 1), at(12, 0, 2)}},
      {0.1, 1, {at(12, 0, 0), at(12, 0, 0, 100000), at(12, 0, 0, 200000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    // A new directory for each case keeps timestamps written by an earlier one from satisfying
    // this one.
    TestDir dir;
    for (const char* name : {"v_000001.jpg", "v_000002.jpg", "v_000003.jpg"}) {
      dir.write(name, fixtures::tiny_jpeg());
    }
    insert_video_frame_timestamp("v.mp4", dir.path().string(), at(12, 0, 0), c.interval, c.ratio);
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      // Adding 1 turns the zero-based index into the file number, padded to six digits like the
      // names written above.
      const auto path = dir / fmt::format("v_{:06d}.jpg", i + 1);
      EXPECT_EQ(ExifRead(path.string()).extract_capture_time(), c.times[i]) << path;
    }
  }
}

// Two near misses are tried: another name before the number, and the right name with an upper-case
// extension. Both must be skipped with a warning while the real frame beside them is still
// stamped.
TEST(FrameTimestamps, LeaveFilesThatAreNotFramesOfTheVideoAlone) {
  TestDir dir;
  const std::string jpeg = fixtures::tiny_jpeg();
  dir.write("v_000001.jpg", jpeg);
  dir.write("other_000001.jpg", jpeg);
  dir.write("v_000002.JPG", jpeg);
  const CapturedLog logged;
  insert_video_frame_timestamp("v.mp4", dir.path().string(), at(12, 0, 0), 2, 1);
  EXPECT_EQ(ExifRead((dir / "v_000001.jpg").string()).extract_capture_time(), at(12, 0, 0));
  // Comparing whole contents catches any rewrite of the file, not just an added capture time.
  EXPECT_EQ(fs::read_file(dir / "other_000001.jpg"), jpeg);
  EXPECT_EQ(fs::read_file(dir / "v_000002.JPG"), jpeg);
  for (const char* name : {"other_000001.jpg", "v_000002.JPG"}) {
    EXPECT_NE(logged.text().find("WARNING - Unabele to find the sample index from " +
                                 (dir / name).string() + "\n"),
              std::string::npos)
        << logged.text();
  }
}

// First checks the default directory on its own, then that running the command stores the same
// path in the map, where later commands look for it.
TEST(SampleVideoCommand, WritesTheFramesDirectoryBackIntoTheMap) {
  TestDir dir;
  std::filesystem::create_directories(dir / "videos");
  struct Case {
    std::string video_import_path, import_path;
  };
  // A directory gets the frames folder inside it, with or without a trailing slash; a file gets it
  // alongside. A bare file name has no parent, so the result stays relative.
  const Case cases[] = {
      {(dir / "videos").string(), (dir / "videos" / "quenlo_sampled_video_frames").string()},
      {(dir / "videos/").string(), (dir / "videos" / "quenlo_sampled_video_frames").string()},
      {(dir / "videos" / "a.mp4").string(),
       (dir / "videos" / "quenlo_sampled_video_frames").string()},
      {"a.mp4", "quenlo_sampled_video_frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video_import_path);
    EXPECT_EQ(default_import_path(c.video_import_path), c.import_path);
  }

  std::ostringstream unused;
  const commands::Io io{unused, unused};
  commands::ArgMap map;
  map.set("video_import_path", (dir / "videos").string());
  // The key is present but holds no value, which the command must treat as no directory given.
  map.set("import_path", std::monostate{});
  map.set("video_sample_interval", 2.0);
  commands::SAMPLE_VIDEO.run(map, io);  // no videos: nothing to sample
  EXPECT_EQ(map.text("import_path"), cases[0].import_path);

  // A given frames directory is kept.
  map.set("import_path", std::string("elsewhere"));
  // The same map is used again, so this also shows that a second run does not put the default back
  // over a given value.
  commands::SAMPLE_VIDEO.run(map, io);
  EXPECT_EQ(map.text("import_path"), "elsewhere");
}

}  // namespace
}  // namespace quenlo_tools::testing
