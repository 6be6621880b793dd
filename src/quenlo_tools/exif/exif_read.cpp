#include "quenlo_tools/exif/exif_read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <climits>
#include <exiv2/exif.hpp>
#include <exiv2/tags.hpp>
#include <exiv2/value.hpp>
#include <filesystem>
#include <span>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/exif/exiv2_glue.hpp"
#include "quenlo_tools/exif/image_file.hpp"
#include "quenlo_tools/model/capture_time.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools {
namespace {

using Keys = std::span<const std::string_view>;

constexpr std::array<std::string_view, 6> SUBSECOND_FIELDS = {
    "Image SubSecTimeOriginal", "EXIF SubSecTimeOriginal", "Image SubSecTimeDigitized",
    "EXIF SubSecTimeDigitized", "Image SubSecTime",        "EXIF SubSecTime"};

struct PositionKeys {
  std::string_view lat, lon, lat_ref, lon_ref;
};
constexpr std::array<PositionKeys, 2> POSITION_FIELDS = {{
    {"GPS GPSLatitude", "GPS GPSLongitude", "GPS GPSLatitudeRef", "GPS GPSLongitudeRef"},
    {"EXIF GPS GPSLatitude", "EXIF GPS GPSLongitude", "EXIF GPS GPSLatitudeRef",
     "EXIF GPS GPSLongitudeRef"},
}};
constexpr std::array<std::string_view, 2> ALTITUDE_FIELDS = {"GPS GPSAltitude",
                                                             "EXIF GPS GPSAltitude"};
constexpr std::array<std::string_view, 2> ALTITUDE_REF_FIELDS = {"GPS GPSAltitudeRef",
                                                                 "EXIF GPS GPSAltitudeRef"};
constexpr std::array<std::string_view, 4> DIRECTION_FIELDS = {
    "GPS GPSImgDirection", "EXIF GPS GPSImgDirection", "GPS GPSTrack", "EXIF GPS GPSTrack"};
constexpr std::array<std::string_view, 2> MAKE_FIELDS = {"EXIF LensMake", "Image Make"};
constexpr std::array<std::string_view, 1> ORIENTATION_FIELDS = {"Image Orientation"};
constexpr std::array<std::string_view, 2> MODEL_FIELDS = {"EXIF LensModel", "Image Model"};

[[noreturn]] void value_error(const std::string& message) {
  throw QuenloError(ErrorKind::ValueError, message);
}

// ---- Building the tag map from the library's data ----

bool is_hex_name(const std::string& name) {
  return name.size() > 2 && name[0] == '0' && name[1] == 'x';
}

// The library names tags by the directory it found them in and falls back to
// "0x0132" for a tag outside that directory's table (DateTime in the Exif
// directory); the lookups want the standard name wherever the tag stands.
std::string tag_name(const Exiv2::Exifdatum& d) {
  std::string name = d.tagName();
  if (d.groupName() == "GPSInfo" && name == "GPSDateStamp") return "GPSDate";
  if (!is_hex_name(name)) return name;
  for (const char* group : {"Image", "Photo", "GPSInfo"}) {
    std::string other = Exiv2::ExifKey(d.tag(), group).tagName();
    if (!is_hex_name(other)) return other;
  }
  return name;
}

// Our group name for one of the library's, or empty to leave the tag out.
std::string group_name(const std::string& group, bool details) {
  if (group == "Image") return "Image";
  if (group == "Photo") return "EXIF";
  if (group == "GPSInfo") return "GPS";
  if (group == "Iop") return "Interoperability";
  if (!details) return {};
  if (Exiv2::ExifTags::isMakerGroup(group)) return "MakerNote " + group;
  return group;
}

// Undefined values are kept as bytes only when small: a maker note can be
// tens of kilobytes and no lookup reads it as text.
constexpr std::size_t MAX_UNDEFINED_TEXT = 1024;

ExifTag to_tag(const Exiv2::Value& v) {
  ExifTag tag;
  const long count = v.count();
  switch (v.typeId()) {
    case Exiv2::asciiString:
      tag.type = ExifTag::Type::text;
      tag.text = v.toString();
      break;
    case Exiv2::unsignedRational:
      tag.type = ExifTag::Type::rational;
      if (const auto* r = dynamic_cast<const Exiv2::URationalValue*>(&v)) {
        for (const auto& [n, d] : r->value_) tag.rationals.emplace_back(n, d);
      }
      break;
    case Exiv2::signedRational:
      tag.type = ExifTag::Type::rational;
      if (const auto* r = dynamic_cast<const Exiv2::RationalValue*>(&v)) {
        for (const auto& [n, d] : r->value_) tag.rationals.emplace_back(n, d);
      }
      break;
    case Exiv2::unsignedByte:
    case Exiv2::signedByte:
    case Exiv2::unsignedShort:
    case Exiv2::signedShort:
    case Exiv2::unsignedLong:
    case Exiv2::signedLong:
    case Exiv2::tiffIfd:
      tag.type = ExifTag::Type::integer;
      tag.integers.reserve(static_cast<std::size_t>(count));
      for (long i = 0; i < count; ++i) tag.integers.push_back(v.toLong(i));
      break;
    case Exiv2::tiffFloat:
    case Exiv2::tiffDouble:
      tag.type = ExifTag::Type::real;
      for (long i = 0; i < count; ++i) tag.reals.push_back(static_cast<double>(v.toFloat(i)));
      break;
    default:
      tag.type = ExifTag::Type::other;
      if (v.size() <= static_cast<long>(MAX_UNDEFINED_TEXT)) {
        std::string bytes(static_cast<std::size_t>(v.size()), '\0');
        v.copy(reinterpret_cast<Exiv2::byte*>(bytes.data()), Exiv2::littleEndian);
        tag.text = std::move(bytes);
      }
      break;
  }
  return tag;
}

}  // namespace

ExifTags decode_exif_block(std::string_view tiff_block, bool details) {
  exiv2_glue::route_messages();
  if (tiff_block.size() > UINT32_MAX) {
    throw QuenloError(ErrorKind::ExifError, "EXIF data too large");
  }
  ExifTags tags;
  try {
    Exiv2::ExifData data;
    Exiv2::ExifParser::decode(data, reinterpret_cast<const Exiv2::byte*>(tiff_block.data()),
                              static_cast<std::uint32_t>(tiff_block.size()));
    for (const auto& d : data) {
      const std::string group = group_name(d.groupName(), details);
      if (group.empty() || d.count() == 0) continue;
      // The first of a repeated tag wins, as in the directory order.
      tags.try_emplace(group + " " + tag_name(d), to_tag(d.value()));
    }
  } catch (const QuenloError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw QuenloError(ErrorKind::ExifError, fmt::format("Cannot parse EXIF data: {}", e.what()));
  }
  return tags;
}

namespace {

// ---- The tags the lookups use, read directly ----
//
// A TIFF block: byte order "II" (little-endian) or "MM" (big-endian), 42, the
// offset of IFD0. A directory (IFD): a count n, then n entries of 12 bytes
// (tag, type, count, and the value itself when it takes at most 4 bytes, else
// its offset), then the offset of the next directory. IFD0 points to the Exif
// directory (tag 0x8769) and the GPS directory (0x8825). Offsets count from
// the start of the block.

enum class Dir { image, exif, gps };

struct WantedTag {
  Dir dir;
  std::uint16_t tag;
  std::string_view key;
};

// Every key the lookups read that a directory can give, and where it comes
// from. A tag outside its own table (DateTime in the Exif directory) keeps
// its standard name, as in decode_exif_block.
constexpr WantedTag WANTED_TAGS[] = {
    {Dir::image, 0x010f, "Image Make"},
    {Dir::image, 0x0110, "Image Model"},
    {Dir::image, 0x0112, "Image Orientation"},
    {Dir::image, 0x0132, "Image DateTime"},
    {Dir::image, 0x9003, "Image DateTimeOriginal"},
    {Dir::image, 0x9004, "Image DateTimeDigitized"},
    {Dir::image, 0x9290, "Image SubSecTime"},
    {Dir::image, 0x9291, "Image SubSecTimeOriginal"},
    {Dir::image, 0x9292, "Image SubSecTimeDigitized"},
    {Dir::exif, 0x0132, "EXIF DateTime"},
    {Dir::exif, 0x9003, "EXIF DateTimeOriginal"},
    {Dir::exif, 0x9004, "EXIF DateTimeDigitized"},
    {Dir::exif, 0x9290, "EXIF SubSecTime"},
    {Dir::exif, 0x9291, "EXIF SubSecTimeOriginal"},
    {Dir::exif, 0x9292, "EXIF SubSecTimeDigitized"},
    {Dir::exif, 0xa433, "EXIF LensMake"},
    {Dir::exif, 0xa434, "EXIF LensModel"},
    {Dir::gps, 0x0001, "GPS GPSLatitudeRef"},
    {Dir::gps, 0x0002, "GPS GPSLatitude"},
    {Dir::gps, 0x0003, "GPS GPSLongitudeRef"},
    {Dir::gps, 0x0004, "GPS GPSLongitude"},
    {Dir::gps, 0x0005, "GPS GPSAltitudeRef"},
    {Dir::gps, 0x0006, "GPS GPSAltitude"},
    {Dir::gps, 0x0007, "GPS GPSTimeStamp"},
    {Dir::gps, 0x000f, "GPS GPSTrack"},
    {Dir::gps, 0x0011, "GPS GPSImgDirection"},
    {Dir::gps, 0x001d, "GPS GPSDate"},
};

const WantedTag* wanted_tag(Dir dir, std::uint16_t tag) {
  for (const WantedTag& w : WANTED_TAGS)
    if (w.dir == dir && w.tag == tag) return &w;
  return nullptr;
}

constexpr std::uint16_t EXIF_POINTER = 0x8769;
constexpr std::uint16_t GPS_POINTER = 0x8825;
constexpr std::uint16_t INTEROP_POINTER = 0xa005;
constexpr std::uint16_t MAKER_NOTE = 0x927c;
// IFD0 tags under which the library reads directories of its own, in the
// order of IFD0's entries: one of them could start where the Exif or GPS
// directory does and hide it.
constexpr std::uint16_t SUB_IFDS = 0x014a;
constexpr std::uint16_t DNG_PRIVATE_DATA = 0xc634;

// The library reads no directory of more entries.
constexpr std::uint16_t MAX_DIRECTORY_ENTRIES = 256;
// Nor an entry of this many values or more.
constexpr std::uint32_t MAX_VALUE_COUNT = 0x10000000;

// Bytes per value of the TIFF types 1 to 12; 0 for the others, which are left
// to the library.
constexpr std::size_t type_size(std::uint16_t type) {
  constexpr std::size_t SIZES[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type < std::size(SIZES) ? SIZES[type] : 0;
}

// The entries of IFD0 and of the Exif and GPS directories that the lookups
// read, decoded as decode_exif_block decodes them (bytes as the library's types
// give them). Gives nothing for a block this walk leaves to the library:
// anything out of the ordinary (a damaged header or directory, a value out of
// bounds, a type outside the standard twelve, directories that share a start)
// is rare, and there the library's reading is the one that counts. Maker
// notes and the thumbnail directory are never read.
class WantedTagWalk {
 public:
  explicit WantedTagWalk(std::string_view block) : m_block(block) {}

  std::optional<ExifTags> read() {
    if (m_block.empty()) return ExifTags{};
    if (m_block.size() < 8 || m_block.size() > UINT32_MAX) return std::nullopt;
    if (m_block.substr(0, 4) == std::string_view("II*\0", 4)) {
      m_big_endian = false;
    } else if (m_block.substr(0, 4) == std::string_view("MM\0*", 4)) {
      m_big_endian = true;
    } else {
      return std::nullopt;
    }
    const std::uint32_t ifd0 = u32(4);
    Pointers pointers;
    if (!directory(ifd0, Dir::image, &pointers)) return std::nullopt;
    if (pointers.other_directories) return std::nullopt;
    const std::optional<std::uint32_t> exif = pointers.exif;
    const std::optional<std::uint32_t> gps = pointers.gps;
    // The library reads a directory only once, at the first pointer to it.
    if ((exif && *exif == ifd0) || (gps && (*gps == ifd0 || gps == exif))) return std::nullopt;
    if (exif) {
      Pointers inner;
      if (!directory(*exif, Dir::exif, &inner)) return std::nullopt;
      // The Exif directory's own directories are read before the GPS one
      // when IFD0 points to the Exif directory first.
      if (gps && (inner.interop == gps ||
                  (inner.maker_note_start <= *gps && *gps < inner.maker_note_end))) {
        return std::nullopt;
      }
    }
    if (gps && !directory(*gps, Dir::gps, nullptr)) return std::nullopt;
    return std::move(m_tags);
  }

 private:
  struct Pointers {
    std::optional<std::uint32_t> exif, gps, interop;
    std::uint64_t maker_note_start = 0, maker_note_end = 0;
    bool other_directories = false;
  };

  std::uint16_t u16(std::size_t at) const {
    const auto* p = reinterpret_cast<const unsigned char*>(m_block.data() + at);
    return static_cast<std::uint16_t>(m_big_endian ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]);
  }
  std::uint32_t u32(std::size_t at) const {
    const std::uint32_t a = u16(at);
    const std::uint32_t b = u16(at + 2);
    return m_big_endian ? (a << 16) | b : (b << 16) | a;
  }
  std::uint64_t u64(std::size_t at) const {
    const std::uint64_t a = u32(at);
    const std::uint64_t b = u32(at + 4);
    return m_big_endian ? (a << 32) | b : (b << 32) | a;
  }

  // False when the library must decide.
  bool directory(std::uint32_t offset, Dir dir, Pointers* pointers) {
    const std::size_t size = m_block.size();
    if (offset < 8 || offset > size - 2) return false;
    const std::uint16_t n = u16(offset);
    if (n > MAX_DIRECTORY_ENTRIES || offset + 2 + std::size_t{n} * 12 > size) return false;
    for (std::size_t at = offset + 2; at < offset + 2 + std::size_t{n} * 12; at += 12) {
      const std::uint16_t tag = u16(at);
      if (pointers && !pointer(dir, tag, at, *pointers)) return false;
      if (const WantedTag* wanted = wanted_tag(dir, tag)) {
        if (!entry(*wanted, at)) return false;
      }
    }
    return true;
  }

  // Notes the directories an entry points to; false for one the library
  // would read differently (not one plain offset).
  bool pointer(Dir dir, std::uint16_t tag, std::size_t at, Pointers& pointers) {
    const std::uint16_t type = u16(at + 2);
    const std::uint32_t count = u32(at + 4);
    const bool plain_offset = (type == 4 || type == 13) && count == 1;
    std::optional<std::uint32_t>* slot = nullptr;
    if (dir == Dir::image && tag == EXIF_POINTER) slot = &pointers.exif;
    if (dir == Dir::image && tag == GPS_POINTER) slot = &pointers.gps;
    if (dir == Dir::exif && tag == INTEROP_POINTER) slot = &pointers.interop;
    if (dir == Dir::image && (tag == SUB_IFDS || tag == DNG_PRIVATE_DATA)) {
      pointers.other_directories = true;
    }
    if (dir == Dir::exif && tag == MAKER_NOTE) {
      // The library reads the types beyond the twelve too, and an unknown
      // one as bytes.
      const std::size_t width = type == 13 ? 4 : type >= 16 && type <= 18 ? 8 : type_size(type);
      const std::size_t bytes = std::max<std::size_t>(width, 1) * count;
      pointers.maker_note_start = bytes <= 4 ? at + 8 : u32(at + 8);
      pointers.maker_note_end = pointers.maker_note_start + bytes;
    }
    if (slot == nullptr) return true;
    if (!plain_offset || *slot) return false;
    *slot = u32(at + 8);
    return true;
  }

  bool entry(const WantedTag& wanted, std::size_t at) {
    const std::uint16_t type = u16(at + 2);
    const std::uint32_t count = u32(at + 4);
    const std::size_t width = type_size(type);
    if (width == 0 || count >= MAX_VALUE_COUNT) return false;
    const std::size_t bytes = width * count;
    std::size_t value_at = at + 8;
    if (bytes > 4) {
      value_at = u32(at + 8);
      // The library drops a value out of bounds; that, too, is its to judge.
      if (value_at == 0 || value_at >= m_block.size() || bytes > m_block.size() - value_at) {
        return false;
      }
    }
    if (count == 0 || m_tags.contains(wanted.key)) return true;  // the first one wins
    m_tags.emplace(wanted.key, decode(type, value_at, count));
    return true;
  }

  ExifTag decode(std::uint16_t type, std::size_t at, std::uint32_t count) const {
    ExifTag tag;
    const std::size_t width = type_size(type);
    switch (type) {
      case 2: {  // ASCII, up to its first NUL
        const std::string_view text = m_block.substr(at, count);
        tag.type = ExifTag::Type::text;
        tag.text = std::string(text.substr(0, text.find('\0')));
        break;
      }
      case 5:   // RATIONAL
      case 10:  // SRATIONAL
        tag.type = ExifTag::Type::rational;
        tag.rationals.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
          const std::uint32_t n = u32(at + i * width);
          const std::uint32_t d = u32(at + i * width + 4);
          if (type == 5) {
            tag.rationals.emplace_back(n, d);
          } else {
            tag.rationals.emplace_back(static_cast<std::int32_t>(n), static_cast<std::int32_t>(d));
          }
        }
        break;
      case 1:  // BYTE; the library gives SBYTE without its sign too
      case 6:
      case 3:  // SHORT
      case 8:  // SSHORT
      case 4:  // LONG
      case 9:  // SLONG
        tag.type = ExifTag::Type::integer;
        tag.integers.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
          const std::size_t p = at + i * width;
          std::int64_t v = 0;
          if (width == 1) {
            v = static_cast<unsigned char>(m_block[p]);
          } else if (type == 3) {
            v = u16(p);
          } else if (type == 8) {
            v = static_cast<std::int16_t>(u16(p));
          } else if (type == 4) {
            v = u32(p);
          } else {
            v = static_cast<std::int32_t>(u32(p));
          }
          tag.integers.push_back(v);
        }
        break;
      case 11:  // FLOAT
      case 12:  // DOUBLE, which the library hands out as a float
        tag.type = ExifTag::Type::real;
        tag.reals.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
          const std::size_t p = at + i * width;
          const float f = type == 11 ? std::bit_cast<float>(u32(p))
                                     : static_cast<float>(std::bit_cast<double>(u64(p)));
          tag.reals.push_back(static_cast<double>(f));
        }
        break;
      default:  // UNDEFINED: the bytes, when small
        tag.type = ExifTag::Type::other;
        if (count <= MAX_UNDEFINED_TEXT) tag.text = std::string(m_block.substr(at, count));
        break;
    }
    return tag;
  }

  std::string_view m_block;
  bool m_big_endian = false;
  ExifTags m_tags;
};

}  // namespace

bool is_lookup_key(std::string_view key) {
  return std::any_of(std::begin(WANTED_TAGS), std::end(WANTED_TAGS),
                     [&](const WantedTag& w) { return w.key == key; });
}

std::optional<ExifTags> walk_lookup_tags(std::string_view tiff_block) {
  return WantedTagWalk(tiff_block).read();
}

namespace {

// The tags the lookups use: read directly when the walk can, else from the
// library's reading.
ExifTags tags_of_block(std::string_view tiff_block, bool details) {
  if (details) return decode_exif_block(tiff_block, true);
  if (auto tags = walk_lookup_tags(tiff_block)) return std::move(*tags);
  ExifTags all = decode_exif_block(tiff_block, false);
  std::erase_if(all, [](const auto& item) { return !is_lookup_key(item.first); });
  return all;
}

ExifTags read_tags(io::ByteSource& source, const std::string& path, bool details) {
  source.seek(0);
  switch (image_file::detect_format(source.read_up_to(4))) {
    case image_file::Format::jpeg: {
      const auto layout = image_file::scan_jpeg(source, ErrorKind::ExifError, true);
      if (!layout.exif) return {};
      return tags_of_block(image_file::read_exif_block(source, *layout.exif), details);
    }
    case image_file::Format::tiff:
      if (path.empty()) {
        source.seek(0);
        return tags_of_block(source.read_up_to(source.size()), details);
      }
      return tags_of_block(image_file::MappedFile(path).bytes(), details);
    case image_file::Format::other:
      break;
  }
  throw QuenloError(ErrorKind::ExifError, "Cannot read EXIF: not a JPEG or TIFF image");
}

// ---- Value kinds ----

// Text as cameras store it: cut at the first NUL and without trailing blanks,
// which fill fixed-size fields (Make "Canon\0\0\0", Model "E-M10  ").
std::string clean_text(std::string_view s) {
  s = s.substr(0, s.find('\0'));
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string tag_text(const ExifTag& tag) {
  std::vector<std::string> parts;
  switch (tag.type) {
    case ExifTag::Type::text:
    case ExifTag::Type::other:
      return clean_text(tag.text);
    case ExifTag::Type::rational:
      for (const auto& [n, d] : tag.rationals) parts.push_back(fmt::format("{}/{}", n, d));
      break;
    case ExifTag::Type::integer:
      for (auto i : tag.integers) parts.push_back(std::to_string(i));
      break;
    case ExifTag::Type::real:
      for (auto r : tag.reals) parts.push_back(text::repr_double(r));
      break;
  }
  return text::join(parts, " ");
}

const ExifTag* find_tag(const ExifTags& tags, std::string_view key) {
  const auto it = tags.find(key);
  return it == tags.end() ? nullptr : &it->second;
}

// The first key present with a non-empty text, and that key.
std::optional<std::pair<std::string, std::string_view>> lookup_text(const ExifTags& tags,
                                                                    Keys keys) {
  for (const auto key : keys) {
    const ExifTag* tag = find_tag(tags, key);
    if (!tag) continue;
    std::string value = tag_text(*tag);
    if (value.empty()) continue;
    return std::pair{std::move(value), key};
  }
  return std::nullopt;
}

std::optional<double> lookup_float(const ExifTags& tags, Keys keys) {
  for (const auto key : keys) {
    const ExifTag* tag = find_tag(tags, key);
    if (!tag) continue;
    switch (tag->type) {
      case ExifTag::Type::rational:
        if (tag->rationals.empty() || tag->rationals[0].second == 0) continue;
        return static_cast<double>(tag->rationals[0].first) /
               static_cast<double>(tag->rationals[0].second);
      case ExifTag::Type::integer:
        if (tag->integers.empty()) continue;
        return static_cast<double>(tag->integers[0]);
      case ExifTag::Type::real:
        if (tag->reals.empty() || !std::isfinite(tag->reals[0])) continue;
        return tag->reals[0];
      default:
        throw QuenloError(ErrorKind::ExifError,
                          fmt::format("EXIF tag {} does not hold a number", key));
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> lookup_whole(const ExifTags& tags, Keys keys) {
  for (const auto key : keys) {
    const ExifTag* tag = find_tag(tags, key);
    if (!tag) continue;
    switch (tag->type) {
      case ExifTag::Type::integer:
        if (tag->integers.empty()) continue;
        return tag->integers[0];
      case ExifTag::Type::rational:
        if (tag->rationals.empty() || tag->rationals[0].second == 0) continue;
        return tag->rationals[0].first / tag->rationals[0].second;
      default:
        throw QuenloError(ErrorKind::ExifError,
                          fmt::format("EXIF tag {} does not hold a whole number", key));
    }
  }
  return std::nullopt;
}

// ---- Date text ----

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// ISO 8601 texts ("2021-03-04T12:34:56.5+02:00", "...Z") appear in date tags
// written by software. The normalisation below keeps only digit groups, so a
// "T" would glue date and time into one dropped group and a zone would read as
// more clock fields: turn the "T" into a blank and drop the zone, keeping the
// clock reading as it stands.
std::string drop_iso_form(std::string_view s) {
  std::string out(s);
  for (std::size_t i = 1; i + 1 < out.size(); ++i) {
    if ((out[i] == 'T' || out[i] == 't') && is_digit(out[i - 1]) && is_digit(out[i + 1])) {
      out[i] = ' ';
    }
  }
  if (!out.empty() && (out.back() == 'Z' || out.back() == 'z') && out.size() >= 2 &&
      is_digit(out[out.size() - 2])) {
    out.pop_back();
    return out;
  }
  // A zone "+hh:mm", "-hh:mm", "+hhmm" or "+hh" right after a time hh:mm:ss.
  const std::size_t sign = out.find_last_of("+-");
  const std::size_t blank = out.find(' ');
  if (sign == std::string::npos || blank == std::string::npos || sign < blank || sign == 0 ||
      !is_digit(out[sign - 1])) {
    return out;
  }
  const std::string_view zone = std::string_view(out).substr(sign + 1);
  const bool zone_form = (zone.size() == 5 && zone[2] == ':' &&
                          text::is_digits(zone.substr(0, 2)) && text::is_digits(zone.substr(3))) ||
                         ((zone.size() == 4 || zone.size() == 2) && text::is_digits(zone));
  const auto colons = std::count(out.begin() + static_cast<std::ptrdiff_t>(blank),
                                 out.begin() + static_cast<std::ptrdiff_t>(sign), ':');
  if (zone_form && colons >= 2) out.erase(sign);
  return out;
}

// "2021:03:04 12:34:56" -> "2021_03_04_12_34_56": digit groups only.
std::string normalise_date_text(std::string_view s) {
  std::vector<std::string> groups;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ' ' || s[i] == ':' || s[i] == '.' || s[i] == '-' || s[i] == ',' ||
        s[i] == '_') {
      const std::string_view piece = s.substr(start, i - start);
      if (text::is_digits(piece)) groups.emplace_back(piece);
      start = i + 1;
    }
  }
  return text::join(groups, "_");
}

std::int64_t clock_field(std::string_view digits, std::string_view whole) {
  // Nine digits are far beyond any real field; more could overflow the sum.
  const auto value = digits.size() <= 9 ? text::parse_int(digits) : std::nullopt;
  if (!text::is_digits(digits) || !value) {
    value_error(fmt::format("Invalid clock field in date text '{}'", whole));
  }
  return *value;
}

std::optional<unsigned> date_field(std::string_view digits, std::size_t min, std::size_t max) {
  if (digits.size() < min || digits.size() > max || !text::is_digits(digits)) return std::nullopt;
  return static_cast<unsigned>(*text::parse_int(digits));
}

}  // namespace

const std::vector<std::string_view>& exif_datetime_fields() {
  static const std::vector<std::string_view> fields = {"EXIF DateTimeOriginal",
                                                       "Image DateTimeOriginal",
                                                       "EXIF DateTimeDigitized",
                                                       "Image DateTimeDigitized",
                                                       "EXIF DateTime",
                                                       "Image DateTime",
                                                       "GPS GPSDate",
                                                       "EXIF GPS GPSDate",
                                                       "EXIF DateTimeModified"};
  return fields;
}

const std::vector<std::string_view>& exif_gps_date_fields() {
  static const std::vector<std::string_view> fields = {"GPS GPSDate", "EXIF GPS GPSDate"};
  return fields;
}

std::pair<DateTime, bool> format_time(std::string_view normalised) {
  const auto parts = text::split(normalised, '_');
  if (parts.size() < 6) {
    value_error(fmt::format("Date text '{}' has fewer than six fields", normalised));
  }
  const auto year = date_field(parts[0], 4, 4);
  const auto month = date_field(parts[1], 1, 2);
  const auto day = date_field(parts[2], 1, 2);
  const auto date =
      year && month && day ? make_date(static_cast<int>(*year), *month, *day) : std::nullopt;
  if (!date) {
    value_error(fmt::format("Date text '{}' does not start with a real date", normalised));
  }
  const std::int64_t hours = clock_field(parts[3], normalised);
  const std::int64_t minutes = clock_field(parts[4], normalised);
  const std::int64_t seconds = clock_field(parts[5], normalised);
  Microseconds subsec{0};
  const bool has_subsec = parts.size() == 7 && text::is_digits(parts[6]) &&
                          parts[6].find_first_not_of('0') != std::string_view::npos;
  if (has_subsec) {
    subsec = seconds_to_micros(*text::parse_double(fmt::format("0.{}", parts[6])));
  }
  const DateTime t = *date + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
                     std::chrono::seconds(seconds) + subsec;
  if (split_datetime(t).year > 9999) {
    value_error(fmt::format("Date text '{}' is out of range", normalised));
  }
  return {t, has_subsec};
}

ExifRead::ExifRead(const std::string& path, bool details) : m_path(path) {
  io::FileSource file(path);
  io::BufferedSource source(file);  // the segment walk reads a few bytes at a time
  m_tags = read_tags(source, path, details);
}

ExifRead ExifRead::from_bytes(std::string_view bytes, bool details) {
  ExifRead read;
  io::MemorySource source(bytes);
  read.m_tags = read_tags(source, {}, details);
  return read;
}

std::optional<DateTime> ExifRead::extract_capture_time() const {
  const auto& gps_keys = exif_gps_date_fields();
  for (const auto key : exif_datetime_fields()) {
    const ExifTag* tag = find_tag(m_tags, key);
    if (!tag) continue;
    const std::string date_text = tag_text(*tag);
    if (date_text.empty()) continue;
    if (std::find(gps_keys.begin(), gps_keys.end(), key) != gps_keys.end()) {
      return extract_gps_time();
    }
    const std::string normalised = normalise_date_text(drop_iso_form(date_text));
    // Cameras that do not know the time fill the text with blanks or zeros
    // ("    :  :     :  :  ", "0000:00:00 00:00:00"), often while the next
    // date tag holds the real time.
    if (normalised.find_first_not_of("0_") == std::string::npos) continue;
    return capture_time_from(normalised);
  }
  // A file named after its capture time: 2021_03_04_12_34_56_789.jpg.
  if (m_path.empty()) return std::nullopt;
  const std::string stem = std::filesystem::path(m_path).stem().string();
  try {
    return capture_time_to_datetime(stem + "000");
  } catch (const QuenloError&) {
    return std::nullopt;
  }
}

DateTime ExifRead::capture_time_from(const std::string& normalised) const {
  auto [t, has_subsec] = format_time(normalised);
  if (!has_subsec) {
    std::string subsec;
    if (auto s = lookup_text(m_tags, SUBSECOND_FIELDS)) subsec = std::move(s->first);
    // GoPro cameras pad sub-seconds on the left with blanks (" 12" for 012).
    if (!subsec.empty() && subsec.front() == ' ') {
      const auto make = extract_make();
      if (make && text::to_lower(*make) == "gopro")
        std::replace(subsec.begin(), subsec.end(), ' ', '0');
    }
    if (!subsec.empty()) {
      if (!text::is_digits(subsec)) {
        value_error(fmt::format("Invalid sub-second text '{}'", subsec));
      }
      t += seconds_to_micros(*text::parse_double("0." + subsec));
    }
  }
  return t;
}

std::optional<DateTime> ExifRead::extract_gps_time() const {
  const ExifTag* date_tag = find_tag(m_tags, "GPS GPSDate");
  const ExifTag* stamp = find_tag(m_tags, "GPS GPSTimeStamp");
  if (!date_tag || !stamp) return std::nullopt;
  const std::string date_text = tag_text(*date_tag);
  if (date_text.empty()) return std::nullopt;
  const auto parts = text::split(date_text, ':');
  std::array<long long, 3> ymd{};
  for (std::size_t i = 0; i < ymd.size(); ++i) {
    const auto value = parts.size() == 3 ? text::parse_int(parts[i]) : std::nullopt;
    if (!value) value_error(fmt::format("Invalid GPS date '{}'", date_text));
    ymd[i] = *value;
  }
  if (ymd[0] == 0 || ymd[1] == 0 || ymd[2] == 0) return std::nullopt;  // a blank 0000:00:00

  if (stamp->type != ExifTag::Type::rational || stamp->rationals.size() < 3) {
    value_error("GPS time stamp does not hold three rationals");
  }
  for (const auto& [n, d] : stamp->rationals) {
    if (d == 0) value_error("GPS time stamp has a zero denominator");
  }
  const auto& r = stamp->rationals;
  const std::int64_t hour = r[0].first / r[0].second;
  const std::int64_t minute = r[1].first / r[1].second;
  const auto [sec_num, sec_den] = r[2];
  if ((sec_num < 0) != (sec_den < 0) && sec_num != 0) {
    value_error("GPS time stamp second must be in 0..59");
  }
  // In whole numbers, so that 17240/1000 gives 17.240000 s exactly.
  const std::int64_t second = sec_num / sec_den;
  const std::int64_t micros = (sec_num % sec_den) * 1'000'000 / sec_den;
  if (hour < 0 || hour > 23) value_error("GPS time stamp hour must be in 0..23");
  if (minute < 0 || minute > 59) value_error("GPS time stamp minute must be in 0..59");
  if (second > 59) value_error("GPS time stamp second must be in 0..59");
  if (ymd[0] < 1 || ymd[0] > 9999 || ymd[1] < 1 || ymd[1] > 12 || ymd[2] < 1 || ymd[2] > 31) {
    value_error(fmt::format("Invalid GPS date '{}'", date_text));
  }
  const auto t = make_datetime(static_cast<int>(ymd[0]), static_cast<unsigned>(ymd[1]),
                               static_cast<unsigned>(ymd[2]), static_cast<unsigned>(hour),
                               static_cast<unsigned>(minute), static_cast<unsigned>(second),
                               static_cast<std::uint32_t>(micros));
  if (!t) value_error(fmt::format("Invalid GPS date '{}'", date_text));
  return t;
}

namespace {

// sign × (degrees + minutes / 60 + seconds / 3600); absent on a zero
// denominator. References compare without regard to case ("n" is north).
std::optional<double> gps_to_decimal(const ExifTag& tag, std::string_view ref,
                                     std::string_view key) {
  if (tag.type != ExifTag::Type::rational || tag.rationals.size() != 3) {
    value_error(fmt::format("EXIF tag {} does not hold three rationals", key));
  }
  double parts[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const auto [n, d] = tag.rationals[i];
    if (d == 0) return std::nullopt;
    parts[i] = static_cast<double>(n) / static_cast<double>(d);
  }
  const std::string hemisphere = text::to_lower(text::trim(ref));
  const bool positive =
      hemisphere.empty() || hemisphere == "n" || hemisphere == "e" || hemisphere == "ne";
  return (positive ? 1.0 : -1.0) * (parts[0] + parts[1] / 60.0 + parts[2] / 3600.0);
}

}  // namespace

std::pair<std::optional<double>, std::optional<double>> ExifRead::extract_lon_lat() const {
  for (const auto& keys : POSITION_FIELDS) {
    const ExifTag* lat_tag = find_tag(m_tags, keys.lat);
    const ExifTag* lon_tag = find_tag(m_tags, keys.lon);
    if (!lat_tag || !lon_tag) continue;
    const ExifTag* lat_ref = find_tag(m_tags, keys.lat_ref);
    const ExifTag* lon_ref = find_tag(m_tags, keys.lon_ref);
    const auto lat = gps_to_decimal(*lat_tag, lat_ref ? tag_text(*lat_ref) : "N", keys.lat);
    const auto lon = gps_to_decimal(*lon_tag, lon_ref ? tag_text(*lon_ref) : "E", keys.lon);
    if (lat && lon) return {lon, lat};
  }
  return {std::nullopt, std::nullopt};
}

std::optional<double> ExifRead::extract_altitude() const {
  const auto altitude = lookup_float(m_tags, ALTITUDE_FIELDS);
  if (!altitude) return std::nullopt;
  const auto ref = lookup_whole(m_tags, ALTITUDE_REF_FIELDS).value_or(0);
  return ref == 1 ? -*altitude : *altitude;
}

std::optional<double> ExifRead::extract_direction() const {
  const auto direction = lookup_float(m_tags, DIRECTION_FIELDS);
  if (!direction) return std::nullopt;
  return geo::normalize_bearing(*direction, true);
}

std::optional<std::string> ExifRead::extract_make() const {
  auto found = lookup_text(m_tags, MAKE_FIELDS);
  if (!found) return std::nullopt;
  return std::move(found->first);
}

std::optional<std::string> ExifRead::extract_model() const {
  auto found = lookup_text(m_tags, MODEL_FIELDS);
  if (!found) return std::nullopt;
  return std::move(found->first);
}

int ExifRead::extract_orientation() const {
  const auto orientation = lookup_whole(m_tags, ORIENTATION_FIELDS).value_or(1);
  return orientation >= 1 && orientation <= 8 ? static_cast<int>(orientation) : 1;
}

}  // namespace quenlo_tools
