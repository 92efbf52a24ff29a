#pragma once
// Link areas of a PDF page, read through the link model that Qt PDF builds on PDFium.

#include "Pdf.h"

#include <vector>

namespace orvane {

class TPdfLinks {
public:
    // Every link of page `page` (0-based) of `doc`, annotations first, then the addresses
    // found in the page's text.
    static std::vector<TPdfLinkInfo> Read(QPdfDocument& doc, int page);
};

}  // namespace orvane
