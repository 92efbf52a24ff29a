#pragma once
// The page command that the host sends to the running viewer, and its receiver.
//
// On X11 the command is a ClientMessage to the viewer's top-level window: format 32, type
// the atom "ORVANE_VIEWER_COMMAND", data.l[0] = 1129 (the message number), data.l[1] = 0,
// data.l[2] = the command as a signed 32-bit number.

#include <QAbstractNativeEventFilter>
#include <QByteArray>

#include <cstdint>
#include <functional>

namespace orvane {

inline constexpr int kWM_USER = 0x0400;
inline constexpr int WM_VIEWERCOMMAND = kWM_USER + 105;  // 1129
inline constexpr const char* kViewerWindowTitle = "Orvane - Product Manual";
inline constexpr const char* kViewerCommandAtom = "ORVANE_VIEWER_COMMAND";

// Hands every page command addressed to the viewer's window to `onCommand`.
class TViewerCommandFilter : public QAbstractNativeEventFilter {
public:
    TViewerCommandFilter(std::function<std::uint32_t()> window, std::function<void(int)> onCommand);
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    std::function<std::uint32_t()> m_Window;
    std::function<void(int)> m_OnCommand;
    std::uint32_t m_Atom = 0;
};

}  // namespace orvane
