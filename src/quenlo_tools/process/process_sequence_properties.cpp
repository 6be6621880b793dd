/*
 * Splits the descriptions into sequences and hands them back with headings and sequence
 * identifiers filled in. The steps work on GPXPointView values, which copy the position, time and
 * heading but only point at the record, so the input list must keep its size and place until its
 * records have been moved out. Folders are grouped and cut first, then each sequence loses its
 * duplicates, gets its missing headings and is capped. That order matters: duplicates are judged
 * by the headings the images came with, and directions are computed between images that stay.
 */
#include "quenlo_tools/process/process_sequence_properties.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/description.hpp"
#include "quenlo_tools/model/descriptions.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/model/geo.hpp"
#include "quenlo_tools/support/digest.hpp"
#include "quenlo_tools/support/paths.hpp"

namespace quenlo_tools {
namespace {

std::string_view folder_of(const Record* desc) {
  return utils::path_dirname(DescriptionView(*desc).filename());
}

double distance(const GPXPointView& a, const GPXPointView& b) {
  return geo::gps_distance({a.lat, a.lon}, {b.lat, b.lon});
}

// Updates the record and the view together, because interpolate later reads the view's angle to
// fill in the last image.
void set_heading(GPXPointView& point, double angle) {
  Description(*point.desc).set_heading(angle);
  point.angle = angle;
}

}  // namespace

GPXPointView GPXPointView::of(Record& record) {
  const DescriptionView desc(record);
  GPXPointView view;
  view.desc = &record;
  view.lat = desc.latitude();
  view.lon = desc.longitude();
  view.time = desc.capture_time();
  view.angle = desc.heading();
  return view;
}

// Sorting brings each folder's images together, so comparing with the latest group is enough to
// find a new folder. The stable sort keeps input order: "b/1", "a/2", "b/3" becomes "a/2" and then
// "b/1", "b/3".
std::vector<std::vector<Record*>> group_descs_by_folder(const std::vector<Record*>& descs) {
  std::vector<Record*> sorted = descs;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Record* a, const Record* b) { return folder_of(a) < folder_of(b); });
  std::vector<std::vector<Record*>> groups;
  for (Record* desc : sorted) {
    if (groups.empty() || folder_of(groups.back().front()) != folder_of(desc))
      groups.emplace_back();
    groups.back().push_back(desc);
  }
  return groups;
}

std::vector<GPXSequence> cut_sequences(const GPXSequence& sequence, double cutoff_distance,
                                       double cutoff_time) {
  std::vector<GPXSequence> sequences;
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    // The first image always opens a sequence, so back() below has one to add to. Later images are
    // measured against their direct predecessor: with a time cutoff of 60 and close images at 0,
    // 59 and 119 seconds, the steps are 59 and 60, and only the third image starts a new sequence.
    bool cut = i == 0;
    if (!cut) {
      const GPXPointView& prev = sequence[i - 1];
      const GPXPointView& cur = sequence[i];
      // Both cutoffs are inclusive; a step backwards in time never cuts.
      cut =
          cutoff_distance <= distance(prev, cur) || cutoff_time <= to_seconds(cur.time - prev.time);
    }
    if (cut) sequences.emplace_back();
    sequences.back().push_back(sequence[i]);
  }
  return sequences;
}

std::vector<std::size_t> find_duplicates(const GPXSequence& sequence, double duplicate_distance,
                                         double duplicate_angle) {
  std::vector<std::size_t> duplicates;
  if (sequence.empty()) return duplicates;
  // Comparing with the last kept image stops slow drift from swallowing a whole run. With a limit
  // of 0.1 and images facing the same way at 0, 0.08 and 0.16 along a line, the second is a
  // duplicate, but the third is 0.16 from the first and is kept.
  const GPXPointView* reference = &sequence.front();
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    const GPXPointView& image = sequence[i];
    const bool close = distance(*reference, image) <= duplicate_distance;
    // An image without a heading is never a duplicate, however close it stands, and it becomes the
    // new reference.
    const bool same_way = reference->angle && image.angle &&
                          geo::diff_bearing(*reference->angle, *image.angle) <= duplicate_angle;
    if (close && same_way) {
      // The reference stays: the next image is compared with the last one kept.
      duplicates.push_back(i);
    } else {
      reference = &image;
    }
  }
  return duplicates;
}

std::pair<GPXSequence, Records> duplication_check(const GPXSequence& sequence,
                                                  double duplicate_distance,
                                                  double duplicate_angle) {
  const auto duplicates = find_duplicates(sequence, duplicate_distance, duplicate_angle);
  GPXSequence kept;
  Records errors;
  kept.reserve(sequence.size() - duplicates.size());
  auto next_duplicate = duplicates.begin();
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    // The positions ascend, so one iterator moving along with the loop finds them all.
    if (next_duplicate != duplicates.end() && *next_duplicate == i) {
      ++next_duplicate;
      Record& desc = *sequence[i].desc;
      // The name is copied out first, because the next statement moves the description away.
      std::string filename = DescriptionView(desc).filename();
      errors.push_back(
          error_record(duplication_error("duplicated", std::move(desc)), std::move(filename)));
    } else {
      kept.push_back(sequence[i]);
    }
  }
  return {std::move(kept), std::move(errors)};
}

void interpolate(GPXSequence& sequence, bool interpolate_directions) {
  // A lone image has no neighbour to point at, so it may stay without a heading.
  if (sequence.size() < 2) return;
  for (std::size_t i = 0; i + 1 < sequence.size(); ++i) {
    GPXPointView& cur = sequence[i];
    const GPXPointView& next = sequence[i + 1];
    if (interpolate_directions || !cur.angle) {
      set_heading(cur, geo::compute_bearing(cur.lat, cur.lon, next.lat, next.lon));
    }
  }
  GPXPointView& last = sequence.back();
  // The loop has left every earlier image with an angle, so the one before the last has a value to
  // copy.
  if (interpolate_directions || !last.angle)
    set_heading(last, *sequence[sequence.size() - 2].angle);
}

std::vector<GPXSequence> cap_sequence(const GPXSequence& sequence) {
  std::vector<GPXSequence> chunks;
  // For example, 1201 images give chunks of 500, 500 and 201; an empty sequence gives none.
  for (std::size_t start = 0; start < sequence.size(); start += MAX_SEQUENCE_LENGTH) {
    const std::size_t end = std::min(sequence.size(), start + MAX_SEQUENCE_LENGTH);
    chunks.emplace_back(sequence.begin() + static_cast<std::ptrdiff_t>(start),
                        sequence.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return chunks;
}

void check_sequence_options(const SequenceOptions& options) {
  // The names are the option names without dashes, since the message puts "--" before them. Zero
  // passes, but infinity is refused and cannot serve to switch a limit off.
  const std::pair<std::string_view, double> limits[] = {
      {"cutoff_distance", options.cutoff_distance},
      {"cutoff_time", options.cutoff_time},
      {"duplicate_distance", options.duplicate_distance},
      {"duplicate_angle", options.duplicate_angle},
  };
  for (const auto& [name, value] : limits) {
    // A negative or NaN limit does not fail later: every comparison with it
    // comes out the same way, and cutting or duplicate marking silently goes
    // all or nothing.
    if (!std::isfinite(value) || value < 0) {
      throw QuenloError(
          ErrorKind::QuenloBadParameterError,
          fmt::format("Invalid --{}: {} (expected a finite number, 0 or more)", name, value));
    }
  }
}

Records process_sequence_properties(const SequenceOptions& options, Records descs) {
  check_sequence_options(options);
  std::vector<GPXSequence> sequences;
  for (const auto& group : group_descs_by_folder(filter_out_errors(descs))) {
    GPXSequence points;
    points.reserve(group.size());
    for (Record* desc : group) points.push_back(GPXPointView::of(*desc));
    for (auto& sequence : cut_sequences(points, options.cutoff_distance, options.cutoff_time)) {
      sequences.push_back(std::move(sequence));
    }
  }

  Records out;
  out.reserve(descs.size());
  // This pass must come before descriptions are moved out below, as it inspects every record of
  // the input.
  for (Record& record : descs)
    if (is_error(record)) out.push_back(std::move(record));

  for (const GPXSequence& sequence : sequences) {
    auto [kept, errors] =
        duplication_check(sequence, options.duplicate_distance, options.duplicate_angle);
    for (Record& error : errors) out.push_back(std::move(error));
    // Headings are set before capping, so the last image of a full chunk still points at the first
    // image of the next one.
    interpolate(kept, options.interpolate_directions);
    for (const GPXSequence& chunk : cap_sequence(kept)) {
      const std::string uuid = utils::uuid4();
      for (const GPXPointView& point : chunk) {
        Description(*point.desc).set_sequence_uuid(uuid);
        out.push_back(std::move(*point.desc));
      }
    }
  }
  // Moving records out leaves the length of `descs` unchanged, so it still tells how many came in.
  if (out.size() != descs.size()) {
    throw std::logic_error("process_sequence_properties: the output lost or gained records");
  }
  return out;
}

}  // namespace quenlo_tools
