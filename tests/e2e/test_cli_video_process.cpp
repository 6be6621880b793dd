// `quenlo_tool video_process` (and `process` with a video source) end to end,
// on videos that FFmpeg encodes and the MP4 writer wraps with the telemetry a
// camera would record (a GoPro "gpmd" track, a CAMM track, a BlackVue "free"
// box): every frame is checked against the drive its video recorded.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "quenlo_tools/model/capture_time.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/video/ffmpeg.hpp"
#include "support/run_tool.hpp"
#include "support/telemetry_video.hpp"
#include "support/test_dir.hpp"
#include "support/video_builder.hpp"

namespace quenlo_tools::testing {
namespace {

namespace stdfs = std::filesystem;
using fixtures::Drive;
using fixtures::make_drive_video;
using fixtures::Telemetry;
using fixtures::write_script;

constexpr const char* FRAMES = "quenlo_sampled_video_frames";

DateTime at(const std::string& capture_time) {
  return capture_time_to_datetime(capture_time);
}

Records read_descriptions(const stdfs::path& path) {
  return Record::parse(fs::read_file(path)).get<Records>();
}

// The records of the frames of one video ("{video}/{stem}_NNNNNN.jpg"), by
// frame index.
std::map<std::int64_t, Record> frames_of(const Records& records, const std::string& video) {
  std::map<std::int64_t, Record> out;
  for (const Record& r : records) {
    const std::string name = r.at("filename").get<std::string>();
    const auto slash = name.rfind('/');
    if (name.substr(0, slash) != video) continue;
    const auto index = video::ffmpeg::extract_idx_from_frame_filename(
        stdfs::path(video).filename().string(), name.substr(slash + 1));
    out.emplace(index.value(), r);
  }
  return out;
}

// Frame i of a video sampled every 2 s lies where the drive was `lag` seconds
// after the frame's time in the video.
void expect_on_drive(const std::map<std::int64_t, Record>& frames, const Drive& drive,
                     double lag = 0, double tolerance_degrees = 1e-7) {
  for (const auto& [index, r] : frames) {
    SCOPED_TRACE(r.dump());
    ASSERT_FALSE(is_error(r));
    const GPXPoint expected = drive.at(2.0 * static_cast<double>(index) + lag);
    EXPECT_NEAR(r["QNLLatitude"].get<double>(), expected.lat, tolerance_degrees);
    EXPECT_NEAR(r["QNLLongitude"].get<double>(), expected.lon, tolerance_degrees);
  }
}

std::size_t count_errors(const std::map<std::int64_t, Record>& frames, const std::string& type) {
  std::size_t n = 0;
  for (const auto& [index, r] : frames) n += is_error(r) && r["error"]["type"] == type;
  return n;
}

bool has_line(const ToolResult& r, const std::string& line) {
  const auto lines = log_lines(r.err);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

#define EXPECT_LOGGED(r, line) EXPECT_TRUE(has_line(r, line)) << (r).err

Drive drive_from(const std::string& start) {
  Drive d;
  d.start = at(start);
  return d;
}

// Protects: the main road with GoPro videos; every video of a tree sampled and
// its frames placed on its own track (times in UTC), from GPS5 or, as newer
// cameras write it, GPS9 alone, a parked camera's frames failed as
// stationary, and the description file beside the frames.
TEST(CliVideoProcess, GoProFramesLieOnTheirOwnTrack) {
  TestDir dir;
  const Drive north = drive_from("2021_06_01_10_00_00_000");
  Drive east = drive_from("2021_06_01_11_30_00_000");
  east.bearing = 90;
  east.speed = 15;
  Drive parked = drive_from("2021_06_01_12_00_00_000");
  parked.speed = 0;
  Drive west = drive_from("2025_01_07_10_33_02_000");
  west.bearing = 270;
  make_drive_video(dir / "videos" / "GX010001.MP4", Telemetry::gopro, north, 10);
  make_drive_video(dir / "videos" / "trip" / "GX010002.MP4", Telemetry::gopro, east, 7);
  make_drive_video(dir / "videos" / "GX010003.MP4", Telemetry::gopro, parked, 5);
  make_drive_video(dir / "videos" / "GX010004.MP4", Telemetry::gopro_gps9, west, 6);

  const auto r = run_tool(dir.path(), {"video_process", "videos", "--geotag_source", "gopro_videos",
                                       "--skip_process_errors"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Records records =
      read_descriptions(dir / "videos" / FRAMES / "quenlo_image_description.json");
  const auto first = frames_of(records, "GX010001.MP4");
  const auto second = frames_of(records, "trip/GX010002.MP4");
  const auto third = frames_of(records, "GX010003.MP4");
  const auto fourth = frames_of(records, "GX010004.MP4");
  EXPECT_EQ(first.size(), 5u);
  EXPECT_EQ(second.size(), 4u);
  EXPECT_EQ(third.size(), 3u);
  EXPECT_EQ(fourth.size(), 3u);
  EXPECT_EQ(records.size(), first.size() + second.size() + third.size() + fourth.size());
  expect_on_drive(first, north);
  expect_on_drive(second, east);
  expect_on_drive(fourth, west);
  for (const auto& [index, rec] : first) {
    EXPECT_EQ(rec["QNLCaptureTime"],
              datetime_to_capture_time(north.start + std::chrono::seconds(2 * index)));
    EXPECT_EQ(rec["QNLCompassHeading"]["TrueHeading"], 0.0);
  }
  EXPECT_EQ(count_errors(third, "QuenloStationaryVideoError"), third.size());
  EXPECT_EQ(third.at(0)["error"]["message"], "Stationary GoPro video");
  EXPECT_LOGGED(r, "WARNING - Fail 3 sample images due to stationary video videos/GX010003.MP4");
  EXPECT_LOGGED(r, "WARNING -        3 images skipped due to QuenloStationaryVideoError");
}

// Protects: a frame stamped in the camera's local time falls off the UTC
// track, with one hint naming the options that fix it, and each of them puts
// the frames back on the track: --interpolation_use_gpx_start_time puts the
// first frame on the first point (with the offset applied after it), the
// offset suggested shifts every frame by the clock's hours.
TEST(CliVideoProcess, FramesOfACameraOnLocalTimeAndTheOptionsThatPlaceThem) {
  TestDir dir;
  const Drive drive = drive_from("2021_06_01_10_00_00_000");
  // The camera's clock runs seven hours ahead: its creation time says 17:00:06.
  fixtures::TelemetryVideoRecipe recipe;
  recipe.video.seconds = 6;
  recipe.creation_time = at("2021_06_01_17_00_06_000");
  recipe.extra_tracks.push_back(fixtures::gopro_track(drive, 6));
  fixtures::make_telemetry_video(dir / "v" / "local.mp4", recipe);
  const std::string hint =
      "WARNING - All frames of video v/local.mp4 lie beyond the GPS track, as if the camera clock "
      "were 7 hours ahead of the track's: --interpolation_use_gpx_start_time aligns the earliest "
      "with the track's start, --interpolation_offset_time -25200 shifts them all by that much";

  const auto plain =
      run_tool(dir.path(), {"video_process", "v", "--geotag_source", "gopro_videos"});
  EXPECT_EQ(plain.status, 6) << plain.err;
  const Records outside = read_descriptions(dir / "v" / FRAMES / "quenlo_image_description.json");
  ASSERT_EQ(outside.size(), 3u);
  for (const Record& rec : outside) {
    EXPECT_EQ(rec["error"]["type"], "QuenloOutsideGPXTrackError") << rec.dump();
  }
  EXPECT_LOGGED(plain, hint);

  struct Run {
    std::vector<std::string> options;
    double lag;
  };
  const Run runs[] = {
      {{"--interpolation_use_gpx_start_time", "--interpolation_offset_time", "0"}, 0.0},
      {{"--interpolation_use_gpx_start_time", "--interpolation_offset_time", "0.5"}, 0.5},
      {{"--interpolation_offset_time", "-25200"}, 0.0},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(::testing::PrintToString(run.options));
    std::vector<std::string> args = {"video_process", "v", "--geotag_source", "gopro_videos"};
    args.insert(args.end(), run.options.begin(), run.options.end());
    const auto r = run_tool(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LOGGED(r, "WARNING - Skip sampling video local.mp4 as it has been sampled in v/" +
                         std::string(FRAMES) + "/local.mp4");
    EXPECT_EQ(r.err.find("as if the camera clock"), std::string::npos) << r.err;
    const auto frames = frames_of(
        read_descriptions(dir / "v" / FRAMES / "quenlo_image_description.json"), "local.mp4");
    EXPECT_EQ(frames.size(), 3u);
    expect_on_drive(frames, drive, run.lag);
  }
}

// Protects: the source reads only the videos that were sampled, and frames of
// other videos lying in the import directory get no record at all.
TEST(CliVideoProcess, OnlyFramesOfSampledSourceVideosAreDescribed) {
  TestDir dir;
  const Drive drive = drive_from("2021_06_01_10_00_00_000");
  make_drive_video(dir / "videos" / "a.mp4", Telemetry::gopro, drive, 4);
  ASSERT_EQ(run_tool(dir.path(), {"sample_video", "videos/a.mp4", "frames"}).status, 0);
  // Sampled later, or from somewhere else: not read, not described.
  make_drive_video(dir / "videos" / "b.mp4", Telemetry::gopro, drive, 4);
  stdfs::create_directories(dir / "frames" / "other.mp4");
  stdfs::copy_file(dir / "frames" / "a.mp4" / "a_000001.jpg",
                   dir / "frames" / "other.mp4" / "other_000001.jpg");
  const auto probe = write_script(
      dir / "bin" / "ffprobe", "for f; do :; done\necho \"$f\" >> \"$0.log\"\nexec ffprobe \"$@\"");

  const auto r = run_tool(
      dir.path(),
      {"process", "frames", "--geotag_source", "gopro_videos", "--geotag_source_path", "videos"},
      {{"QUENLO_FFPROBE_PATH", probe.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  const Records records = read_descriptions(dir / "frames" / "quenlo_image_description.json");
  EXPECT_EQ(records.size(), 2u);
  expect_on_drive(frames_of(records, "a.mp4"), drive);
  EXPECT_EQ(fs::read_file(dir / "bin" / "ffprobe.log"), "videos/a.mp4\n");
}

// Protects: CAMM frames are placed by the seconds of the track from the first
// frame on, whatever the video's clock, and the offset moves them along it.
TEST(CliVideoProcess, CammFramesCountFromTheFirstFrame) {
  TestDir dir;
  const Drive drive = drive_from("2021_06_01_10_00_00_000");
  fixtures::TelemetryVideoRecipe recipe;
  recipe.video.seconds = 6;
  recipe.creation_time = at("2024_02_29_23_59_59_000");  // nothing to do with the drive
  recipe.extra_tracks.push_back(fixtures::camm_track(drive, 8));
  fixtures::make_telemetry_video(dir / "v" / "camm.mp4", recipe);

  for (const auto& [offset, lag] : {std::pair{"0", 0.0}, std::pair{"1.5", 1.5}}) {
    SCOPED_TRACE(offset);
    const auto r = run_tool(dir.path(), {"video_process", "v", "--geotag_source", "camm",
                                         "--interpolation_offset_time", offset});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto frames = frames_of(
        read_descriptions(dir / "v" / FRAMES / "quenlo_image_description.json"), "camm.mp4");
    EXPECT_EQ(frames.size(), 3u);
    expect_on_drive(frames, drive, lag, 1e-12);
  }
}

// Protects: BlackVue frames get the make and model, and the make's rule that
// decides duplicates by distance alone: a car that stops at a light gives a
// first stopped frame whose heading differs from the last moving one.
TEST(CliVideoProcess, BlackVueFramesAndTheDuplicateRule) {
  TestDir dir;
  Drive drive = drive_from("2021_06_01_10_00_00_000");
  drive.bearing = 90;
  drive.speed = 0.5;  // 1 m between frames, 11.25 m in all: not stationary
  drive.stop_after = 22.5;
  make_drive_video(dir / "v" / "20210601_100000_NF.mp4", Telemetry::blackvue, drive, 30);
  const std::string video = "20210601_100000_NF.mp4";

  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string make;
    std::size_t duplicates;
  };
  const Case cases[] = {
      // Frames at 21.8 s (heading 90, 0.35 m from the stop) and 23.8 s on
      // (heading 0, at the stop): by distance alone all four stopped ones.
      {"the BlackVue rule overrides the angle given", {"--duplicate_angle", "10"}, "Blackvue", 4},
      {"another make keeps the angle",
       {"--duplicate_angle", "10", "--device_make", "Other"},
       "Other",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{
        "video_process", "v", "--geotag_source", "blackvue_videos", "--duplicate_distance", "0.5"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = run_tool(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto frames =
        frames_of(read_descriptions(dir / "v" / FRAMES / "quenlo_image_description.json"), video);
    ASSERT_EQ(frames.size(), 15u);
    EXPECT_EQ(count_errors(frames, "QuenloDuplicationError"), c.duplicates);
    std::map<std::int64_t, Record> kept;
    for (const auto& [index, rec] : frames) {
      if (is_error(rec)) continue;
      kept.emplace(index, rec);
      EXPECT_EQ(rec["QNLDeviceMake"], c.make);
      EXPECT_EQ(rec["QNLDeviceModel"], "DR900S-2CH");
    }
    // The log's fixes are 1.8 s early; NMEA keeps positions to 1e-5 minutes.
    expect_on_drive(kept, drive, 1.8, 2e-7);
  }
}

// Protects: a BlackVue recording whose boxes cannot be parsed fails its own
// frames, and the other recordings are still placed.
TEST(CliVideoProcess, AnUnparsableBlackVueRecordingFailsOnlyItsFrames) {
  TestDir dir;
  const Drive drive = drive_from("2021_06_01_10_00_00_000");
  make_drive_video(dir / "v" / "good.mp4", Telemetry::blackvue, drive, 4);
  fixtures::TelemetryVideoRecipe recipe;
  recipe.video.seconds = 4;
  recipe.creation_time = drive.start + std::chrono::seconds(4);
  // Zero-filled padding where the camera's boxes should be.
  recipe.extra_boxes = fixtures::mp4::box("free", std::string(132, '\0'));
  fixtures::make_telemetry_video(dir / "v" / "bad.mp4", recipe);

  const auto r = run_tool(dir.path(), {"video_process", "v", "--geotag_source", "blackvue_videos"});
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_LOGGED(r,
                "ERROR   - QuenloProcessError: Failed to process 2 images. To skip these "
                "errors, specify --skip_process_errors");
  const Records records = read_descriptions(dir / "v" / FRAMES / "quenlo_image_description.json");
  const auto bad = frames_of(records, "bad.mp4");
  ASSERT_EQ(bad.size(), 2u);
  for (const auto& [index, rec] : bad) {
    EXPECT_EQ(rec["error"], (Record{{"type", "QuenloInvalidBlackVueVideoError"},
                                    {"message", "Unable to parse the BlackVue video: v/bad.mp4"}}));
  }
  expect_on_drive(frames_of(records, "good.mp4"), drive, 1.8, 2e-7);
}

// Protects: Ctrl-C during the GoPro stream copy stops FFmpeg, removes the
// copy's temporary file, writes no description file and ends with 130.
TEST(CliVideoProcess, ASignalDuringTheStreamCopyStopsTheRun) {
  TestDir dir;
  make_drive_video(dir / "v" / "a.mp4", Telemetry::gopro, drive_from("2021_06_01_10_00_00_000"), 4);
  stdfs::create_directories(dir / "tmp");
  // The real FFmpeg samples; the stream copy hangs once it has its file.
  const auto ffmpeg = write_script(dir / "bin" / "ffmpeg",
                                   "case \"$*\" in *'-codec copy'*)\n"
                                   "  echo $$ > \"$0.pid\"; exec sleep 60;;\n"
                                   "esac\nexec ffmpeg \"$@\"");
  auto tool = start_tool(
      dir.path(), {"video_process", "v", "--geotag_source", "gopro_videos"},
      {{"QUENLO_FFMPEG_PATH", ffmpeg.string()}, {"TMPDIR", (dir / "tmp").string()}}, {}, true);
  const pid_t pid = wait_for_pid_file(dir / "bin" / "ffmpeg.pid", std::chrono::seconds(60));
  ASSERT_GT(pid, 0) << "the stream copy never started";
  ASSERT_EQ(std::distance(stdfs::directory_iterator(dir / "tmp"), {}), 1) << "the copy's file";
  ASSERT_EQ(kill(-tool.pid(), SIGINT), 0);
  const auto r = tool.wait();

  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(log_lines(r.err).back(), "ERROR   - Interrupted: stopped by SIGINT");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "tmp"), {}), 0);
  EXPECT_FALSE(stdfs::exists(dir / "v" / FRAMES / "quenlo_image_description.json"));
  EXPECT_NE(kill(pid, 0), 0) << "the stand-in FFmpeg still runs";
}

// Protects: the chain stops at a failed sampling (process never runs), a
// single video's frames directory beside it, and the merged option list.
TEST(CliVideoProcess, TheChainAndItsOptions) {
  TestDir dir;
  const auto missing =
      run_tool(dir.path(), {"video_process", "nowhere", "--geotag_source", "gopro_videos"});
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(log_lines(missing.err),
            std::vector<std::string>{
                "ERROR   - QuenloFileNotFoundError: Video file or directory not found: nowhere"});

  make_drive_video(dir / "a" / "v.mp4", Telemetry::camm, drive_from("2021_06_01_10_00_00_000"), 4);
  const auto single = run_tool(dir.path(), {"video_process", "a/v.mp4", "--geotag_source", "camm"});
  ASSERT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(read_descriptions(dir / "a" / FRAMES / "quenlo_image_description.json").size(), 2u);

  const auto help = run_tool(dir.path(), {"video_process", "--help"});
  ASSERT_EQ(help.status, 0);
  const auto pos = [&](const std::string& text) { return help.out.find(text); };
  EXPECT_LT(pos("VIDEO PROCESS OPTIONS"), pos("PROCESS EXIF OPTIONS"));
  EXPECT_LT(pos("PROCESS GEOTAGGING OPTIONS"), pos("PROCESS SEQUENCE OPTIONS"));
  // Declared twice: listed once (and in the usage line), with sample_video's text.
  std::size_t listed = 0;
  for (auto at = pos("--skip_subfolders"); at != std::string::npos;
       at = help.out.find("--skip_subfolders", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, 2u) << help.out;
  EXPECT_EQ(pos("VIDEO_IMPORT_PATH."), std::string::npos) << help.out;
}

}  // namespace
}  // namespace quenlo_tools::testing
