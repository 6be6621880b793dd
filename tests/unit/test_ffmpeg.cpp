// The FFmpeg driver: the exact command lines (seen by stand-in programs that
// record their arguments), the real FFmpeg's output, and every failure text.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/video/ffmpeg.hpp"
#include "support/captured_log.hpp"
#include "support/test_dir.hpp"
#include "support/video_builder.hpp"

namespace quenlo_tools::testing {
namespace {

using fixtures::make_video;
using fixtures::VideoRecipe;
using fixtures::write_script;

// Line positions stand for argument positions, so args[3] is the fourth argument. That holds only
// while no argument contains a newline, which would split it in two. A file that was never written
// gives an empty vector, so a comparison fails instead of throwing.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A program that records its arguments, one per line, and prints `stdout_text`.
std::string recorder(const TestDir& dir, const std::string& name,
                     const std::string& stdout_text = "") {
  // The script writes beside itself: "$0.args" turns dir/ffmpeg into dir/ffmpeg.args, which is the
  // path the tests read. The single ">" truncates, so the file holds only the latest run. The text
  // to print is pasted between single quotes and must not contain one itself.
  return write_script(dir / name,
                      "printf '%s\\n' \"$@\" > \"$0.args\"\nprintf '%s' '" + stdout_text + "'")
      .string();
}

// Runs the callable and checks both the kind, compared by name, and the whole message. Only
// QuenloError is caught; an exception of another type leaves this helper and fails the surrounding
// test.
template <class Fn>
void expect_error(Fn&& fn, ErrorKind kind, const std::string& message) {
  try {
    fn();
    // Reached only when the callable returned normally. This failure is non-fatal, so the
    // remaining expectations of the test still run.
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const QuenloError& e) {
    EXPECT_EQ(e.kind_name(), kind_info(kind).name);
    EXPECT_EQ(e.what(), message);
  }
}

TEST(FFmpegCommands, AreRunExactlyAsSpelledOut) {
  TestDir dir;
  const video::ffmpeg::Programs fake{recorder(dir, "ffmpeg"), recorder(dir, "ffprobe", "{}")};
  const std::string video = (dir / "my trip" / "GX010001.MP4").string();
  const std::string out = (dir / "s").string();

  // An interval of 2 seconds becomes the rate 1/2.0, one frame every two seconds. The image names
  // take the video's name without folder and extension, GX010001, followed by a six-digit counter.
  video::ffmpeg::extract_frames(video, out, 2, fake);
  EXPECT_EQ(read_lines(dir / "ffmpeg.args"),
            (std::vector<std::string>{"-i", video, "-vf", "fps=1/2.0", "-hide_banner", "-qscale:v",
                                      "1", "-nostdin", "-loglevel", "error", "-nostats",
                                      "-progress", "pipe:1", out + "/GX010001_%06d.jpg"}));

  // Stream number 3 is selected as "0:3", stream 3 of the first input. The "-y" lets an existing
  // destination be overwritten without a question.
  video::ffmpeg::extract_stream(video, out + "/gpmd.bin", 3, fake);
  EXPECT_EQ(read_lines(dir / "ffmpeg.args"),
            (std::vector<std::string>{"-i", video, "-y", "-nostats", "-loglevel", "0",
                                      "-hide_banner", "-codec", "copy", "-map", "0:3", "-f",
                                      "rawvideo", out + "/gpmd.bin"}));

  video::ffmpeg::probe_video_format_and_streams(video, fake);
  EXPECT_EQ(read_lines(dir / "ffprobe.args"),
            (std::vector<std::string>{"-print_format", "json", "-loglevel", "quiet", "-show_format",
                                      "-show_streams", video}));

  video::ffmpeg::probe_video_streams(video, fake);
  EXPECT_EQ(read_lines(dir / "ffprobe.args"),
            (std::vector<std::string>{"-print_format", "json", "-loglevel", "quiet",
                                      "-show_streams", "-hide_banner", video}));
}

TEST(FFmpegCommands, TheIntervalAndOutputPattern) {
  TestDir dir;
  const video::ffmpeg::Programs fake{recorder(dir, "ffmpeg"), "ffprobe"};
  struct Case {
    double interval;
    std::string video, sample_path, fps, pattern;
  };
  // The interval is written with enough digits to keep its value, and with ".0" when it is whole:
  // 10 gives "1/10.0". A trailing slash on the sample path is not doubled, and only the last
  // extension is dropped, so "a.b.mov" leaves "a.b".
  const Case cases[] = {
      {0.5, "v.mp4", "s", "fps=1/0.5", "s/v_%06d.jpg"},
      {1.0 / 3, "v.mp4", "s", "fps=1/0.3333333333333333", "s/v_%06d.jpg"},
      {10, "a.b.mov", "s/", "fps=1/10.0", "s/a.b_%06d.jpg"},
      // A literal "%" would be read by FFmpeg as part of the numbering.
      {2, "50%.mp4", "100%/x", "fps=1/2.0", "100%%/x/50%%_%06d.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video + " " + c.sample_path);
    video::ffmpeg::extract_frames(c.video, c.sample_path, c.interval, fake);
    const auto args = read_lines(dir / "ffmpeg.args");
    // Must be a fatal check: args[13], the last argument and the output pattern, would be read out
    // of bounds if the list were shorter.
    ASSERT_EQ(args.size(), 14u);
    EXPECT_EQ(args[3], c.fps);
    EXPECT_EQ(args[13], c.pattern);
  }
}

TEST(FFmpegCommands, LogTheFullCommandLine) {
  TestDir dir;
  const video::ffmpeg::Programs fake{recorder(dir, "ffmpeg"), recorder(dir, "ffprobe", "{}")};
  // Has to exist before the calls whose log lines it is meant to hold.
  const CapturedLog captured;
  video::ffmpeg::probe_video_streams("a b.mp4", fake);
  video::ffmpeg::extract_frames("a b.mp4", "s", 2, fake);
  const std::string logged = captured.text();
  // The search starts at the level, so whatever precedes it on the line is not pinned down.
  // Arguments are joined by single spaces without quoting, which is why "a b.mp4" appears bare.
  EXPECT_NE(logged.find(" - INFO    - Extracting video information: " + fake.ffprobe +
                        " -print_format json -loglevel quiet -show_streams -hide_banner a b.mp4\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" - INFO    - Extracting frames: " + fake.ffmpeg +
                        " -i a b.mp4 -vf fps=1/2.0 -hide_banner -qscale:v 1 -nostdin -loglevel "
                        "error -nostats -progress pipe:1 s/a b_%06d.jpg\n"),
            std::string::npos)
      << logged;
}

// FFmpeg's progress report comes in pieces cut anywhere; only complete
// "out_time_us" (or its older name) lines with a number count.
TEST(FFmpegProgress, ReadsTheOutputTimeFromPiecesOfTheReport) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<double> seconds;
  };
  // Both keys carry microseconds, even the one ending in "ms": 4000000 is 4.0 seconds. In the cut
  // case "out_time_u" and "s=1000000" join to give 1.0, then "20" and "00000" join to give 2.0. In
  // the overlong case the tail looks like a valid report, so a reader that dropped the start and
  // kept the rest would wrongly yield a time.
  const Case cases[] = {
      {"one block", {"frame=3\nout_time_us=2500000\nprogress=continue\n"}, {2.5}},
      {"a line cut in two", {"out_time_u", "s=1000000\nout_time_us=20", "00000\n"}, {1.0, 2.0}},
      {"the older name", {"out_time_ms=4000000\n"}, {4.0}},
      {"not yet known", {"out_time_us=N/A\nout_time=N/A\n"}, {}},
      {"a line not ended yet", {"out_time_us=5000000"}, {}},
      {"an overlong line", {std::string(300, 'x') + "out_time_us=1\n"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> seen;
    // A fresh reader for each case, because it keeps an unfinished line between feeds and a
    // leftover such as "out_time_us=5000000" would run into the next case.
    video::ffmpeg::ProgressReader reader([&](double s) { seen.push_back(s); });
    for (const std::string& piece : c.pieces) reader.feed(piece);
    EXPECT_EQ(seen, c.seconds);
  }
}

// The real FFmpeg's report reaches the caller, in order, up to the video's end.
TEST(FFmpegProgress, TheRealFFmpegReportsItsProgress) {
  TestDir dir;
  make_video(dir / "v.mp4", VideoRecipe().lasting(3));
  // FFmpeg does not create the folder of its output files, so it must be there first.
  std::filesystem::create_directories(dir / "s");
  std::vector<double> seen;
  video::ffmpeg::extract_frames((dir / "v.mp4").string(), (dir / "s").string(), 1, {},
                                [&](double s) { seen.push_back(s); });
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  // The last report need not fall exactly on the end of the video, so anything from 2.0 to 4.0
  // seconds is accepted.
  EXPECT_NEAR(seen.back(), 3.0, 1.0);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(FFmpegFailures, CarryTheirTexts) {
  TestDir dir;
  // The "bin" folder is never created, so neither program can be found. The message names the
  // environment variable that belongs to the program, a different one for ffmpeg and ffprobe.
  const std::string missing = (dir / "bin" / "ffmpeg").string();
  const video::ffmpeg::Programs not_there{missing, (dir / "bin" / "ffprobe").string()};
  expect_error(
      [&] { video::ffmpeg::extract_frames("v.mp4", "s", 2, not_there); },
      ErrorKind::FFmpegNotFoundError,
      "The ffmpeg command \"" + missing + "\" is not found in your $PATH or $QUENLO_FFMPEG_PATH");
  expect_error(
      [&] { video::ffmpeg::extract_stream("v.mp4", "o.bin", 0, not_there); },
      ErrorKind::FFmpegNotFoundError,
      "The ffmpeg command \"" + missing + "\" is not found in your $PATH or $QUENLO_FFMPEG_PATH");
  expect_error([&] { video::ffmpeg::probe_video_streams("v.mp4", not_there); },
               ErrorKind::FFmpegNotFoundError,
               "The ffprobe command \"" + not_there.ffprobe +
                   "\" is not found in your $PATH or $QUENLO_FFPROBE_PATH");

  // This file exists but cannot be executed. The error kind stays the same as for a missing
  // program, while the text carries the system's reason instead of the search hint.
  const std::string plain = dir.write("plain", "not a program").string();
  expect_error(
      [&] {
        video::ffmpeg::extract_frames("v.mp4", "s", 2, {plain, plain});
      },
      ErrorKind::FFmpegNotFoundError,
      "The ffmpeg command \"" + plain + "\" cannot be started: Permission denied");

  // This program starts properly and then fails, which is a ProcessError quoting the full command
  // line and the exit status.
  const std::string failing = write_script(dir / "failing", "exit 1").string();
  expect_error(
      [&] {
        video::ffmpeg::extract_frames("v.mp4", "s", 2, {failing, failing});
      },
      ErrorKind::ProcessError,
      "Command '" + failing +
          " -i v.mp4 -vf fps=1/2.0 -hide_banner -qscale:v 1 -nostdin -loglevel error "
          "-nostats -progress pipe:1 s/v_%06d.jpg' "
          "returned non-zero exit status 1.");
  expect_error(
      [&] {
        video::ffmpeg::probe_video_streams("v.mp4", {failing, failing});
      },
      ErrorKind::ProcessError,
      "Command '" + failing +
          " -print_format json -loglevel quiet -show_streams -hide_banner v.mp4' "
          "returned non-zero exit status 1.");
}

TEST(FFmpegProbe, ReadsWhatFFprobePrints) {
  TestDir dir;
  struct Case {
    const char* name;
    std::string output;
    std::vector<int> video_indexes;  // empty with `error` set: fails
    std::string error;
  };
  // An object without "streams" is a success with an empty result, whereas "streams" of the wrong
  // type is an error. The byte FF is not valid UTF-8 and shows up in the message as EF BF BD, the
  // encoding of the replacement character U+FFFD. The deep case has 100 nested arrays, well past
  // the limit of 64.
  const Case cases[] = {
      {"no streams member", R"({"format": {}})", {}, ""},
      {"video streams only",
       R"({"streams": [{"index": 0, "codec_type": "audio"}, {"index": 1, "codec_type": "video"},
           {"index": 2, "codec_type": "data"}, {"index": 3, "codec_type": "video"}]})",
       {1, 3},
       ""},
      {"not JSON",
       "Segmentation fault\n",
       {},
       "Error JSON decoding ffprobe output: Segmentation fault\n"},
      {"invalid UTF-8 shown replaced",
       "\xff{",
       {},
       "Error JSON decoding ffprobe output: \xEF\xBF\xBD{"},
      {"empty output", "", {}, "Error JSON decoding ffprobe output: "},
      {"not an object", "[1]", {}, "ffprobe output is not a JSON object: [1]"},
      {"stream without codec_type",
       R"({"streams": [{"index": 0}]})",
       {},
       "ffprobe output: a stream record without \"codec_type\""},
      {"streams not a list", R"({"streams": 3})", {}, "ffprobe output: \"streams\" is not a list"},
      // Copying a record recurses once per level: deep nesting is refused.
      {"nested too deep",
       R"({"streams": [{"codec_type": "video", "tags": )" + std::string(100, '[') +
           std::string(100, ']') + "}]}",
       {},
       "ffprobe output nests deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = dir.write("out.txt", c.output);
    // The output goes through a file and "cat", so quotes, newlines and invalid bytes need no
    // shell escaping.
    const std::string probe = write_script(dir / "ffprobe", "cat '" + out.string() + "'").string();
    const video::ffmpeg::Programs fake{"ffmpeg", probe};
    if (!c.error.empty()) {
      expect_error([&] { video::ffmpeg::probe_video_streams("v.mp4", fake); },
                   ErrorKind::ParseError, c.error);
      continue;
    }
    std::vector<int> indexes;
    for (const Record& s : video::ffmpeg::probe_video_streams("v.mp4", fake)) {
      // This is the index ffprobe gave the stream in the file, not its place in the filtered list:
      // the second case yields 1 and 3, not 0 and 1.
      indexes.push_back(s["index"].get<int>());
    }
    EXPECT_EQ(indexes, c.video_indexes);
  }
}

TEST(FFmpegReal, ProbesSamplesAndCopiesARealVideo) {
  TestDir dir;
  const auto video = dir / "two views.mp4";
  // The recipe yields two video streams and one audio stream, hence two results from the
  // video-only probe below, three from the full one, and number 2 for the audio.
  make_video(video, VideoRecipe().lasting(5).with_streams(2, true));
  const video::ffmpeg::Programs real;

  const auto streams = video::ffmpeg::probe_video_streams(video.string(), real);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]["index"], 0);
  EXPECT_EQ(streams[1]["index"], 1);
  // ffprobe prints durations as JSON strings, so the comparison is with text and not with a
  // number.
  EXPECT_EQ(streams[0]["duration"], "5.000000");
  EXPECT_EQ(streams[0]["tags"]["creation_time"], "2020-12-28T12:36:36.000000Z");

  const Record probe = video::ffmpeg::probe_video_format_and_streams(video.string(), real);
  EXPECT_NE(probe["format"]["format_name"].get<std::string>().find("mp4"), std::string::npos);
  EXPECT_EQ(probe["streams"].size(), 3u);

  // The percent sign checks the doubling against the real program: FFmpeg must turn "100%%" back
  // into this folder's name, or the images would not land here.
  const auto out = dir / "frames 100%";
  std::filesystem::create_directories(out);
  video::ffmpeg::extract_frames(video.string(), out.string(), 2, real);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives entries in no specified order.
  std::sort(names.begin(), names.end());
  // Sampling 5 seconds every 2 seconds gives three images, and FFmpeg numbers them from 1.
  EXPECT_EQ(names, (std::vector<std::string>{"two views_000001.jpg", "two views_000002.jpg",
                                             "two views_000003.jpg"}));
  const std::string first = fs::read_file(out / names[0]);
  // FF D8 is the marker that starts every JPEG file.
  EXPECT_EQ(first.substr(0, 2), "\xFF\xD8");

  // The audio stream copied out is its raw packets, and a second copy replaces the first.
  const auto dest = dir / "audio.bin";
  video::ffmpeg::extract_stream(video.string(), dest.string(), 2, real);
  const auto size = std::filesystem::file_size(dest);
  EXPECT_GT(size, 0u);
  video::ffmpeg::extract_stream(video.string(), dest.string(), 2, real);
  // An equal size shows that the second copy did not append, which would have doubled it.
  EXPECT_EQ(std::filesystem::file_size(dest), size);
}

TEST(FrameIndex, ComesFromTheFrameFileName) {
  struct Case {
    const char* video;
    const char* image;
    std::optional<std::int64_t> idx;
  };
  // File numbers start at 1 and indexes at 0, so 000123 gives 122 and 000000 gives nothing. Six
  // digits is a minimum width, hence 1000000 is accepted. The extension is matched by case, a sign
  // or space before the digits is refused, and the twenty-digit number does not fit in 64 bits.
  const Case cases[] = {
      {"GX010001.MP4", "GX010001_000001.jpg", 0},
      {"GX010001.MP4", "GX010001_000123.jpg", 122},
      {"GX010001.MP4", "GX010001_1000000.jpg", 999999},
      {"GX010001.MP4", "GX010001_000000.jpg", std::nullopt},
      {"GX010001.MP4", "GX010001_000001.JPG", std::nullopt},
      {"GX010001.MP4", "GX010002_000001.jpg", std::nullopt},
      {"GX010001.MP4", "GX010001_abc.jpg", std::nullopt},
      {"GX010001.MP4", "GX010001_.jpg", std::nullopt},
      {"GX010001.MP4", "GX010001_-5.jpg", std::nullopt},
      {"GX010001.MP4", "GX010001_ 5.jpg", std::nullopt},
      {"GX010001.MP4", "GX010001_99999999999999999999.jpg", std::nullopt},
      {"GX010001.MP4", "GX010001000001.jpg", std::nullopt},
      // Every occurrence of the prefix is removed.
      {"v.mp4", "v_v_000002.jpg", 1},
      {"a.b.mp4", "a.b_000007.jpg", 6},
      {"clip", "clip_000003.jpg", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.video) + " " + c.image);
    EXPECT_EQ(video::ffmpeg::extract_idx_from_frame_filename(c.video, c.image), c.idx);
  }
}

}  // namespace
}  // namespace quenlo_tools::testing
