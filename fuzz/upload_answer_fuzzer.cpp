// The upload service's answers of arbitrary bytes: the offset it holds (in
// an offset answer or a chunk's), the file handle and finish_upload's cluster
// id are each read or refused with a ParseError "Upload server error: ..."; an
// offset read never lies beyond the entity. As the body of a refusal, the
// same bytes decide whether to retry and follow the first two lines of the
// UploadHTTPError, which they cannot change. As a "Retry-After" value they
// give a pause of no more than MAX_SERVER_PAUSE, or none.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/upload/upload_api_v4.hpp"
#include "quenlo_tools/upload/uploader.hpp"

namespace {

using namespace quenlo_tools;
namespace api = upload_api_v4;

constexpr std::uint64_t ENTITY_SIZE = 1000;

template <class Read>
void read_or_refuse(Read&& read) {
  try {
    read();
  } catch (const QuenloError& e) {
    const std::string_view prefix = "Upload server error: ";
    if (e.kind() != ErrorKind::ParseError ||
        std::string_view(e.what()).substr(0, prefix.size()) != prefix) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::Response response;
  response.method = "POST";
  response.url = "http://127.0.0.1/quenlo_public_uploads/session";
  response.status_code = 200;
  response.body.assign(reinterpret_cast<const char*>(data), size);
  read_or_refuse([&] {
    if (api::offset_from_answer(response, ENTITY_SIZE) > ENTITY_SIZE) std::abort();
  });
  read_or_refuse([&] {
    const auto offset = api::chunk_offset_from_answer(response, ENTITY_SIZE);
    if (offset && *offset > ENTITY_SIZE) std::abort();
  });
  read_or_refuse([&] { api::file_handle_from_answer(response); });
  read_or_refuse([&] {
    if (api::cluster_id_from_answer(response).is_null()) std::abort();
  });

  response.status_code = 409;
  const http::StatusError refusal(response);
  (void)uploader::is_retriable_exception(refusal);

  const std::string_view value(response.body);
  const auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(400'000);
  if (const auto pause = http::retry_after(value, now); pause && pause->count() < 0) std::abort();
  response.status_code = 429;
  response.headers = {{"Retry-After", response.body}};
  const http::StatusError asked(response);
  const uploader::RetryDecision decision = uploader::decide_retry(
      asked, 0, [] { return std::uint64_t{0}; }, now);
  if (decision.kind == uploader::RetryDecision::Kind::server_pause
          ? decision.pause.count() < 0 || decision.pause > uploader::MAX_SERVER_PAUSE
          : decision.kind != uploader::RetryDecision::Kind::usual_pause) {
    std::abort();
  }
  response.status_code = 409;
  response.headers.clear();
  const std::string wrapped = api::wrap_http_exception(refusal).what();
  const std::string head = "POST " + response.url + "\n> HTTP Status: 409\n";
  if (wrapped.compare(0, head.size(), head) != 0) std::abort();
  return 0;
}
