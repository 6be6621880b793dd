#pragma once
// ZIP archives: written for the upload, read back for their entry names.
//
// An archive we write holds its entries in the given order, at the top level,
// each stored as it is (method 0, no compression) under its name as given,
// with the modification time 1980-01-01 00:00:00 (DOS date 0x0021, time 0),
// "made by" a Unix system with the permission bits rw-r--r--, and no extra
// fields but those ZIP64 needs (an entry of 4 GiB or more, an offset beyond
// 4 GiB, more than 65,535 entries). Nothing comes from the clock, the user or
// the file system, so the same names and bytes give the same file, byte for
// byte. The entries' bytes are asked for one at a time, while the archive is
// written, and let go once written: memory holds one entry at most.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo_tools::zip {

struct Entry {
  // Stored as these bytes: 1 to 65,535 of them, none of them NUL.
  std::string name;
  // Gives the entry's bytes; called once, when the entry is written.
  std::function<std::string()> content;
};

// Writes `entries` in order into a new archive at `path`; an existing file
// there is replaced once the archive is complete. A name given twice is
// written twice (readers take the later entry). Throws QuenloError(ValueError)
// for a name that cannot be stored, before anything is written, and
// QuenloError(OSError) when the file cannot be written; what a producer
// throws comes out unchanged, and a Ctrl-C ends the writing with
// QuenloError(Interrupted). On every failure no new file is left and an
// existing archive at `path` keeps its content.
void write_archive(const std::filesystem::path& path, const std::vector<Entry>& entries);

// The entry names in central-directory order, as stored (bytes; a name ends at
// a NUL byte). Throws QuenloError(OSError) when the file cannot be read and
// QuenloError(ParseError) "Not a ZIP archive: {path}: {reason}" when it does
// not read as one.
std::vector<std::string> entry_names(const std::filesystem::path& path);
// The same for an archive in memory; `name` stands for it in messages.
std::vector<std::string> entry_names_of_bytes(std::string_view bytes,
                                              std::string_view name = "<memory>");

}  // namespace quenlo_tools::zip
