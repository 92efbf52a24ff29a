/*
 * Gathers numbered lines under one mutex in order of arrival and sorts them only when they are
 * taken.
 */
#include "ErrorList.h"

#include <algorithm>

namespace orvane {

void TErrorList::Add(std::string line, int64_t packetOrder)
{
    std::lock_guard lock(m_mutex);
    m_lines.emplace_back(packetOrder, std::move(line));
}

std::vector<std::string> TErrorList::Take()
{
    std::vector<std::pair<int64_t, std::string>> taken;
    {
        std::lock_guard lock(m_mutex);
        // The swap empties the shared list at once, so Add never waits for the sort below.
        taken.swap(m_lines);
    }
    // Comparing numbers alone keeps ties in arrival order: (7,a), (5,b), (7,c) gives b, a, c.
    std::stable_sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> lines;
    lines.reserve(taken.size());
    for (auto& l : taken)
        lines.push_back(std::move(l.second));
    return lines;
}

void TErrorList::Clear()
{
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

size_t TErrorList::Count() const
{
    std::lock_guard lock(m_mutex);
    // Another thread may change the count as soon as the lock is released.
    return m_lines.size();
}

}  // namespace orvane
