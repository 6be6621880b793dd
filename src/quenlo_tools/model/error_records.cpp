/*
 * Turns exceptions into JSON records and recognises those records again. error_record wraps
 * describe_error, which takes the type from error_kind_name. Both inspect the dynamic type, so
 * exceptions must arrive by reference: a copy sliced to std::exception would lose its kind and
 * vars.
 */
#include "quenlo_tools/model/error_records.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <typeinfo>

namespace quenlo_tools {
namespace {

std::string demangled_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter; when it
  // fails, the mangled name is used.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string full = status == 0 && name ? name.get() : type.name();
  // The class name without its namespaces.
  const auto colon = full.find_last_of(':');
  return colon == std::string::npos ? full : full.substr(colon + 1);
}

}  // namespace

bool is_error(const Record& record) {
  return record.is_object() && record.contains("error");
}

std::string error_kind_name(const std::exception& error) {
  if (const auto* own = dynamic_cast<const QuenloError*>(&error)) {
    return std::string(own->kind_name());
  }
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  if (dynamic_cast<const nlohmann::json::exception*>(&error)) return "JSONDecodeError";
  // typeid on a polymorphic reference gives the thrown class, not std::exception.
  return demangled_name(typeid(error));
}

Record describe_error(const std::exception& error) {
  Record out = Record::object();
  out["type"] = error_kind_name(error);
  out["message"] = error.what();
  if (const auto* own = dynamic_cast<const QuenloError*>(&error)) {
    if (own->vars().is_object() && !own->vars().empty()) out["vars"] = own->vars();
  }
  return out;
}

Record error_record(const std::exception& error, std::string filename) {
  Record out = Record::object();
  out["error"] = describe_error(error);
  out["filename"] = std::move(filename);
  return out;
}

}  // namespace quenlo_tools
