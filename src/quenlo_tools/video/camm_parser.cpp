/*
 * Extracts a GPS track from the "camm" samples of an MP4 file. Tracks are taken in file order;
 * each sample's leading bytes are read and decoded by its type, and the first track that yields a
 * position supplies the whole result. Samples of known types without a position are checked for
 * length and then dropped.
 */
#include "quenlo_tools/video/camm_parser.hpp"

#include <fmt/format.h>

#include <optional>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/byte_reader.hpp"
#include "quenlo_tools/support/endian.hpp"
#include "quenlo_tools/video/simple_mp4_parser.hpp"

namespace quenlo_tools::video::camm_parser {
namespace {

namespace mp4 = simple_mp4_parser;

struct SampleHeader {
  io::ul16 reserved;
  io::ul16 type;
};
static_assert(sizeof(SampleHeader) == 4);

struct GeographicPosition {  // type 5
  io::lf64 latitude;
  io::lf64 longitude;
  io::lf64 altitude;
};
static_assert(sizeof(GeographicPosition) == 24);

struct GPSReading {  // type 6
  io::lf64 time_gps_epoch;
  io::il32 gps_fix_type;
  io::lf64 latitude;
  io::lf64 longitude;
  io::lf32 altitude;
  io::lf32 horizontal_accuracy;
  io::lf32 vertical_accuracy;
  io::lf32 velocity_east;
  io::lf32 velocity_north;
  io::lf32 velocity_up;
  io::lf32 speed_accuracy;
};
// Read straight from the sample bytes, so the fields must follow each other without padding: 8 + 4
// + 8 + 8 + 7 x 4 = 56.
static_assert(sizeof(GPSReading) == 56);

struct CammType {
  std::uint16_t type;
  std::size_t bytes;  // size of the data layout
  bool used;          // carries a position
};

// A type needs a row here to be recognised, and its size is the least a sample must hold after the
// header. A layout larger than GPSReading would also need a larger MAX_SAMPLE_BYTES, or its
// samples would be cut short and rejected.
constexpr CammType CAMM_TYPES[] = {
    {0, 12, false},  // angle-axis orientation, 3 x f32
    {1, 8, false},   // pixel exposure and rolling shutter skew, 2 x i32
    {2, 12, false},  // gyroscope, 3 x f32
    {3, 12, false},  // acceleration, 3 x f32
    {4, 12, false},  // position, 3 x f32
    {5, sizeof(GeographicPosition), true},
    {6, sizeof(GPSReading), true},
    {7, 12, false},  // magnetic field, 3 x f32
};

// The largest sample any type needs; bytes beyond it are never read.
constexpr std::size_t MAX_SAMPLE_BYTES = sizeof(SampleHeader) + sizeof(GPSReading);

std::optional<DeltaPoint> parse_sample(std::string_view bytes, double delta) {
  io::ByteReader r(bytes, "camm sample");
  const std::uint16_t type = r.read<SampleHeader>().type;
  const CammType* layout = nullptr;
  for (const CammType& t : CAMM_TYPES) {
    if (t.type == type) layout = &t;
  }
  if (layout == nullptr) return std::nullopt;  // unknown type
  // Applies to types without a position too. A type 5 sample with 20 bytes after its header
  // throws, as 24 are needed; surplus bytes are ignored.
  if (r.remaining() < layout->bytes) {
    throw QuenloError(ErrorKind::ParseError,
                      fmt::format("camm sample of type {}: request {} bytes but {} bytes remain",
                                  type, layout->bytes, r.remaining()));
  }
  if (type == 5) {
    const auto p = r.read<GeographicPosition>();
    return DeltaPoint{delta, p.latitude, p.longitude, p.altitude};
  }
  if (type == 6) {
    const auto g = r.read<GPSReading>();
    // The point's time is the sample's `delta`, as for type 5; `time_gps_epoch` is not used.
    return DeltaPoint{delta, g.latitude, g.longitude, static_cast<double>(g.altitude.value())};
  }
  return std::nullopt;
}

}  // namespace

std::vector<DeltaPoint> parse_gpx(io::ByteSource& stream) {
  stream.seek(0);
  mp4::PathWalker traks(stream, {"moov", "trak"}, -1, 0);
  while (std::optional<mp4::Header> trak = traks.next()) {
    std::vector<DeltaPoint> points;
    mp4::TrackSamples samples = mp4::parse_samples_from_trak(stream, trak->maxsize);
    while (std::optional<mp4::TrackSample> s = samples.next_with_format("camm")) {
      // Samples are located by their own offset, hence a seek for each. The read is capped at 4 +
      // 56 = 60 bytes, whatever size the track declares.
      stream.seek(s->offset);
      const std::string bytes =
          stream.read_up_to(std::min<std::uint64_t>(s->size, MAX_SAMPLE_BYTES));
      if (std::optional<DeltaPoint> p = parse_sample(bytes, s->delta)) points.push_back(*p);
    }
    // A track whose samples hold no position does not end the search; points of different tracks
    // are never mixed.
    if (!points.empty()) return points;
  }
  return {};
}

std::vector<DeltaPoint> parse_gpx(const std::string& path) {
  io::FileSource file(path);
  return parse_gpx(file);
}

}  // namespace quenlo_tools::video::camm_parser
