#pragma once
// The decoder-error lines of the video task now running. The logger hands lines in on
// its own thread while the worker saves and clears the list at the task's edges, so
// every access is serialised here.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace orvane {

class TErrorList {
public:
    void Add(std::string line);
    // The lines so far, in arrival order; the list is empty afterwards.
    std::vector<std::string> Take();
    void Clear();
    size_t Count() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace orvane
