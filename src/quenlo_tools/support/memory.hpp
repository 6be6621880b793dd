#pragma once
// Advice to the kernel about memory the program is about to fill.

#include <cstddef>
#include <vector>

namespace quenlo_tools::memory {

// Asks for [data, data + bytes) to be backed by huge pages where the system
// allows it: a long list filled once (the points of a million-point track)
// then costs a few page faults instead of thousands. Only advice: nothing
// changes where it is not followed.
void advise_huge_pages(const void* data, std::size_t bytes);

// The same for the whole reserved room of `list`.
template <class T>
void advise_huge_pages(const std::vector<T>& list) {
  advise_huge_pages(list.data(), list.capacity() * sizeof(T));
}

}  // namespace quenlo_tools::memory
