// Every fuzz target runs with the program's log silenced: a parser's warning
// about a skipped item would print a line per input, bury libFuzzer's own
// report and cost more time than the parsing. libFuzzer calls this once
// before the first input, and replay_main.cpp does the same.
#include <ostream>

#include "quenlo_tools/support/log.hpp"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // A stream without a buffer takes every write and keeps nothing.
  static std::ostream discard(nullptr);
  quenlo_tools::log::configure(quenlo_tools::log::Level::error, &discard);
  return 0;
}
