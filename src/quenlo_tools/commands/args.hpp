#pragma once
// The argument map: the parsed command line as an ordered map from destination
// name to value, shared by reference through a chain of commands so that one
// command's writes (the frames directory as import_path) reach the next.
// Workers never see the map: `options_from` fills a worker's typed options
// struct from the entries whose names match its fields.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quenlo_tools::commands {

using ArgList = std::vector<std::string>;
// null, text, number, whole number, boolean, list of text
using ArgValue = std::variant<std::monostate, std::string, double, std::int64_t, bool, ArgList>;

class ArgMap {
 public:
  using Entry = std::pair<std::string, ArgValue>;

  const ArgValue* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Replaces the value in place, or appends a new entry.
  void set(std::string_view name, ArgValue value);
  const std::vector<Entry>& entries() const { return m_entries; }

  // Typed reads for commands; null and absent entries give nullopt.
  std::optional<std::string> text(std::string_view name) const;
  bool flag(std::string_view name) const;

 private:
  std::vector<Entry> m_entries;
};

bool is_null(const ArgValue& value);
// How a value reads in "CLI param" lines and help defaults: text as is, 600.0,
// 1, True/False, ['a', 'b'], None.
std::string display(const ArgValue& value);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
void assign(T& field, const ArgValue& value, std::string_view name) {
  auto mismatch = [&] {
    throw std::logic_error("argument " + std::string(name) + " has the wrong type for its worker");
  };
  if constexpr (is_optional<T>::value) {
    if (is_null(value)) {
      field.reset();
      return;
    }
    typename T::value_type inner{};
    assign(inner, value, name);
    field = std::move(inner);
  } else if (is_null(value)) {
    return;  // keeps the worker's default
  } else if constexpr (std::is_same_v<T, bool>) {
    if (auto* b = std::get_if<bool>(&value))
      field = *b;
    else
      mismatch();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (auto* s = std::get_if<std::string>(&value))
      field = *s;
    else
      mismatch();
  } else if constexpr (std::is_same_v<T, ArgList>) {
    // A chain hands one path where a single command takes several.
    if (auto* l = std::get_if<ArgList>(&value))
      field = *l;
    else if (auto* s = std::get_if<std::string>(&value))
      field = {*s};
    else
      mismatch();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (auto* d = std::get_if<double>(&value))
      field = static_cast<T>(*d);
    else if (auto* i = std::get_if<std::int64_t>(&value))
      field = static_cast<T>(*i);
    else
      mismatch();
  } else if constexpr (std::is_integral_v<T>) {
    if (auto* i = std::get_if<std::int64_t>(&value))
      field = static_cast<T>(*i);
    else
      mismatch();
  } else {
    static_assert(sizeof(T) == 0, "unsupported option field type");
  }
}
}  // namespace detail

// Fills a worker's options struct. `Options` lists its fields with
//   template <class F> void fields(F&& f) { f("import_path", import_path); ... }
// Entries the worker does not take are ignored; fields without an entry keep
// the struct's defaults; a null entry clears an optional field.
template <class Options>
Options options_from(const ArgMap& map) {
  Options options{};
  options.fields([&](std::string_view name, auto& field) {
    if (const ArgValue* value = map.find(name)) detail::assign(field, *value, name);
  });
  return options;
}

}  // namespace quenlo_tools::commands
