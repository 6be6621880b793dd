/*
 * Builds the program's exceptions and sorts caught ones: two factories fill vars for the kinds
 * with fields of their own, and two predicates tell from a std::exception whether it must stop the
 * run.
 */
#include "quenlo_tools/exceptions.hpp"

#include <utility>

namespace quenlo_tools {

// kind_info indexes the table by the enum's value, so a row out of place would give a kind
// another's name and exit code; this stops the build instead.
static_assert(
    [] {
      for (std::size_t i = 0; i < std::size(ERROR_KINDS); ++i)
        if (static_cast<std::size_t>(ERROR_KINDS[i].kind) != i) return false;
      return true;
    }(),
    "ERROR_KINDS must list the kinds in enum order");

QuenloError::QuenloError(ErrorKind kind, const std::string& message, nlohmann::ordered_json vars)
    : std::runtime_error(message), m_kind(kind), m_vars(std::move(vars)) {}

QuenloError outside_gpx_track_error(const std::string& message, std::string image_time,
                                    std::string gpx_start_time, std::string gpx_end_time) {
  // An ordered_json object keeps insertion order, so the order of these assignments is the order
  // of the fields.
  nlohmann::ordered_json vars = nlohmann::ordered_json::object();
  vars["image_time"] = std::move(image_time);
  vars["gpx_start_time"] = std::move(gpx_start_time);
  vars["gpx_end_time"] = std::move(gpx_end_time);
  return QuenloError(ErrorKind::QuenloOutsideGPXTrackError, message, std::move(vars));
}

QuenloError duplication_error(const std::string& message, nlohmann::ordered_json desc) {
  nlohmann::ordered_json vars = nlohmann::ordered_json::object();
  vars["desc"] = std::move(desc);
  return QuenloError(ErrorKind::QuenloDuplicationError, message, std::move(vars));
}

bool is_interruption(const std::exception& error) {
  // The pointer form of the cast gives null for other exception types instead of throwing.
  const auto* quenlo = dynamic_cast<const QuenloError*>(&error);
  return quenlo != nullptr && quenlo->kind() == ErrorKind::Interrupted;
}

bool ends_the_run(const std::exception& error) {
  return is_interruption(error) || dynamic_cast<const std::logic_error*>(&error) != nullptr;
}

}  // namespace quenlo_tools
