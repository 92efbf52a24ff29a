#include "PictureFile.h"

#include "StreamPath.h"

#include <QFile>
#include <QImageReader>

#include <unistd.h>

namespace orvane {

QImage ReadPictureFile(const std::string& Path)
{
    // Opened once, without waiting on a pipe, checked on the descriptor and read through it.
    std::string why;
    const int fd = OpenRegularFile(Path, why);
    if (fd < 0)
        return {};
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    QImageReader reader(&file);
    reader.setDecideFormatFromContent(true);
    return reader.read();
}

}  // namespace orvane
