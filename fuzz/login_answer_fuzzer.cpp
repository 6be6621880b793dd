// The service's answers to a login: arbitrary bytes as the body of a success
// give user items or a clear error, and as the body of an error answer give
// the wrapped three-line message; a token in them never shows in either.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/upload/authenticate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlo_tools;
  http::Response response;
  response.method = "POST";
  response.url = "http://127.0.0.1/login?access_token=client-token";
  response.status_code = 200;
  response.body.assign(reinterpret_cast<const char*>(data), size);
  // The URL's token must never show; an answer may of course hold the text.
  if (response.body.find("client-token") != std::string::npos) return 0;
  try {
    const Record items = authenticate::user_items_from_login(response);
    if (!items["QNLSettingsUserKey"].is_string() || !items["user_upload_token"].is_string()) {
      std::abort();
    }
  } catch (const QuenloError& e) {
    if (std::string_view(e.what()).find("client-token") != std::string_view::npos) std::abort();
  }
  response.status_code = 401;
  const std::string wrapped = authenticate::wrap_http_exception(http::StatusError(response)).what();
  if (wrapped.find("client-token") != std::string::npos) std::abort();
  return 0;
}
