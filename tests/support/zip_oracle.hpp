#pragma once
// The archives this project wrote before it had a writer of its own: libzip
// driven through source callbacks, kept here as the reference that the
// planned archives of support/zip and sequence_archive must equal byte for
// byte (the server holds parts of archives written this way, and a resume
// appends to them).

#include <filesystem>
#include <string>
#include <vector>

#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/zip.hpp"

namespace quenlo_tools::fixtures {

// Writes `entries` in order into a new archive at `path` with libzip. Each
// producer (content or stream) runs once; runs of zeros are left as holes,
// so archives of entries of 4 GiB take no disk. Throws std::invalid_argument
// for a name an archive cannot store, QuenloError(ValueError) for a name
// given more often than libzip can be made to take it, QuenloError(OSError),
// and what a producer throws; no file is left on failure.
void write_archive_with_libzip(const std::filesystem::path& path,
                               const std::vector<zip::Entry>& entries);

// The archive of one image sequence as the uploader wrote it before: photos
// by capture time then filename, each entry "{MD5 of the file}{lower-case
// extension}" holding the photo with its description embedded. Gives the
// upload hash.
std::string write_sequence_archive_with_libzip(const Records& sequence,
                                               const std::filesystem::path& target);

}  // namespace quenlo_tools::fixtures
