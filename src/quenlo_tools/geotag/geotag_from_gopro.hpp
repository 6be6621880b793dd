#pragma once
// The geotag source for frames sampled from GoPro videos. The camera writes
// its GPS fixes into a GPMF telemetry track ("gpmd") of the MP4; FFmpeg copies
// that track out as a flat stream and the GPMF reader takes the GPS records
// from it. Older cameras write GPS5 points, which are spread over the time up
// to the next record; newer ones write GPS9 samples, each with its own time,
// beside GPS5 or alone. GPMF times are UTC; the frames carry the times
// sample_video stamped into them.

#include <string>
#include <vector>

#include "quenlo_tools/geotag/video_source.hpp"
#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/video/ffmpeg.hpp"
#include "quenlo_tools/video/gpmf.hpp"

namespace quenlo_tools::geotag {

class GeotagFromGoPro : public VideoSource {
 public:
  // `source_path`: a video, or a directory whose videos (subdirectories
  // included) are read. The two alignment settings go to the interpolation.
  GeotagFromGoPro(std::string image_dir, const std::string& source_path,
                  bool use_gpx_start_time = false, double offset_time = 0.0,
                  video::ffmpeg::Programs programs = video::ffmpeg::programs_from_environment());

 protected:
  std::vector<GPXPoint> read_points(const std::string& video) override;

 private:
  video::ffmpeg::Programs m_programs;
};

// The GPS records of the video's last "gpmd" stream, copied out by FFmpeg into
// a temporary file that is removed on every path. Throws QuenloError: OSError
// "File must be an mp4" when ffprobe's format name does not name mp4, OSError
// "No GoPro metadata track found - was GPS turned on?", the FFmpeg driver's
// failures (FFmpegNotFoundError, ProcessError, Interrupted) and the GPMF
// reader's.
std::vector<video::gpmf::GPSRecord> extract_and_parse_bin(
    const std::string& path,
    const video::ffmpeg::Programs& programs = video::ffmpeg::programs_from_environment());

// Which of the camera's position streams a track comes from.
enum class GPSStream { gps5, gps9 };

// A video's track and what was left out of it.
struct GoProTrack {
  std::vector<GPXPoint> points;
  GPSStream stream = GPSStream::gps5;
  std::size_t without_fix = 0;  // points left out as taken without a fix
};

// The track of a video's GPS records: its GPS5 points when any record has
// some (record after record, record i's spread from its time up to record
// i + 1's, the last record's over one second), else its GPS9 samples at their
// own times. Points without a fix are left out: those of a GPS5 record whose
// GPSF is 0, and GPS9 samples whose fix is 0; a receiver without a fix goes on
// writing a stale or drifting position. Throws QuenloError(ValueError) for a
// GPS5 record without GPSU time.
GoProTrack track_from_gps_records(std::vector<video::gpmf::GPSRecord> records);

// The track points of the video, as track_from_gps_records gives them; logs a
// warning with the count of points left out without a fix. Throws like
// extract_and_parse_bin and track_from_gps_records.
std::vector<GPXPoint> get_points_from_gpmf(
    const std::string& path,
    const video::ffmpeg::Programs& programs = video::ffmpeg::programs_from_environment());

}  // namespace quenlo_tools::geotag
