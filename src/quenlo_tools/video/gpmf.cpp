/*
 * Reads a flat GPMF stream item by item and gathers its GPS readings into records. Reader::run
 * reads an item header, gives the payload to the handler for its key, then steps over the padding.
 * Handlers share state through the Reader: the scale table and the TYPE wait there for later
 * points, and the current record fills up until the next DVID or the end of the data closes it.
 * SCAL, and for GPS9 also TYPE, must therefore come before the points that need them. GPS9 samples
 * carry their own times, while GPS5 points get theirs from a separate call to interpolate_times.
 */
#include "quenlo_tools/video/gpmf.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/byte_reader.hpp"
#include "quenlo_tools/support/endian.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::video::gpmf {
namespace {

[[noreturn]] void fail(const std::string& message) {
  throw QuenloError(ErrorKind::ParseError, message);
}

struct ItemHeader {
  std::array<char, 4> key;
  io::u8 type;
  io::u8 size;
  io::ub16 repeat;
};
// The header is read straight into the struct, so any padding between the fields would misplace
// them.
static_assert(sizeof(ItemHeader) == 8);

// The raw integers of one point, each still to be divided by the divisor at its position: lat by
// divisor 0, up to s3d by divisor 4.
struct GPS5Element {
  io::ib32 lat;
  io::ib32 lon;
  io::ib32 alt;
  io::ib32 spd;
  io::ib32 s3d;
};
static_assert(sizeof(GPS5Element) == 20);

enum class Action { none, dvid, scal, type, gpsu, gpsf, gps5, gps9 };

struct KeyAction {
  std::string_view key;
  Action action;
};

// A key without an entry here is skipped by its length. A new key needs an entry, an Action and a
// case in Reader::run.
constexpr KeyAction KEY_ACTIONS[] = {
    {"DVID", Action::dvid}, {"SCAL", Action::scal}, {"TYPE", Action::type}, {"GPSU", Action::gpsu},
    {"GPSF", Action::gpsf}, {"GPS5", Action::gps5}, {"GPS9", Action::gps9},
};

Action action_of(const std::array<char, 4>& key) {
  const std::string_view k(key.data(), key.size());
  for (const KeyAction& a : KEY_ACTIONS) {
    if (a.key == k) return a.action;
  }
  return Action::none;
}

template <class T>
double big_endian_number(const char* bytes) {
  io::EndianField<T, std::endian::big> field;
  // Copied because a field inside an element may start at any address, aligned or not. The
  // conversion to double is exact up to 2^53; larger 64-bit integers are rounded.
  std::memcpy(&field, bytes, sizeof field);
  return static_cast<double>(field.value());
}

// One field of a complex element: its TYPE character, its size, and how its
// bytes become a number.
struct FieldType {
  char type;
  std::size_t size;
  double (*number)(const char* bytes);
};

// The size of an entry must equal that of its T, because the function copies sizeof T bytes
// without looking at the size given here.
constexpr FieldType FIELD_TYPES[] = {
    {'b', 1, &big_endian_number<std::int8_t>},  {'B', 1, &big_endian_number<std::uint8_t>},
    {'s', 2, &big_endian_number<std::int16_t>}, {'S', 2, &big_endian_number<std::uint16_t>},
    {'l', 4, &big_endian_number<std::int32_t>}, {'L', 4, &big_endian_number<std::uint32_t>},
    {'j', 8, &big_endian_number<std::int64_t>}, {'J', 8, &big_endian_number<std::uint64_t>},
    {'f', 4, &big_endian_number<float>},        {'d', 8, &big_endian_number<double>},
};

const FieldType* field_type(char type) {
  for (const FieldType& f : FIELD_TYPES) {
    if (f.type == type) return &f;
  }
  return nullptr;
}

// The fields of a GPS9 sample, by their position in its TYPE.
enum GPS9Field : std::size_t { LAT, LON, ALT, SPD, S3D, DAYS, SECS, DOP, FIX, GPS9_FIELDS };

// Each element is at most 255 bytes and each field at least 1: a longer TYPE
// can never match, and keeping more of it would only hold memory.
constexpr std::size_t MAX_TYPE_LENGTH = 256;

// GPS9 days count from here; up to the end of year 9999, as capture times.
constexpr DateTime GPS9_EPOCH{std::chrono::sys_days{std::chrono::year{2000} / 1 / 1}};
// The 8000 years from 2000 to 10000 have 2'921'940 days (365.2425 on average). The limit itself is
// excluded.
constexpr double GPS9_MAX_SECONDS = 2'921'940.0 * 86400;

// Good for one run: it reads the source to its end and moves the records out. The source is held
// by reference and must outlive the Reader.
class Reader {
 public:
  explicit Reader(io::ByteSource& source) : m_source(source) {}

  std::vector<GPSRecord> run() {
    for (;;) {
      ItemHeader h;
      // A header cut short ends the stream just as no bytes at all do.
      if (m_source.read(&h, sizeof h) < sizeof h) break;  // the data ends
      if (h.type == 0) {                                  // a container: its items follow
        // Only the header of the container has been read, so the next round meets its first child.
        // A new stream drops the TYPE but keeps the scale table, where a SCAL replaces just the
        // positions it has elements for.
        if (std::string_view(h.key.data(), h.key.size()) == "STRM") m_type.reset();
        continue;
      }
      const Action action = action_of(h.key);
      // The points read after a DVID belong to the new record, so the old one is closed first.
      if (action == Action::dvid) finish_record();
      const std::uint64_t total = std::uint64_t{h.size} * h.repeat;
      switch (action) {
        case Action::scal:
          read_elements(h, [&](std::string_view e, std::size_t i) { set_divisor(e, i); });
          break;
        case Action::type:
          // Starts from empty, so a second TYPE replaces the first. The elements within one TYPE
          // are joined, which makes nine elements of one byte equal to one element of nine.
          m_type.emplace();
          read_elements(h, [&](std::string_view e, std::size_t) {
            // Once 256 characters are held, substr(0, 0) adds nothing; the difference cannot go
            // below 0.
            m_type->append(e.substr(0, MAX_TYPE_LENGTH - m_type->size()));
          });
          break;
        case Action::gpsu:
          read_elements(h, [&](std::string_view e, std::size_t) { m_current.time = read_gpsu(e); });
          break;
        case Action::gpsf:
          read_elements(h, [&](std::string_view e, std::size_t) { m_current.fix = read_gpsf(e); });
          break;
        case Action::gps5:
          read_elements(h, [&](std::string_view e, std::size_t) { add_point(e); });
          break;
        case Action::gps9:
          // A GPS9 item without elements needs no TYPE and must not fail for lack of one. The
          // layout is the same for all elements of the item, so it is worked out once.
          if (h.repeat > 0) {
            const std::vector<const FieldType*> layout = gps9_layout(h.size);
            read_elements(h, [&](std::string_view e, std::size_t) { add_gps9_sample(e, layout); });
          }
          break;
        case Action::none:
        case Action::dvid:
          // A payload that runs past the end of the data shows up as a short header read in the
          // next round.
          m_source.seek(m_source.tell() + total);
          break;
      }
      // The handlers leave the source at the end of the payload, from where the padding is
      // counted: a total of 6 skips 2 bytes, a total of 8 skips none.
      if (total % 4 != 0) m_source.seek(m_source.tell() + (4 - total % 4));
    }
    // No DVID follows the last record to close it.
    finish_record();
    return std::move(m_records);
  }

 private:
  template <class F>
  void read_elements(const ItemHeader& h, F&& act) {
    // The size field is one byte, so 255 is the largest element. The buffer is used again for the
    // next element, so act must copy whatever it keeps.
    char buf[255];
    const std::string_view key(h.key.data(), h.key.size());
    for (std::size_t i = 0; i < h.repeat; ++i) {
      const std::size_t got = m_source.read(buf, h.size);
      if (got < h.size) {
        fail(fmt::format("{} element {} cut short: {} of {} bytes", key, i, got, unsigned{h.size}));
      }
      act(std::string_view(buf, got), i);
    }
  }

  void set_divisor(std::string_view element, std::size_t i) {
    io::ByteReader r(element, "SCAL");
    std::int64_t divisor = 0;
    if (element.size() == 2) {
      divisor = r.read<io::ib16>();
    } else if (element.size() == 4) {
      divisor = r.read<io::ib32>();
    } else {
      fail("unknown scal size");
    }
    // The table grows but does not shrink: after a SCAL of five elements, one of two elements
    // replaces divisors 0 and 1 and leaves 2 to 4 in force.
    if (m_divisors.size() <= i) m_divisors.resize(i + 1);
    m_divisors[i] = divisor;
  }

  static DateTime read_gpsu(std::string_view element) {
    // parse_gpsu quotes the text in its error message, so invalid bytes are turned away before it
    // is called.
    if (!text::is_valid_utf8(element)) fail("GPSU is not UTF-8");
    return parse_gpsu(element);
  }

  static std::uint32_t read_gpsf(std::string_view element) {
    if (element.size() != 4) {
      fail(fmt::format("GPSF element of {} bytes, expected 4", element.size()));
    }
    io::ByteReader r(element, "GPSF");
    return r.read<io::ub32>();
  }

  double divisor(std::size_t i, std::string_view key) const {
    if (i >= m_divisors.size() || !m_divisors[i]) {
      fail(fmt::format("{} needs scale divisor {} but no SCAL has set it", key, i));
    }
    // A floating-point division by 0 would not stop the program but put infinity or NaN into the
    // point.
    if (*m_divisors[i] == 0) fail(fmt::format("{} scale divisor {} is 0", key, i));
    return static_cast<double>(*m_divisors[i]);
  }

  void add_point(std::string_view element) {
    if (element.size() != sizeof(GPS5Element)) {
      fail(fmt::format("GPS5 element of {} bytes, expected 20", element.size()));
    }
    io::ByteReader r(element, "GPS5");
    const auto e = r.read<GPS5Element>();
    GPSPoint p;
    // A raw latitude of 473977210 with divisor 10000000 gives 47.397721 degrees.
    p.lat = e.lat / divisor(0, "GPS5");
    p.lon = e.lon / divisor(1, "GPS5");
    p.alt = e.alt / divisor(2, "GPS5");
    p.spd = e.spd / divisor(3, "GPS5");
    p.s3d = e.s3d / divisor(4, "GPS5");
    m_current.gps.push_back(p);
  }

  // The fields of the stream's TYPE, which must describe `element_size` bytes.
  std::vector<const FieldType*> gps9_layout(std::size_t element_size) const {
    if (!m_type) fail("GPS9 without a TYPE giving its layout");
    const std::string type = text::printable(*m_type);
    std::vector<const FieldType*> layout;
    std::size_t size = 0;
    for (const char c : *m_type) {
      const FieldType* f = field_type(c);
      if (f == nullptr) {
        fail(fmt::format("GPS9 TYPE '{}' has the unknown type '{}'", type,
                         text::printable(std::string_view(&c, 1))));
      }
      layout.push_back(f);
      size += f->size;
    }
    if (layout.size() < GPS9_FIELDS) {
      fail(fmt::format("GPS9 TYPE '{}' has {} fields, expected at least {}", type, layout.size(),
                       std::size_t{GPS9_FIELDS}));
    }
    // Fields after the ninth count too, although their values are not read. The TYPE "lllllllSS"
    // describes 7 * 4 + 2 * 2 = 32 bytes.
    if (size != element_size) {
      fail(fmt::format("GPS9 TYPE '{}' describes {} bytes, but its elements have {}", type, size,
                       element_size));
    }
    return layout;
  }

  void add_gps9_sample(std::string_view element, const std::vector<const FieldType*>& layout) {
    std::array<double, GPS9_FIELDS> v{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < GPS9_FIELDS; ++i) {
      // Needs no bounds test, because gps9_layout has made sure of nine fields that fit in the
      // element. With the TYPE "lllllllSS" the dilution of precision is read at byte 28 and the
      // fix at byte 30. Days, seconds and fix need a divisor like the rest.
      v[i] = layout[i]->number(element.data() + at) / divisor(i, "GPS9");
      at += layout[i]->size;
    }
    GPSPoint p;
    p.lat = v[LAT];
    p.lon = v[LON];
    p.alt = v[ALT];
    p.spd = v[SPD];
    p.s3d = v[S3D];
    p.time = gps9_time(v[DAYS], v[SECS]);
    p.dop = v[DOP];
    // Put as a negated condition so that NaN, which a floating-point field can hold, fails as
    // well. It must precede the cast below, which is undefined for a value that does not fit.
    if (!(v[FIX] >= 0 && v[FIX] <= 0xFFFF'FFFF && v[FIX] == std::floor(v[FIX]))) {
      fail(fmt::format("GPS9 fix {} is not a fix value", text::repr_double(v[FIX])));
    }
    p.fix = static_cast<std::uint32_t>(v[FIX]);
    m_current.gps9.push_back(p);
  }

  static DateTime gps9_time(double days, double seconds) {
    const double day_seconds = days * 86400;
    // NaN fails here too. The limits keep the microsecond counts near 2.5e17 at most, well within
    // 64 bits, so llround and the sum cannot overflow.
    if (!(day_seconds >= 0 && day_seconds < GPS9_MAX_SECONDS && seconds >= 0 &&
          seconds < GPS9_MAX_SECONDS && day_seconds + seconds < GPS9_MAX_SECONDS)) {
      fail(fmt::format("GPS9 time out of range: day {}, second {}", text::repr_double(days),
                       text::repr_double(seconds)));
    }
    // Each part on its own to the microsecond, so that the milliseconds of
    // the seconds field survive the large day count.
    return GPS9_EPOCH + Microseconds{std::llround(day_seconds * 1e6)} +
           Microseconds{std::llround(seconds * 1e6)};
  }

  void finish_record() {
    if (!m_current.gps.empty() || !m_current.gps9.empty()) {
      m_records.push_back(std::move(m_current));
    }
    // Without the reset, the time and fix of the closed record would carry over to the next one,
    // also when the record was dropped for having no points.
    m_current = GPSRecord{};
  }

  io::ByteSource& m_source;
  std::vector<std::optional<std::int64_t>> m_divisors;  // the scale table
  std::optional<std::string> m_type;                    // the stream's TYPE
  GPSRecord m_current;
  std::vector<GPSRecord> m_records;
};

}  // namespace

DateTime parse_gpsu(std::string_view text) {
  const auto bad = [&] { fail(fmt::format("bad GPSU time '{}'", text)); };
  // Twelve digits, the point and at least one fraction digit make 14. The length is tested first,
  // so that text[12] exists.
  if (text.size() < 14 || text[12] != '.') bad();
  const std::string_view digits = text.substr(0, 12);
  const std::string_view fraction = text.substr(13);
  if (!text::is_digits(digits) || fraction.size() > 6 || !text::is_digits(fraction)) bad();
  const auto two = [&](std::size_t at) {
    return static_cast<unsigned>((digits[at] - '0') * 10 + (digits[at + 1] - '0'));
  };
  std::uint32_t micros = 0;
  // The first fraction digit is worth 100'000 microseconds and each further one a tenth of that:
  // ".25" gives 200'000 + 50'000.
  std::uint32_t scale = 100'000;
  for (const char c : fraction) {
    micros += static_cast<std::uint32_t>(c - '0') * scale;
    scale /= 10;
  }
  const unsigned yy = two(0);
  const int year = static_cast<int>(yy <= 68 ? 2000 + yy : 1900 + yy);
  // Twelve digits can still name no real date, such as month 13; the result is then empty and
  // fails like malformed text.
  const auto t = make_datetime(year, two(2), two(4), two(6), two(8), two(10), micros);
  if (!t) bad();
  return *t;
}

std::vector<GPSRecord> parse_bin(io::ByteSource& source) {
  io::BufferedSource buffered(source);
  return Reader(buffered).run();
}

std::vector<GPSRecord> parse_bin(const std::string& path) {
  io::FileSource file(path);
  return parse_bin(file);
}

void interpolate_times(GPSRecord& frame, DateTime until) {
  // Comes before the count, so a record with GPS9 samples only and no GPSU fails too.
  if (!frame.time) throw QuenloError(ErrorKind::ValueError, "GPS record without GPSU time");
  const auto n = static_cast<std::int64_t>(frame.gps.size());
  if (n == 0) return;
  // (until - time) / n to the nearest microsecond, ties to even.
  const std::int64_t d = (until - *frame.time).count();
  // C++ division rounds toward zero, which the correction below turns into floor division for an
  // `until` before the record's time: -7 / 2 gives -3 remainder -1, corrected to -4 remainder 1.
  std::int64_t q = d / n;
  std::int64_t r = d % n;
  if (r < 0) {  // floor division
    q -= 1;
    r += n;
  }
  // r is now between 0 and n - 1, so 2 * r against n tells which neighbour is nearer. 10 / 4 is a
  // tie and stays at the even 2; 14 / 4 is a tie at 3 and goes up to 4.
  if (2 * r > n || (2 * r == n && q % 2 != 0)) q += 1;
  // The first point gets the record's time itself, and `until` is left for whatever follows: four
  // points over one second get 0, 0.25, 0.5 and 0.75.
  for (std::int64_t i = 0; i < n; ++i) {
    frame.gps[static_cast<std::size_t>(i)].time = *frame.time + Microseconds{i * q};
  }
}

}  // namespace quenlo_tools::video::gpmf
