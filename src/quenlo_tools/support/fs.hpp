#pragma once
// File plumbing shared by every module: whole-file reads, atomic replacement,
// and temporary files and directories that are removed on every path.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quenlo_tools::fs {

namespace stdfs = std::filesystem;

// The text of an OSError for `path`: "[Errno 2] No such file or directory: 'x'".
std::string os_error_text(int error_number, const stdfs::path& path);
// Throws QuenloError(OSError) with os_error_text.
[[noreturn]] void throw_os_error(int error_number, const stdfs::path& path);

// A file descriptor closed on every path.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset();
};

// Writes all of `data` to `fd`, resuming after signals; throws
// QuenloError(OSError) naming `path`.
void write_all(int fd, std::string_view data, const stdfs::path& path);

// The whole file; throws QuenloError(OSError).
std::string read_file(const stdfs::path& path);

// Opens `path` for reading when it is a regular file, without ever waiting:
// a FIFO or a device named like a photo would otherwise block the run in
// open() until some writer came. Gives the descriptor (the caller closes it)
// and sets `size`. Throws QuenloError(OSError), "Not a regular file: 'x'"
// for anything but a regular file (a link to one is fine).
int open_regular_file(const stdfs::path& path, std::uint64_t& size);

// Standard input, output and error that are closed when the program starts
// are taken by /dev/null opened for reading only, so that no file the program
// opens later gets their numbers (output meant for the terminal would land in
// it), and writing to a closed standard output still fails as it should.
void keep_standard_descriptors_taken();

// Replaces `target` with `data` so that a reader (or a crash) sees either the
// old content or the new, never a mix: the bytes go to a temporary file in the
// same directory, are flushed to disk and renamed over the target. An existing
// target keeps its permission bits; a symbolic link is followed and the file it
// names is replaced. A target that exists but is no regular file (a device, a
// pipe) is written into instead, and a directory is refused. Throws
// QuenloError(OSError); the temporary file is gone on every path.
void write_file_atomically(const stdfs::path& target, std::string_view data);
// The same, but the file gets exactly the permission bits `mode`; with 0600
// the bytes are never readable by others, not even for a moment.
void write_file_atomically(const stdfs::path& target, std::string_view data, unsigned mode);

// The same, but `last_check` runs when the bytes are on disk, just before the
// target is replaced; when it throws, the target is left as it was and the
// temporary file is removed (a Ctrl-C that came during the write).
void write_file_atomically(const stdfs::path& target, std::string_view data,
                           const std::function<void()>& last_check);

// Takes the bytes of a file piece by piece, in order.
using PieceWriter = std::function<void(std::string_view piece)>;

// The same, but the bytes come from `produce`, which hands them to its
// argument piece by piece: a file is written without ever being held whole
// in memory. Whatever `produce` throws leaves the target as it was.
void write_file_atomically(const stdfs::path& target,
                           const std::function<void(const PieceWriter&)>& produce,
                           const std::function<void()>& last_check);

// Rewrites the existing file `path` in place with `data`, without flushing
// it to disk: for files nobody sees before they are published some other way
// (see flush_file_system). Throws QuenloError(OSError).
void overwrite_file(const stdfs::path& path, std::string_view data);

// Flushes the whole file system that holds `path` to disk: one call instead
// of one flush per file before a directory of new files is published.
// Throws QuenloError(OSError).
void flush_file_system(const stdfs::path& path);

// Creates `dir` and its missing parents, each new one with the permission
// bits `mode` (less the umask); existing ones are left as they are. Throws
// QuenloError(OSError).
void create_directories(const stdfs::path& dir, unsigned mode);

// An exclusive lock on the file `path` (created owner-only when missing, and
// never removed: a removed lock file would let two writers lock two files),
// held until destruction, so that the writers of one shared file take turns
// over read, change and replace. Waits while another process holds it; binds
// only those who take it. Throws QuenloError(OSError).
class FileLock {
 public:
  explicit FileLock(const stdfs::path& path);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  Fd m_file;  // the lock goes with its last descriptor
};

// A file that is written whole before anyone sees it, and of which nothing
// stays when the process dies on the way (kill -9, a crash): it is made as an
// anonymous file in its directory (O_TMPFILE), which only the owner can read
// (mode 0600), and gets a name only in publish(). Where the file system has
// no anonymous files it is made at once under its work name, mode 0600, and
// removed unless published. Throws QuenloError(OSError) naming `dir` (or
// the work file) when the file cannot be made, and std::invalid_argument for
// a `work_name` that is no plain file name.
class NewFile {
 public:
  NewFile(const stdfs::path& dir, std::string_view work_name);
  // The same, always made under its work name: what a file system without
  // anonymous files gets.
  static NewFile named(const stdfs::path& dir, std::string_view work_name);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  bool anonymous() const { return m_anonymous; }
  // Appends `bytes`. Throws QuenloError(OSError).
  void write(std::string_view bytes);
  // Gives the complete file the permission bits of any new file (0666 less
  // the umask), its work name (an anonymous file is linked there), and then
  // the name `target` in the same file system, replacing a file of that name.
  // Throws QuenloError(OSError) naming `target`; the work name is gone then.
  void publish(const stdfs::path& target);

 private:
  NewFile(const stdfs::path& dir, std::string_view work_name, bool try_anonymous);

  Fd m_file;
  stdfs::path m_work_path;
  bool m_anonymous = false;
  bool m_named = false;  // m_work_path names the file (until published)
};

// A fresh directory, removed with everything in it on destruction.
class TempDir {
 public:
  // Created inside `parent` (the system's temporary directory when empty),
  // named `prefix` plus a unique suffix.
  explicit TempDir(std::string_view prefix = "quenlo_tools_", const stdfs::path& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const stdfs::path& path() const { return m_path; }
  // Leaves the directory on disk (for a failing test to show its files).
  void keep() { m_keep = true; }

 private:
  stdfs::path m_path;
  bool m_keep = false;
};

// A fresh, empty file, removed on destruction (a file already gone is fine).
class TempFile {
 public:
  explicit TempFile(std::string_view suffix = "", const stdfs::path& parent = {});
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const stdfs::path& path() const { return m_path; }

 private:
  stdfs::path m_path;
};

}  // namespace quenlo_tools::fs
