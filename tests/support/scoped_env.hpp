#pragma once
// An environment variable set (or unset) for one scope, then put back as it
// was. The program reads its settings once, so the settings are read again
// whenever the environment changes here.

#include <stdlib.h>

#include <optional>
#include <string>

#include "quenlo_tools/constants.hpp"

namespace quenlo_tools::testing {

class ScopedEnv {
 public:
  // A null `value` unsets the variable.
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* previous = ::getenv(name)) m_previous = previous;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
    reload();
  }
  ~ScopedEnv() {
    if (m_previous)
      ::setenv(m_name.c_str(), m_previous->c_str(), 1);
    else
      ::unsetenv(m_name.c_str());
    reload();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // A test of a bad value reads the settings itself and expects the error.
  static void reload() {
    try {
      load_settings();
    } catch (const std::exception&) {
    }
  }

  std::string m_name;
  std::optional<std::string> m_previous;
};

}  // namespace quenlo_tools::testing
