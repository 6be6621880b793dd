#pragma once
// The log of a test, captured at `level` while the object lives. The
// destructor sends the log back to standard error, also when the test ends
// with an exception: a logger left writing into a destroyed stream would
// corrupt the tests that follow.

#include <sstream>
#include <string>

#include "quenlo_tools/support/log.hpp"

namespace quenlo_tools::testing {

class CapturedLog {
 public:
  explicit CapturedLog(log::Level level = log::Level::info) { log::configure(level, &m_text); }
  ~CapturedLog() { log::configure(log::Level::info); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() const { return m_text.str(); }

 private:
  std::ostringstream m_text;
};

}  // namespace quenlo_tools::testing
