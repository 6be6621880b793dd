/*
 * Turns a stream of GPMF items into GPS records, each with an optional start time and its scaled
 * points. Reader walks the items in stream order without tracking nesting: a DVID item or the end
 * of the data closes the record being built, GPSU dates it, and GPS5 adds points divided by the
 * scale table that an earlier SCAL filled. Points leave the parser without times of their own;
 * interpolate_times then spreads them between the record's time and an end time given by the
 * caller.
 */
#include "quenlo_tools/geotag/gpmf.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/byte_reader.hpp"
#include "quenlo_tools/support/endian.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::geotag::gpmf {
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
// Headers are read from the stream straight into this struct, so a padding byte would shift the
// fields and every item after them.
static_assert(sizeof(ItemHeader) == 8);

struct GPS5Element {
  io::ib32 lat;
  io::ib32 lon;
  io::ib32 alt;
  io::ib32 spd;
  io::ib32 s3d;
};
static_assert(sizeof(GPS5Element) == 20);

enum class Action { none, dvid, scal, gpsu, gps5 };

struct KeyAction {
  std::string_view key;
  Action action;
};

constexpr KeyAction KEY_ACTIONS[] = {
    {"DVID", Action::dvid},
    {"SCAL", Action::scal},
    {"GPSU", Action::gpsu},
    {"GPS5", Action::gps5},
};

// Keys outside the table give none, which makes run() step over the payload by its size.
Action action_of(const std::array<char, 4>& key) {
  const std::string_view k(key.data(), key.size());
  for (const KeyAction& a : KEY_ACTIONS) {
    if (a.key == k) return a.action;
  }
  return Action::none;
}

class Reader {
 public:
  explicit Reader(io::ByteSource& source) : m_source(source) {}

  std::vector<GPSRecord> run() {
    for (;;) {
      ItemHeader h;
      if (m_source.read(&h, sizeof h) < sizeof h) break;  // the data ends
      if (h.type == 0) continue;                          // a container: its items follow
      const Action action = action_of(h.key);
      // The previous record must be closed before the items of the next one arrive, or their
      // points would join it.
      if (action == Action::dvid) finish_record();
      const std::uint64_t total = std::uint64_t{h.size} * h.repeat;
      switch (action) {
        case Action::scal:
          read_elements(h, [&](std::string_view e, std::size_t i) { set_divisor(e, i); });
          break;
        case Action::gpsu:
          read_elements(h, [&](std::string_view e, std::size_t) { m_current.time = read_gpsu(e); });
          break;
        case Action::gps5:
          read_elements(h, [&](std::string_view e, std::size_t) { add_point(e); });
          break;
        case Action::none:
        case Action::dvid:
          m_source.seek(m_source.tell() + total);
          break;
      }
      // Payloads are padded to 4 bytes, and the size in the header leaves the padding out: five
      // 2-byte divisors take 10 bytes, so 2 more are skipped to reach the next header.
      if (total % 4 != 0) m_source.seek(m_source.tell() + (4 - total % 4));
    }
    finish_record();
    return std::move(m_records);
  }

 private:
  template <class F>
  void read_elements(const ItemHeader& h, F&& act) {
    // An element's size is a single byte, so 255 is the largest that can occur.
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
    if (m_divisors.size() <= i) m_divisors.resize(i + 1);
    m_divisors[i] = divisor;
  }

  static DateTime read_gpsu(std::string_view element) {
    // Checked before parsing because parse_gpsu quotes the text in its error message.
    if (!text::is_valid_utf8(element)) fail("GPSU is not UTF-8");
    return parse_gpsu(element);
  }

  double divisor(std::size_t i) const {
    if (i >= m_divisors.size() || !m_divisors[i]) {
      fail(fmt::format("GPS5 needs scale divisor {} but no SCAL has set it", i));
    }
    if (*m_divisors[i] == 0) fail(fmt::format("GPS5 scale divisor {} is 0", i));
    return static_cast<double>(*m_divisors[i]);
  }

  void add_point(std::string_view element) {
    if (element.size() != sizeof(GPS5Element)) {
      fail(fmt::format("GPS5 element of {} bytes, expected 20", element.size()));
    }
    io::ByteReader r(element, "GPS5");
    const auto e = r.read<GPS5Element>();
    GPSPoint p;
    // A raw latitude of 423456789 with divisor 10000000 gives 42.3456789.
    p.lat = e.lat / divisor(0);
    p.lon = e.lon / divisor(1);
    p.alt = e.alt / divisor(2);
    p.spd = e.spd / divisor(3);
    p.s3d = e.s3d / divisor(4);
    m_current.gps.push_back(p);
  }

  // A record without points is dropped along with its time. The scale table is not reset here, so
  // divisors stay in effect until another SCAL overwrites them.
  void finish_record() {
    if (!m_current.gps.empty()) m_records.push_back(std::move(m_current));
    m_current = GPSRecord{};
  }

  io::ByteSource& m_source;
  std::vector<std::optional<std::int64_t>> m_divisors;  // the scale table
  GPSRecord m_current;
  std::vector<GPSRecord> m_records;
};

}  // namespace

DateTime parse_gpsu(std::string_view text) {
  const auto bad = [&] { fail(fmt::format("bad GPSU time '{}'", text)); };
  // At least one fraction digit is required: 12 digits, the dot and one more make 14.
  if (text.size() < 14 || text[12] != '.') bad();
  const std::string_view digits = text.substr(0, 12);
  const std::string_view fraction = text.substr(13);
  if (!text::is_digits(digits) || fraction.size() > 6 || !text::is_digits(fraction)) bad();
  const auto two = [&](std::size_t at) {
    return static_cast<unsigned>((digits[at] - '0') * 10 + (digits[at + 1] - '0'));
  };
  std::uint32_t micros = 0;
  // Weight of the next fraction digit in microseconds: "25" gives 200000 + 50000 = 250000.
  std::uint32_t scale = 100'000;
  for (const char c : fraction) {
    micros += static_cast<std::uint32_t>(c - '0') * scale;
    scale /= 10;
  }
  const unsigned yy = two(0);
  // Two-digit years pivot at 68: 68 is 2068, 69 is 1969.
  const int year = static_cast<int>(yy <= 68 ? 2000 + yy : 1900 + yy);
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
  if (!frame.time) throw QuenloError(ErrorKind::ValueError, "GPS record without GPSU time");
  const auto n = static_cast<std::int64_t>(frame.gps.size());
  if (n == 0) return;
  // (until - time) / n to the nearest microsecond, ties to even.
  const std::int64_t d = (until - *frame.time).count();
  std::int64_t q = d / n;
  std::int64_t r = d % n;
  // C++ division truncates toward zero, and the rounding below needs a remainder from 0 to n - 1.
  // For d = -7 and n = 2, q = -3 and r = -1 become -4 and 1; that is a tie, and -4 stays because
  // it is even.
  if (r < 0) {  // floor division
    q -= 1;
    r += n;
  }
  if (2 * r > n || (2 * r == n && q % 2 != 0)) q += 1;
  for (std::int64_t i = 0; i < n; ++i) {
    // The first point takes the record's own time and the last falls one step before the end: 4
    // points over 10 microseconds get a step of 2 and offsets 0, 2, 4 and 6.
    frame.gps[static_cast<std::size_t>(i)].time = *frame.time + Microseconds{i * q};
  }
}

}  // namespace quenlo_tools::geotag::gpmf
