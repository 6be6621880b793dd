#pragma once
// The program's failure kinds. There is one exception type, QuenloError, that
// carries a kind from the table below; the two families (user errors, which end
// a command with an exit status, and description errors, which are stored in an
// image's error record) are properties of the kind. A kind can belong to both.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quenlo_tools {

enum class ErrorKind : std::uint8_t {
  // User errors: caught only by the entry point, which exits with their status.
  QuenloUserError,
  QuenloBadParameterError,
  QuenloFileNotFoundError,
  QuenloInvalidDescriptionFile,
  QuenloUnknownFileTypeError,
  QuenloProcessError,
  QuenloVideoError,
  QuenloFFmpegNotFoundError,
  // Description errors: stored per image; the last three are user errors too.
  QuenloDescriptionError,
  QuenloGeoTaggingError,
  QuenloOutsideGPXTrackError,
  QuenloDuplicationError,
  QuenloGPXEmptyError,
  QuenloStationaryVideoError,
  QuenloInvalidBlackVueVideoError,
  // Failures of the platform layers, named after their kind in error records.
  ValidationError,        // a description that fails its schema
  ValueError,             // a malformed value (dates, numbers, arguments)
  OSError,                // a file that cannot be opened, read or written
  RangeError,             // a size in a binary file claims more bytes than remain
  InvalidImageDataError,  // the EXIF writer cannot store the block in the image
  ExifError,              // the EXIF reader or writer failed otherwise
  ParseError,             // a parser of outside bytes rejected its input
  ChecksumError,          // an NMEA sentence whose checksum does not match
  FFmpegNotFoundError,    // ffmpeg or ffprobe cannot be started
  ProcessError,           // a child process failed
  Interrupted,            // SIGINT or SIGTERM stopped the run after its cleanup
  ConnectionError,        // an HTTP peer could not be reached or the transfer broke off
  TimeoutError,           // an HTTP peer did not connect or answer in time
  CertificateError,       // an HTTP peer's TLS certificate cannot be trusted
  HTTPStatusError,        // an HTTP answer with a status of 400 or above
  HTTPError,              // such an answer, wrapped into a readable message (accounts)
  UploadHTTPError,        // the same for the upload protocol
  UploadOffsetError,      // a chunk's answer moved the server's offset back, or not at all
  UploadCancelled,        // a listener of "upload_start" called an upload off
};

struct ErrorKindInfo {
  ErrorKind kind;
  std::string_view name;  // shown to users and stored in error records
  int exit_code;          // meaningful for user errors only
  bool user;              // family of QuenloUserError
  bool description;       // family of the description errors
};

inline constexpr ErrorKindInfo ERROR_KINDS[] = {
    {ErrorKind::QuenloUserError, "QuenloUserError", 1, true, false},
    {ErrorKind::QuenloBadParameterError, "QuenloBadParameterError", 2, true, false},
    {ErrorKind::QuenloFileNotFoundError, "QuenloFileNotFoundError", 3, true, false},
    {ErrorKind::QuenloInvalidDescriptionFile, "QuenloInvalidDescriptionFile", 4, true, false},
    {ErrorKind::QuenloUnknownFileTypeError, "QuenloUnknownFileTypeError", 5, true, false},
    {ErrorKind::QuenloProcessError, "QuenloProcessError", 6, true, false},
    {ErrorKind::QuenloVideoError, "QuenloVideoError", 7, true, false},
    {ErrorKind::QuenloFFmpegNotFoundError, "QuenloFFmpegNotFoundError", 8, true, false},
    {ErrorKind::QuenloDescriptionError, "_QuenloDescriptionError", 0, false, true},
    {ErrorKind::QuenloGeoTaggingError, "QuenloGeoTaggingError", 0, false, true},
    {ErrorKind::QuenloOutsideGPXTrackError, "QuenloOutsideGPXTrackError", 0, false, true},
    {ErrorKind::QuenloDuplicationError, "QuenloDuplicationError", 0, false, true},
    {ErrorKind::QuenloGPXEmptyError, "QuenloGPXEmptyError", 9, true, true},
    {ErrorKind::QuenloStationaryVideoError, "QuenloStationaryVideoError", 10, true, true},
    {ErrorKind::QuenloInvalidBlackVueVideoError, "QuenloInvalidBlackVueVideoError", 11, true, true},
    {ErrorKind::ValidationError, "ValidationError", 0, false, false},
    {ErrorKind::ValueError, "ValueError", 0, false, false},
    {ErrorKind::OSError, "OSError", 0, false, false},
    {ErrorKind::RangeError, "RangeError", 0, false, false},
    {ErrorKind::InvalidImageDataError, "InvalidImageDataError", 0, false, false},
    {ErrorKind::ExifError, "ExifError", 0, false, false},
    {ErrorKind::ParseError, "ParseError", 0, false, false},
    {ErrorKind::ChecksumError, "ChecksumError", 0, false, false},
    {ErrorKind::FFmpegNotFoundError, "FFmpegNotFoundError", 0, false, false},
    {ErrorKind::ProcessError, "ProcessError", 0, false, false},
    // Not a user error, yet it has a status of its own: the shell's 128 + SIGINT.
    {ErrorKind::Interrupted, "Interrupted", 130, false, false},
    {ErrorKind::ConnectionError, "ConnectionError", 0, false, false},
    {ErrorKind::TimeoutError, "TimeoutError", 0, false, false},
    {ErrorKind::CertificateError, "CertificateError", 0, false, false},
    {ErrorKind::HTTPStatusError, "HTTPStatusError", 0, false, false},
    {ErrorKind::HTTPError, "HTTPError", 0, false, false},
    {ErrorKind::UploadHTTPError, "UploadHTTPError", 0, false, false},
    {ErrorKind::UploadOffsetError, "UploadOffsetError", 0, false, false},
    {ErrorKind::UploadCancelled, "UploadCancelled", 0, false, false},
};

constexpr const ErrorKindInfo& kind_info(ErrorKind kind) {
  return ERROR_KINDS[static_cast<std::size_t>(kind)];
}

class QuenloError : public std::runtime_error {
 public:
  // `vars` holds the kind's own named fields (an object; empty for most kinds).
  QuenloError(ErrorKind kind, const std::string& message,
              nlohmann::ordered_json vars = nlohmann::ordered_json::object());

  ErrorKind kind() const noexcept { return m_kind; }
  std::string_view kind_name() const noexcept { return kind_info(m_kind).name; }
  bool is_user_error() const noexcept { return kind_info(m_kind).user; }
  bool is_description_error() const noexcept { return kind_info(m_kind).description; }
  int exit_code() const noexcept { return kind_info(m_kind).exit_code; }
  const nlohmann::ordered_json& vars() const noexcept { return m_vars; }

  // What the user can do about it, one or more lines that the entry point
  // logs after the error line; empty for most errors. The message itself
  // stays as callers may parse it.
  const std::string& hint() const noexcept { return m_hint; }
  QuenloError&& with_hint(std::string hint) && {
    m_hint = std::move(hint);
    return std::move(*this);
  }

 private:
  ErrorKind m_kind;
  nlohmann::ordered_json m_vars;
  std::string m_hint;
};

// The two kinds with own fields, built with their fields in documented order.
QuenloError outside_gpx_track_error(const std::string& message, std::string image_time,
                                    std::string gpx_start_time, std::string gpx_end_time);
QuenloError duplication_error(const std::string& message, nlohmann::ordered_json desc);

// Ctrl-C, SIGTERM or SIGHUP seen at a check point.
bool is_interruption(const std::exception& error);
// What no image, video or upload may turn into its own failure: an
// interruption, and a programming error (std::logic_error), which must reach
// the entry point rather than hide in a record.
bool ends_the_run(const std::exception& error);

}  // namespace quenlo_tools
