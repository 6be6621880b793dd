/*
 * Reports the end of an upload run to the service without letting a failed report spoil the run.
 * Both public functions return at once when the settings disable the log; otherwise they hand an
 * action and its properties to one sender. The sender turns errors into warnings, except those
 * ends_the_run picks out, which reach the caller.
 */
#include "quenlo_tools/upload/usage_log.hpp"

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "quenlo_tools/support/http.hpp"
#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/upload/api_v4.hpp"
#include "quenlo_tools/upload/record_text.hpp"
#include "quenlo_tools/upload/upload_api_v4.hpp"

namespace quenlo_tools::upload {
namespace {

const log::Logger LOG{"quenlo_tools.upload"};

void send_usage_log(const Record& user_items, std::string_view action, const Record& properties) {
  try {
    api_v4::logging(text_member(user_items, "user_upload_token").value_or(""), action, properties);
  } catch (const http::StatusError& e) {
    // The std::string keeps a copy of the text, since the object wrap_http_exception returns is
    // gone after this statement.
    const std::string details =
        e.response() != nullptr ? upload_api_v4::wrap_http_exception(e).what() : e.what();
    LOG.warning("Error from API Logging for action {}: {}", action, details);
  } catch (const std::exception& e) {
    if (ends_the_run(e)) throw;
    LOG.warning("Error from API Logging for action {}: {}", action, e.what());
  }
}

}  // namespace

void api_logging_finished(const Record& user_items, const Record& summary,
                          const UploadSettings& road) {
  if (road.disable_api_logging) return;
  LOG.debug("API Logging for action {}: {}", api_v4::UPLOAD_FINISHED_UPLOAD, dump(summary));
  send_usage_log(user_items, api_v4::UPLOAD_FINISHED_UPLOAD, summary);
}

void api_logging_failed(const Record& user_items, const Record& summary,
                        const std::exception& error, const UploadSettings& road) {
  if (road.disable_api_logging) return;
  Record properties = summary;
  // Set on a copy, so the caller's summary stays as it was; a "reason" already present is
  // replaced.
  properties["reason"] = error_kind_name(error);
  LOG.debug("API Logging for action {}: {}", api_v4::UPLOAD_FAILED_UPLOAD, dump(summary));
  send_usage_log(user_items, api_v4::UPLOAD_FAILED_UPLOAD, properties);
}

}  // namespace quenlo_tools::upload
