#include "ErrorList.h"

namespace orvane {

void TErrorList::Add(std::string line)
{
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(line));
}

std::vector<std::string> TErrorList::Take()
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> lines;
    lines.swap(m_lines);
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
    return m_lines.size();
}

}  // namespace orvane
