#pragma once
// How the upload road reads a member of a record (a payload, the user items)
// as text, and writes a record into a log line or a file.

#include <optional>
#include <string>
#include <string_view>

#include "quenlo_tools/model/types.hpp"
#include "quenlo_tools/support/json_writer.hpp"

namespace quenlo_tools::upload {

inline std::string dump(const Record& value) {
  return json::dump(value, json::Layout::embedded);
}

// The member as text (a number or other value as its JSON); nullopt for one
// that is missing or null.
inline std::optional<std::string> text_member(const Record& record, std::string_view key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace quenlo_tools::upload
