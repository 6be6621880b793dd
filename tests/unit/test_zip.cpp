// ZIP archives: what we write reads back the same in our reader, Python's
// zipfile and unzip; every header field that could carry the clock, the user
// or the file system is fixed; the same input gives the same bytes; one
// entry's bytes live at a time and each producer runs once; a failure leaves
// no file; and damaged or foreign files give a clean error.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/byte_reader.hpp"
#include "quenlo_tools/support/endian.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/process.hpp"
#include "quenlo_tools/support/text.hpp"
#include "quenlo_tools/support/zip.hpp"
#include "support/expect_error.hpp"
#include "support/test_dir.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define QUENLO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUENLO_TEST_ASAN 1
#endif
#endif
#ifdef QUENLO_TEST_ASAN
// The sanitizer's count of the heap in use (its header is not installed
// with g++).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace quenlo_tools {
namespace io {

// Header fields show as numbers in failure messages.
template <class T, std::endian Order>
void PrintTo(const EndianField<T, Order>& field, std::ostream* out) {
  *out << +field.value();
}

}  // namespace io
namespace {

namespace stdfs = std::filesystem;
using io::ul16;
using testing::fails_with;
using testing::TestDir;
using zip::Entry;
using ul32 = io::EndianField<std::uint32_t, std::endian::little>;

Entry entry(std::string name, std::string content) {
  return {std::move(name), [content = std::move(content)] { return content; }};
}

// Bytes that differ from entry to entry and from position to position.
std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  return names;
}

std::size_t files_in(const stdfs::path& dir) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir)) ++count;
  return count;
}

// The records as the format lays them out, read back by hand.
struct LocalHeader {
  ul32 signature;
  ul16 version_needed;
  ul16 flags;
  ul16 method;
  ul16 time;
  ul16 date;
  ul32 crc32;
  ul32 compressed_size;
  ul32 uncompressed_size;
  ul16 name_length;
  ul16 extra_length;
};
static_assert(sizeof(LocalHeader) == 30);

struct CentralHeader {
  ul32 signature;
  ul16 version_made_by;
  ul16 version_needed;
  ul16 flags;
  ul16 method;
  ul16 time;
  ul16 date;
  ul32 crc32;
  ul32 compressed_size;
  ul32 uncompressed_size;
  ul16 name_length;
  ul16 extra_length;
  ul16 comment_length;
  ul16 disk_number;
  ul16 internal_attributes;
  ul32 external_attributes;
  ul32 local_header_offset;
};
static_assert(sizeof(CentralHeader) == 46);

struct EndRecord {
  ul32 signature;
  ul16 disk_number;
  ul16 central_directory_disk;
  ul16 disk_entries;
  ul16 total_entries;
  ul32 central_directory_size;
  ul32 central_directory_offset;
  ul16 comment_length;
};
static_assert(sizeof(EndRecord) == 22);

struct StoredEntry {
  LocalHeader local;
  std::string name;
  std::string data;
  CentralHeader central;
  std::string central_name;
};

struct StoredArchive {
  std::vector<StoredEntry> entries;
  EndRecord end;
};

// Walks an archive below 4 GiB: the local headers with their data from the
// start, then the central directory (no ZIP64 fields expected).
StoredArchive read_stored(std::string_view archive) {
  StoredArchive out;
  io::ByteReader reader(archive, "archive");
  std::vector<std::size_t> offsets;
  while (archive.substr(reader.position(), 4) == "PK\x03\x04") {
    offsets.push_back(reader.position());
    StoredEntry& e = out.entries.emplace_back();
    e.local = reader.read<LocalHeader>();
    e.name = reader.bytes(e.local.name_length);
    reader.skip(e.local.extra_length);
    e.data = reader.bytes(e.local.compressed_size);
  }
  for (std::size_t i = 0; i < out.entries.size(); ++i) {
    StoredEntry& e = out.entries[i];
    e.central = reader.read<CentralHeader>();
    e.central_name = reader.bytes(e.central.name_length);
    reader.skip(e.central.extra_length + e.central.comment_length);
    EXPECT_EQ(e.central.local_header_offset, offsets[i]) << e.name;
  }
  out.end = reader.read<EndRecord>();
  EXPECT_EQ(reader.remaining(), 0u);
  return out;
}

// Every field of every header, as the archive must hold them for `entries`
// (each producer giving the same bytes each time it is called).
void expect_fixed_fields(const StoredArchive& archive, const std::vector<Entry>& entries,
                         const std::vector<bool>& utf8) {
  ASSERT_EQ(archive.entries.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const StoredEntry& e = archive.entries[i];
    SCOPED_TRACE(fmt::format("entry {} {:?}", i, entries[i].name));
    const std::string content = entries[i].content();
    const std::uint16_t flags = utf8[i] ? 0x0800 : 0;
    const std::uint16_t needed = entries[i].name.back() == '/' ? 20 : 10;
    EXPECT_EQ(e.local.signature, 0x04034b50u);
    EXPECT_EQ(e.local.version_needed, needed);
    EXPECT_EQ(e.local.flags, flags);
    EXPECT_EQ(e.local.method, 0);
    EXPECT_EQ(e.local.time, 0x0000);
    EXPECT_EQ(e.local.date, 0x0021);
    EXPECT_EQ(e.local.compressed_size, content.size());
    EXPECT_EQ(e.local.uncompressed_size, content.size());
    EXPECT_EQ(e.local.extra_length, 0);
    EXPECT_EQ(e.name, entries[i].name);
    EXPECT_TRUE(e.data == content);

    EXPECT_EQ(e.central.signature, 0x02014b50u);
    EXPECT_EQ(e.central.version_made_by >> 8, 3) << "made by Unix";
    EXPECT_EQ(e.central.version_made_by, archive.entries[0].central.version_made_by);
    EXPECT_EQ(e.central.version_needed, needed);
    EXPECT_EQ(e.central.flags, flags);
    EXPECT_EQ(e.central.method, 0);
    EXPECT_EQ(e.central.time, 0x0000);
    EXPECT_EQ(e.central.date, 0x0021);
    EXPECT_EQ(e.central.crc32, e.local.crc32);
    EXPECT_EQ(e.central.compressed_size, content.size());
    EXPECT_EQ(e.central.uncompressed_size, content.size());
    EXPECT_EQ(e.central.extra_length, 0);
    EXPECT_EQ(e.central.comment_length, 0);
    EXPECT_EQ(e.central.disk_number, 0);
    EXPECT_EQ(e.central.internal_attributes, 0);
    EXPECT_EQ(e.central.external_attributes, 0100644u << 16);
    EXPECT_EQ(e.central_name, entries[i].name);
  }
  EXPECT_EQ(archive.end.signature, 0x06054b50u);
  EXPECT_EQ(archive.end.total_entries, entries.size());
  EXPECT_EQ(archive.end.comment_length, 0);
}

std::vector<bool> utf8_flags_of(const std::vector<Entry>& entries) {
  std::vector<bool> flags;
  for (const Entry& e : entries) {
    const bool ascii = std::all_of(e.name.begin(), e.name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    flags.push_back(!ascii && text::is_valid_utf8(e.name));
  }
  return flags;
}

// The entries of the round trips: names in UTF-8 and not, in a folder, long
// and short; contents empty, below, at and across libzip's 8 KiB reads.
std::vector<Entry> sample_entries() {
  return {
      entry("a.jpg", pattern(1000, 1)),
      entry("empty.jpg", ""),
      entry("folder/inner.jpg", pattern(8192, 2)),
      entry("Straße ü.jpg", pattern(8193, 3)),
      entry("\xff\xfe raw.jpg", "x"),
      entry(std::string(300, 'n') + ".jpg", pattern(100'000, 4)),
      entry("folder/", ""),
  };
}

// An outside program's run, absent when the program is not installed.
std::optional<process::Outcome> run_outside(const std::vector<std::string>& args) {
  process::RunOptions options;
  options.capture_stdout = true;
  process::Outcome outcome = process::run(args, options);
  if (!outcome.started()) return std::nullopt;
  return outcome;
}

// For each entry in order: the stored name, the entry's bytes, and the bytes
// a read by that name gives (the last entry of the name), all in hex.
constexpr const char* PYTHON_LISTING = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit('bad CRC: ' + bad)
    for i in z.infolist():
        raw = i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
        print(raw.hex(), z.read(i).hex() or '-', z.read(i.filename).hex() or '-')
)";

std::string hex(std::string_view bytes) {
  if (bytes.empty()) return "-";
  std::string out;
  for (char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

std::string expected_python_listing(const std::vector<Entry>& entries) {
  std::map<std::string, std::string> last;
  for (const Entry& e : entries) last[e.name] = e.content();
  std::string out;
  for (const Entry& e : entries) {
    out += fmt::format("{} {} {}\n", hex(e.name), hex(e.content()), hex(last[e.name]));
  }
  return out;
}

// Runs Python's zipfile over `archive` and checks it sees `entries`.
void expect_python_reads(const stdfs::path& archive, const std::vector<Entry>& entries) {
  const auto python = run_outside({"python3", "-c", PYTHON_LISTING, archive.string()});
  if (!python) GTEST_SKIP() << "python3 is not installed";
  EXPECT_EQ(python->returncode, 0);
  EXPECT_EQ(python->out, expected_python_listing(entries));
}

// Runs unzip's test and zipinfo's listing and checks every entry is stored,
// of 1980 and without extra fields.
void expect_unzip_reads(const stdfs::path& archive, std::size_t entry_count) {
  const auto test = run_outside({"unzip", "-tqq", archive.string()});
  if (!test) GTEST_SKIP() << "unzip is not installed";
  EXPECT_EQ(test->returncode, 0);
  const auto info = run_outside({"zipinfo", "-v", archive.string()});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->returncode, 0);
  const auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = info->out.find(needle); at != std::string::npos;
         at = info->out.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("compression method:                             none (stored)"), entry_count);
  EXPECT_EQ(count("file last modified on (DOS date/time):          1980 Jan 1 00:00:00"),
            entry_count);
  EXPECT_EQ(count("length of extra field:                          0 bytes"), entry_count);
  EXPECT_EQ(count("Unix file attributes (100644 octal):            -rw-r--r--"), entry_count);
  EXPECT_EQ(count("file last modified on (UT extra field"), 0u);
}

TEST(ZipWrite, EntriesReadBackWithEveryHeaderFieldFixed) {
  TestDir dir;
  const auto path = dir.write("out.zip", "an older file in the way");
  const std::vector<Entry> entries = sample_entries();
  zip::write_archive(path, entries);

  EXPECT_EQ(files_in(dir.path()), 1u);
  EXPECT_EQ(zip::entry_names(path), names_of(entries));
  expect_fixed_fields(read_stored(fs::read_file(path)), entries, utf8_flags_of(entries));
}

TEST(ZipWrite, OutsideReadersSeeTheSameNamesAndBytes) {
  TestDir dir;
  const std::vector<Entry> entries = sample_entries();
  zip::write_archive(dir / "out.zip", entries);
  expect_python_reads(dir / "out.zip", entries);
  expect_unzip_reads(dir / "out.zip", entries.size());
}

// A name given twice is written twice, each header with its own name and the
// flags of its name; readers asked for the name take the later entry. Among
// them names whose UTF-8 flag a stand-in of the same length would not share.
TEST(ZipWrite, RepeatedNamesAreAllWrittenAndTheLaterOneWins) {
  TestDir dir;
  const std::vector<Entry> entries = {
      entry("a.jpg", "first"),
      entry("b.jpg", "other"),
      entry("a.jpg", "second"),
      entry("ü.jpg", "utf-8 one"),
      entry("x", "short one"),
      entry("ü.jpg", "utf-8 two"),
      entry("x", "short two"),
      entry("dir/", ""),
      entry("a.jpg", "third"),
      entry("dir/", ""),
      entry("\x01", "control"),
      entry("\x01", "control again"),
      entry("ü", "utf-8 only"),
      entry("ü", "utf-8 only again"),
      entry("\xc3\xa9\xff", "not utf-8"),
      entry("\xc3\xa9\xff", "not utf-8 again"),
  };
  zip::write_archive(dir / "dup.zip", entries);

  EXPECT_EQ(zip::entry_names(dir / "dup.zip"), names_of(entries));
  expect_fixed_fields(read_stored(fs::read_file(dir / "dup.zip")), entries, utf8_flags_of(entries));
  expect_python_reads(dir / "dup.zip", entries);
  expect_unzip_reads(dir / "dup.zip", entries.size());
}

// Nothing of the moment or the place of writing may reach the bytes: another
// directory, another umask and another time zone give the same file.
TEST(ZipWrite, TheSameEntriesGiveTheSameBytes) {
  TestDir first_dir;
  TestDir second_dir;
  const std::vector<Entry> entries = sample_entries();
  zip::write_archive(first_dir / "a.zip", entries);

  const char* old_tz = std::getenv("TZ");
  const std::string saved_tz = old_tz ? old_tz : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  const mode_t old_mask = ::umask(077);
  zip::write_archive(second_dir / "b.zip", entries);
  ::umask(old_mask);
  if (old_tz) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  EXPECT_TRUE(fs::read_file(first_dir / "a.zip") == fs::read_file(second_dir / "b.zip"));
  struct stat st {};
  ASSERT_EQ(::stat((second_dir / "b.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new file, made under the umask";
}

TEST(ZipWrite, NoEntriesGiveTheEndRecordAlone) {
  TestDir dir;
  zip::write_archive(dir / "empty.zip", {});
  const std::string bytes = fs::read_file(dir / "empty.zip");
  EXPECT_EQ(bytes, std::string_view("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22));
  EXPECT_TRUE(zip::entry_names(dir / "empty.zip").empty());
  EXPECT_TRUE(zip::entry_names_of_bytes(bytes).empty());
  expect_python_reads(dir / "empty.zip", {});
}

// The heap in use, in bytes, as the allocator counts it.
std::size_t allocated_bytes() {
#ifdef QUENLO_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Producing an entry is expensive and an upload can be gigabytes: each
// producer runs once, in order, and when it runs, the bytes of the entries
// before it are gone.
TEST(ZipWrite, ProducersRunOnceEachWithOneEntryInMemory) {
  TestDir dir;
  constexpr std::size_t ENTRY_SIZE = 4 << 20;
  constexpr std::size_t COUNT = 6;
  std::vector<int> calls(COUNT, 0);
  std::vector<std::size_t> order;
  std::vector<std::size_t> live_before(COUNT, 0);
  order.reserve(COUNT * 2);
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < COUNT; ++i) {
    entries.push_back({fmt::format("photo_{}.jpg", i), nullptr});
  }
  const std::size_t baseline = allocated_bytes();
  for (std::size_t i = 0; i < COUNT; ++i) {
    entries[i].content = [&, i] {
      ++calls[i];
      order.push_back(i);
      live_before[i] = allocated_bytes() - std::min(baseline, allocated_bytes());
      return pattern(ENTRY_SIZE, static_cast<std::uint32_t>(i));
    };
  }
  zip::write_archive(dir / "big.zip", entries);

  EXPECT_EQ(calls, std::vector<int>(COUNT, 1));
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  for (std::size_t i = 0; i < COUNT; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(live_before[i], ENTRY_SIZE) << "bytes of an earlier entry are still held";
  }
  EXPECT_LT(allocated_bytes() - std::min(baseline, allocated_bytes()), ENTRY_SIZE / 4);
  const std::string archive = fs::read_file(dir / "big.zip");
  const StoredArchive stored = read_stored(archive);
  ASSERT_EQ(stored.entries.size(), COUNT);
  for (std::size_t i = 0; i < COUNT; ++i) {
    EXPECT_TRUE(stored.entries[i].data == pattern(ENTRY_SIZE, static_cast<std::uint32_t>(i)));
  }
}

// A producer fails on the third entry: its exception comes out as it was
// thrown, no later producer runs, no file is left, and an older archive at
// the target stays as it was.
TEST(ZipWrite, AFailingProducerLeavesNothingAndItsErrorComesOut) {
  struct Case {
    const char* name;
    std::function<std::string()> third;
    std::function<::testing::AssertionResult(const std::function<void()>&)> check;
  };
  const std::vector<Case> cases = {
      {"unreadable image",
       []() -> std::string {
         throw QuenloError(ErrorKind::InvalidImageDataError, "cannot read c.jpg",
                           {{"filename", "c.jpg"}});
       },
       [](const std::function<void()>& run) {
         try {
           run();
         } catch (const QuenloError& e) {
           if (e.kind() == ErrorKind::InvalidImageDataError &&
               std::string_view(e.what()) == "cannot read c.jpg" &&
               e.vars() == nlohmann::ordered_json{{"filename", "c.jpg"}}) {
             return ::testing::AssertionSuccess();
           }
           return ::testing::AssertionFailure() << e.kind_name() << ": " << e.what();
         }
         return ::testing::AssertionFailure() << "no error";
       }},
      {"Ctrl-C seen by the producer",
       []() -> std::string {
         std::raise(SIGINT);
         process::throw_if_interrupted();
         return "never";
       },
       [](const std::function<void()>& run) {
         return fails_with(run, ErrorKind::Interrupted, "stopped by SIGINT");
       }},
      {"Ctrl-C after the producer returned",
       [] {
         std::raise(SIGINT);
         return pattern(3 << 20, 3);
       },
       [](const std::function<void()>& run) {
         return fails_with(run, ErrorKind::Interrupted, "stopped by SIGINT");
       }},
      {"not our error", []() -> std::string { throw std::length_error("too long"); },
       [](const std::function<void()>& run) {
         try {
           run();
         } catch (const std::length_error& e) {
           if (std::string_view(e.what()) == "too long") return ::testing::AssertionSuccess();
         } catch (...) {
         }
         return ::testing::AssertionFailure() << "not the length_error thrown";
       }},
  };
  for (const Case& c : cases) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, existing ? "older archive" : "no file"));
      TestDir dir;
      const std::string older = "an older archive";
      if (existing) dir.write("out.zip", older);
      std::vector<int> calls(5, 0);
      std::vector<Entry> entries;
      for (int i = 0; i < 5; ++i) {
        entries.push_back({fmt::format("{}.jpg", char('a' + i)), [&calls, &c, i] {
                             ++calls[static_cast<std::size_t>(i)];
                             return i == 2 ? c.third() : pattern(100, static_cast<unsigned>(i));
                           }});
      }
      EXPECT_TRUE(c.check([&] { zip::write_archive(dir / "out.zip", entries); }));
      EXPECT_EQ(calls, (std::vector<int>{1, 1, 1, 0, 0}));
      EXPECT_EQ(files_in(dir.path()), existing ? 1u : 0u);
      if (existing) {
        EXPECT_EQ(fs::read_file(dir / "out.zip"), older);
      }
    }
  }
}

TEST(ZipWrite, RefusesWhatCannotBeStoredBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty name", {"a", ""}, "ZIP entry name \"\" is empty"},
      {"NUL byte", {std::string("a\0b", 3)}, "ZIP entry name \"a\\x00b\" holds a NUL byte"},
      {"too long",
       {std::string(65'536, 'n')},
       fmt::format("ZIP entry name \"{}\" has 65536 bytes, more than 65535", std::string(80, 'n'))},
      // Each entry of a name beyond the first needs another name of its length.
      {"'/' twice",
       {"/", "/"},
       "ZIP entry name \"/\" is given more often than an archive can take"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    int calls = 0;
    std::vector<Entry> entries;
    for (const std::string& name : c.names) {
      entries.push_back({name, [&calls] {
                           ++calls;
                           return std::string("x");
                         }});
    }
    EXPECT_TRUE(fails_with([&] { zip::write_archive(dir / "out.zip", entries); },
                           ErrorKind::ValueError, c.message));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(files_in(dir.path()), 0u);
  }
  // The longest name that fits is written.
  TestDir dir;
  const std::string longest(65'535, 'n');
  zip::write_archive(dir / "long.zip", {entry(longest, "x")});
  EXPECT_EQ(zip::entry_names(dir / "long.zip"), std::vector<std::string>{longest});
}

TEST(ZipWrite, TargetsThatCannotTakeAnArchive) {
  TestDir dir;
  stdfs::create_directories(dir / "folder");
  int calls = 0;
  const std::vector<Entry> entries = {{"a", [&calls] {
                                         ++calls;
                                         return std::string("x");
                                       }}};
  EXPECT_TRUE(fails_with([&] { zip::write_archive(dir / "missing" / "out.zip", entries); },
                         ErrorKind::OSError,
                         fs::os_error_text(ENOENT, dir / "missing" / "out.zip")));
  EXPECT_TRUE(fails_with([&] { zip::write_archive(dir / "folder", entries); }, ErrorKind::OSError,
                         fs::os_error_text(EISDIR, dir / "folder")));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(files_in(dir.path()), 1u);
}

// ZIP64 begins beyond 65,535 entries: the end record's count is saturated and
// the real one is in the ZIP64 records, which every reader must follow.
class ZipManyEntries : public ::testing::Test {
 protected:
  static constexpr std::size_t COUNT = 65'537;

  static void SetUpTestSuite() {
    s_dir = new fs::TempDir("quenlo_zip64_");
    s_entries = new std::vector<Entry>();
    for (std::size_t i = 0; i < COUNT; ++i) {
      s_entries->push_back(entry(fmt::format("{:06}.txt", i), std::to_string(i * 7)));
    }
    zip::write_archive(path(), *s_entries);
  }
  static void TearDownTestSuite() {
    delete s_entries;
    delete s_dir;
  }
  static stdfs::path path() { return s_dir->path() / "many.zip"; }

  static inline fs::TempDir* s_dir = nullptr;
  static inline std::vector<Entry>* s_entries = nullptr;
};

TEST_F(ZipManyEntries, OurReaderListsThemAllInOrder) {
  EXPECT_EQ(zip::entry_names(path()), names_of(*s_entries));
  const std::string bytes = fs::read_file(path());
  const std::string_view tail = std::string_view(bytes).substr(bytes.size() - 42);
  EXPECT_EQ(tail.substr(0, 4), "PK\x06\x07") << "ZIP64 end locator";
  const auto end = io::ByteReader(tail.substr(20)).read<EndRecord>();
  EXPECT_EQ(end.total_entries, 0xFFFF);
}

TEST_F(ZipManyEntries, PythonReadsThemAll) {
  expect_python_reads(path(), *s_entries);
}

TEST_F(ZipManyEntries, UnzipTestsThemAll) {
  const auto test = run_outside({"unzip", "-tqq", path().string()});
  if (!test) GTEST_SKIP() << "unzip is not installed";
  EXPECT_EQ(test->returncode, 0);
  const auto names = run_outside({"zipinfo", "-1", path().string()});
  ASSERT_TRUE(names);
  std::string expected;
  for (const Entry& e : *s_entries) expected += e.name + "\n";
  EXPECT_EQ(names->out, expected);
}

std::string small_archive() {
  TestDir dir;
  zip::write_archive(dir / "small.zip",
                     {entry("one.jpg", "1"), entry("two/2.jpg", "22"), entry("three.jpg", "")});
  return fs::read_file(dir / "small.zip");
}

const std::vector<std::string> SMALL_NAMES = {"one.jpg", "two/2.jpg", "three.jpg"};

TEST(ZipEntryNames, FilesThatAreNoArchive) {
  TestDir dir;
  stdfs::create_directories(dir / "folder");
  const std::string archive = small_archive();
  const std::size_t end_at = archive.size() - 22;
  const std::size_t directory_at = archive.find("PK\x01\x02");
  std::string wrong_count = archive;
  wrong_count[end_at + 8] = 4;   // entries on this disk
  wrong_count[end_at + 10] = 4;  // entries in all: 4 of 3
  std::string bad_signature = archive;
  bad_signature[directory_at + 2] = 'X';
  std::string no_zip64 = archive;
  no_zip64.replace(directory_at + 20, 4, "\xff\xff\xff\xff");  // a size kept in a ZIP64 field
  std::string long_name = archive;
  long_name[directory_at + 29] = 0x7F;  // the first name runs past the directory
  struct Case {
    const char* name;
    std::optional<std::string> content;  // absent: no file
    ErrorKind kind;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, ErrorKind::OSError, ""},
      {"empty file", "", ErrorKind::ParseError, "Not a zip archive"},
      {"text", "just some words, with no end record\n", ErrorKind::ParseError, "Not a zip archive"},
      {"cut short", archive.substr(0, 60), ErrorKind::ParseError, "Not a zip archive"},
      {"count beyond the directory", wrong_count, ErrorKind::ParseError,
       "Zip archive inconsistent"},
      {"no directory where it should be", bad_signature, ErrorKind::ParseError,
       "Not a zip archive"},
      {"name beyond the directory", long_name, ErrorKind::ParseError, "Zip archive inconsistent"},
      {"no ZIP64 field", no_zip64, ErrorKind::ParseError, "a ZIP64 field is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path path = dir / fmt::format("{}.zip", c.name);
    if (c.content) dir.write(path.filename().string(), *c.content);
    const std::string message =
        c.kind == ErrorKind::OSError
            ? fs::os_error_text(ENOENT, path)
            : fmt::format("Not a ZIP archive: {}: {}", path.string(), c.reason);
    EXPECT_TRUE(fails_with([&] { zip::entry_names(path); }, c.kind, message));
    if (c.content) {
      EXPECT_TRUE(fails_with([&] { zip::entry_names_of_bytes(*c.content, "upload"); }, c.kind,
                             fmt::format("Not a ZIP archive: upload: {}", c.reason)));
    }
  }
  EXPECT_TRUE(fails_with([&] { zip::entry_names(dir / "folder"); }, ErrorKind::OSError,
                         fs::os_error_text(EISDIR, dir / "folder")));
}

// Every cut and every damaged byte of an archive gives either names or a
// clean ParseError; a cut never gives other names than the whole.
TEST(ZipEntryNames, EveryPrefixAndEveryFlippedByteGivesNamesOrAParseError) {
  const std::string archive = small_archive();
  EXPECT_EQ(zip::entry_names_of_bytes(archive), SMALL_NAMES);
  const auto check = [](std::string_view bytes, bool prefix) {
    try {
      const std::vector<std::string> names = zip::entry_names_of_bytes(bytes);
      if (prefix) {
        EXPECT_EQ(names, SMALL_NAMES);
      }
    } catch (const QuenloError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ParseError) << e.what();
      EXPECT_EQ(std::string_view(e.what()).substr(0, 29), "Not a ZIP archive: <memory>: ");
    }
  };
  for (std::size_t size = 0; size < archive.size(); ++size) {
    SCOPED_TRACE(fmt::format("first {} bytes", size));
    check(std::string_view(archive).substr(0, size), true);
  }
  for (std::size_t at = 0; at < archive.size(); ++at) {
    SCOPED_TRACE(fmt::format("byte {} flipped", at));
    std::string damaged = archive;
    damaged[at] = static_cast<char>(damaged[at] ^ 0xFF);
    check(damaged, false);
  }
}

}  // namespace
}  // namespace quenlo_tools
