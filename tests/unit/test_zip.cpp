// ZIP archives: what we write has libzip's bytes, which the archives uploaded
// before hold (sets of entries, ZIP64 by count, size and offset), from any
// position a reader starts at; it reads back the same in our reader, Python's
// zipfile and unzip; every header field that could carry the clock, the user
// or the file system is fixed; one entry's bytes live at a time; bytes that
// changed after planning are refused; a failure leaves no file; and damaged
// or foreign files give a clean error.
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
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/byte_reader.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/endian.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/support/subprocess.hpp"
#include "quenlo_tools/support/text.hpp"
#include "quenlo_tools/support/zip.hpp"
#include "support/expect_error.hpp"
#include "support/test_dir.hpp"
#include "support/zip_oracle.hpp"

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

// CRC-32 bit by bit, as the format defines it.
std::uint32_t crc_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

using zip::records::CentralHeader;
using zip::records::LocalHeader;
using EndRecord = zip::records::EndOfCentralDirectory;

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
    e.name = reader.bytes(e.local.fields.name_length);
    reader.skip(e.local.fields.extra_length);
    e.data = reader.bytes(e.local.fields.compressed_size);
  }
  for (std::size_t i = 0; i < out.entries.size(); ++i) {
    StoredEntry& e = out.entries[i];
    e.central = reader.read<CentralHeader>();
    e.central_name = reader.bytes(e.central.fields.name_length);
    reader.skip(e.central.fields.extra_length + e.central.comment_length);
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
    EXPECT_EQ(e.local.fields.version_needed, needed);
    EXPECT_EQ(e.local.fields.flags, flags);
    EXPECT_EQ(e.local.fields.method, 0);
    EXPECT_EQ(e.local.fields.time, 0x0000);
    EXPECT_EQ(e.local.fields.date, 0x0021);
    EXPECT_EQ(e.local.fields.crc32, crc_of(content));
    EXPECT_EQ(e.local.fields.compressed_size, content.size());
    EXPECT_EQ(e.local.fields.uncompressed_size, content.size());
    EXPECT_EQ(e.local.fields.extra_length, 0);
    EXPECT_EQ(e.name, entries[i].name);
    EXPECT_TRUE(e.data == content);

    EXPECT_EQ(e.central.signature, 0x02014b50u);
    EXPECT_EQ(e.central.version_made_by >> 8, 3) << "made by Unix";
    EXPECT_EQ(e.central.version_made_by, archive.entries[0].central.version_made_by);
    EXPECT_EQ(e.central.fields.version_needed, needed);
    EXPECT_EQ(e.central.fields.flags, flags);
    EXPECT_EQ(e.central.fields.method, 0);
    EXPECT_EQ(e.central.fields.time, 0x0000);
    EXPECT_EQ(e.central.fields.date, 0x0021);
    EXPECT_EQ(e.central.fields.crc32, e.local.fields.crc32);
    EXPECT_EQ(e.central.fields.compressed_size, content.size());
    EXPECT_EQ(e.central.fields.uncompressed_size, content.size());
    EXPECT_EQ(e.central.fields.extra_length, 0);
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

// Names given more than once, among them names whose UTF-8 flag a stand-in
// of the same length would not share (libzip takes each name once; the
// oracle enters repeats under stand-ins and writes the names back).
std::vector<Entry> repeated_entries() {
  return {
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
}

// An outside program's run, absent when the program is not installed.
std::optional<subprocess::Outcome> run_outside(const std::vector<std::string>& args) {
  subprocess::RunOptions options;
  options.capture_stdout = true;
  subprocess::Outcome outcome = subprocess::run(args, options);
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

// The whole archive a plan gives, read from its start.
std::string planned_bytes(const zip::Plan& plan) {
  const auto source = plan.open();
  return source->read_up_to(source->size());
}

// libzip's archive of `entries`: the bytes every archive of ours must have.
std::string libzip_bytes(const std::vector<Entry>& entries) {
  TestDir dir;
  fixtures::write_archive_with_libzip(dir / "libzip.zip", entries);
  return fs::read_file(dir / "libzip.zip");
}

// Where two archives first differ, for a failure message.
std::string first_difference(std::string_view ours, std::string_view theirs) {
  const auto at = std::mismatch(ours.begin(), ours.end(), theirs.begin(), theirs.end());
  return fmt::format("sizes {} and {}, first difference at byte {}", ours.size(), theirs.size(),
                     at.first - ours.begin());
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

// A name given twice is written twice, each header with its own name;
// readers asked for the name take the later entry.
TEST(ZipWrite, RepeatedNamesAreAllWrittenAndTheLaterOneWins) {
  TestDir dir;
  const std::vector<Entry> entries = repeated_entries();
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
// producer runs once to plan the archive and once to write it, in order, and
// when it runs, the bytes of the other entries are gone.
TEST(ZipWrite, ProducersRunToPlanAndToWriteWithOneEntryInMemory) {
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
      live_before[i] =
          std::max(live_before[i], allocated_bytes() - std::min(baseline, allocated_bytes()));
      return pattern(ENTRY_SIZE, static_cast<std::uint32_t>(i));
    };
  }
  zip::write_archive(dir / "big.zip", entries);

  EXPECT_EQ(calls, std::vector<int>(COUNT, 2));
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));
  for (std::size_t i = 0; i < COUNT; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(live_before[i], ENTRY_SIZE + (2 << 20)) << "bytes of another entry are still held";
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
         interrupt::throw_if_interrupted();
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

TEST(ZipWrite, RefusesWhatCannotBeStoredBeforeAnyProducerRuns) {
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
  // The longest name that fits is written, and so is any name given twice
  // (libzip could not be made to take "/" twice).
  TestDir dir;
  const std::string longest(65'535, 'n');
  zip::write_archive(dir / "long.zip", {entry(longest, "x"), entry("/", ""), entry("/", "")});
  EXPECT_EQ(zip::entry_names(dir / "long.zip"), (std::vector<std::string>{longest, "/", "/"}));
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
                         ErrorKind::OSError, fs::os_error_text(ENOENT, dir / "missing")));
  EXPECT_TRUE(fails_with([&] { zip::write_archive(dir / "folder", entries); }, ErrorKind::OSError,
                         fs::os_error_text(EISDIR, dir / "folder")));
  EXPECT_EQ(files_in(dir.path()), 1u);
}

// Names that libzip flags UTF-8 and names it does not, at the edges of the
// form: overlong forms, surrogates, lead bytes of 5 and 6 bytes, cut or
// broken sequences.
std::vector<std::string> names_at_the_edges_of_utf8() {
  return {"\x01",
          "\x7f",
          "a\xc3\xa9",
          "\xc3",
          "\xc0\x80",
          "\xc1\xbf",
          "\xc2\x80",
          "\xe0\x80\x80",
          "\xed\xa0\x80",
          "\xef\xbf\xbf",
          "\xf0\x80\x80\x80",
          "\xf4\x90\x80\x80",
          "\xf7\xbf\xbf\xbf",
          "\xf8\x88\x80\x80\x80",
          "\xfc\x84\x80\x80\x80\x80",
          "\xfe",
          "\xff",
          "\x80",
          "\xbf",
          "\xe2\x82",
          "\xe2\x28\xa1",
          "\xc3\xa9\xff",
          "\xc3\xa9/",
          "dir/\xc3\xa9/"};
}

// Names taken at random from bytes that are mostly beyond ASCII, so that
// many are in the form of UTF-8 and many are not. Of two bytes and more: the
// oracle needs room for stand-ins of the names it is given again.
std::vector<std::string> random_names(std::size_t count) {
  std::mt19937 random(20240601);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name(2 + random() % 5, ' ');
    for (char& c : name) {
      const unsigned r = random() % 10;
      const unsigned byte = r < 2   ? 0x21 + random() % 0x5E   // ASCII
                            : r < 6 ? 0x80 + random() % 0x40   // continuation
                                    : 0xC0 + random() % 0x40;  // lead
      c = static_cast<char>(byte == '/' ? 'x' : byte);
    }
    names.push_back(std::move(name));
  }
  return names;
}

std::vector<Entry> entries_named(const std::vector<std::string>& names) {
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < names.size(); ++i) {
    entries.push_back(entry(names[i], pattern(i % 7, static_cast<std::uint32_t>(i))));
  }
  return entries;
}

// Our writer against libzip on sets of entries, byte for byte: the plan read
// from its start, and the file written from it.
TEST(ZipOracle, TheWriterGivesLibzipsBytes) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  std::vector<Entry> zero_length;
  for (const char* name : {"a.jpg", "b.jpg", "folder/", "c.jpg"})
    zero_length.push_back(entry(name, ""));
  std::vector<Entry> sizes_around_reads;
  for (const std::size_t size : {1u, 4095u, 4096u, 8191u, 8192u, 8193u, 65536u, 262'145u}) {
    sizes_around_reads.push_back(
        entry(fmt::format("{}.jpg", size), pattern(size, static_cast<std::uint32_t>(size))));
  }
  const std::vector<Case> cases = {
      {"no entries", {}},
      {"one entry", {entry("a.jpg", "abc")}},
      {"the sample entries", sample_entries()},
      {"repeated names", repeated_entries()},
      {"zero-length entries", zero_length},
      {"sizes around libzip's reads and our buffers", sizes_around_reads},
      {"names at the edges of UTF-8", entries_named(names_at_the_edges_of_utf8())},
      {"random names", entries_named(random_names(3000))},
      {"the longest name", {entry(std::string(65'535, 'n'), "x"), entry("b", "y")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = libzip_bytes(c.entries);
    const std::string planned = planned_bytes(zip::Plan(c.entries));
    EXPECT_TRUE(planned == expected) << first_difference(planned, expected);
    TestDir dir;
    zip::write_archive(dir / "ours.zip", c.entries);
    const std::string written = fs::read_file(dir / "ours.zip");
    EXPECT_TRUE(written == expected) << first_difference(written, expected);
  }
}

// ZIP64 by count: 65,535 entries still fit the end record (its count says
// 0xFFFF, and libzip adds nothing); from 65,536 on the ZIP64 end records hold
// the count.
TEST(ZipOracle, EntryCountsAroundTheZip64Mark) {
  for (const std::size_t count : {65'535u, 65'536u}) {
    SCOPED_TRACE(count);
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < count; ++i) {
      entries.push_back(entry(fmt::format("{:06}.txt", i), i % 3 == 0 ? "" : std::to_string(i)));
    }
    const std::string expected = libzip_bytes(entries);
    const std::string planned = planned_bytes(zip::Plan(entries));
    EXPECT_TRUE(planned == expected) << first_difference(planned, expected);
    EXPECT_EQ(planned.find("PK\x06\x06") != std::string::npos, count > 65'535);
  }
}

// The places a reader may start from: a resume starts at the server's
// offset, anywhere.
struct Position {
  std::string name;
  std::uint64_t at;
};

// Reads `source` from `at` to its end in reads of `step` bytes.
std::string read_from(io::ByteSource& source, std::uint64_t at, std::size_t step) {
  source.seek(at);
  std::string out;
  std::string buffer(step, '\0');
  while (true) {
    const std::size_t got = source.read(buffer.data(), step);
    if (got == 0) break;
    out.append(buffer, 0, got);
  }
  return out;
}

TEST(ZipPlan, ReadsFromAnyPositionInAnyStepsGiveLibzipsBytes) {
  std::vector<Entry> entries = sample_entries();
  entries.push_back(entry("last.jpg", pattern(70'000, 9)));
  const std::string expected = libzip_bytes(entries);
  const StoredArchive stored = read_stored(expected);
  const std::uint64_t second = stored.entries[1].central.local_header_offset;
  const std::uint64_t third = stored.entries[2].central.local_header_offset;
  const std::uint64_t directory = expected.find("PK\x01\x02");
  const std::vector<Position> positions = {
      {"the start", 0},
      {"inside a local header", third + 7},
      {"inside a name", third + 31},
      {"the first byte of an entry's data", third + 30 + stored.entries[2].name.size()},
      {"inside an entry's data", third + 30 + stored.entries[2].name.size() + 5000},
      {"an entry boundary", third},
      {"the boundary after a zero-length entry", second + 30 + stored.entries[1].name.size()},
      {"the central directory", directory},
      {"inside the central directory", directory + 100},
      {"inside the end record", expected.size() - 9},
      {"the end", expected.size()},
      {"beyond the end", expected.size() + 10},
  };
  std::unique_ptr<io::ByteSource> source;
  {
    const zip::Plan plan(entries);
    ASSERT_EQ(plan.size(), expected.size());
    source = plan.open();
  }  // a source needs no plan to live
  for (const Position& p : positions) {
    for (const std::size_t step : {1u, 7u, 4093u, 65'537u, 1u << 20}) {
      SCOPED_TRACE(fmt::format("{} ({}), reads of {}", p.name, p.at, step));
      const std::string got = read_from(*source, p.at, step);
      EXPECT_TRUE(got == (p.at < expected.size() ? expected.substr(p.at) : ""))
          << first_difference(got, expected.substr(std::min<std::size_t>(p.at, expected.size())));
    }
  }
  // Every position, a short read.
  for (std::uint64_t at = 0; at < expected.size(); ++at) {
    source->seek(at);
    const std::string got = source->read_up_to(97);
    if (got != expected.substr(at, 97)) {
      ADD_FAILURE() << "a read of 97 bytes at " << at;
      break;
    }
  }
}

// Several readers of one plan at once, one per thread, each in steps of its
// own: the same bytes for each.
TEST(ZipPlan, ReadersOnSeveralThreadsAtOnce) {
  std::vector<Entry> entries;
  for (int i = 0; i < 40; ++i) {
    entries.push_back(entry(fmt::format("{}.jpg", i), pattern(10'000 + i * 997, i)));
  }
  const std::string expected = libzip_bytes(entries);
  const zip::Plan plan(entries);
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      const auto source = plan.open();
      got[t] = read_from(*source, 0, 1000 + t * 3331);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < got.size(); ++t) {
    EXPECT_TRUE(got[t] == expected) << "thread " << t;
  }
}

// Bytes in memory of a given size, produced without holding them: `at`
// gives the byte at each position. For entries of gigabytes.
class GeneratedSource final : public io::ByteSource {
 public:
  GeneratedSource(std::uint64_t size, std::function<char(std::uint64_t)> at = {})
      : m_size(size), m_at(std::move(at)) {}
  std::size_t read(void* out, std::size_t size) override {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes_left()));
    auto* to = static_cast<char*>(out);
    if (m_at) {
      for (std::size_t i = 0; i < n; ++i) to[i] = m_at(m_pos + i);
    } else {
      std::memset(to, 0, n);
    }
    m_pos += n;
    return n;
  }
  void seek(std::uint64_t offset) override { m_pos = offset; }
  std::uint64_t tell() const override { return m_pos; }
  std::uint64_t size() const override { return m_size; }

 private:
  std::uint64_t m_size;
  std::function<char(std::uint64_t)> m_at;
  std::uint64_t m_pos = 0;
};

Entry zeros(std::string name, std::uint64_t size) {
  return {std::move(name), nullptr, [size] { return std::make_unique<GeneratedSource>(size); }};
}

// ZIP64 by size and offset, on entries given as streams so that no 4 GiB are
// ever held: an entry over 4 GiB, one of exactly 0xFFFFFFFF bytes beyond
// 4 GiB, a folder after them. The expected header bytes are libzip's for
// these entries (written once with the test below, whose sparse file takes no
// disk). Only headers are read here: the entries' bytes are made, summed and
// let go by the plan, about 8 GiB of them.
TEST(ZipPlan, HeadersOfEntriesOf4GiBAsLibzipWritesThem) {
  const zip::Plan plan({zeros("a", 0x1'0000'0000), zeros("b", 0xFFFF'FFFF), zeros("c/", 0)});
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {0,
       "504b03042d0000000000000021008def02d2ffffffffffffffff010014006101"
       "00100000000000010000000000000001000000"},
      {4294967347,
       "504b03042d00000000000000210000000000ffffffffffffffff010004006201"
       "000000"},
      {8589934677, "504b03041400000000000000210000000000000000000000000002000000632f"},
      {8589934709,
       "504b01023f032d0000000000000021008def02d2ffffffffffffffff01001400"
       "0000000000000000a48100000000610100100000000000010000000000000001"
       "000000504b01023f032d00000000000000210000000000ffffffffffffffff01"
       "001c000000000000000000a481ffffffff6201001800ffffffff00000000ffff"
       "ffff000000003300000001000000504b01023f032d0000000000000021000000"
       "0000000000000000000002000c000000000000000000a481ffffffff632f0100"
       "08005500000002000000504b06062c000000000000002d002d00000000000000"
       "000003000000000000000300000000000000ca00000000000000750000000200"
       "0000504b0607000000003f0100000200000001000000504b0506000000000300"
       "0300ca000000ffffffff0000"},
  };
  EXPECT_EQ(plan.size(), 8589934709u + 300u);
  const auto source = plan.open();
  for (const auto& [at, bytes] : expected) {
    SCOPED_TRACE(at);
    source->seek(at);
    EXPECT_EQ(hex(source->read_up_to(bytes.size() / 2)), bytes);
  }
}

// The same against libzip itself, for every rule of ZIP64 fields that its
// archives show: sizes and offsets just below, at and beyond 0xFFFFFFFF.
// About 60 GiB go through both writers: run it by hand with
// --gtest_also_run_disabled_tests after a change to the headers.
TEST(ZipOracle, DISABLED_Zip64FieldsOfHugeEntriesAsLibzipWritesThem) {
  const std::vector<std::vector<std::pair<const char*, std::uint64_t>>> cases = {
      {{"x", 0xFFFF'FFFE}},
      {{"x", 0xFFFF'FFFF}},
      {{"x", 0x1'0000'0000}},
      {{"x", 0xFFFF'FFDF}},                      // the central directory just below 4 GiB
      {{"x", 0xFFFF'FFE0}},                      // ... at 0xFFFFFFFF
      {{"x", 0xFFFF'FFE0}, {"y", 0}, {"z", 5}},  // a local header at 0xFFFFFFFF
      {{"a", 5}, {"x", 0x1'0000'0000}, {"y", 7}},
      {{"a", 0x1'0000'0000}, {"b", 0x1'0000'0000}},
      {{"a", 0xFFFF'FFFF}, {"b", 0xFFFF'FFFF}, {"c", 1}},
      {{"x", 0xFFFF'FFE0}, {"y", 0x1'0000'0000}, {"d/", 0}},
  };
  for (const auto& c : cases) {
    std::vector<Entry> entries;
    std::string name;
    for (const auto& [entry_name, size] : c) {
      entries.push_back(zeros(entry_name, size));
      name += fmt::format("{}:{:#x} ", entry_name, size);
    }
    SCOPED_TRACE(name);
    TestDir dir;
    fixtures::write_archive_with_libzip(dir / "libzip.zip", entries);
    io::FileSource theirs((dir / "libzip.zip").string());
    const zip::Plan plan(entries);
    const auto ours = plan.open();
    ASSERT_EQ(ours->size(), theirs.size());
    std::string a, b;
    std::uint64_t at = 0;
    while (true) {
      a = ours->read_up_to(1 << 24);
      b = theirs.read_up_to(1 << 24);
      if (a != b) {
        ADD_FAILURE() << "differs within the 16 MiB from " << at << ": " << first_difference(a, b);
        break;
      }
      if (a.empty()) break;
      at += a.size();
    }
  }
}

// The file an entry comes from changed between planning and reading: the
// reader says which entry and what changed rather than send other bytes
// than the headers announce. Whole entries are checked before any of their
// bytes are given; streams, before their last byte is.
TEST(ZipPlan, BytesThatChangedAfterPlanningAreRefused) {
  struct Case {
    const char* name;
    Entry changing;  // gives other bytes from its second call on
    std::string message;
  };
  auto calls = std::make_shared<int>(0);
  const auto content = [calls](std::string first, std::string later) {
    return [calls, first, later] { return (*calls)++ == 0 ? first : later; };
  };
  const auto stream = [calls](std::uint64_t first, std::uint64_t later, char byte) {
    return [calls, first, later, byte]() -> std::unique_ptr<io::ByteSource> {
      if ((*calls)++ == 0) return std::make_unique<GeneratedSource>(first);
      return std::make_unique<GeneratedSource>(
          later, [first, byte](std::uint64_t at) { return at + 1 == first ? byte : '\0'; });
    };
  };
  const std::vector<Case> cases = {
      {"longer",
       {"b.jpg", content("0123456789", "0123456789+"), {}, "photos/b.jpg"},
       "ZIP entry b.jpg from photos/b.jpg changed after the archive was planned: 11 bytes, "
       "planned 10"},
      {"other bytes",
       {"b.jpg", content("0123456789", "0123456780"), {}, "photos/b.jpg"},
       fmt::format("ZIP entry b.jpg from photos/b.jpg changed after the archive was planned: "
                   "its bytes have the CRC-32 {:08x}, planned {:08x}",
                   crc_of("0123456780"), crc_of("0123456789"))},
      {"a stream, shorter",
       {"b.bin", nullptr, stream(300'000, 299'999, '\0')},
       "ZIP entry b.bin changed after the archive was planned: 299999 bytes, planned 300000"},
      {"a stream, its last byte other",
       {"b.bin", nullptr, stream(300'000, 300'000, 'x')},
       fmt::format("ZIP entry b.bin changed after the archive was planned: its bytes have the "
                   "CRC-32 {:08x}, planned {:08x}",
                   crc_of(std::string(299'999, '\0') + "x"), crc_of(std::string(300'000, '\0')))},
  };
  for (const Case& c : cases) {
    for (const bool from_inside : {false, true}) {
      SCOPED_TRACE(
          fmt::format("{}, read from {}", c.name, from_inside ? "inside it" : "the start"));
      *calls = 0;
      const zip::Plan plan({entry("a.jpg", "first"), c.changing, entry("c.jpg", "third")});
      const auto source = plan.open();
      const std::uint64_t data_at = 40 + 30 + c.changing.name.size();
      if (from_inside) {
        source->seek(data_at + 3);
      } else {
        // Everything before the changed entry comes as planned.
        EXPECT_EQ(source->read_up_to(data_at).size(), data_at);
      }
      EXPECT_TRUE(fails_with([&] { source->read_up_to(source->size()); }, ErrorKind::ChecksumError,
                             c.message));
    }
  }
}

TEST(ZipPlan, CtrlCEndsReading) {
  const zip::Plan plan({entry("a.jpg", pattern(100'000, 1)), entry("b.jpg", "b")});
  const auto source = plan.open();
  const interrupt::InterruptScope scope;
  std::raise(SIGINT);
  EXPECT_TRUE(
      fails_with([&] { source->read_up_to(10); }, ErrorKind::Interrupted, "stopped by SIGINT"));
  EXPECT_EQ(source->read_up_to(10).size(), 10u) << "the next read goes on";
}

// ZIP64 by count, read back by every reader, and our writer's bytes against
// libzip's, read from inside the ZIP64 records.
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

TEST_F(ZipManyEntries, LibzipWritesTheSameAndEveryTailPositionReadsRight) {
  const std::string expected = libzip_bytes(*s_entries);
  const std::string ours = fs::read_file(path());
  ASSERT_TRUE(ours == expected) << first_difference(ours, expected);
  const zip::Plan plan(*s_entries);
  const auto source = plan.open();
  // The last central headers, the ZIP64 end record and locator, the end record.
  for (std::uint64_t at = expected.size() - 300; at <= expected.size(); ++at) {
    SCOPED_TRACE(at);
    EXPECT_TRUE(read_from(*source, at, 11) == expected.substr(at));
  }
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
