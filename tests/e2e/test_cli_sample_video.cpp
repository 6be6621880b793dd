// quenlo_tool sample_video end to end: real videos made by FFmpeg, the real
// FFmpeg and ffprobe (or stand-ins for the failures), checked by exit status,
// log lines, the frames written with their time stamps, and that no temporary
// directory is ever left behind.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "quenlo_tools/exif/exif_read.hpp"
#include "quenlo_tools/support/datetime.hpp"
#include "support/run_tool.hpp"
#include "support/test_dir.hpp"
#include "support/video_builder.hpp"

namespace quenlo_tools::testing {
namespace {

namespace stdfs = std::filesystem;
using fixtures::make_video;
using fixtures::VideoRecipe;
using fixtures::write_script;

constexpr const char* FRAMES = "quenlo_sampled_video_frames";

// Every file below `root`, relative to it, sorted; directories end in "/".
std::vector<std::string> tree(const stdfs::path& root) {
  std::vector<std::string> out;
  if (!stdfs::exists(root)) return out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    out.push_back(stdfs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Temporary sample directories ("{sample dir}.{pid}.{seconds}") below `root`.
std::vector<std::string> leftovers(const stdfs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : tree(root)) {
    if (entry.find(".mp4.") != std::string::npos) out.push_back(entry);
  }
  return out;
}

std::vector<DateTime> capture_times(const stdfs::path& dir) {
  std::vector<DateTime> out;
  for (const auto& name : tree(dir)) {
    out.push_back(ExifRead((dir / name).string()).extract_capture_time().value());
  }
  return out;
}

DateTime at(int h, int m, int s, std::uint32_t us = 0) {
  return *make_datetime(2020, 12, 28, static_cast<unsigned>(h), static_cast<unsigned>(m),
                        static_cast<unsigned>(s), us);
}

bool has_line(const ToolResult& r, const std::string& line) {
  const auto lines = log_lines(r.err);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

#define EXPECT_LOGGED(r, line) EXPECT_TRUE(has_line(r, line)) << (r).err

// Protects: the main road; every video of a tree sampled into its own directory
// below the default frames directory, frames named and time-stamped from the
// stream's creation time minus its duration; a line per video and a summary,
// and nothing from FFmpeg itself on the console.
TEST(CliSampleVideo, SamplesEveryVideoOfADirectory) {
  TestDir dir;
  make_video(dir / "videos" / "a.mp4", VideoRecipe().lasting(5));
  make_video(dir / "videos" / "trip" / "b.mov",
             VideoRecipe().lasting(3).created_at("2021-01-02T03:04:05.000000Z"));
  dir.write("videos/notes.txt", "not a video");

  const auto r = run_tool(dir.path(), {"sample_video", "videos"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto frames = dir / "videos" / FRAMES;
  EXPECT_EQ(tree(frames),
            (std::vector<std::string>{"a.mp4/", "a.mp4/a_000001.jpg", "a.mp4/a_000002.jpg",
                                      "a.mp4/a_000003.jpg", "trip/", "trip/b.mov/",
                                      "trip/b.mov/b_000001.jpg", "trip/b.mov/b_000002.jpg"}));
  // Creation time is the end of the recording: 12:36:36 − 5 s.
  EXPECT_EQ(capture_times(frames / "a.mp4"),
            (std::vector<DateTime>{at(12, 36, 31), at(12, 36, 33), at(12, 36, 35)}));
  EXPECT_EQ(capture_times(frames / "trip" / "b.mov"),
            (std::vector<DateTime>{*make_datetime(2021, 1, 2, 3, 4, 2),
                                   *make_datetime(2021, 1, 2, 3, 4, 4)}));
  EXPECT_LOGGED(r,
                "INFO    - Extracting video information: ffprobe -print_format json -loglevel "
                "quiet -show_streams -hide_banner videos/a.mp4");
  EXPECT_LOGGED(r, "INFO    - Sampled videos/a.mp4 (1/2): 3 frames in videos/" +
                       std::string(FRAMES) + "/a.mp4");
  EXPECT_LOGGED(r, "INFO    - Sampled videos/trip/b.mov (2/2): 2 frames in videos/" +
                       std::string(FRAMES) + "/trip/b.mov");
  EXPECT_EQ(log_lines(r.err).back(),
            "INFO    - Sampled 2 videos into 5 frames in videos/" + std::string(FRAMES));
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) {
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\d .* - (INFO|DEBUG) )")))
        << "not a log record: " << line;
  }
}

// Protects: the frames directory beside a single video, the interval and ratio
// options, and a start time given on the command line (no probing at all).
TEST(CliSampleVideo, ASingleVideoWithAGivenStartTime) {
  TestDir dir;
  make_video(dir / "a" / "b" / "v.mp4", VideoRecipe().lasting(5).created_at(std::nullopt));
  const auto r = run_tool(dir.path(), {"sample_video", "a/b/v.mp4", "--video_sample_interval", "1",
                                       "--video_duration_ratio", "0.5", "--video_start_time",
                                       "2020_12_28_12_36_36_508"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto sample = dir / "a" / "b" / FRAMES / "v.mp4";
  const auto times = capture_times(sample);
  ASSERT_EQ(times.size(), 5u) << ::testing::PrintToString(tree(sample));
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(times[i], at(12, 36, 36, 508000) + std::chrono::milliseconds(500 * i)) << i;
  }
  EXPECT_EQ(r.err.find("Extracting video information"), std::string::npos) << r.err;
}

// Protects: a finished video is never sampled twice; --rerun removes and redoes.
TEST(CliSampleVideo, SkipsWhatIsSampledAndRerunRedoesIt) {
  TestDir dir;
  make_video(dir / "v" / "a.mp4", VideoRecipe().lasting(3));
  make_video(dir / "v" / "b.mp4", VideoRecipe().lasting(3));
  const auto out = dir / "out";
  ASSERT_EQ(run_tool(dir.path(), {"sample_video", "v", "out"}).status, 0);
  // A stray file in a finished directory shows whether it was redone.
  dir.write("out/a.mp4/mine.txt", "x");
  // A plain file where a sample directory belongs also counts as sampled.
  stdfs::remove_all(out / "b.mp4");
  dir.write("out/b.mp4", "a file");

  const auto again = run_tool(dir.path(), {"sample_video", "v", "out"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(log_lines(again.err),
            (std::vector<std::string>{
                "WARNING - Skip sampling video a.mp4 as it has been sampled in out/a.mp4",
                "WARNING - Skip sampling video b.mp4 as it has been sampled in out/b.mp4",
                "INFO    - Sampled 0 videos into 0 frames in out; 2 sampled before"}));

  const auto rerun = run_tool(dir.path(), {"sample_video", "v", "out", "--rerun"});
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_LOGGED(rerun, "INFO    - Removing the sample directory out/a.mp4");
  EXPECT_LOGGED(rerun, "INFO    - Removing the sample directory out/b.mp4");
  EXPECT_EQ(tree(out),
            (std::vector<std::string>{"a.mp4/", "a.mp4/a_000001.jpg", "a.mp4/a_000002.jpg",
                                      "b.mp4/", "b.mp4/b_000001.jpg", "b.mp4/b_000002.jpg"}));
}

// Protects: --rerun removes a video's old frames only once its new ones are
// complete: a missing or failing FFmpeg, or a video that cannot be sampled,
// leaves them as they were.
TEST(CliSampleVideo, RerunKeepsTheOldFramesUntilTheNewOnesAreDone) {
  TestDir dir;
  make_video(dir / "v" / "a.mp4", VideoRecipe().lasting(1));
  ASSERT_EQ(run_tool(dir.path(), {"sample_video", "v", "out"}).status, 0);
  const auto before = tree(dir / "out");
  ASSERT_EQ(before, (std::vector<std::string>{"a.mp4/", "a.mp4/a_000001.jpg"}));
  const auto failing = write_script(dir / "bin" / "ffmpeg", "echo 'no codec' >&2\nexit 1");
  struct Case {
    const char* name;
    std::vector<std::string> extra_args;
    std::map<std::string, std::string> env;
    int status;
    std::string last;  // the start of the last log line
  };
  const Case cases[] = {
      {"no FFmpeg",
       {},
       {{"QUENLO_FFMPEG_PATH", (dir / "nowhere" / "ffmpeg").string()}},
       8,
       "ERROR   - QuenloFFmpegNotFoundError: "},
      {"FFmpeg fails",
       {},
       {{"QUENLO_FFMPEG_PATH", failing.string()}},
       1,
       "ERROR   - ProcessError: "},
      {"FFmpeg fails, errors skipped",
       {"--skip_sample_errors"},
       {{"QUENLO_FFMPEG_PATH", failing.string()}},
       0,
       "INFO    - Sampled 0 videos into 0 frames in out; 1 skipped after errors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"sample_video", "v", "out", "--rerun"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const auto r = run_tool(dir.path(), args, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(log_lines(r.err).back().rfind(c.last, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("Removing the sample directory"), std::string::npos) << r.err;
    EXPECT_EQ(tree(dir / "out"), before);
  }
}

// Protects: --rerun never follows a link out of the frames directory.
TEST(CliSampleVideo, RerunRemovesALinkNotWhatItPointsTo) {
  TestDir dir;
  make_video(dir / "v" / "a.mp4", VideoRecipe().lasting(1));
  dir.write("precious/keep.jpg", "data");
  stdfs::create_directories(dir / "out");
  stdfs::create_directory_symlink(dir / "precious", dir / "out" / "a.mp4");
  const auto r = run_tool(dir.path(), {"sample_video", "v", "out", "--rerun"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(dir / "precious"), std::vector<std::string>{"keep.jpg"});
  EXPECT_EQ(tree(dir / "out" / "a.mp4"), std::vector<std::string>{"a_000001.jpg"});
}

struct BadVideo {
  const char* name;
  std::optional<VideoRecipe> recipe;  // none: a text file
  const char* file;
  int status;
  std::string error;  // the ERROR line; "{}" stands for the video path
};

// Protects: each unusable video ends the run with its own text and status and
// leaves neither a sample directory nor a temporary one; with
// --skip_sample_errors it is skipped with a warning and the next one is done.
TEST(CliSampleVideo, UnusableVideosFailOrAreSkipped) {
  const BadVideo cases[] = {
      {"no video stream", VideoRecipe().with_streams(0, true), "a.mp4", 7,
       "QuenloVideoError: No video streams found in {}"},
      {"no creation time", VideoRecipe().created_at(std::nullopt), "a.mp4", 7,
       "QuenloVideoError: Failed to find video creation_time in {}"},
      // Matroska gives no duration per stream.
      {"no duration", VideoRecipe(), "a.mkv", 7,
       "QuenloVideoError: Failed to find video stream duration None from video {}"},
      // Ogg keeps the creation time as written, fraction and all.
      {"fractional creation time",
       VideoRecipe().created_at("2020-12-28T12:36:36.500000Z").encoded("libtheora", "ogg"), "a.mov",
       7,
       "QuenloVideoError: Failed to parse 2020-12-28T12:36:36.500000Z as %Y-%m-%d %H:%M:%S or "
       "%Y-%m-%dT%H:%M:%S.000000Z"},
      {"not a video at all", std::nullopt, "a.mp4", 1,
       "ProcessError: Command 'ffprobe -print_format json -loglevel quiet -show_streams "
       "-hide_banner {}' returned non-zero exit status 1."},
  };
  for (const BadVideo& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    const auto bad = dir / "v" / c.file;
    if (c.recipe) {
      make_video(bad, *c.recipe);
    } else {
      dir.write(std::string("v/") + c.file, "this is text, not a video\n");
    }
    make_video(dir / "v" / "z.mp4", VideoRecipe().lasting(1));
    std::string error = c.error;
    if (auto p = error.find("{}"); p != std::string::npos) {
      error.replace(p, 2, "v/" + std::string(c.file));
    }

    const auto r = run_tool(dir.path(), {"sample_video", "v"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_LOGGED(r, "ERROR   - " + error);
    EXPECT_EQ(tree(dir / "v" / FRAMES), std::vector<std::string>{}) << "nothing kept";

    const auto skipped = run_tool(dir.path(), {"sample_video", "v", "--skip_sample_errors"});
    EXPECT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_LOGGED(skipped,
                  "WARNING - Skipping the error sampling v/" + std::string(c.file) + ": " + error);
    EXPECT_EQ(tree(dir / "v" / FRAMES), (std::vector<std::string>{"z.mp4/", "z.mp4/z_000001.jpg"}));
  }
}

// Protects: the user errors raised before any sampling.
TEST(CliSampleVideo, BadParametersStopBeforeSampling) {
  TestDir dir;
  make_video(dir / "v" / "a.mp4", VideoRecipe().lasting(1));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {{"sample_video", "nope"},
       3,
       "QuenloFileNotFoundError: Video file or directory not found: nope"},
      {{"sample_video", "v", "--video_start_time", "2020_13_01_00_00_00_000"},
       2,
       "QuenloBadParameterError: "},
      {{"sample_video", "v", "--video_sample_interval", "0"},
       2,
       "QuenloBadParameterError: --video_sample_interval must be a positive number, got 0.0"},
      {{"sample_video", "v", "--video_duration_ratio", "-1"},
       2,
       "QuenloBadParameterError: --video_duration_ratio must be a positive number, got -1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto r = run_tool(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const auto lines = log_lines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("ERROR   - " + c.error, 0), 0u) << lines.back();
    EXPECT_FALSE(stdfs::exists(dir / "v" / FRAMES));
  }
}

// Protects: a missing FFmpeg or ffprobe ends the run with status 8 even when
// errors are to be skipped, naming the program the user configured.
TEST(CliSampleVideo, AMissingFFmpegEndsTheRun) {
  TestDir dir;
  make_video(dir / "v" / "a.mp4", VideoRecipe().lasting(1));
  make_video(dir / "v" / "b.mp4", VideoRecipe().lasting(1));
  const std::string nowhere = (dir / "bin" / "ffmpeg").string();
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {{{"QUENLO_FFMPEG_PATH", nowhere}},
       "The ffmpeg command \"" + nowhere + "\" is not found in your $PATH or $QUENLO_FFMPEG_PATH"},
      {{{"QUENLO_FFPROBE_PATH", "no-such-ffprobe"}},
       "The ffprobe command \"no-such-ffprobe\" is not found in your $PATH or "
       "$QUENLO_FFPROBE_PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto r = run_tool(dir.path(), {"sample_video", "v", "--skip_sample_errors"}, c.env);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(log_lines(r.err).back(), "ERROR   - QuenloFFmpegNotFoundError: " + c.error);
    EXPECT_EQ(tree(dir / "v" / FRAMES), std::vector<std::string>{});
  }
}

// Protects: an FFmpeg that fails after writing some frames, and an ffprobe that
// prints no JSON, leave nothing behind.
TEST(CliSampleVideo, ABrokenFFmpegLeavesNothingBehind) {
  TestDir dir;
  make_video(dir / "v" / "a.mp4", VideoRecipe().lasting(1));
  const auto half_way = write_script(dir / "bin" / "ffmpeg",
                                     "for last; do :; done\n"
                                     "printf 'frame' > \"$(dirname \"$last\")/a_000001.jpg\"\n"
                                     "echo 'disk on fire' >&2\n"
                                     "exit 1");
  const auto bad_json = write_script(dir / "bin" / "ffprobe", "echo 'Killed'");
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {{{"QUENLO_FFMPEG_PATH", half_way.string()}},
       "ProcessError: Command '" + half_way.string() +
           " -i v/a.mp4 -vf fps=1/2.0 -hide_banner "
           "-qscale:v 1 -nostdin -loglevel error -nostats -progress pipe:1 v/" +
           FRAMES + "/.a.mp4."},
      {{{"QUENLO_FFPROBE_PATH", bad_json.string()}},
       "ParseError: Error JSON decoding ffprobe output: Killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto r = run_tool(dir.path(), {"sample_video", "v"}, c.env);
    EXPECT_EQ(r.status, 1);
    const auto lines = log_lines(r.err);
    EXPECT_EQ(lines.back().rfind("ERROR   - " + c.error, 0), 0u) << lines.back();
    EXPECT_EQ(tree(dir / "v" / FRAMES), std::vector<std::string>{});
  }
  // The failure text of the stand-in reached the user's console.
  EXPECT_NE(run_tool(dir.path(), {"sample_video", "v"}, {{"QUENLO_FFMPEG_PATH", half_way.string()}})
                .err.find("disk on fire"),
            std::string::npos);
}

// A stand-in FFmpeg (bin/ffmpeg) that writes a first frame and its pid
// (bin/ffmpeg.pid), then hangs until it is stopped.
stdfs::path write_hanging_ffmpeg(const TestDir& dir) {
  return write_script(dir / "bin" / "ffmpeg",
                      "for last; do :; done\n"
                      "printf 'frame' > \"$(dirname \"$last\")/a_000001.jpg\"\n"
                      "echo $$ > \"$0.pid\"\n"
                      "exec sleep 60");
}

// Protects: Ctrl-C or SIGTERM during sampling stops FFmpeg, removes the
// temporary directory, samples nothing more and ends with status 130.
TEST(CliSampleVideo, ASignalStopsTheRunCleanly) {
  struct Case {
    const char* name;
    int signo;
    bool whole_group;  // as a terminal's Ctrl-C: FFmpeg gets the signal too
    const char* message;
  };
  const Case cases[] = {
      {"SIGINT to quenlo_tool", SIGINT, false, "stopped by SIGINT"},
      {"SIGTERM to quenlo_tool", SIGTERM, false, "stopped by SIGTERM"},
      {"SIGHUP (the terminal closed)", SIGHUP, false, "stopped by SIGHUP"},
      {"Ctrl-C", SIGINT, true, "stopped by SIGINT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    make_video(dir / "v" / "a.mp4", VideoRecipe().lasting(1));
    make_video(dir / "v" / "b.mp4", VideoRecipe().lasting(1));
    const auto hanging = write_hanging_ffmpeg(dir);
    auto tool = start_tool(dir.path(), {"sample_video", "v"},
                           {{"QUENLO_FFMPEG_PATH", hanging.string()}}, {}, c.whole_group);
    const pid_t ffmpeg_pid =
        wait_for_pid_file(dir / "bin" / "ffmpeg.pid", std::chrono::seconds(30));
    ASSERT_GT(ffmpeg_pid, 0) << "the stand-in FFmpeg never started";
    ASSERT_EQ(leftovers(dir / "v" / FRAMES).size(), 2u) << "the temporary directory and frame";
    ASSERT_EQ(kill(c.whole_group ? -tool.pid() : tool.pid(), c.signo), 0);
    const auto r = tool.wait();

    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(log_lines(r.err).back(), std::string("ERROR   - Interrupted: ") + c.message);
    EXPECT_EQ(tree(dir / "v" / FRAMES), std::vector<std::string>{});
    EXPECT_NE(kill(ffmpeg_pid, 0), 0) << "the stand-in FFmpeg still runs";
  }
}

// Protects: a run that is killed outright (SIGKILL, a crash, a power cut)
// takes FFmpeg with it; its half-filled work directory is hidden from the
// listing of images, and the next sampling of the video removes it.
TEST(CliSampleVideo, AKilledRunLeavesNothingThatCounts) {
  TestDir dir;
  make_video(dir / "v" / "a.mp4", VideoRecipe().lasting(2));
  const auto hanging = write_hanging_ffmpeg(dir);
  auto tool =
      start_tool(dir.path(), {"sample_video", "v"}, {{"QUENLO_FFMPEG_PATH", hanging.string()}});
  const pid_t ffmpeg_pid = wait_for_pid_file(dir / "bin" / "ffmpeg.pid", std::chrono::seconds(30));
  ASSERT_GT(ffmpeg_pid, 0) << "the stand-in FFmpeg never started";
  ASSERT_EQ(kill(tool.pid(), SIGKILL), 0);
  EXPECT_EQ(tool.wait().status, 128 + SIGKILL);
  const bool ended = wait_until_ended(ffmpeg_pid, std::chrono::seconds(30));
  EXPECT_TRUE(ended) << "FFmpeg outlived its parent";
  if (!ended) kill(ffmpeg_pid, SIGKILL);

  // What the killed run left: one hidden directory with one frame, which a
  // listing of the frames does not see.
  const auto left = tree(dir / "v" / FRAMES);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].rfind(".a.mp4.", 0), 0u) << left[0];
  const auto processed =
      run_tool(dir.path(), {"process", (dir / "v" / FRAMES).string(), "--skip_process_errors"});
  EXPECT_TRUE(has_line(processed, "INFO    -        0 images read in total")) << processed.err;

  // An older version's work directory, not hidden, of a run long gone.
  dir.write(fmt::format("v/{}/a.mp4.999999999.1600000000/a_000001.jpg", FRAMES), "frame");
  // A run that is still alive (this test's process) keeps its directory.
  const std::string alive = fmt::format(".a.mp4.{}.1600000000", static_cast<long>(::getpid()));
  stdfs::create_directories(dir / "v" / FRAMES / alive);

  const auto r = run_tool(dir.path(), {"sample_video", "v"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> top;
  for (const auto& e : stdfs::directory_iterator(dir / "v" / FRAMES)) {
    top.push_back(e.path().filename().string());
  }
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{alive, "a.mp4", "quenlo_image_description.json"}));
  EXPECT_FALSE(tree(dir / "v" / FRAMES / "a.mp4").empty());
}

// Protects: the option group, its help texts and defaults from the environment.
TEST(CliSampleVideo, HelpShowsTheOptionGroupAndDefaults) {
  TestDir dir;
  const auto r = run_tool(dir.path(), {"sample_video", "--help"},
                          {{"QUENLO_TOOLS_VIDEO_SAMPLE_INTERVAL", "5"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nVIDEO PROCESS OPTIONS:\n"), std::string::npos) << r.out;
  std::string words;  // the help with its line wrapping undone
  {
    std::istringstream in(r.out);
    for (std::string w; in >> w;) words += w + " ";
  }
  for (const char* text :
       {"Time interval for sampled video frames in seconds. [default: 5.0]",
        "Real time video duration ratio of the under or oversampled video duration. [default: "
        "1.0]",
        "Skip all subfolders and import only the images in the given directory path.",
        "Re-sample all videos. Note it will REMOVE all the existing video sample directories.",
        "Skip errors from the video sampling."}) {
    EXPECT_NE(words.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(words.find("VIDEO_IMPORT_PATH."), std::string::npos)
      << "the common --skip_subfolders help must be replaced";
}

}  // namespace
}  // namespace quenlo_tools::testing
