#include "quenlo_tools/support/json_reader.hpp"

namespace quenlo_tools::json {

ParseOutcome parse_bounded(std::string_view text, int max_depth) {
  struct TooDeep {};
  const auto limit_depth = [max_depth](int depth, nlohmann::ordered_json::parse_event_t,
                                       nlohmann::ordered_json&) {
    if (depth > max_depth) throw TooDeep{};
    return true;
  };
  ParseOutcome outcome;
  try {
    outcome.value = nlohmann::ordered_json::parse(text, limit_depth);
  } catch (const TooDeep&) {
    outcome.too_deep = true;
  } catch (const nlohmann::json::exception& e) {
    outcome.error = e.what();
  }
  return outcome;
}

}  // namespace quenlo_tools::json
