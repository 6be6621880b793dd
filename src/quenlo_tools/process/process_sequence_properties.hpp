#pragma once
// The sequence stage of `process`: groups descriptions by folder, cuts each
// group where consecutive images are too far apart in space or time, turns
// near-duplicates into error records, gives images a direction towards the
// next image where they have none (or always, on request), caps sequences at
// MAX_SEQUENCE_LENGTH images and stamps each with a new random identifier.
// Options are checked first (check_sequence_options).
//
// Output: every earlier error record first, in input order; then, sequence by
// sequence, its duplicates' error records followed by its images, in input
// order (images are never sorted by time).

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools {

inline constexpr std::size_t MAX_SEQUENCE_LENGTH = 500;

struct SequenceOptions {
  double cutoff_distance = settings().CUTOFF_DISTANCE;
  double cutoff_time = settings().CUTOFF_TIME;
  bool interpolate_directions = false;
  double duplicate_distance = settings().DUPLICATE_DISTANCE;
  double duplicate_angle = settings().DUPLICATE_ANGLE;

  template <class F>
  void fields(F&& f) {
    f("cutoff_distance", cutoff_distance);
    f("cutoff_time", cutoff_time);
    f("interpolate_directions", interpolate_directions);
    f("duplicate_distance", duplicate_distance);
    f("duplicate_angle", duplicate_angle);
  }
};

// The view of one description that the stage reasons with: its position, its
// capture time and the TrueHeading of its compass heading, if any.
struct GPXPointView {
  Record* desc = nullptr;
  double lat = 0;
  double lon = 0;
  DateTime time;
  std::optional<double> angle;

  // Reads a validated description; throws QuenloError(ValueError) on a
  // value of the wrong type or a capture time that does not parse.
  static GPXPointView of(Record& desc);
};
using GPXSequence = std::vector<GPXPointView>;

// Throws QuenloError(QuenloBadParameterError) naming the first distance,
// time or angle that is negative or not finite.
void check_sequence_options(const SequenceOptions& options);

// Returns a list of as many records as `descs`. The descriptions move from
// the input into the output (or into a duplicate's error record).
Records process_sequence_properties(const SequenceOptions& options, Records descs);

// Groups by the folder part of "filename", folders in byte order (the import
// directory itself first), input order kept within a folder.
std::vector<std::vector<Record*>> group_descs_by_folder(const std::vector<Record*>& descs);

// Cuts where the distance, or else the forward time step, reaches its cutoff.
std::vector<GPXSequence> cut_sequences(const GPXSequence& sequence, double cutoff_distance,
                                       double cutoff_time);

// Positions of the images that stand within `duplicate_distance` of the last
// kept image and look the same way within `duplicate_angle`, ascending.
std::vector<std::size_t> find_duplicates(const GPXSequence& sequence, double duplicate_distance,
                                         double duplicate_angle);

// The kept images, and one QuenloDuplicationError record per duplicate (its
// description moves into the error's "desc").
std::pair<GPXSequence, Records> duplication_check(const GPXSequence& sequence,
                                                  double duplicate_distance,
                                                  double duplicate_angle);

// Points each image without a direction (every image, with
// `interpolate_directions`) at the next one; the last copies the one before.
void interpolate(GPXSequence& sequence, bool interpolate_directions);

// Chunks of at most MAX_SEQUENCE_LENGTH images.
std::vector<GPXSequence> cap_sequence(const GPXSequence& sequence);

}  // namespace quenlo_tools
