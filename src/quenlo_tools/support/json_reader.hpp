#pragma once
// Reading JSON that comes from outside (a child program's output, a service's
// answer). Nesting is bounded: copying, writing or walking a value recurses
// once per level, so a document of a million "[" must be refused while it is
// read, not crash whoever handles it later.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo_tools::json {

struct ParseOutcome {
  std::optional<nlohmann::ordered_json> value;  // empty when the text is no JSON
  bool too_deep = false;                        // why it is empty, when it is
  // Otherwise the parser's reason. It quotes the text near the fault, so it
  // must not be shown for text that may hold a secret.
  std::string error;
};

// How escaped characters in strings are read.
enum class Strings {
  unicode,  // as the standard says: a lone surrogate is an error
  // Also the escapes of lone low surrogates U+DC80 to U+DCFF, each as the one
  // byte 80 to ff that json::Bytes::lone_surrogates wrote that way.
  bytes,
};

// Parses `text` as one JSON value nested at most `max_depth` levels.
ParseOutcome parse_bounded(std::string_view text, int max_depth,
                           Strings strings = Strings::unicode);

}  // namespace quenlo_tools::json
