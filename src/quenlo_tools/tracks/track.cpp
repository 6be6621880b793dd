/*
 * Stores a single offset until a pushed one differs from the first, then a list with an entry for
 * every point, which at() and any() read instead.
 */
#include "quenlo_tools/tracks/track.hpp"

#include <algorithm>

namespace quenlo_tools::tracks {

void ZoneOffsets::push_back(std::optional<std::int32_t> seconds_east) {
  if (m_size == 0) {
    m_first = seconds_east;
  } else if (m_each.empty() && seconds_east != m_first) {
    // After 7200 and 7200, pushing 0 first fills in two 7200s.
    m_each.assign(m_size, m_first);
  }
  if (!m_each.empty()) m_each.push_back(seconds_east);
  ++m_size;
}

std::optional<std::int32_t> ZoneOffsets::at(std::size_t index) const {
  return m_each.empty() ? m_first : m_each[index];
}

bool ZoneOffsets::any() const {
  if (m_each.empty()) return m_first.has_value();
  return std::any_of(m_each.begin(), m_each.end(), [](const auto& z) { return z.has_value(); });
}

}  // namespace quenlo_tools::tracks
