#pragma once
// Photos with the description file `process` would leave beside them, written
// by hand so that tests choose the sequences: small valid JPEGs, each with
// bytes of its own, taken a second apart.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools::testing {

struct SequenceSpec {
  std::string uuid;  // "QNLSequenceUUID"; empty leaves the key out
  int photos = 1;
  std::size_t bytes = 400;  // size of each photo file (at least a few hundred)
};

// Writes `dir/{sequence or "nouuid"}_{n}.jpg` for every photo and
// `dir/quenlo_image_description.json` listing them (file names relative to
// `dir`), and gives the descriptions in file order. `salt` makes the photos'
// bytes differ from those of another call.
Records write_described_photos(const std::filesystem::path& dir,
                               const std::vector<SequenceSpec>& sequences, int salt = 0);

// `count` photos for `process` to describe: each with a GPS position (5 m
// north of the one before) and a capture time (a second after it) in its
// EXIF, named `dir/IMG_{n}.jpg`.
void write_gps_photos(const std::filesystem::path& dir, int count);

}  // namespace quenlo_tools::testing
