#include "quenlo_tools/support/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace quenlo_tools::memory {

void advise_huge_pages(const void* data, std::size_t bytes) {
  // Only whole huge pages inside the range: the advice covers everything in
  // the pages it is given, and the ends may be shared with other data.
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t end = (start + bytes) & ~(HUGE_PAGE - 1);
  if (data == nullptr || end <= begin) return;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace quenlo_tools::memory
