#pragma once
// Link areas of a PDF page: the page's link annotations as poppler reads them, then the web
// addresses written in the page's text.

#include "Pdf.h"

#include <utility>
#include <vector>

namespace Poppler {
class Page;
}

namespace orvane {

class TPdfPageText;

class TPdfLinks {
public:
    // Every link of `page`, annotations first, then the addresses found in `text` (the same
    // page's text).
    static std::vector<TPdfLinkInfo> Read(const Poppler::Page& page, const TPdfPageText& text);
    // The web and mail addresses written in a text: start index and length of each.
    static std::vector<std::pair<int, int>> FindAddresses(const QString& text);
};

}  // namespace orvane
