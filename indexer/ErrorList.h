#pragma once
// The decoder-error lines of the video task now running. The logger hands lines in on
// its own thread while the worker saves and clears the list at the task's edges, so
// every access is serialised here.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// Frame threads decode several packets at once, so lines arrive out of packet order, in
// another order each run; each line comes with the number of its packet (the logger's
// packet order) and the lines are handed back in packet order, those of one packet in
// the order they came.
class TErrorList {
public:
    void Add(std::string line, int64_t packetOrder = 0);
    // The lines so far, in packet order; the list is empty afterwards.
    std::vector<std::string> Take();
    void Clear();
    size_t Count() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<int64_t, std::string>> m_lines;
};

}  // namespace orvane
