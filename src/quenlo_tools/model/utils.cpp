/*
 * Recognises image and video files by extension, walks directory trees, and builds sorted listings
 * and a filter for sampled video frames on top of that walk. The walker holds a stack of
 * directories still to read and the files of the current one. next() hands those files out and,
 * once they run out, pops and reads another directory, so the whole tree is not listed up front.
 * The listing functions drain a walker through list_files, while the frame filter compares path
 * text with video names.
 */
#include "quenlo_tools/model/utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/paths.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::utils {
namespace {

const log::Logger LOG{"quenlo_tools.utils"};

// Entries must be lower case and include the dot, because has_extension compares them whole with a
// lower-cased extension.
constexpr std::array<std::string_view, 6> IMAGE_EXTENSIONS = {".jpg",  ".jpeg", ".tif",
                                                              ".tiff", ".pgm",  ".pnm"};
constexpr std::array<std::string_view, 5> VIDEO_EXTENSIONS = {".mp4", ".avi", ".tavi", ".mov",
                                                              ".mkv"};

template <std::size_t N>
bool has_extension(std::string_view path, const std::array<std::string_view, N>& extensions) {
  const std::string ext = text::to_lower(path_splitext(path_basename(path)).second);
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

// Works on text alone: with root "photos" or "photos/", "photos/a/b.jpg" becomes "a/b.jpg". An
// empty root strips nothing but leading slashes.
std::string relative_to(const std::string& path, const std::string& root) {
  std::string_view rest(path);
  if (rest.substr(0, root.size()) == root) rest.remove_prefix(root.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

// The test sees the walked path, before it is shortened. Sorting comes last, on the text that is
// returned, so the walk's own order is lost and "B.jpg" comes before "a.jpg".
template <class Predicate>
std::vector<std::string> list_files(const std::string& dir, bool skip_subfolders, bool abs_path,
                                    Predicate keep) {
  std::vector<std::string> out;
  FileWalker walker(dir, !skip_subfolders);
  while (auto path = walker.next()) {
    if (!keep(*path)) continue;
    out.push_back(abs_path ? std::move(*path) : relative_to(*path, dir));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool is_image_file(std::string_view path) {
  return has_extension(path, IMAGE_EXTENSIONS);
}
bool is_video_file(std::string_view path) {
  return has_extension(path, VIDEO_EXTENSIONS);
}

namespace {

void warn_unreadable(const std::string& dir, int error_number) {
  LOG.warning("Cannot read directory {}: {}; the files in it are left out", dir.empty() ? "." : dir,
              std::strerror(error_number));
}

}  // namespace

// Only queues the root; no directory is opened until the first next().
FileWalker::FileWalker(std::string root, bool recursive) : m_recursive(recursive) {
  m_pending_dirs.push_back(std::move(root));
}

FileWalker::~FileWalker() = default;

// Replaces the current file list and pushes the sub-directories found. Call it only when the
// current files are used up, since any left would be dropped.
void FileWalker::read_directory(const std::string& dir) {
  m_files.clear();
  m_next_file = 0;
  DIR* handle = ::opendir(dir.empty() ? "." : dir.c_str());
  if (handle == nullptr) {
    // A root that is not there is the caller's to report; a directory that is
    // there but cannot be read would otherwise hide its photos without a word.
    const int error = errno;
    // ENOTDIR makes a root that is a plain file yield nothing, silently. A sub-directory that
    // vanishes after being listed still gets a warning, as m_at_root is false by then.
    const bool missing_root = m_at_root && (error == ENOENT || error == ENOTDIR);
    if (!missing_root) warn_unreadable(dir, error);
    m_at_root = false;
    return;
  }
  m_at_root = false;
  std::vector<std::string> subdirs;
  const int dir_fd = ::dirfd(handle);
  while (true) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      if (errno != 0) warn_unreadable(dir, errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    bool is_link = entry->d_type == DT_LNK;
    // Some file systems report no entry type, so it is looked up without following links. Entries
    // with a known type other than a link cost no extra call.
    if (entry->d_type == DT_UNKNOWN || is_link) {
      struct stat st {};
      if (entry->d_type == DT_UNKNOWN &&
          ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        is_link = S_ISLNK(st.st_mode);
        is_dir = S_ISDIR(st.st_mode);
      }
      // A link counts as a directory when it points at one; it is never entered.
      if (is_link) is_dir = ::fstatat(dir_fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    // Whatever is not known to be a directory counts as a file, including a dangling link. Names
    // starting with "." are refused only for directories, so hidden files are kept.
    if (!is_dir) {
      m_files.push_back(path_join(dir, name));
    } else if (m_recursive && !is_link && name.front() != '.') {
      subdirs.push_back(path_join(dir, name));
    }
  }
  ::closedir(handle);
  // Depth-first, in listing order: the first sub-directory is popped next.
  m_pending_dirs.insert(m_pending_dirs.end(), std::make_move_iterator(subdirs.rbegin()),
                        std::make_move_iterator(subdirs.rend()));
}

std::optional<std::string> FileWalker::next() {
  // A loop, because a directory may hold no files of its own while others are still pending.
  while (m_next_file == m_files.size()) {
    if (m_pending_dirs.empty()) return std::nullopt;
    // Moved out before the pop: read_directory pushes onto the same stack, which could invalidate
    // a reference into it.
    std::string dir = std::move(m_pending_dirs.back());
    m_pending_dirs.pop_back();
    read_directory(dir);
  }
  return std::move(m_files[m_next_file++]);
}

std::vector<std::string> iterate_files(const std::string& root, bool recursive) {
  std::vector<std::string> out;
  FileWalker walker(root, recursive);
  while (auto path = walker.next()) out.push_back(std::move(*path));
  return out;
}

std::vector<std::string> get_image_file_list(const std::string& import_path, bool skip_subfolders,
                                             bool abs_path) {
  return list_files(import_path, skip_subfolders, abs_path,
                    [](const std::string& p) { return is_image_file(p); });
}

std::vector<std::string> get_video_file_list(const std::string& video_file, bool skip_subfolders,
                                             bool abs_path) {
  return list_files(video_file, skip_subfolders, abs_path,
                    [](const std::string& p) { return is_video_file(p); });
}

std::vector<std::string> filter_video_samples(const std::vector<std::string>& images,
                                              const std::string& video_path, bool skip_subfolders) {
  std::set<std::string, std::less<>> video_names;
  std::error_code ec;
  // A path that does not exist also takes the else branch, so its last component is used as a
  // video name without the file being there.
  if (std::filesystem::is_directory(video_path, ec)) {
    for (const auto& video : get_video_file_list(video_path, skip_subfolders)) {
      video_names.emplace(path_basename(video));
    }
  } else {
    video_names.emplace(path_basename(video_path));
  }

  std::string cwd_name;  // for images given without a directory part
  std::vector<std::string> kept;
  for (const auto& image : images) {
    std::string_view holder = path_basename(path_dirname(image));
    if (path_dirname(image).empty()) {
      if (cwd_name.empty()) {
        cwd_name = std::filesystem::current_path(ec).filename().string();
      }
      holder = cwd_name;
    }
    if (video_names.find(holder) == video_names.end()) continue;
    // For "out/trip.mp4/trip_0001.jpg" the holder is "trip.mp4" and the prefix "trip_", so the
    // image is kept; "out/trip.mp4/other.jpg" is dropped.
    const std::string prefix = std::string(path_splitext(holder).first) + "_";
    if (path_basename(image).substr(0, prefix.size()) == prefix) kept.push_back(image);
  }
  return kept;
}

}  // namespace quenlo_tools::utils
