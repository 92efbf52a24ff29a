/*
 * Converts a name between UTF-8 in memory and a tagged, counted UTF-16 block. The raw-buffer load
 * and the byte-vector save wrap their data in a memory stream and call the stream versions, so the
 * layout is coded once per direction.
 */
#include "UnicodeExtendedInfo.h"

#include "ZAFormat.h"
#include "ZAStrFunc.h"

namespace orvane {

bool TUnicodeExtendedInfo::LoadFromStream(TStream& Stream)
{
    Stream.SetPosition(0);
    FAdditionalSignature = 0;
    if (Stream.Read(&FAdditionalSignature, 4) != 4 || FAdditionalSignature != FourCC('N', 'U', 'C', 'X'))
        return false;
    uint32_t n = 0;
    if (Stream.Read(&n, 4) != 4)
        return false;
    // The count comes from the archive: it must fit in what the block holds.
    if (uint64_t(n) * 2 > uint64_t(Stream.Remaining()))
        return false;
    // The name is assigned after both checks have passed, so a refused block keeps the earlier
    // name, although the signature field has been overwritten by then.
    std::u16string units(n, u'\0');
    Stream.ReadBuffer(units.data(), int64_t(n) * 2);
    FName = Utf16ToUtf8(units);
    return true;
}

bool TUnicodeExtendedInfo::Load(const void* Data, int64_t Size)
{
    TMemoryStream m(std::string(static_cast<const char*>(Data), static_cast<size_t>(Size)));
    return LoadFromStream(m);
}

void TUnicodeExtendedInfo::SaveToStream(TStream& Stream) const
{
    const std::u16string units = Utf8ToUtf16(FName);
    Stream.WriteValue(FourCC('N', 'U', 'C', 'X'));
    Stream.WriteValue(static_cast<uint32_t>(units.size()));
    Stream.WriteBuffer(units.data(), int64_t(units.size()) * 2);
}

std::vector<uint8_t> TUnicodeExtendedInfo::Bytes() const
{
    TMemoryStream m;
    SaveToStream(m);
    return std::vector<uint8_t>(m.Data().begin(), m.Data().end());
}

}  // namespace orvane
