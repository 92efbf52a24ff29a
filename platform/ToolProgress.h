#pragma once
// The progress line of a long command: rewritten in place on standard error while that is
// a terminal, and never written otherwise (scripts and pipes see only the data), nor with
// the command's -q.

#include <chrono>
#include <string>

namespace orvane {

class TToolProgress {
public:
    TToolProgress(std::string Name, bool Quiet);
    ~TToolProgress();
    TToolProgress(const TToolProgress&) = delete;
    TToolProgress& operator=(const TToolProgress&) = delete;

    bool Enabled() const { return m_Enabled; }
    // "NAME: TEXT" in place of the line shown before, cut to the terminal's width. Calls
    // that come quicker than the eye can follow are passed over unless Force is given.
    void Show(const std::string& Text, bool Force = false);
    // Removes the line (before a message or at the end).
    void Clear();

private:
    std::string m_Name;
    bool m_Enabled = false;
    bool m_Shown = false;
    std::chrono::steady_clock::time_point m_Last{};
};

}  // namespace orvane
