#pragma once
// File discovery: image and video files told by extension, a directory walk
// with one pruning rule (directories whose names begin with "." are not
// entered), sorted listings, and the filter that picks the frames sampled from
// given videos. A missing directory is simply empty. Path text helpers are in
// support/paths, digests in support/digest.

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo_tools::utils {

bool is_image_file(std::string_view path);
bool is_video_file(std::string_view path);

// The walk: `root` first, then its sub-directories depth-first, parents before
// children; within a directory the files in listing order, then its
// sub-directories. Paths are `root` as given joined with the names below it.
// A directory that cannot be read is left out with a warning naming it and
// the reason; only a root that does not exist is left out silently.
class FileWalker {
 public:
  FileWalker(std::string root, bool recursive);
  ~FileWalker();
  FileWalker(const FileWalker&) = delete;
  FileWalker& operator=(const FileWalker&) = delete;

  std::optional<std::string> next();

 private:
  void read_directory(const std::string& dir);

  bool m_recursive;
  std::vector<std::string> m_pending_dirs;  // a stack: next directory at the back
  std::vector<std::string> m_files;         // files of the directory being produced
  std::size_t m_next_file = 0;
  bool m_at_root = true;
};

// Every file below `root` (see FileWalker).
std::vector<std::string> iterate_files(const std::string& root, bool recursive = false);

// Sorted by byte value; relative to the walked directory unless `abs_path`,
// which gives the walked path (the directory as given joined with the rest).
std::vector<std::string> get_image_file_list(const std::string& import_path,
                                             bool skip_subfolders = false, bool abs_path = false);
std::vector<std::string> get_video_file_list(const std::string& video_file,
                                             bool skip_subfolders = false, bool abs_path = false);

// The images that are frames sampled from the video (or the videos of the
// directory) `video_path`: those lying in a directory named exactly like a
// video, whose names begin with the video's stem followed by "_".
std::vector<std::string> filter_video_samples(const std::vector<std::string>& images,
                                              const std::string& video_path,
                                              bool skip_subfolders = false);

}  // namespace quenlo_tools::utils
