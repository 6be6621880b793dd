/*
 * Keeps the arguments in a vector searched from the front, so entries stay in the order their
 * names were first set and each name occurs once. The typed reads go through the same lookup and
 * treat a value of another type like a missing one, without converting it.
 */
#include "quenlo_tools/commands/args.hpp"

#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::commands {

const ArgValue* ArgMap::find(std::string_view name) const {
  for (const auto& [key, value] : m_entries)
    if (key == name) return &value;
  return nullptr;
}

void ArgMap::set(std::string_view name, ArgValue value) {
  // Overwriting in place keeps the entry's position, so a changed default is still listed where it
  // was first declared.
  for (auto& [key, existing] : m_entries) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  // Appending may reallocate the vector, so a pointer returned by find must not be kept across a
  // call to set.
  m_entries.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> ArgMap::text(std::string_view name) const {
  const ArgValue* value = find(name);
  if (value == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(value)) return *s;
  return std::nullopt;
}

bool ArgMap::flag(std::string_view name) const {
  const ArgValue* value = find(name);
  const auto* b = value ? std::get_if<bool>(value) : nullptr;
  return b != nullptr && *b;
}

bool is_null(const ArgValue& value) {
  return std::holds_alternative<std::monostate>(value);
}

std::string display(const ArgValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(double d) const { return text::repr_double(d); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(const ArgList& list) const {
      std::string out = "[";
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += "'" + list[i] + "'";
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace quenlo_tools::commands
