/*
 * Wraps POSIX file calls so that failures become QuenloError and descriptors and temporary files
 * are cleaned up by destructors or a catch block. The write_file_atomically overloads all go
 * through write_file, which fills a temporary file, flushes it and renames it over the target.
 * NewFile does similar work in steps: construct, write as often as needed, then publish once. Fd
 * owns a descriptor, with -1 meaning none, and code that hands a descriptor on or closes it itself
 * first sets the field to -1.
 */
#include "quenlo_tools/support/fs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "quenlo_tools/exceptions.hpp"

namespace quenlo_tools::fs {
namespace {

stdfs::path temp_root(const stdfs::path& parent) {
  if (!parent.empty()) return parent;
  // With the error_code overload a missing or unusable temporary directory does not throw; /tmp is
  // used instead.
  std::error_code ec;
  auto dir = stdfs::temp_directory_path(ec);
  return ec ? stdfs::path("/tmp") : dir;
}

}  // namespace

void Fd::reset() {
  if (fd >= 0) ::close(fd);
  // Makes a second reset harmless: the old number may by then belong to another open file.
  fd = -1;
}

void write_all(int fd, std::string_view data, const stdfs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    // write may take only part of the data: if it takes 4 of 10 bytes, the next round starts at
    // the fifth.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void overwrite_file(const stdfs::path& path, std::string_view data) {
  // No O_CREAT, so a missing file is an error and not a new file.
  Fd file{::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)};
  if (file.fd < 0) throw_os_error(errno, path);
  write_all(file.fd, data, path);
  // Taken out of the Fd so that the result of close can be checked, since some write errors show
  // up only there, and the destructor does not close it a second time.
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) throw_os_error(errno, path);
}

void flush_file_system(const stdfs::path& path) {
  // A read-only descriptor is enough: syncfs only uses it to find the file system.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throw_os_error(errno, path);
  if (::syncfs(file.fd) != 0) throw_os_error(errno, path);
}

std::string os_error_text(int error_number, const stdfs::path& path) {
  return fmt::format("[Errno {}] {}: '{}'", error_number, std::strerror(error_number),
                     path.string());
}

void throw_os_error(int error_number, const stdfs::path& path) {
  throw QuenloError(ErrorKind::OSError, os_error_text(error_number, path));
}

std::string read_file(const stdfs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw_os_error(errno, path);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw_os_error(errno, path);
  // Opening a directory for reading succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  std::string data;
  // The size only saves reallocations. The loop reads to the real end, so a file that reports size
  // 0, as many in /proc do, or one that grows is still read.
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

int open_regular_file(const stdfs::path& path, std::uint64_t& size) {
  // With O_NONBLOCK, opening a FIFO for reading returns at once even without a writer. The type is
  // then checked on the descriptor, not the path, so the file checked is the one returned.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) throw_os_error(errno, path);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw_os_error(errno, path);
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  if (!S_ISREG(st.st_mode)) {
    throw QuenloError(ErrorKind::OSError, fmt::format("Not a regular file: '{}'", path.string()));
  }
  size = static_cast<std::uint64_t>(st.st_size);
  const int fd = f.fd;
  // Ownership passes to the caller; otherwise the destructor would close the descriptor being
  // returned.
  f.fd = -1;
  return fd;
}

void keep_standard_descriptors_taken() {
  // Must go upwards: once the lower numbers are taken, the lowest free one is the number being
  // checked.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one.
    const int taken = ::open("/dev/null", O_RDONLY);
    if (taken >= 0 && taken != fd) ::close(taken);
  }
}

namespace {

using Producer = std::function<void(const PieceWriter&)>;

void write_file(const stdfs::path& requested, const Producer& produce, std::optional<mode_t> mode,
                const std::function<void()>& last_check = {}) {
  stdfs::path target = requested;
  std::error_code ec;
  if (stdfs::is_symlink(target, ec)) {
    // A link whose target is missing cannot be resolved; the path then stays that of the link, and
    // the rename replaces the link itself.
    auto resolved = stdfs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  // Only a regular file can be replaced by renaming. A device or a pipe
  // (/dev/null, /dev/stdout) must stay what it is: the bytes go into it.
  struct stat existing {};
  if (::stat(requested.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    if (S_ISDIR(existing.st_mode)) throw_os_error(EISDIR, requested);
    Fd f{::open(requested.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)};
    if (f.fd < 0) throw_os_error(errno, requested);
    produce([&](std::string_view piece) { write_all(f.fd, piece, requested); });
    return;
  }
  const stdfs::path dir = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
  std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp writes the chosen name over the X's, so it needs a writable buffer ending in NUL.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  Fd f{::mkstemp(name.data())};
  if (f.fd < 0) throw_os_error(errno, target);
  const stdfs::path temp(name.data());
  try {
    // The temporary file is created owner-only; it gets its final bits
    // before it holds a byte.
    if (!mode) {
      struct stat st {};
      // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
      // Without an existing target the file gets what a plain creation would give.
      mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : [] {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
      }();
    }
    if (::fchmod(f.fd, *mode) != 0) throw_os_error(errno, temp);
    produce([&](std::string_view piece) { write_all(f.fd, piece, temp); });
    // Flushed before the rename; otherwise a crash could leave the target's name on a file whose
    // bytes never reached the disk.
    if (::fsync(f.fd) != 0) throw_os_error(errno, temp);
    if (::close(f.fd) != 0) {
      // On Linux the descriptor is released even when close fails, so it must not be closed again.
      f.fd = -1;
      throw_os_error(errno, temp);
    }
    f.fd = -1;
    if (last_check) last_check();
    if (::rename(temp.c_str(), target.c_str()) != 0) throw_os_error(errno, target);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

Producer whole(std::string_view data) {
  // Captures the view, not the bytes; the caller's data must last until the producer has run,
  // which it does because write_file runs it before returning.
  return [data](const PieceWriter& write) { write(data); };
}

}  // namespace

void write_file_atomically(const stdfs::path& target, std::string_view data) {
  write_file(target, whole(data), std::nullopt);
}

void write_file_atomically(const stdfs::path& target, std::string_view data, unsigned mode) {
  write_file(target, whole(data), static_cast<mode_t>(mode));
}

void write_file_atomically(const stdfs::path& target, std::string_view data,
                           const std::function<void()>& last_check) {
  write_file(target, whole(data), std::nullopt, last_check);
}

void write_file_atomically(const stdfs::path& target, const Producer& produce,
                           const std::function<void()>& last_check) {
  write_file(target, produce, std::nullopt, last_check);
}

void create_directories(const stdfs::path& dir, unsigned mode) {
  if (dir.empty()) return;
  struct stat st {};
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw_os_error(ENOTDIR, dir);
    return;
  }
  // Parents come first: for a/b/c the calls make a, then a/b, then a/b/c. The comparison ends the
  // recursion at "/", which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir)
    create_directories(dir.parent_path(), mode);
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    throw_os_error(errno, dir);
  }
}

FileLock::FileLock(const stdfs::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the lock file, and O_CLOEXEC keeps the lock from passing
  // to a program started by exec.
  m_file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_file.fd < 0) throw_os_error(errno, path);
  while (::flock(m_file.fd, LOCK_EX) != 0) {
    if (errno != EINTR) throw_os_error(errno, path);
  }
}

namespace {

mode_t new_file_mode() {
  // umask can only be read by setting it, so it is set and put back at once. A mask of 022 gives
  // 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// Errors of open(O_TMPFILE) that mean "not here": the file system has no
// anonymous files, or the kernel does not know the flag.
bool no_anonymous_files(int error_number) {
  return error_number == EOPNOTSUPP || error_number == EISDIR || error_number == EINVAL;
}

}  // namespace

NewFile::NewFile(const stdfs::path& dir, std::string_view work_name)
    : NewFile(dir, work_name, true) {}

NewFile NewFile::named(const stdfs::path& dir, std::string_view work_name) {
  // Returned without a copy or move, which the class does not have: the object is built directly
  // in the caller's storage.
  return NewFile(dir, work_name, false);
}

NewFile::NewFile(const stdfs::path& dir, std::string_view work_name, bool try_anonymous)
    : m_work_path((dir.empty() ? stdfs::path(".") : dir) / work_name) {
  // A slash would place the work file in some directory other than `dir`.
  if (work_name.empty() || work_name.find('/') != std::string_view::npos) {
    throw std::invalid_argument(fmt::format("not a file name: {:?}", work_name));
  }
  // The file gets its name through /proc/self/fd; without it (a chroot
  // without /proc) it must have one from the start.
  if (try_anonymous && ::access("/proc/self/fd", X_OK) == 0) {
    // O_TMPFILE takes the directory, not a file name; the work name stays unused until publish.
    m_file.fd = ::open(m_work_path.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (m_file.fd >= 0) {
      m_anonymous = true;
      return;
    }
    if (!no_anonymous_files(errno)) throw_os_error(errno, m_work_path.parent_path());
  }
  // O_EXCL makes an existing file of that name an error, so leftovers or another run's work file
  // are never written into.
  m_file.fd = ::open(m_work_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (m_file.fd < 0) throw_os_error(errno, m_work_path);
  // Set only once the file has been created here, so the destructor does not unlink a file that
  // belongs to someone else.
  m_named = true;
}

NewFile::~NewFile() {
  // For an anonymous file that was never linked, closing is the whole cleanup: the kernel frees it
  // with its last descriptor.
  m_file.reset();
  if (m_named) ::unlink(m_work_path.c_str());
}

void NewFile::write(std::string_view bytes) {
  write_all(m_file.fd, bytes, m_work_path);
}

void NewFile::publish(const stdfs::path& target) {
  // Done before any link or rename, so the target name never shows the file with its owner-only
  // bits.
  if (::fchmod(m_file.fd, new_file_mode()) != 0) throw_os_error(errno, m_work_path);
  if (m_anonymous) {
    const std::string link = fmt::format("/proc/self/fd/{}", m_file.fd);
    // AT_SYMLINK_FOLLOW makes the link lead to the open file and not to the /proc entry. linkat
    // does not replace an existing file, so a taken work name fails here.
    if (::linkat(AT_FDCWD, link.c_str(), AT_FDCWD, m_work_path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      throw_os_error(errno, m_work_path);
    }
    // From here on a failure leaves a named file, which the destructor then removes.
    m_named = true;
  }
  const int fd = std::exchange(m_file.fd, -1);
  // Not flushed to disk first: what we publish this way can be made again
  // from its sources, and waiting for gigabytes to reach the disk would
  // double the time.
  if (::close(fd) != 0) throw_os_error(errno, m_work_path);
  if (::rename(m_work_path.c_str(), target.c_str()) != 0) throw_os_error(errno, target);
  // The work name no longer exists; without this the destructor could unlink a later file of the
  // same name.
  m_named = false;
}

TempDir::TempDir(std::string_view prefix, const stdfs::path& parent) {
  std::string pattern = (temp_root(parent) / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp fills in the X's in place and creates the directory for the owner only.
  if (::mkdtemp(name.data()) == nullptr) throw_os_error(errno, pattern);
  m_path = name.data();
}

TempDir::~TempDir() {
  if (m_keep) return;
  // Errors are collected and dropped, because an exception leaving a destructor would end the
  // program.
  std::error_code ec;
  stdfs::remove_all(m_path, ec);
}

TempFile::TempFile(std::string_view suffix, const stdfs::path& parent) {
  std::string pattern =
      (temp_root(parent) / ("quenlo_tools_XXXXXX" + std::string(suffix))).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemps needs the suffix length to find the X's before it: 4 for ".jpg". The descriptor
  // closes when the constructor ends; only the empty file and its path remain.
  Fd f{::mkstemps(name.data(), static_cast<int>(suffix.size()))};
  if (f.fd < 0) throw_os_error(errno, pattern);
  m_path = name.data();
}

TempFile::~TempFile() {
  std::error_code ec;
  stdfs::remove(m_path, ec);
}

}  // namespace quenlo_tools::fs
