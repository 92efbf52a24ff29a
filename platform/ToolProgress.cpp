/*
 * Draws a status line over itself with a carriage return and an erase sequence. Whether to draw is
 * settled once in the constructor, and m_Shown lets Clear and the destructor erase only what Show
 * drew.
 */
#include "ToolProgress.h"

#include "ToolText.h"

#include <cstdio>

#include <sys/ioctl.h>
#include <unistd.h>

namespace orvane {

TToolProgress::TToolProgress(std::string Name, bool Quiet)
    : m_Name(std::move(Name)), m_Enabled(!Quiet && tooltext::IsTerminal(STDERR_FILENO))
{
}

TToolProgress::~TToolProgress()
{
    Clear();
}

void TToolProgress::Show(const std::string& Text, bool Force)
{
    if (!m_Enabled)
        return;
    const auto now = std::chrono::steady_clock::now();
    // The first line, and the first after Clear, is drawn without the wait.
    if (!Force && m_Shown && now - m_Last < std::chrono::milliseconds(100))
        return;
    m_Last = now;
    std::string line = m_Name + ": " + Text;
    winsize ws{};
    // One column stays free (80 gives 79), since a wrapped line could not be rewritten from its
    // start by "\r".
    const size_t width = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col - 1 : 79;
    if (line.size() > width) {
        line.resize(width);
        // Never end on half of a UTF-8 sequence.
        while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80)
            line.pop_back();
        if (!line.empty() && static_cast<unsigned char>(line.back()) >= 0xC0)
            line.pop_back();
    }
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
    m_Shown = true;
}

void TToolProgress::Clear()
{
    if (!m_Shown)
        return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    m_Shown = false;
}

}  // namespace orvane
