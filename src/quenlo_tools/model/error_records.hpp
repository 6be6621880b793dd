#pragma once
// Error records: what an image's failure leaves in the description list in
// place of its description, and the boundary that turns a failure into one.

#include <exception>
#include <string>
#include <utility>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools {

// A record is an error record exactly when it has the key "error".
bool is_error(const Record& record);

// {"type", "message"[, "vars"]} for any failure.
Record describe_error(const std::exception& error);
// The name under which a failure is recorded ("QuenloGeoTaggingError", ...).
std::string error_kind_name(const std::exception& error);

// {"error": describe_error(error), "filename": filename}
Record error_record(const std::exception& error, std::string filename);

// The one boundary between a failure of one item (an image, a video, an
// upload) and the run: `work()`'s result, or `on_failure(error)`'s when work
// throws; what ends the run (see ends_the_run) passes through untouched.
template <class Work, class OnFailure>
auto contain_failure(Work&& work, OnFailure&& on_failure) -> decltype(work()) {
  try {
    return std::forward<Work>(work)();
  } catch (const std::exception& e) {
    if (ends_the_run(e)) throw;
    return std::forward<OnFailure>(on_failure)(e);
  }
}

// An image's description made by `work()`, or its error record.
template <class Work>
Record record_or_error(const std::string& filename, Work&& work) {
  return contain_failure(std::forward<Work>(work),
                         [&](const std::exception& e) { return error_record(e, filename); });
}

}  // namespace quenlo_tools
