#pragma once
// Places images on a GPS track by time: each image's capture time, shifted by
// an offset, is located on the time-ordered track and its position, altitude
// and heading interpolated between the two neighbouring points. Every
// track-based source goes through here; the file and video sources only build
// the points (and may post-process the entries).

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quenlo_tools/geotag/geotag_from_generic.hpp"
#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/datetime.hpp"
#include "quenlo_tools/support/parallel.hpp"

namespace quenlo_tools::progress {
class ProgressBar;
}

namespace quenlo_tools::geotag {

// How the images' capture times are laid on the track.
struct InterpolationOptions {
  // The earliest image is aligned with the first track point.
  bool use_gpx_start_time = false;
  // The track's times are offsets from the Unix epoch, anchored at the
  // earliest image.
  bool use_image_start_time = false;
  // Seconds added to every capture time.
  double offset_time = 0.0;
};

class GeotagFromGPX : public GeotagFromGeneric {
 public:
  // `images` are paths relative to `image_dir`; `points` may come in any order.
  // Nothing is read until to_description().
  GeotagFromGPX(std::string image_dir, std::vector<std::string> images,
                std::vector<GPXPoint> points, InterpolationOptions options = {});

  // One record per listed image: first the images whose capture time could not
  // be read (list order), then the others in capture-time order (path order for
  // equal times), each a description or a QuenloOutsideGPXTrackError record.
  // An empty track gives a QuenloGPXEmptyError record per image and reads no
  // image. When every image lies on one side of the track, off by about a
  // whole number of quarter hours (clock_off_track), a warning says so and
  // names the options that would move them, unless the images were aligned
  // with the track's start or the track anchored at them. Throws
  // QuenloError(ValueError) only for an offset beyond any span of
  // representable times. The capture times are read on all CPUs.
  Records to_description() override;

  // How the warnings name the images ("frames of video a.mp4"); "images"
  // when not set.
  void set_images_name(std::string name) { m_images_name = std::move(name); }

  // The zone offset the track's times carried and lost ("+02:00"), which the
  // warning about a camera clock off the track recalls.
  void set_dropped_zone_offset(std::string offset) { m_dropped_zone_offset = std::move(offset); }

  // The bar advanced once per capture time read, whether the reading
  // succeeds or fails; none when null. Not owned.
  void set_progress_bar(progress::ProgressBar* bar) { m_progress_bar = bar; }

  // The capture time of `image` (relative to the image directory): its EXIF
  // capture time, absent when it has none. May throw. Sources that know capture
  // times from elsewhere override it. Called from several threads at once.
  virtual std::optional<DateTime> read_image_capture_time(const std::string& image);

 protected:
  const std::string& image_dir() const { return m_image_dir; }
  const std::vector<std::string>& images() const { return m_images; }

 private:
  std::string m_image_dir;
  std::vector<std::string> m_images;
  std::vector<GPXPoint> m_points;
  InterpolationOptions m_options;
  std::string m_images_name = "images";
  std::string m_dropped_zone_offset;
  progress::ProgressBar* m_progress_bar = nullptr;
};

// A camera set to local time puts every image the same number of quarter
// hours (the steps of time zones) off a UTC track. For images from `first` to
// `last` (times already shifted) on a track from `start` to `end`: when they
// all lie behind it or all beyond it, the shifts that would put them on it run
// from the one that puts the first image on the start to the one that puts
// the last image on the end. When exactly one multiple of 15 minutes comes
// within 2 minutes of that range and it is not 0, that is the shift the
// images seem to need; otherwise (some image on the track, or no clear
// multiple) absent.
std::optional<Microseconds> clock_off_track(DateTime first, DateTime last, DateTime start,
                                            DateTime end);

// The EXIF of a list of images, read in the background from the moment this
// is made: a source that reads a long track file makes one first, so that the
// photos are read while the track is.
class ExifPrefetch {
 public:
  struct Read {
    std::optional<DateTime> capture_time;
    int orientation = 1;
    std::optional<std::string> make, model;
    // Opening the EXIF or extracting the capture time failed.
    std::exception_ptr failure;
    // Extracting orientation, make or model failed.
    std::exception_ptr details_failure;
  };

  // `images` are paths relative to `image_dir`.
  ExifPrefetch(const std::string& image_dir, const std::vector<std::string>& images);
  ExifPrefetch(const ExifPrefetch&) = delete;
  ExifPrefetch& operator=(const ExifPrefetch&) = delete;

  // What was read of `image`, one of the listed images; the calling thread
  // helps until every image is read. Thread-safe.
  const Read& get(const std::string& image);

  // The capture time of `image`, or the failure to read it rethrown.
  std::optional<DateTime> capture_time(const std::string& image);

 private:
  std::string m_image_dir;
  std::vector<std::string> m_images;
  std::unordered_map<std::string, std::size_t> m_index;
  std::vector<Read> m_reads;
  std::once_flag m_finished;
  parallel::Background m_background;  // last: its threads use the rest
};

}  // namespace quenlo_tools::geotag
