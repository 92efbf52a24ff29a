/*
 * Opens an in-memory archive and tries each entry in turn, counting those that extract
 * successfully; an archive that fails to open counts as 0.
 */
#include "ZAExtractAll.h"

#include "ZipArchiver.h"

namespace orvane {

int ExtractAllForCheck(const std::string& Bytes, bool Product, const std::string& Password)
{
    TMemoryStream s(Bytes);
    TZipArchiver z;
    z.SetORVANEFormat(Product);
    z.SetPassword(Password);
    int whole = 0;
    try {
        z.OpenArchive(s, false);
    } catch (const EZAException&) {
        return 0;
    }
    const int count = z.DirManager()->CDir.Count();
    for (int i = 0; i < count; ++i) {
        // The try sits inside the loop so that one damaged entry does not stop the rest.
        try {
            TMemoryStream out;
            if (z.ExtractItem(i, out, 0, 0))
                ++whole;
        } catch (const EZAException&) {
        }
    }
    z.CloseArchive();
    return whole;
}

}  // namespace orvane
