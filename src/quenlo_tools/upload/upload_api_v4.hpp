#pragma once
// The client side of the service's resumable upload protocol. One file (a ZIP
// of one image sequence, or one BlackVue video) is one entity under one
// session key; the server keeps the bytes it accepted under that key, so an
// upload that broke off continues at the server's offset:
//   GET  {upload endpoint}/{session key}        -> {"offset": bytes held}
//   POST {upload endpoint}/{session key}        one chunk; headers Offset,
//        X-Entity-Length, X-Entity-Name, X-Entity-Type; the last POST has an
//        empty body at the entity's end and is answered with {"h": handle}.
//        An answer may carry {"offset": bytes held}: the server's word
//        decides where the next chunk starts, for a server may keep only
//        part of a chunk
//   POST {API endpoint}/finish_upload           {"file_handle", "file_type"
//        [, "organization_id"]} -> {"cluster_id": ...}
// Every request carries "Authorization: OAuth {access token}". Nothing here
// retries or sleeps: the uploader owns the retry loop. Chunks are streamed
// from the source as they are sent, so no chunk is ever held in memory.
//
// FakeUploadService stands in for the service in a dry run: it appends the
// entity to a file in the dry-run directory and fails at random with
// connection errors, which the retry loop handles like real ones.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/http.hpp"

namespace quenlo_tools::io {
class ByteSource;
}

namespace quenlo_tools::upload_api_v4 {

inline constexpr std::int64_t DEFAULT_CHUNK_SIZE = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds REQUESTS_TIMEOUT{60};
inline constexpr std::chrono::seconds UPLOAD_REQUESTS_TIMEOUT{600};
// The probability of each failure that FakeUploadService injects.
inline constexpr double ERROR_RATIO = 0.2;

// File types (FileType) and the entity type each one sends.
inline constexpr std::string_view FILE_TYPE_ZIP = "zip";
inline constexpr std::string_view FILE_TYPE_BLACKVUE = "qnl_blackvue_video";

// Run after every chunk the server accepted, with the chunk's length and the
// answer (null in a dry run).
using Callback = std::function<void(std::uint64_t chunk_length, const http::Response* response)>;
// Gives the size of the next chunk.
using ChunkSizes = std::function<std::uint64_t()>;

// Where the protocol is spoken; by default the settings' endpoints.
struct Endpoints {
  std::string upload_endpoint;
  std::string graph_api_endpoint;
};
Endpoints default_endpoints();

class UploadService {
 public:
  // Throws QuenloError(ValueError) "Expect positive entity size but got {n}"
  // and "Invalid file type {file_type}" (any case is accepted; it is stored in
  // lower case). `organization_id` is a text or a whole number, sent to
  // finish_upload as given.
  UploadService(std::string user_access_token, std::string session_key, std::int64_t entity_size,
                std::optional<Record> organization_id = std::nullopt,
                std::string_view file_type = FILE_TYPE_ZIP,
                Endpoints endpoints = default_endpoints());
  virtual ~UploadService() = default;
  UploadService(const UploadService&) = delete;
  UploadService& operator=(const UploadService&) = delete;

  // The bytes the server holds for the session. Throws http::StatusError for
  // a status of 400 or above, the HTTP client's connection and time-out
  // errors, and QuenloError(ParseError) "Upload server error: ..." for an
  // answer without a whole-number "offset" or one outside 0..entity size.
  virtual std::uint64_t fetch_offset();

  // Sends the entity from `data`'s position + `offset` (queried when absent)
  // in chunks of `chunk_size`, each as it is read, then the closing empty
  // chunk; gives the file handle. A chunk whose answer holds another offset
  // than the client's count is followed by one from the server's offset, and
  // the callbacks get how far the chunk moved it. Throws
  // QuenloError(ValueError) "Expect positive chunk size", http::StatusError at
  // the first refused chunk, the HTTP client's errors,
  // QuenloError(UploadOffsetError) when an answer's offset did not move
  // forward past a non-empty chunk's start (or went back at the end), and
  // QuenloError(ParseError) "Offset ends at {o} but the entity size is {n}"
  // or "Upload server error: ..." for an answer it cannot trust (no file
  // handle at the end, an offset beyond the entity).
  std::string upload(io::ByteSource& data, std::optional<std::uint64_t> offset = {},
                     std::int64_t chunk_size = DEFAULT_CHUNK_SIZE);
  // The same with the size of each chunk asked for just before it is read
  // (a size of 0 is taken as 1), so a caller can follow the link.
  virtual std::string upload(io::ByteSource& data, std::optional<std::uint64_t> offset,
                             const ChunkSizes& chunk_sizes);

  // Turns the handle into the cluster id, as the service gives it. Throws
  // http::StatusError, the HTTP client's errors, and QuenloError(ParseError)
  // "Upload server error: failed to create the cluster {body}".
  virtual Record finish(const std::string& file_handle);

  const std::string& session_key() const { return m_session_key; }
  std::uint64_t entity_size() const { return m_entity_size; }
  const std::string& file_type() const { return m_file_type; }
  const std::optional<Record>& organization_id() const { return m_organization_id; }

  std::vector<Callback> callbacks;

 protected:
  // Moves `data` on by `offset` bytes, refusing to pass the entity's end.
  void skip_to(io::ByteSource& data, std::uint64_t offset) const;

  std::string m_user_access_token;
  std::string m_session_key;
  std::uint64_t m_entity_size = 0;
  std::optional<Record> m_organization_id;
  std::string m_file_type;
  Endpoints m_endpoints;
};

// A dry run: the entity goes to "{upload directory}/{session key}", and each
// draw of `random` (numbers in [0, 1)) at or below ERROR_RATIO injects a
// connection error ("TEST ONLY: ..."). No request is sent.
class FakeUploadService final : public UploadService {
 public:
  FakeUploadService(std::string user_access_token, std::string session_key,
                    std::int64_t entity_size, std::optional<Record> organization_id = std::nullopt,
                    std::string_view file_type = FILE_TYPE_ZIP,
                    std::filesystem::path upload_path = default_upload_path(),
                    std::function<double()> random = {});

  // QUENLO_UPLOAD_PATH, by default "quenlo_public_uploads".
  static std::filesystem::path default_upload_path();

  std::uint64_t fetch_offset() override;
  using UploadService::upload;
  std::string upload(io::ByteSource& data, std::optional<std::uint64_t> offset,
                     const ChunkSizes& chunk_sizes) override;
  Record finish(const std::string& file_handle) override;

  const std::filesystem::path& upload_path() const { return m_upload_path; }

 private:
  void draw(std::string_view what);

  std::filesystem::path m_upload_path;
  std::function<double()> m_random;
};

// The service's answers, read apart from the requests that get them. Each
// throws QuenloError(ParseError) "Upload server error: ..." with the body for
// an answer it cannot trust.
// The offset of {"offset": n}, a whole number from 0 to `entity_size`.
std::uint64_t offset_from_answer(const http::Response& response, std::uint64_t entity_size);
// The offset of a chunk's answer {"offset": n, ...}, a whole number from 0
// to `entity_size`; nullopt for an answer that carries none (it need not).
std::optional<std::uint64_t> chunk_offset_from_answer(const http::Response& response,
                                                      std::uint64_t entity_size);
// The handle of {"h": "..."}, the answer to the closing empty chunk.
std::string file_handle_from_answer(const http::Response& response);
// The cluster id of finish_upload's {"cluster_id": ...}, as given, never null.
Record cluster_id_from_answer(const http::Response& response);

// An UploadHTTPError of three lines: "{method} {url}", "> HTTP Status:
// {status}" and the answer's body. `error` must carry its answer.
QuenloError wrap_http_exception(const http::StatusError& error);

// The connection to the upload endpoint and the API that the uploads of a
// thread share (the API module's own, so finish_upload and the usage log
// reuse it).
http::Client& client();

}  // namespace quenlo_tools::upload_api_v4
