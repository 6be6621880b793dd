#include "quenlo_tools/support/zip.hpp"

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <utility>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/endian.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/support/libzip_glue.hpp"

namespace quenlo_tools::zip {
namespace {

namespace stdfs = std::filesystem;

using namespace records;

constexpr std::uint16_t VERSION_MADE_BY = 0x033F;  // Unix, 6.3
constexpr std::uint16_t VERSION_STORED = 10;
constexpr std::uint16_t VERSION_FOLDER = 20;
constexpr std::uint16_t VERSION_ZIP64 = 45;
constexpr std::uint16_t UTF8_NAME_FLAG = 0x0800;
constexpr std::uint16_t DOS_DATE = 0x0021;                     // 1980-01-01
constexpr std::uint16_t DOS_TIME = 0x0000;                     // 00:00:00
constexpr std::uint32_t EXTERNAL_ATTRIBUTES = 0100644u << 16;  // regular file, rw-r--r--
constexpr std::uint64_t MAX_32 = 0xFFFFFFFF;
constexpr std::uint64_t MAX_16 = 0xFFFF;
constexpr std::size_t MAX_NAME_LENGTH = 0xFFFF;
// Entries given as streams are read, and archives written, this much at a time.
constexpr std::size_t BLOCK_SIZE = 1024 * 1024;

template <class T>
void append_record(std::string& out, const T& record) {
  static_assert(std::is_trivially_copyable_v<T> && alignof(T) == 1);
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &record, sizeof(T));
}

ul16 field16(std::uint64_t value) {
  return ul16::of(static_cast<std::uint16_t>(std::min(value, MAX_16)));
}
ul32 field32(std::uint64_t value) {
  return ul32::of(static_cast<std::uint32_t>(std::min(value, MAX_32)));
}

// The ZIP64 field for the values of a header (sizes, then the offset) whose
// 32-bit fields say 0xFFFFFFFF. The archives uploaded so far carry the field
// as soon as one value reaches 0xFFFFFFFF, yet hold the values in it (all
// that reach the mark) only when one of them goes beyond it; an archive that
// resumes one of those uploads must have the same bytes.
std::string zip64_extra(std::initializer_list<std::uint64_t> values) {
  const bool reached =
      std::any_of(values.begin(), values.end(), [](std::uint64_t v) { return v >= MAX_32; });
  if (!reached) return {};
  const bool beyond =
      std::any_of(values.begin(), values.end(), [](std::uint64_t v) { return v > MAX_32; });
  std::string data;
  if (beyond) {
    for (const std::uint64_t v : values) {
      if (v >= MAX_32) append_record(data, ul64::of(v));
    }
  }
  std::string extra;
  append_record(extra, ExtraFieldHeader{ul16::of(ZIP64_EXTRA_ID),
                                        ul16::of(static_cast<std::uint16_t>(data.size()))});
  return extra + data;
}

// UTF-8 in form: every byte beyond ASCII belongs to a lead byte of a
// sequence of 2 to 4 bytes and its continuation bytes. Overlong forms and
// surrogates pass, as in the archives written so far.
bool utf8_name(std::string_view name) {
  bool beyond_ascii = false;
  for (std::size_t i = 0; i < name.size();) {
    const auto lead = static_cast<unsigned char>(name[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    beyond_ascii = true;
    const std::size_t continuation = lead >= 0xF8   ? 0
                                     : lead >= 0xF0 ? 3
                                     : lead >= 0xE0 ? 2
                                     : lead >= 0xC0 ? 1
                                                    : 0;
    if (continuation == 0 || name.size() - i <= continuation) return false;
    for (std::size_t k = 1; k <= continuation; ++k) {
      if ((static_cast<unsigned char>(name[i + k]) & 0xC0) != 0x80) return false;
    }
    i += continuation + 1;
  }
  return beyond_ascii;
}

void check_name(const std::string& name) {
  std::string problem;
  if (name.empty()) {
    problem = "is empty";
  } else if (name.size() > MAX_NAME_LENGTH) {
    problem = fmt::format("has {} bytes, more than {}", name.size(), MAX_NAME_LENGTH);
  } else if (name.find('\0') != std::string::npos) {
    problem = "holds a NUL byte";
  } else {
    return;
  }
  throw QuenloError(ErrorKind::ValueError,
                    fmt::format("ZIP entry name {:?} {}", name.substr(0, 80), problem));
}

std::uint32_t crc32_of(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

struct Measure {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

// The sizing pass over one entry; its bytes are gone when this returns.
Measure measure(const Entry& entry) {
  interrupt::throw_if_interrupted();
  if (!entry.stream) {
    const std::string bytes = entry.content();
    return {bytes.size(), crc32_of(0, bytes)};
  }
  const std::unique_ptr<io::ByteSource> source = entry.stream();
  io::BlockReader reader(*source, BLOCK_SIZE);
  Measure m;
  std::string buffer;
  std::string_view block;
  while (reader.next(buffer, block)) {
    interrupt::throw_if_interrupted();
    m.size += block.size();
    m.crc = crc32_of(m.crc, block);
  }
  return m;
}

}  // namespace

struct Plan::Layout {
  struct Item {
    Entry entry;
    std::uint64_t header_at = 0;  // the local header's offset
    std::string local_header;     // with the name and extra field
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::uint64_t data_at() const { return header_at + local_header.size(); }
  };
  std::vector<Item> items;
  std::uint64_t tail_at = 0;  // the central directory's offset
  std::string tail;           // the central directory and the end records
  std::uint64_t size() const { return tail_at + tail.size(); }
};

namespace {

using Item = Plan::Layout::Item;

// The fields a local header and its central header share.
EntryFields entry_fields(const Item& item, std::uint16_t version_needed, std::size_t extra_size) {
  return {
      ul16::of(version_needed),
      ul16::of(utf8_name(item.entry.name) ? UTF8_NAME_FLAG : 0),
      ul16::of(0),  // stored
      ul16::of(DOS_TIME),
      ul16::of(DOS_DATE),
      ul32::of(item.crc),
      field32(item.size),
      field32(item.size),
      ul16::of(static_cast<std::uint16_t>(item.entry.name.size())),
      ul16::of(static_cast<std::uint16_t>(extra_size)),
  };
}

std::uint16_t version_needed(const Item& item, bool zip64) {
  return zip64 ? VERSION_ZIP64 : item.entry.name.back() == '/' ? VERSION_FOLDER : VERSION_STORED;
}

std::string local_header_of(const Item& item) {
  const std::string extra = zip64_extra({item.size, item.size});
  std::string out;
  append_record(out, LocalHeader{ul32::of(LOCAL_HEADER_SIGNATURE),
                                 entry_fields(item, version_needed(item, item.size >= MAX_32),
                                              extra.size())});
  return out + item.entry.name + extra;
}

void append_central_header(std::string& out, const Item& item) {
  const std::string extra = zip64_extra({item.size, item.size, item.header_at});
  append_record(out, CentralHeader{
                         ul32::of(CENTRAL_HEADER_SIGNATURE),
                         ul16::of(VERSION_MADE_BY),
                         entry_fields(item, version_needed(item, !extra.empty()), extra.size()),
                         ul16::of(0),  // comment length
                         ul16::of(0),  // disk number
                         ul16::of(0),  // internal attributes
                         ul32::of(EXTERNAL_ATTRIBUTES),
                         field32(item.header_at),
                     });
  out += item.entry.name;
  out += extra;
}

// The end records after a central directory of `count` entries.
void append_end(std::string& out, std::uint64_t count, std::uint64_t directory_at,
                std::uint64_t directory_size) {
  if (count > MAX_16 || directory_at > MAX_32 || directory_size > MAX_32) {
    append_record(out, Zip64EndOfCentralDirectory{
                           ul32::of(ZIP64_END_SIGNATURE),
                           ul64::of(sizeof(Zip64EndOfCentralDirectory) - 12),
                           ul16::of(VERSION_ZIP64),
                           ul16::of(VERSION_ZIP64),
                           ul32::of(0),
                           ul32::of(0),
                           ul64::of(count),
                           ul64::of(count),
                           ul64::of(directory_size),
                           ul64::of(directory_at),
                       });
    append_record(out, Zip64EndLocator{
                           ul32::of(ZIP64_LOCATOR_SIGNATURE),
                           ul32::of(0),
                           ul64::of(directory_at + directory_size),
                           ul32::of(1),
                       });
  }
  append_record(out, EndOfCentralDirectory{
                         ul32::of(END_SIGNATURE), ul16::of(0), ul16::of(0), field16(count),
                         field16(count), field32(directory_size), field32(directory_at),
                         ul16::of(0),  // comment length
                     });
}

[[noreturn]] void throw_changed(const Item& item, const std::string& what) {
  const std::string from = item.entry.origin.empty() ? "" : " from " + item.entry.origin;
  throw QuenloError(ErrorKind::ChecksumError,
                    fmt::format("ZIP entry {}{} changed after the archive was planned: {}",
                                item.entry.name, from, what));
}

void check_crc(const Item& item, std::uint32_t crc) {
  if (crc != item.crc) {
    throw_changed(item,
                  fmt::format("its bytes have the CRC-32 {:08x}, planned {:08x}", crc, item.crc));
  }
}

// Reads a plan's archive, producing each entry's bytes again when reading
// reaches them; holds the bytes of one entry at a time.
class PlannedSource final : public io::ByteSource {
 public:
  explicit PlannedSource(std::shared_ptr<const Plan::Layout> layout)
      : m_layout(std::move(layout)) {}

  std::size_t read(void* out, std::size_t size) override {
    auto* to = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < size && m_pos < m_layout->size()) {
      interrupt::throw_if_interrupted();
      const std::size_t n = read_piece(to + done, size - done);
      done += n;
      m_pos += n;
    }
    return done;
  }
  void seek(std::uint64_t offset) override { m_pos = offset; }
  std::uint64_t tell() const override { return m_pos; }
  std::uint64_t size() const override { return m_layout->size(); }

 private:
  // Up to `size` bytes from the position, all from one header, entry or the tail.
  std::size_t read_piece(char* out, std::size_t size) {
    if (m_pos >= m_layout->tail_at)
      return copy(m_layout->tail, m_pos - m_layout->tail_at, out, size);
    const auto& items = m_layout->items;
    // The last entry whose header starts at or before the position.
    const auto after =
        std::upper_bound(items.begin(), items.end(), m_pos,
                         [](std::uint64_t pos, const Item& item) { return pos < item.header_at; });
    const Item& item = *std::prev(after);
    if (m_pos < item.data_at()) return copy(item.local_header, m_pos - item.header_at, out, size);
    const std::uint64_t offset = m_pos - item.data_at();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, item.size - offset));
    hold(static_cast<std::size_t>(std::prev(after) - items.begin()));
    return m_stream ? read_stream(item, offset, out, n) : copy(m_bytes, offset, out, n);
  }

  static std::size_t copy(std::string_view from, std::uint64_t at, char* out, std::size_t size) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, from.size() - at));
    std::memcpy(out, from.data() + at, n);
    return n;
  }

  // Produces entry `index` again unless its bytes are held already, after
  // letting go of those held; checks them against the plan.
  void hold(std::size_t index) {
    if (m_held == index) return;
    m_held = NONE;
    std::string().swap(m_bytes);
    m_stream.reset();
    const Item& item = m_layout->items[index];
    if (item.entry.stream) {
      m_stream = item.entry.stream();
      m_crc = 0;
      m_checked = 0;
      if (m_stream->size() != item.size) throw_size_changed(item, m_stream->size());
    } else {
      std::string bytes = item.entry.content();
      if (bytes.size() != item.size) throw_size_changed(item, bytes.size());
      check_crc(item, crc32_of(0, bytes));
      m_bytes = std::move(bytes);
    }
    m_held = index;
  }

  // A stream is too large to check before it is read: its CRC-32 follows the
  // reads, bytes skipped by a seek are read for it, and the last byte of the
  // entry is not given before the sum is found right.
  std::size_t read_stream(const Item& item, std::uint64_t offset, char* out, std::size_t size) {
    while (m_checked < offset) {
      interrupt::throw_if_interrupted();
      m_stream->seek(m_checked);
      const std::string skipped =
          m_stream->read_up_to(std::min<std::uint64_t>(offset - m_checked, BLOCK_SIZE));
      if (skipped.empty()) throw_size_changed(item, m_checked);
      m_crc = crc32_of(m_crc, skipped);
      m_checked += skipped.size();
    }
    m_stream->seek(offset);
    const std::size_t got = m_stream->read(out, size);
    if (got < size) throw_size_changed(item, offset + got);
    if (offset + got > m_checked) {
      const auto fresh = static_cast<std::size_t>(m_checked - offset);
      m_crc = crc32_of(m_crc, {out + fresh, got - fresh});
      m_checked = offset + got;
      if (m_checked == item.size) check_crc(item, m_crc);
    }
    return got;
  }

  [[noreturn]] static void throw_size_changed(const Item& item, std::uint64_t size) {
    throw_changed(item, fmt::format("{} bytes, planned {}", size, item.size));
  }

  static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

  std::shared_ptr<const Plan::Layout> m_layout;
  std::uint64_t m_pos = 0;
  std::size_t m_held = NONE;
  std::string m_bytes;                       // the entry held, given as content
  std::unique_ptr<io::ByteSource> m_stream;  // the entry held, given as a stream
  std::uint32_t m_crc = 0;                   // of the stream's first m_checked bytes
  std::uint64_t m_checked = 0;
};

}  // namespace

Plan::Plan(std::vector<Entry> entries) {
  for (const Entry& entry : entries) check_name(entry.name);
  const interrupt::InterruptScope interrupts;
  auto layout = std::make_shared<Layout>();
  layout->items.reserve(entries.size());
  std::uint64_t at = 0;
  for (Entry& entry : entries) {
    const Measure m = measure(entry);
    Item& item = layout->items.emplace_back();
    item.entry = std::move(entry);
    item.header_at = at;
    item.size = m.size;
    item.crc = m.crc;
    item.local_header = local_header_of(item);
    at = item.data_at() + item.size;
  }
  layout->tail_at = at;
  for (const Item& item : layout->items) append_central_header(layout->tail, item);
  append_end(layout->tail, layout->items.size(), at, layout->tail.size());
  m_layout = std::move(layout);
}

std::uint64_t Plan::size() const {
  return m_layout->size();
}

std::size_t Plan::entry_count() const {
  return m_layout->items.size();
}

std::unique_ptr<io::ByteSource> Plan::open() const {
  return std::make_unique<PlannedSource>(m_layout);
}

void Plan::write(const stdfs::path& target, std::string_view work_name) const {
  // A Ctrl-C takes effect at the next block; the file goes as the stack unwinds.
  const interrupt::InterruptScope interrupts;
  fs::NewFile file(target.parent_path(), work_name);
  PlannedSource source(m_layout);
  io::BlockReader reader(source, BLOCK_SIZE);
  std::string buffer;
  std::string_view block;
  while (reader.next(buffer, block)) file.write(block);
  interrupt::throw_if_interrupted();
  file.publish(target);
}

void write_archive(const stdfs::path& path, std::vector<Entry> entries) {
  const interrupt::InterruptScope interrupts;
  Plan(std::move(entries))
      .write(path,
             fmt::format(".{}.{:08x}.part", path.filename().string(), std::random_device()()));
}

namespace {

using namespace libzip_glue;

// An archive for libzip to read through one of our byte sources; their
// errors (a file that cannot be read) are kept and thrown once libzip returns.
class ReadSource : public Callback {
 public:
  ReadSource(io::ByteSource& source, std::exception_ptr& failure)
      : Callback(failure), m_source(source) {}

  zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_SEEKABLE |
               zip_source_make_command_bitmap(ZIP_SOURCE_ACCEPT_EMPTY, -1);
      case ZIP_SOURCE_ACCEPT_EMPTY:
        return 0;  // an empty file is no archive
      case ZIP_SOURCE_STAT: {
        auto* st = stat_argument<zip_stat_t>(data, len);
        if (st == nullptr) return fail(ZIP_ER_INVAL);
        zip_stat_init(st);
        st->valid |= ZIP_STAT_SIZE;
        st->size = m_source.size();
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_OPEN:
        m_source.seek(0);
        return 0;
      case ZIP_SOURCE_READ:
        return static_cast<zip_int64_t>(m_source.read(data, static_cast<std::size_t>(len)));
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t to =
            zip_source_seek_compute_offset(m_source.tell(), m_source.size(), data, len, &m_error);
        if (to < 0) return -1;
        m_source.seek(static_cast<std::uint64_t>(to));
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(m_source.tell());
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      default:
        return fail(ZIP_ER_OPNOTSUPP);
    }
  }

 private:
  io::ByteSource& m_source;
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

std::vector<std::string> read_names(io::ByteSource& source, std::string_view name) {
  std::exception_ptr failure;
  ReadSource reader(source, failure);
  std::string reason;
  const Archive archive = open_archive(make_source(reader), ZIP_RDONLY, reason);
  if (failure) std::rethrow_exception(failure);
  if (!archive) {
    throw QuenloError(ErrorKind::ParseError,
                      fmt::format("Not a ZIP archive: {}: {}", name, reason));
  }
  // libzip has read the whole central directory by now, an entry from each
  // record there is, so the count is bounded by the input's size.
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* entry_name =
        zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (entry_name == nullptr) {
      throw QuenloError(ErrorKind::ParseError, fmt::format("Not a ZIP archive: {}: {}", name,
                                                           zip_strerror(archive.get())));
    }
    names.emplace_back(entry_name);
  }
  if (failure) std::rethrow_exception(failure);
  return names;
}

}  // namespace

std::vector<std::string> entry_names(const stdfs::path& path) {
  io::FileSource file(path.string());
  io::BufferedSource buffered(file);
  return read_names(buffered, path.string());
}

std::vector<std::string> entry_names_of_bytes(std::string_view bytes, std::string_view name) {
  io::MemorySource memory(bytes);
  return read_names(memory, name);
}

}  // namespace quenlo_tools::zip
