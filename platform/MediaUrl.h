#pragma once
// How a media name is handed to libavformat, one rule for every opener (the decoder and
// the transcoder): a name is a path, opened literally, whatever it holds. libavformat
// would read the part before a colon as a protocol, so that a named stream
// ("video.data:File_a.wav") or any file with a colon in its name ("a:b.mp4") fails with
// "Protocol not found"; the path therefore goes as "file:" + path.
//
// Left as they are: names for input formats that open no file themselves (lavfi,
// capture devices), and URLs of a protocol FFmpeg knows ("http://host/a.ts",
// "pipe:0") when no file of that name exists.

#include <string>

struct AVInputFormat;

namespace orvane {

std::string MediaUrl(const std::string& path, const AVInputFormat* format = nullptr);

}  // namespace orvane
