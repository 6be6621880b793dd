#include "quenlo_tools/exif/exif_write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exiv2/basicio.hpp>
#include <exiv2/exif.hpp>
#include <exiv2/iptc.hpp>
#include <exiv2/tags.hpp>
#include <exiv2/tiffimage.hpp>
#include <exiv2/value.hpp>
#include <exiv2/xmp_exiv2.hpp>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/exif/exiv2_glue.hpp"
#include "quenlo_tools/exif/image_file.hpp"
#include "quenlo_tools/model/geo.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/json_writer.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools {
namespace {

const log::Logger LOG{"quenlo_tools.exif_write"};

// Finding the tag behind a serialisation failure costs one trial encoding per
// tag; a block with more tags than this is not searched.
constexpr std::size_t MAX_CULPRIT_TRIALS = 256;

[[noreturn]] void value_error(const std::string& message) {
  throw QuenloError(ErrorKind::ValueError, message);
}

// IFD0 tags that describe the layout of TIFF image data; a JPEG's EXIF block
// has no such data, and the library would look for it in the block.
constexpr std::uint16_t IMAGE_DATA_TAGS[] = {
    0x0111,  // StripOffsets
    0x0117,  // StripByteCounts
    0x0144,  // TileOffsets
    0x0145,  // TileByteCounts
    0x014a,  // SubIFDs
    0x0201,  // JPEGInterchangeFormat
    0x0202,  // JPEGInterchangeFormatLength
};

bool is_image_data_tag(const Exiv2::Exifdatum& d) {
  return d.groupName() == "Image" &&
         std::find(std::begin(IMAGE_DATA_TAGS), std::end(IMAGE_DATA_TAGS), d.tag()) !=
             std::end(IMAGE_DATA_TAGS);
}

// Erases every entry of `key` (a damaged file may repeat a tag) and adds one
// with `value`, whatever type the old entries had.
void set_tag(Exiv2::ExifData& data, const char* key, const Exiv2::Value& value) {
  const Exiv2::ExifKey k(key);
  // One pass by number and directory: looking a key up builds the key text
  // of every entry it passes.
  for (auto it = data.begin(); it != data.end();) {
    it = it->tag() == k.tag() && it->ifdId() == k.ifdId() ? data.erase(it) : std::next(it);
  }
  data.add(k, &value);
}

std::uint32_t checked_u32(double value, std::string_view what) {
  if (!std::isfinite(value) || value < 0 || value > 4294967295.0) {
    value_error(
        fmt::format("{} value {} does not fit an EXIF rational", what, text::repr_double(value)));
  }
  return static_cast<std::uint32_t>(value);
}

Exiv2::URationalValue rationals(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> rs) {
  Exiv2::URationalValue v;
  for (const auto& r : rs) v.value_.push_back(r);
  return v;
}

Exiv2::URationalValue dms_value(double value, std::int64_t precision, std::string_view what) {
  const auto dms = geo::decimal_to_dms(std::fabs(value), precision);
  return rationals({{checked_u32(static_cast<double>(dms[0].first), what), 1},
                    {checked_u32(static_cast<double>(dms[1].first), what), 1},
                    {checked_u32(static_cast<double>(dms[2].first), what),
                     checked_u32(static_cast<double>(precision), what)}});
}

}  // namespace

struct ExifEdit::State {
  std::string path;   // the image source, when built from a path
  std::string bytes;  // the image source, when built from bytes
  bool from_bytes = false;
  image_file::Format format = image_file::Format::other;
  Exiv2::ExifData data;
  // The block as loaded: when nothing but values of the same size changed,
  // the library updates it in place and keeps its layout (maker notes).
  std::string original_block;
  Exiv2::ByteOrder byte_order = Exiv2::littleEndian;
  bool thumbnail_removed = false;

  // The image source: the bytes or the file itself for bulk copies, and a
  // buffered view of a file for the segment walk, which reads a few bytes at
  // a time.
  struct Source {
    std::unique_ptr<io::ByteSource> raw;
    std::unique_ptr<io::BufferedSource> buffered;
    io::ByteSource& walk() { return buffered ? *buffered : *raw; }
  };

  // Opened once, by the loading, and kept: the segment walk of a test write
  // or a dump then finds the head of the file already read.
  Source source;

  Source& open_source() {
    if (source.raw) return source;
    if (from_bytes) {
      source.raw = std::make_unique<io::MemorySource>(bytes);
    } else {
      source.raw = std::make_unique<io::FileSource>(path);
      source.buffered = std::make_unique<io::BufferedSource>(*source.raw);
    }
    return source;
  }
};

namespace {

void load(ExifEdit::State& state) {
  exiv2_glue::route_messages();
  io::ByteSource& source = state.open_source().walk();
  state.format = image_file::detect_format(source.read_up_to(4));
  std::string block;
  switch (state.format) {
    case image_file::Format::jpeg: {
      const auto layout = image_file::scan_jpeg(source, ErrorKind::InvalidImageDataError, true);
      if (layout.exif) block = image_file::read_exif_block(source, *layout.exif);
      break;
    }
    case image_file::Format::tiff:
      // Accepted here so that the verdict comes from storing, as for any
      // image; its tags are never stored, so they are not loaded.
      break;
    case image_file::Format::other:
      throw QuenloError(ErrorKind::InvalidImageDataError, "Not a JPEG or TIFF image");
  }
  if (block.empty()) return;
  try {
    const auto order =
        Exiv2::ExifParser::decode(state.data, reinterpret_cast<const Exiv2::byte*>(block.data()),
                                  static_cast<std::uint32_t>(block.size()));
    if (order != Exiv2::invalidByteOrder) {
      state.byte_order = order;
      if (state.format == image_file::Format::jpeg) state.original_block = std::move(block);
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw QuenloError(ErrorKind::ExifError, fmt::format("Cannot parse EXIF data: {}", e.what()));
  }
}

// Serialises `data` as a TIFF block. Throws the library's exceptions.
std::string encode(const ExifEdit::State& state, const Exiv2::ExifData& data) {
  Exiv2::ExifData filtered;
  const Exiv2::ExifData* to_encode = &data;
  if (std::any_of(data.begin(), data.end(), is_image_data_tag)) {
    for (const auto& d : data) {
      if (!is_image_data_tag(d)) filtered.add(d);
    }
    to_encode = &filtered;
  }
  // The library updates a block it can keep in place through a pointer to it.
  std::string in_place = state.original_block;
  Exiv2::MemIo io;
  const Exiv2::IptcData no_iptc;
  const Exiv2::XmpData no_xmp;
  const auto method = Exiv2::TiffParser::encode(
      io, in_place.empty() ? nullptr : reinterpret_cast<const Exiv2::byte*>(in_place.data()),
      static_cast<std::uint32_t>(in_place.size()), state.byte_order, *to_encode, no_iptc, no_xmp);
  if (method == Exiv2::wmNonIntrusive) return in_place;
  return std::string(reinterpret_cast<const char*>(io.mmap()), io.size());
}

bool encodes(const ExifEdit::State& state, const Exiv2::ExifData& data) {
  try {
    encode(state, data);
    return true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

// The first tag without which the block serialises, or end().
Exiv2::ExifData::iterator find_culprit(ExifEdit::State& state) {
  if (static_cast<std::size_t>(state.data.count()) > MAX_CULPRIT_TRIALS) return state.data.end();
  for (auto it = state.data.begin(); it != state.data.end(); ++it) {
    Exiv2::ExifData without;
    for (auto other = state.data.begin(); other != state.data.end(); ++other) {
      if (other != it) without.add(*other);
    }
    if (encodes(state, without)) return it;
  }
  return state.data.end();
}

bool has_invalid_type(const Exiv2::Exifdatum& d) {
  const auto type = static_cast<int>(d.typeId());
  return !(type >= Exiv2::unsignedByte && type <= Exiv2::tiffIfd) &&
         !(type >= Exiv2::unsignedLongLong && type <= Exiv2::tiffIfd8);
}

void erase_thumbnail(Exiv2::ExifData& data) {
  for (auto it = data.begin(); it != data.end();) {
    it = it->groupName() == "Thumbnail" ? data.erase(it) : std::next(it);
  }
}

}  // namespace

ExifEdit::ExifEdit(std::unique_ptr<State> state) : m_state(std::move(state)) {
  load(*m_state);
}

ExifEdit::ExifEdit(const std::string& path) : m_state(std::make_unique<State>()) {
  m_state->path = path;
  load(*m_state);
}

ExifEdit ExifEdit::from_bytes(std::string bytes) {
  auto state = std::make_unique<State>();
  state->bytes = std::move(bytes);
  state->from_bytes = true;
  return ExifEdit(std::move(state));
}

ExifEdit::~ExifEdit() = default;
ExifEdit::ExifEdit(ExifEdit&&) noexcept = default;
ExifEdit& ExifEdit::operator=(ExifEdit&&) noexcept = default;

void ExifEdit::add_image_description(const Record& data) {
  set_tag(m_state->data, "Exif.Image.ImageDescription",
          Exiv2::AsciiValue(json::dump(data, json::Layout::embedded)));
}

void ExifEdit::add_orientation(int orientation) {
  if (orientation < 1 || orientation > 8) {
    value_error(fmt::format("orientation value {} must be in range(1, 9)", orientation));
  }
  Exiv2::UShortValue v;
  v.value_.push_back(static_cast<std::uint16_t>(orientation));
  set_tag(m_state->data, "Exif.Image.Orientation", v);
}

void ExifEdit::add_date_time_original(DateTime t, std::string_view time_format) {
  std::string text = format_datetime(t, time_format);
  text.resize(text.size() >= 3 ? text.size() - 3 : 0);
  set_tag(m_state->data, "Exif.Photo.DateTimeOriginal", Exiv2::AsciiValue(text));

  // A sub-second tag left from before would be added to a time written
  // without a fraction (57.000 read back as 57.5), and the IFD0 ones are read
  // first: drop them all and write the digits just written.
  auto& data = m_state->data;
  for (auto it = data.begin(); it != data.end();) {
    const std::string group = it->groupName();
    const bool subsec =
        (group == "Image" || group == "Photo") && it->tag() >= 0x9290 && it->tag() <= 0x9292;
    it = subsec ? data.erase(it) : std::next(it);
  }
  const std::size_t point = text.rfind('.');
  if (point != std::string::npos && text::is_digits(std::string_view(text).substr(point + 1))) {
    const Exiv2::AsciiValue digits(text.substr(point + 1));
    data.add(Exiv2::ExifKey("Exif.Photo.SubSecTimeOriginal"), &digits);
  }
}

void ExifEdit::add_lat_lon(double lat, double lon, double precision) {
  if (!std::isfinite(lat) || !std::isfinite(lon)) {
    value_error("latitude and longitude must be finite numbers");
  }
  if (!std::isfinite(precision) || precision < 1 || precision > 4294967295.0) {
    value_error(fmt::format("precision {} out of range", text::repr_double(precision)));
  }
  const auto whole_precision = static_cast<std::int64_t>(precision);
  // Both converted before anything is set, so a failure changes nothing.
  const auto lat_value = dms_value(lat, whole_precision, "latitude");
  const auto lon_value = dms_value(lon, whole_precision, "longitude");
  auto& data = m_state->data;
  set_tag(data, "Exif.GPSInfo.GPSLatitudeRef", Exiv2::AsciiValue(lat > 0 ? "N" : "S"));
  set_tag(data, "Exif.GPSInfo.GPSLatitude", lat_value);
  set_tag(data, "Exif.GPSInfo.GPSLongitudeRef", Exiv2::AsciiValue(lon > 0 ? "E" : "W"));
  set_tag(data, "Exif.GPSInfo.GPSLongitude", lon_value);
}

void ExifEdit::add_altitude(double altitude, int precision) {
  if (precision < 1) value_error(fmt::format("precision {} out of range", precision));
  const auto value =
      rationals({{checked_u32(std::trunc(std::fabs(altitude) * precision), "altitude"),
                  static_cast<std::uint32_t>(precision)}});
  Exiv2::DataValue ref(Exiv2::unsignedByte);
  ref.read(altitude > 0 ? "0" : "1");
  set_tag(m_state->data, "Exif.GPSInfo.GPSAltitudeRef", ref);
  set_tag(m_state->data, "Exif.GPSInfo.GPSAltitude", value);
}

void ExifEdit::add_direction(double direction, std::string_view ref, int precision) {
  if (precision < 1) value_error(fmt::format("precision {} out of range", precision));
  double d = std::fmod(direction, 360.0);
  if (d < 0) d += 360.0;
  if (d >= 360.0) d = 0.0;  // -1e-20 + 360 rounds to 360
  const auto value = rationals({{checked_u32(std::trunc(d * precision), "direction"),
                                 static_cast<std::uint32_t>(precision)}});
  set_tag(m_state->data, "Exif.GPSInfo.GPSImgDirectionRef", Exiv2::AsciiValue(std::string(ref)));
  set_tag(m_state->data, "Exif.GPSInfo.GPSImgDirection", value);
}

std::string ExifEdit::safe_dump() {
  State& state = *m_state;
  while (true) {
    // An entry of a type TIFF does not define, read from a damaged file,
    // would be serialised silently into a broken block (the directory
    // pointers after it lost): the library cannot serialise it either.
    for (auto it = state.data.begin(); it != state.data.end();) {
      if (!has_invalid_type(*it)) {
        ++it;
        continue;
      }
      const std::string message =
          fmt::format("{} has an invalid type {}", it->key(), static_cast<int>(it->typeId()));
      LOG.debug("Found invalid EXIF tag -- removing it and retry: {}", message);
      if (exiv2_glue::is_trusted_tag(it->groupName(), it->tag())) {
        throw QuenloError(ErrorKind::ExifError, fmt::format("Cannot serialise EXIF: {}", message));
      }
      it = state.data.erase(it);
    }
    std::string block;
    try {
      block = encode(state, state.data);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      const std::string message = e.what();
      LOG.debug("Found invalid EXIF tag -- removing it and retry: {}", message);
      const auto culprit = find_culprit(state);
      if (culprit == state.data.end()) {
        throw QuenloError(ErrorKind::ExifError,
                          fmt::format("Cannot serialise EXIF data: {}", message));
      }
      if (exiv2_glue::is_trusted_tag(culprit->groupName(), culprit->tag())) {
        throw QuenloError(ErrorKind::ExifError,
                          fmt::format("Cannot serialise EXIF tag {}: {}", culprit->key(), message));
      }
      LOG.debug("Removing EXIF tag {}", culprit->key());
      state.data.erase(culprit);
      continue;
    }
    if (block.size() > image_file::MAX_EXIF_BLOCK) {
      const std::string message =
          fmt::format("EXIF data of {} bytes does not fit in a JPEG segment (at most {})",
                      block.size(), image_file::MAX_EXIF_BLOCK);
      if (state.thumbnail_removed) throw QuenloError(ErrorKind::InvalidImageDataError, message);
      LOG.debug("InvalidImageDataError on dumping -- removing thumbnail and 1st: {}", message);
      erase_thumbnail(state.data);
      state.thumbnail_removed = true;
      continue;
    }
    return block;
  }
}

namespace {

void require_jpeg(image_file::Format format) {
  if (format != image_file::Format::jpeg) {
    throw QuenloError(ErrorKind::InvalidImageDataError, "Cannot store EXIF: not a JPEG image");
  }
}

}  // namespace

void ExifEdit::check_embeddable() {
  safe_dump();
  require_jpeg(m_state->format);
  image_file::scan_jpeg(m_state->open_source().walk(), ErrorKind::InvalidImageDataError);
}

std::string ExifEdit::dump_image_bytes() {
  const std::string block = safe_dump();
  require_jpeg(m_state->format);
  auto& source = m_state->open_source();
  const auto layout = image_file::scan_jpeg(source.walk(), ErrorKind::InvalidImageDataError);
  const std::string segment = block.empty() ? std::string() : image_file::exif_segment(block);

  // [0, cut) stays, then the new segment, then [resume, end) stays.
  std::uint64_t cut = layout.insert_at;
  std::uint64_t resume = layout.insert_at;
  if (layout.exif && !segment.empty()) {
    cut = layout.exif->offset;
    resume = layout.exif->offset + layout.exif->size;
  }
  const std::uint64_t size = source.raw->size();
  std::string out;
  if (m_state->from_bytes) {
    const std::string_view bytes = m_state->bytes;
    out.reserve(static_cast<std::size_t>(size - (resume - cut) + segment.size()));
    out.append(bytes.substr(0, static_cast<std::size_t>(cut)));
    out.append(segment);
    out.append(bytes.substr(static_cast<std::size_t>(resume)));
    return out;
  }
  // Straight from the file into the result: the image data is copied once.
  out.resize(static_cast<std::size_t>(size - (resume - cut) + segment.size()));
  char* p = out.data();
  image_file::read_exactly(*source.raw, 0, static_cast<std::size_t>(cut), p);
  p += cut;
  std::memcpy(p, segment.data(), segment.size());
  p += segment.size();
  image_file::read_exactly(*source.raw, resume, static_cast<std::size_t>(size - resume), p);
  return out;
}

void ExifEdit::write(const std::optional<std::string>& filename) {
  if (!filename && m_state->from_bytes) value_error("Unable to write image into bytes");
  const std::string target = filename ? *filename : m_state->path;
  fs::write_file_atomically(target, dump_image_bytes());
}

}  // namespace quenlo_tools
