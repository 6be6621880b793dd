/*
 * Sends one entity over the resumable protocol: upload starts at the offset the server reports,
 * streams chunks until the source is used up, and gives a handle that finish trades for a cluster
 * id. The answers are read by free functions that check the value or throw. No progress is kept in
 * the service object, so after an error a new upload call without an offset continues from what
 * the server holds. The dry-run variant keeps the same order of calls but works on a local file.
 */
#include "quenlo_tools/upload/upload_api_v4.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <random>

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/json_writer.hpp"
#include "quenlo_tools/support/text.hpp"
#include "quenlo_tools/upload/api_v4.hpp"

namespace quenlo_tools::upload_api_v4 {
namespace {

struct EntityType {
  std::string_view file_type;
  std::string_view mime;
};
constexpr EntityType ENTITY_TYPES[] = {
    {FILE_TYPE_ZIP, "application/zip"},
    {FILE_TYPE_BLACKVUE, "video/mp4"},
};

// Compares exactly, case included, so the lookup relies on the lower-cased m_file_type: "ZIP"
// given to the constructor is found as "zip".
std::string_view entity_type_of(std::string_view file_type) {
  for (const EntityType& t : ENTITY_TYPES)
    if (t.file_type == file_type) return t.mime;
  throw QuenloError(ErrorKind::ValueError, fmt::format("Invalid file type {}", file_type));
}

[[noreturn]] void server_error(const std::string& what) {
  throw QuenloError(ErrorKind::ParseError, "Upload server error: " + what);
}

// A whole number from 0 to the entity's size, or the run stops: a server that
// claims more than the entity, or less than nothing (the JSON reader keeps
// only negative whole numbers signed), cannot be resumed from: sending would
// read past the file's end.
std::uint64_t checked_offset(const Record& offset, std::uint64_t entity_size) {
  // The type test comes first, because get would turn a negative number into a huge unsigned one.
  // For an entity of 1000 bytes, 1000 passes (everything is held), while 1001, -1 and 2.5 stop the
  // run.
  if (!offset.is_number_unsigned() || offset.get<std::uint64_t>() > entity_size) {
    server_error(fmt::format("the server holds {} bytes of an entity of {} bytes", offset.dump(),
                             entity_size));
  }
  return offset.get<std::uint64_t>();
}

// The answer as a JSON object, or nullopt when it is none.
std::optional<Record> json_object(const http::Response& response) {
  try {
    Record value = response.json();
    if (value.is_object()) return value;
  } catch (const QuenloError&) {
  }
  return std::nullopt;
}

std::string shortest_decimal(double value) {
  return text::repr_double(value);
}

}  // namespace

Endpoints default_endpoints() {
  return Endpoints{settings().UPLOAD_ENDPOINT, settings().GRAPH_API_ENDPOINT};
}

http::Client& client() {
  return api_v4::client();
}

std::uint64_t offset_from_answer(const http::Response& response, std::uint64_t entity_size) {
  const std::optional<Record> answer = json_object(response);
  // Without an answer this iterator is a mere placeholder; the condition tests the answer first,
  // so the placeholder is never compared or read. A negative number passes this condition and is
  // refused by checked_offset.
  const auto offset = answer ? answer->find("offset") : Record::const_iterator();
  if (!answer || offset == answer->end() || !offset->is_number_integer()) {
    server_error("offset not found in the offset response " + response.body);
  }
  return checked_offset(*offset, entity_size);
}

std::optional<std::uint64_t> chunk_offset_from_answer(const http::Response& response,
                                                      std::uint64_t entity_size) {
  const std::optional<Record> answer = json_object(response);
  if (!answer) return std::nullopt;
  const auto offset = answer->find("offset");
  if (offset == answer->end()) return std::nullopt;
  // An offset that is present must be usable: null, a text or a number beyond the entity throws
  // here, while a missing one leaves the caller to its own count.
  return checked_offset(*offset, entity_size);
}

std::string file_handle_from_answer(const http::Response& response) {
  const std::optional<Record> answer = json_object(response);
  const auto handle = answer ? answer->find("h") : Record::const_iterator();
  if (!answer || handle == answer->end() || !handle->is_string()) {
    server_error("File handle not found in the upload response " + response.body);
  }
  return handle->get<std::string>();
}

Record cluster_id_from_answer(const http::Response& response) {
  const std::optional<Record> answer = json_object(response);
  const auto cluster_id = answer ? answer->find("cluster_id") : Record::const_iterator();
  if (!answer || cluster_id == answer->end() || cluster_id->is_null()) {
    server_error("failed to create the cluster " + response.body);
  }
  return *cluster_id;
}

UploadService::UploadService(std::string user_access_token, std::string session_key,
                             std::int64_t entity_size, std::optional<Record> organization_id,
                             std::string_view file_type, Endpoints endpoints)
    : m_user_access_token(std::move(user_access_token)),
      m_session_key(std::move(session_key)),
      m_organization_id(std::move(organization_id)),
      m_file_type(text::to_lower(file_type)),
      m_endpoints(std::move(endpoints)) {
  // Tested while the size is still signed; after the cast a negative one would look like a huge
  // entity.
  if (entity_size <= 0) {
    throw QuenloError(ErrorKind::ValueError,
                      fmt::format("Expect positive entity size but got {}", entity_size));
  }
  m_entity_size = static_cast<std::uint64_t>(entity_size);
  // Called only for its throw, so that a wrong file type stops here and not at the first chunk.
  entity_type_of(m_file_type);
}

std::uint64_t UploadService::fetch_offset() {
  http::Request request;
  request.url = m_endpoints.upload_endpoint + "/" + m_session_key;
  request.headers = {{"Authorization", "OAuth " + m_user_access_token}};
  request.timeout = REQUESTS_TIMEOUT;
  return offset_from_answer(client().send(request), m_entity_size);
}

void UploadService::skip_to(io::ByteSource& data, std::uint64_t offset) const {
  // Comparing with the bytes left, before adding, also keeps the sum from wrapping. An offset
  // equal to the bytes left is allowed: upload then sends just the closing empty chunk.
  if (offset > data.bytes_left()) {
    server_error(
        fmt::format("offset {} lies beyond the {} bytes of the entity", offset, data.bytes_left()));
  }
  data.seek(data.tell() + offset);
}

std::string UploadService::upload(io::ByteSource& data, std::optional<std::uint64_t> offset,
                                  std::int64_t chunk_size) {
  if (chunk_size <= 0) throw QuenloError(ErrorKind::ValueError, "Expect positive chunk size");
  const auto size = static_cast<std::uint64_t>(chunk_size);
  return upload(data, offset, [size] { return size; });
}

std::string UploadService::upload(io::ByteSource& data, std::optional<std::uint64_t> offset,
                                  const ChunkSizes& chunk_sizes) {
  std::uint64_t at = offset ? *offset : fetch_offset();
  const std::string_view entity_type = entity_type_of(m_file_type);
  // The source's position at the call stands for the entity's byte 0, and `at` counts from there.
  // A retry needs the source put back to this position first, or the offset would be applied
  // twice.
  const std::uint64_t start = data.tell();
  skip_to(data, at);

  http::Request request;
  request.method = "POST";
  request.url = m_endpoints.upload_endpoint + "/" + m_session_key;
  request.body_source = &data;
  request.timeout = UPLOAD_REQUESTS_TIMEOUT;
  http::Response response;
  while (true) {
    // The lower bound of 1 is applied before the bytes left, so the length is 0 only when the
    // source is used up, and that 0 marks the closing chunk. With 10 bytes and chunks of 4 the
    // lengths are 4, 4, 2 and 0.
    const std::uint64_t length =
        std::min<std::uint64_t>(std::max<std::uint64_t>(chunk_sizes(), 1), data.bytes_left());
    request.headers = {{"Authorization", "OAuth " + m_user_access_token},
                       {"Offset", std::to_string(at)},
                       {"X-Entity-Length", std::to_string(m_entity_size)},
                       {"X-Entity-Name", m_session_key},
                       {"X-Entity-Type", std::string(entity_type)}};
    request.body_length = length;
    response = client().send(request);
    const std::uint64_t held =
        chunk_offset_from_answer(response, m_entity_size).value_or(at + length);
    // A chunk must move the offset on (the closing one keeps it at the end);
    // anything else is settled by a new attempt from the offset asked afresh.
    if (held < at || (held == at && length > 0)) {
      throw QuenloError(ErrorKind::UploadOffsetError,
                        fmt::format("The server holds {} bytes after the chunk of {} bytes at "
                                    "offset {}",
                                    held, length, at));
    }
    // When the server holds another amount than was sent, the source must follow, or the next
    // bytes would not match the Offset header. With a chunk of 50 at offset 100 and 120 held, it
    // goes back to start + 120 and the callbacks get 20.
    if (held != at + length) data.seek(start + held);
    const std::uint64_t moved = held - at;
    at = held;
    for (const Callback& callback : callbacks) callback(moved, &response);
    if (length == 0) break;
  }
  // Fails when the source was shorter or longer than the size announced in X-Entity-Length, for
  // instance 8 bytes read for an entity of 10.
  if (at != m_entity_size) {
    throw QuenloError(
        ErrorKind::ParseError,
        fmt::format("Offset ends at {} but the entity size is {}", at, m_entity_size));
  }
  return file_handle_from_answer(response);
}

Record UploadService::finish(const std::string& file_handle) {
  Record body = Record::object();
  body["file_handle"] = file_handle;
  body["file_type"] = m_file_type;
  if (m_organization_id) body["organization_id"] = *m_organization_id;
  const std::string text = json::dump(body, json::Layout::embedded);
  http::Request request;
  request.method = "POST";
  request.url = m_endpoints.graph_api_endpoint + "/finish_upload";
  request.headers = {{"Authorization", "OAuth " + m_user_access_token},
                     {"Content-Type", "application/json"}};
  request.body = text;
  request.timeout = REQUESTS_TIMEOUT;
  return cluster_id_from_answer(client().send(request));
}

FakeUploadService::FakeUploadService(std::string user_access_token, std::string session_key,
                                     std::int64_t entity_size,
                                     std::optional<Record> organization_id,
                                     std::string_view file_type, std::filesystem::path upload_path,
                                     std::function<double()> random)
    : UploadService(std::move(user_access_token), std::move(session_key), entity_size,
                    std::move(organization_id), file_type, Endpoints{}),
      m_upload_path(std::move(upload_path)),
      m_random(std::move(random)) {
  // The engine lives inside the lambda, which is mutable so that each draw moves it on.
  if (!m_random) {
    m_random = [engine = std::mt19937_64(std::random_device{}())]() mutable {
      return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    };
  }
}

std::filesystem::path FakeUploadService::default_upload_path() {
  return settings().UPLOAD_PATH;
}

void FakeUploadService::draw(std::string_view what) {
  // A draw of 0.2 fails and 0.21 passes. An attempt draws once for a queried offset and twice per
  // chunk, so one of three chunks makes 7 draws and succeeds with a chance of 0.8^7, about 21%.
  if (m_random() <= ERROR_RATIO) {
    throw QuenloError(ErrorKind::ConnectionError, fmt::format("TEST ONLY: {} with error ratio {}",
                                                              what, shortest_decimal(ERROR_RATIO)));
  }
}

std::uint64_t FakeUploadService::fetch_offset() {
  draw("Partially uploaded");
  std::error_code ec;
  // With the error code a missing file raises nothing and counts as 0 bytes held, the state before
  // a first attempt.
  const auto size = std::filesystem::file_size(m_upload_path / m_session_key, ec);
  return ec ? 0 : size;
}

std::string FakeUploadService::upload(io::ByteSource& data, std::optional<std::uint64_t> offset,
                                      const ChunkSizes& chunk_sizes) {
  const std::uint64_t at = offset ? *offset : fetch_offset();
  std::filesystem::create_directories(m_upload_path);
  const std::filesystem::path target = m_upload_path / m_session_key;
  // O_APPEND puts each write at the file's end whatever `at` is, so a given offset has to be the
  // file's present size, which is what fetch_offset returns.
  const fs::Fd file{::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)};
  if (file.fd < 0) fs::throw_os_error(errno, target);
  skip_to(data, at);
  while (true) {
    const std::string chunk = data.read_up_to(std::max<std::uint64_t>(chunk_sizes(), 1));
    if (chunk.empty()) break;
    // A failure here drops the chunk before it is written; the draw after write_all leaves it in
    // the file but skips the callbacks. The next fetch_offset tells the two apart by the file's
    // size.
    draw("Failed to upload");
    fs::write_all(file.fd, chunk, target);
    draw("Partially uploaded");
    for (const Callback& callback : callbacks) callback(chunk.size(), nullptr);
  }
  return m_session_key;
}

Record FakeUploadService::finish(const std::string&) {
  return "0";
}

QuenloError wrap_http_exception(const http::StatusError& error) {
  const http::Response* response = error.response();
  // The message is built from the answer, so an error without one is a programming mistake and
  // gets a logic_error, not a QuenloError.
  if (response == nullptr) throw std::logic_error("wrap_http_exception needs an answer");
  return QuenloError(ErrorKind::UploadHTTPError, http::wrapped_message(*response));
}

}  // namespace quenlo_tools::upload_api_v4
