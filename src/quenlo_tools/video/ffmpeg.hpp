#pragma once
// The FFmpeg driver: the only place that builds the command lines of ffprobe
// and FFmpeg, runs them (as child processes, without a shell) and interprets
// their failures; it also owns the names of sampled frame files.
//
// Failures: a program that cannot be started throws
// QuenloError(FFmpegNotFoundError) naming the configured program; a program
// that ends with a non-zero status throws QuenloError(ProcessError) carrying
// the command and the status; SIGINT or SIGTERM while a program runs stops it
// and throws QuenloError(Interrupted).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools::video::ffmpeg {

inline constexpr std::string_view FRAME_EXT = ".jpg";

// The two programs: a path, or a bare name looked up on PATH.
struct Programs {
  std::string ffmpeg = "ffmpeg";
  std::string ffprobe = "ffprobe";
};

// The programs of the settings QUENLO_FFMPEG_PATH and QUENLO_FFPROBE_PATH (an
// unset or empty variable keeps the bare name).
const Programs& programs_from_environment();

// The JSON document ffprobe prints for the file's format and all its streams.
// Output that is not JSON throws QuenloError(ParseError) "Error JSON decoding
// ffprobe output: ...".
Record probe_video_format_and_streams(const std::string& video_path,
                                      const Programs& programs = programs_from_environment());

// The stream records whose "codec_type" is "video", in ffprobe's order; empty
// when the document has no "streams". A stream without "codec_type" throws
// QuenloError(ParseError).
std::vector<Record> probe_video_streams(const std::string& video_path,
                                        const Programs& programs = programs_from_environment());

// The probe document from ffprobe's standard output: a JSON object, or
// QuenloError(ParseError) "Error JSON decoding ffprobe output: {output}".
Record parse_probe_output(std::string_view output);
// The video stream records of a probe document, as probe_video_streams gives them.
std::vector<Record> video_streams_of(const Record& probe);

// Copies the packets of stream `stream_id` of `source`, unchanged, into the
// flat file `dest` (replaced when it exists).
void extract_stream(const std::string& source, const std::string& dest, std::int64_t stream_id,
                    const Programs& programs = programs_from_environment());

// Writes one JPEG (quality scale 1) every `video_sample_interval` seconds of
// the video into the directory `sample_path`, named "{video stem}_000001.jpg",
// "{video stem}_000002.jpg" and so on, the first at the start of the video.
// FFmpeg reports errors only; its progress, the seconds of video done so
// far, goes to `on_progress` when given.
void extract_frames(const std::string& video_path, const std::string& sample_path,
                    double video_sample_interval,
                    const Programs& programs = programs_from_environment(),
                    const std::function<void(double seconds)>& on_progress = {});

// Reads FFmpeg's "-progress" report, key=value lines in pieces as they come,
// and gives the output time of each "out_time_us" line in seconds.
class ProgressReader {
 public:
  explicit ProgressReader(std::function<void(double seconds)> on_progress)
      : m_on_progress(std::move(on_progress)) {}
  void feed(std::string_view piece);

 private:
  std::function<void(double)> m_on_progress;
  std::string m_line;
};

// The 0-based index of a frame from its file name, or absent when the name is
// not a frame of that video. Both arguments are file names without directory.
std::optional<std::int64_t> extract_idx_from_frame_filename(std::string_view video_basename,
                                                            std::string_view image_basename);

}  // namespace quenlo_tools::video::ffmpeg
