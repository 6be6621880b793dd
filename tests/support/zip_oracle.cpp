#include "support/zip_oracle.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/exif/exif_write.hpp"
#include "quenlo_tools/model/capture_time.hpp"
#include "quenlo_tools/model/descriptions.hpp"
#include "quenlo_tools/support/byte_reader.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/digest.hpp"
#include "quenlo_tools/support/endian.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/support/libzip_glue.hpp"
#include "quenlo_tools/support/paths.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::fixtures {
namespace {

using zip::Entry;

namespace stdfs = std::filesystem;

using namespace zip::records;

constexpr std::uint16_t DOS_DATE = 0x0021;                     // 1980-01-01
constexpr std::uint16_t DOS_TIME = 0x0000;                     // 00:00:00
constexpr std::uint32_t EXTERNAL_ATTRIBUTES = 0100644u << 16;  // regular file, rw-r--r--
constexpr std::uint16_t UTF8_NAME_FLAG = 0x0800;
constexpr std::size_t MAX_NAME_LENGTH = 0xFFFF;
// libzip hands over a few KiB per write; gathered, they cost one system call
// per this many bytes.
constexpr std::size_t WRITE_BUFFER_SIZE = 256 * 1024;
// An archive without entries: the end record alone.
constexpr std::string_view EMPTY_ARCHIVE{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

// The records of an archive's end and of its central directory are read back
// to give duplicate names their bytes (see stored_names).
constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr std::size_t LOCAL_FLAGS_AT = 6;
constexpr std::size_t CENTRAL_FLAGS_AT = 8;

template <class T>
T record_at(std::string_view bytes, std::string_view context) {
  io::ByteReader reader(bytes, context);
  return reader.read<T>();
}

using namespace zip::libzip_glue;

// One entry's bytes. libzip asks for the size (ZIP_SOURCE_STAT) right before
// it opens a source to write the entry, and takes an unknown size as a sign
// to give a stored entry ZIP64 fields; so the producer runs at the first STAT
// or OPEN, and the bytes go at CLOSE. Later STATs get the size kept.
class EntrySource : public Callback {
 public:
  EntrySource(const Entry& entry, std::exception_ptr& failure)
      : Callback(failure), m_entry(entry) {}

  zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SUPPORTS, -1);
      case ZIP_SOURCE_STAT: {
        auto* st = stat_argument<zip_stat_t>(data, len);
        if (st == nullptr) return fail(ZIP_ER_INVAL);
        produce();
        zip_stat_init(st);
        st->valid |= ZIP_STAT_SIZE;
        st->size = m_size;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_OPEN:
        // The producer runs once: there is nothing to give a second time.
        if (m_written) return fail(ZIP_ER_INTERNAL);
        produce();
        m_position = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        if (m_stream) {
          const std::size_t got = m_stream->read(data, static_cast<std::size_t>(len));
          m_position += got;
          return static_cast<zip_int64_t>(got);
        }
        const std::size_t n = std::min<std::size_t>(len, m_bytes.size() - m_position);
        if (n > 0) std::memcpy(data, m_bytes.data() + m_position, n);
        m_position += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        m_written = true;
        m_position = 0;
        std::string().swap(m_bytes);
        m_stream.reset();
        return 0;
      case ZIP_SOURCE_FREE:
        return 0;
      default:
        return fail(ZIP_ER_OPNOTSUPP);
    }
  }

 private:
  void produce() {
    if (m_produced) return;
    m_produced = true;
    interrupt::throw_if_interrupted();
    if (m_entry.stream) {
      m_stream = m_entry.stream();
      m_size = m_stream->size();
      return;
    }
    m_bytes = m_entry.content();
    m_size = m_bytes.size();
  }

  const Entry& m_entry;
  std::string m_bytes;
  std::unique_ptr<io::ByteSource> m_stream;
  std::uint64_t m_size = 0;
  std::uint64_t m_position = 0;
  bool m_produced = false;
  bool m_written = false;
};

// The file libzip writes the archive into: a new file beside the target,
// renamed over it once complete and removed on every other path. libzip
// writes a few KiB at a time and goes back to complete each local header
// after the entry's bytes, so the writes gather in a buffer that also takes
// such a rewrite in place when the entry fits in it.
class ArchiveFile : public Callback {
 public:
  ArchiveFile(const stdfs::path& path, std::exception_ptr& failure)
      : Callback(failure), m_target(path), m_buffer(new char[WRITE_BUFFER_SIZE]) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) fs::throw_os_error(EISDIR, path);
      if (!S_ISREG(st.st_mode)) {
        throw QuenloError(
            ErrorKind::OSError,
            fmt::format("Not a regular file, not replaced by an archive: '{}'", path.string()));
      }
      // Like the other files we replace, a link stays and its file gets the archive.
      std::error_code ec;
      if (stdfs::is_symlink(path, ec)) {
        stdfs::path resolved = stdfs::canonical(path, ec);
        if (!ec) m_target = std::move(resolved);
      }
    }
    const stdfs::path dir = m_target.has_parent_path() ? m_target.parent_path() : ".";
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
      m_temp = dir / fmt::format(".{}.{:08x}.part", m_target.filename().string(), random());
      // Made like any new file, its permission bits are 0666 less the umask.
      m_file.fd = ::open(m_temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (m_file.fd >= 0) break;
      if (errno != EEXIST || attempt == 100) fs::throw_os_error(errno, path);
    }
  }

  ~ArchiveFile() {
    if (!m_committed) ::unlink(m_temp.c_str());
  }

  zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE |
               zip_source_make_command_bitmap(ZIP_SOURCE_ACCEPT_EMPTY, -1);
      case ZIP_SOURCE_ACCEPT_EMPTY:
        return 1;
      case ZIP_SOURCE_STAT: {
        // Nothing to read: whatever the target holds now is replaced.
        auto* st = stat_argument<zip_stat_t>(data, len);
        if (st == nullptr) return fail(ZIP_ER_INVAL);
        zip_stat_init(st);
        st->valid |= ZIP_STAT_SIZE;
        st->size = 0;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_READ:
      case ZIP_SOURCE_TELL:
      case ZIP_SOURCE_BEGIN_WRITE:
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SEEK:
        return zip_source_seek_compute_offset(0, 0, data, len, &m_error) < 0 ? -1 : 0;
      case ZIP_SOURCE_WRITE:
        write(data, static_cast<std::size_t>(len));
        return static_cast<zip_int64_t>(len);
      case ZIP_SOURCE_SEEK_WRITE: {
        const zip_int64_t to =
            zip_source_seek_compute_offset(m_position, m_end, data, len, &m_error);
        if (to < 0) return -1;
        m_position = static_cast<std::uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(m_position);
      case ZIP_SOURCE_COMMIT_WRITE:
        flush();
        return 0;
      default:
        return fail(ZIP_ER_OPNOTSUPP);
    }
  }

  // Writes at the position and moves past the bytes.
  void write(const void* data, std::size_t size) {
    const bool fits = m_position >= m_buffer_start && m_position <= m_buffer_start + m_buffered &&
                      m_position - m_buffer_start + size <= WRITE_BUFFER_SIZE;
    if (!fits) {
      flush();
      interrupt::throw_if_interrupted();
      if (size >= WRITE_BUFFER_SIZE) {
        write_at(m_position, {static_cast<const char*>(data), size});
        advance(size);
        return;
      }
      m_buffer_start = m_position;
    }
    const auto at = static_cast<std::size_t>(m_position - m_buffer_start);
    std::memcpy(m_buffer.get() + at, data, size);
    m_buffered = std::max(m_buffered, at + size);
    advance(size);
  }

  void flush() {
    if (m_buffered == 0) return;
    write_at(m_buffer_start, {m_buffer.get(), m_buffered});
    m_buffer_start += m_buffered;
    m_buffered = 0;
  }

  // Direct access to the written file, after flush().
  void write_at(std::uint64_t offset, std::string_view bytes) {
    // Zeros are left as a hole (the file gets its length in commit()): the
    // archives of entries of 4 GiB take no disk.
    if (bytes.size() >= 4096 && bytes.find_first_not_of('\0') == std::string_view::npos) return;
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(m_file.fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        fs::throw_os_error(errno, m_target);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
  }

  std::string read_at(std::uint64_t offset, std::uint64_t size) const {
    if (offset > m_end || size > m_end - offset) {
      throw QuenloError(
          ErrorKind::OSError,
          fmt::format("Cannot write ZIP archive {}: a record beyond its end", m_target.string()));
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pread(m_file.fd, bytes.data() + done, bytes.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fs::throw_os_error(errno, m_target);
      if (n == 0) fs::throw_os_error(EIO, m_target);
      done += static_cast<std::size_t>(n);
    }
    return bytes;
  }

  std::uint64_t size() const { return m_end; }
  const stdfs::path& target() const { return m_target; }

  // Puts the complete archive in place of the target.
  void commit() {
    flush();
    if (::ftruncate(m_file.fd, static_cast<off_t>(m_end)) != 0) fs::throw_os_error(errno, m_target);
    const int fd = std::exchange(m_file.fd, -1);
    // Not flushed to disk first: an archive can be written again from its
    // sources, and waiting for gigabytes to reach the disk would double the time.
    if (::close(fd) != 0) fs::throw_os_error(errno, m_target);
    interrupt::throw_if_interrupted();
    if (::rename(m_temp.c_str(), m_target.c_str()) != 0) fs::throw_os_error(errno, m_target);
    m_committed = true;
  }

 private:
  void advance(std::size_t size) {
    m_position += size;
    m_end = std::max(m_end, m_position);
  }

  stdfs::path m_target;
  stdfs::path m_temp;
  fs::Fd m_file;
  std::unique_ptr<char[]> m_buffer;
  std::uint64_t m_buffer_start = 0;
  std::size_t m_buffered = 0;
  std::uint64_t m_position = 0;
  std::uint64_t m_end = 0;
  bool m_committed = false;
};

// An open archive, discarded (closed without writing) unless released.
struct Discard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, Discard>;

// Opens an archive on `source`, which it then owns; absent when libzip
// refuses it, with `reason` set.
Archive open_archive(zip_source_t* source, int flags, std::string& reason) {
  zip_error_t error;
  zip_error_init(&error);
  Archive archive(zip_open_from_source(source, flags, &error));
  if (!archive) {
    zip_source_free(source);
    // libzip's text for this one reads as a missing file; in an archive it is
    // a size or offset of 0xFFFFFFFF without the ZIP64 field that holds it.
    reason = zip_error_code_zip(&error) == ZIP_ER_NOENT ? "a ZIP64 field is missing"
                                                        : zip_error_strerror(&error);
  }
  zip_error_fini(&error);
  return archive;
}

[[noreturn]] void throw_write_error(const stdfs::path& path, std::string_view reason) {
  throw QuenloError(ErrorKind::OSError,
                    fmt::format("Cannot write ZIP archive {}: {}", path.string(), reason));
}

// The tests give the oracle names that zip::Plan accepts; it refuses the rest
// without a word on why.
void check_name(const std::string& name) {
  if (name.empty() || name.size() > MAX_NAME_LENGTH || name.find('\0') != std::string::npos) {
    throw std::invalid_argument("a ZIP entry name that cannot be stored");
  }
}
// A name nobody else has, of the length of `name` and with its last '/':
// `name` with its last bytes replaced by the digits of a counter in base 254
// (any byte but NUL and '/').
std::string stand_in(const std::string& name, std::uint64_t& counter,
                     std::unordered_set<std::string>& taken) {
  const std::size_t free_bytes = name.size() - (name.back() == '/' ? 1 : 0);
  while (true) {
    std::string candidate = name;
    std::size_t at = free_bytes;
    for (std::uint64_t n = ++counter; n > 0; n /= 254) {
      if (at == 0) {
        throw QuenloError(ErrorKind::ValueError,
                          fmt::format("ZIP entry name {:?} is given more often than "
                                      "an archive can take",
                                      name.substr(0, 80)));
      }
      const auto digit = static_cast<unsigned>(n % 254) + 1;
      candidate[--at] = static_cast<char>(digit < '/' ? digit : digit + 1);
    }
    if (taken.insert(candidate).second) return candidate;
  }
}

// The names libzip gets. libzip keeps names unique, yet an entry may take the
// name of an earlier one; it goes in under a stand-in of the same length (so
// no offset moves) and gets its own name back in restore_names.
std::vector<std::string> stored_names(const std::vector<Entry>& entries) {
  std::unordered_set<std::string> taken;
  for (const Entry& entry : entries) {
    check_name(entry.name);
    taken.insert(entry.name);
  }
  std::unordered_map<std::string_view, std::uint64_t> counters;
  std::vector<std::string> stored;
  stored.reserve(entries.size());
  for (const Entry& entry : entries) {
    auto [it, first] = counters.try_emplace(entry.name, 0);
    stored.push_back(first ? entry.name : stand_in(entry.name, it->second, taken));
  }
  return stored;
}

// Writes the given names over the stand-ins, in the local header and the
// central directory, with the UTF-8 flag of the first entry of that name.
void restore_names(ArchiveFile& file, const std::vector<Entry>& entries,
                   const std::vector<std::string>& stored) {
  if (std::equal(entries.begin(), entries.end(), stored.begin(),
                 [](const Entry& e, const std::string& s) { return e.name == s; })) {
    return;
  }
  const std::uint64_t end_at = file.size() - sizeof(EndOfCentralDirectory);
  const auto end = record_at<EndOfCentralDirectory>(
      file.read_at(end_at, sizeof(EndOfCentralDirectory)), "end of central directory");
  if (end.signature != END_SIGNATURE) throw_write_error(file.target(), "no end record at its end");
  std::uint64_t directory_offset = end.central_directory_offset;
  std::uint64_t directory_size = end.central_directory_size;
  if (end.total_entries == 0xFFFF || directory_offset == 0xFFFFFFFF ||
      directory_size == 0xFFFFFFFF) {
    const auto locator = record_at<Zip64EndLocator>(
        file.read_at(end_at - sizeof(Zip64EndLocator), sizeof(Zip64EndLocator)),
        "ZIP64 end locator");
    const auto end64 = record_at<Zip64EndOfCentralDirectory>(
        file.read_at(locator.end_offset, sizeof(Zip64EndOfCentralDirectory)),
        "ZIP64 end of central directory");
    if (locator.signature != ZIP64_LOCATOR_SIGNATURE || end64.signature != ZIP64_END_SIGNATURE) {
      throw_write_error(file.target(), "no ZIP64 end record where one must be");
    }
    directory_offset = end64.central_directory_offset;
    directory_size = end64.central_directory_size;
  }
  const std::string directory = file.read_at(directory_offset, directory_size);
  io::ByteReader reader(directory, "central directory");
  std::unordered_map<std::string_view, std::uint16_t> utf8_flags;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t header_at = reader.position();
    const auto header = reader.read<CentralHeader>();
    const std::string_view name = reader.bytes(header.fields.name_length);
    io::ByteReader extra(reader.bytes(header.fields.extra_length), "extra fields");
    reader.skip(header.comment_length);
    if (header.signature != CENTRAL_HEADER_SIGNATURE || name != stored[i]) {
      throw_write_error(file.target(), "the central directory is not as written");
    }
    const auto [first, is_first] = utf8_flags.try_emplace(
        entries[i].name, static_cast<std::uint16_t>(header.fields.flags & UTF8_NAME_FLAG));
    if (is_first) continue;

    // The local header's offset, from the ZIP64 field when it does not fit.
    std::uint64_t local_at = header.local_header_offset;
    while (local_at == 0xFFFFFFFF && extra.remaining() > 0) {
      const std::uint16_t id = extra.read<ul16>();
      io::ByteReader field(extra.bytes(extra.read<ul16>()), "ZIP64 field");
      if (id != ZIP64_EXTRA_ID) continue;
      if (header.fields.uncompressed_size == 0xFFFFFFFF) field.skip(8);
      if (header.fields.compressed_size == 0xFFFFFFFF) field.skip(8);
      local_at = field.read<ul64>();
    }
    const auto flags =
        static_cast<std::uint16_t>((header.fields.flags & ~UTF8_NAME_FLAG) | first->second);
    const char flag_bytes[2] = {static_cast<char>(flags & 0xFF), static_cast<char>(flags >> 8)};
    if (file.read_at(local_at + LOCAL_HEADER_SIZE, name.size()) != name) {
      throw_write_error(file.target(), "a local header is not as written");
    }
    file.write_at(local_at + LOCAL_FLAGS_AT, {flag_bytes, 2});
    file.write_at(local_at + LOCAL_HEADER_SIZE, entries[i].name);
    file.write_at(directory_offset + header_at + CENTRAL_FLAGS_AT, {flag_bytes, 2});
    file.write_at(directory_offset + header_at + sizeof(CentralHeader), entries[i].name);
  }
}

void add_entry(zip_t* archive, const std::string& name, EntrySource& source,
               const stdfs::path& path) {
  zip_source_t* data = make_source(source);
  const zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(data);
    throw_write_error(path, zip_strerror(archive));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, i, ZIP_CM_STORE, 0) != 0 ||
      zip_file_set_dostime(archive, i, DOS_TIME, DOS_DATE, 0) != 0 ||
      zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, EXTERNAL_ATTRIBUTES) != 0) {
    throw_write_error(path, zip_strerror(archive));
  }
}

}  // namespace

void write_archive_with_libzip(const stdfs::path& path, const std::vector<Entry>& entries) {
  const std::vector<std::string> stored = stored_names(entries);
  // A Ctrl-C takes effect at the next entry or buffer written; the partial
  // file goes as the stack unwinds.
  const interrupt::InterruptScope interrupts;
  std::exception_ptr failure;
  ArchiveFile file(path, failure);
  if (entries.empty()) {
    file.write(EMPTY_ARCHIVE.data(), EMPTY_ARCHIVE.size());
    file.commit();
    return;
  }
  {
    // Sources before the archive: zip_discard still calls them back.
    std::deque<EntrySource> sources;
    std::string reason;
    Archive archive = open_archive(make_source(file), ZIP_CREATE | ZIP_TRUNCATE, reason);
    if (failure) std::rethrow_exception(failure);
    if (!archive) throw_write_error(path, reason);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      add_entry(archive.get(), stored[i], sources.emplace_back(entries[i], failure), path);
    }
    // libzip writes every entry now, asking for the bytes one entry at a time.
    if (zip_close(archive.get()) == 0) archive.release();
    if (failure) std::rethrow_exception(failure);
    if (archive) throw_write_error(path, zip_strerror(archive.get()));
  }
  restore_names(file, entries, stored);
  file.commit();
}

std::string write_sequence_archive_with_libzip(const Records& sequence, const stdfs::path& target) {
  struct Item {
    DateTime time;
    std::string filename;
    const Record* desc;
  };
  std::vector<Item> items;
  items.reserve(sequence.size());
  for (const Record& desc : sequence) {
    items.push_back({capture_time_to_datetime(desc.at("QNLCaptureTime").get<std::string>()),
                     desc.at("filename").get<std::string>(), &desc});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return std::tie(a.time, a.filename) < std::tie(b.time, b.filename);
  });
  std::vector<std::string> names;
  std::vector<Entry> entries;
  for (const Item& item : items) {
    names.push_back(utils::file_md5sum(item.filename) +
                    text::to_lower(utils::path_splitext(item.filename).second));
    entries.push_back({names.back(), [&item] {
                         ExifEdit edit(item.filename);
                         edit.add_image_description(desc_file_to_exif(*item.desc));
                         return edit.dump_image_bytes();
                       }});
  }
  write_archive_with_libzip(target, entries);
  std::string joined;
  for (const std::string& name : names) {
    joined += utils::path_splitext(utils::path_basename(name)).first;
  }
  return utils::md5sum_bytes(joined);
}

}  // namespace quenlo_tools::fixtures
