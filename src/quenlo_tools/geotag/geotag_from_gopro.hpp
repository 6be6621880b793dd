#pragma once
// The geotag source for frames sampled from GoPro videos. The camera writes
// its GPS fixes into a GPMF telemetry track ("gpmd") of the MP4; FFmpeg copies
// that track out as a flat stream, the GPMF reader takes the GPS records from
// it, and each record's points are spread over the time up to the next record.
// GPMF times are UTC; the frames carry the times sample_video stamped into them.

#include <string>
#include <vector>

#include "quenlo_tools/ffmpeg.hpp"
#include "quenlo_tools/geotag/gpmf.hpp"
#include "quenlo_tools/geotag/video_source.hpp"
#include "quenlo_tools/types.hpp"

namespace quenlo_tools::geotag {

class GeotagFromGoPro : public VideoSource {
 public:
  // `source_path`: a video, or a directory whose videos (subdirectories
  // included) are read. The two alignment settings go to the interpolation.
  GeotagFromGoPro(std::string image_dir, const std::string& source_path,
                  bool use_gpx_start_time = false, double offset_time = 0.0,
                  ffmpeg::Programs programs = ffmpeg::programs_from_environment());

 protected:
  std::vector<GPXPoint> read_points(const std::string& video) override;

 private:
  ffmpeg::Programs m_programs;
};

// The GPS records of the video's last "gpmd" stream, copied out by FFmpeg into
// a temporary file that is removed on every path. Throws QuenloError: OSError
// "File must be an mp4" when ffprobe's format name does not name mp4, OSError
// "No GoPro metadata track found - was GPS turned on?", the FFmpeg driver's
// failures (FFmpegNotFoundError, ProcessError, Interrupted) and the GPMF
// reader's.
std::vector<gpmf::GPSRecord> extract_and_parse_bin(
    const std::string& path,
    const ffmpeg::Programs& programs = ffmpeg::programs_from_environment());

// The video's track points, record after record and in file order within a
// record. Record i's points are spread from its time up to record i + 1's
// time, the last record's over one second. Throws like extract_and_parse_bin,
// and QuenloError(ValueError) for a record without GPSU time.
std::vector<GPXPoint> get_points_from_gpmf(
    const std::string& path,
    const ffmpeg::Programs& programs = ffmpeg::programs_from_environment());

// The same from records already read (their points get their times).
std::vector<GPXPoint> points_from_gps_records(std::vector<gpmf::GPSRecord> records);

}  // namespace quenlo_tools::geotag
