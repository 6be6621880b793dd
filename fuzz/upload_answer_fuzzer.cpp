// The upload service's answers of arbitrary bytes: the offset it holds, the
// file handle and finish_upload's cluster id are each read or refused with a
// ParseError "Upload server error: ..."; an offset read never lies beyond the
// entity. As the body of a refusal, the same bytes decide whether to retry
// and follow the first two lines of the UploadHTTPError, which they cannot
// change.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/upload_api_v4.hpp"
#include "quenlo_tools/uploader.hpp"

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
  read_or_refuse([&] { api::file_handle_from_answer(response); });
  read_or_refuse([&] {
    if (api::cluster_id_from_answer(response).is_null()) std::abort();
  });

  response.status_code = 409;
  const http::StatusError refusal(response);
  (void)uploader::is_retriable_exception(refusal);
  const std::string wrapped = api::wrap_http_exception(refusal).what();
  const std::string head = "POST " + response.url + "\n> HTTP Status: 409\n";
  if (wrapped.compare(0, head.size(), head) != 0) std::abort();
  return 0;
}
