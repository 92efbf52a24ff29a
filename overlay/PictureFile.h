#pragma once
// A picture file of a picture folder, read as the folder mode reads it: by its content, not
// its name, and only when the path names a regular file. A pipe named like a picture
// ("b.png") would hold the reader in open() until a writer comes; a device would feed it
// without end. Names are taken as the bytes the file system holds, whatever their encoding.

#include <QImage>

#include <string>

namespace orvane {

// The picture, or a null image when the path is no regular file or holds no picture this
// program reads. Throws std::bad_alloc when memory runs out while it is read.
QImage ReadPictureFile(const std::string& Path);

}  // namespace orvane
