#include "HostBinding.h"

#include <QString>

#include <charconv>

namespace orvane {

TOverlayCommandLine ParseOverlayCommandLine(const std::vector<std::string>& Args)
{
    std::string joined;
    for (const auto& a : Args)
        joined += a;
    TOverlayCommandLine r;
    const size_t bar = joined.find('|');
    if (joined.empty() || bar == std::string::npos)
        return r;
    r.SourceFile = joined.substr(0, bar);
    const size_t next = joined.find('|', bar + 1);
    const std::string handle = joined.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1);
    // A window id is a plain unsigned decimal; anything else (sign, spaces, hex, too large)
    // names no window.
    std::uint32_t value = 0;
    const char* end = handle.data() + handle.size();
    const auto res = std::from_chars(handle.data(), end, value, 10);
    if (!handle.empty() && res.ec == std::errc() && res.ptr == end)
        r.Host = value;
    return r;
}

std::string HostTitleAsRead(const std::string& Title)
{
    const QString t = QString::fromUtf8(Title.data(), static_cast<qsizetype>(Title.size()));
    if (t.size() <= 254)
        return Title;
    QString cut = t.left(254);
    // Never keep half of a surrogate pair.
    if (cut.size() && cut.back().isHighSurrogate())
        cut.chop(1);
    return cut.toStdString();
}

bool HostTitleAccepted(const std::string& Title, const TOverlaySettings& Settings)
{
    if (Settings.HostTitleText.empty())
        return true;
    return HostTitleAsRead(Title).find(Settings.HostTitleText) != std::string::npos;
}

TXWindowId BindHost(TXWindowId Host, const TOverlaySettings& Settings, const std::string& Display)
{
    if (Host == 0)
        return 0;
    TX11Window x(Display);
    if (!x.Connected() || !x.Exists(Host))
        return 0;
    return HostTitleAccepted(x.Title(Host), Settings) ? Host : 0;
}

}  // namespace orvane
