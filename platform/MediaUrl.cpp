#include "MediaUrl.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <sys/stat.h>

namespace orvane {

std::string MediaUrl(const std::string& path, const AVInputFormat* format)
{
    if (format && (format->flags & AVFMT_NOFILE))
        return path;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0)
        return "file:" + path;
    if (path.find(':') != std::string::npos && avio_find_protocol_name(path.c_str()) != nullptr)
        return path;
    // A missing file is reported as missing, never as an unknown protocol.
    return "file:" + path;
}

}  // namespace orvane
