#include "ZAReadOnlyStream.h"

namespace orvane {

int64_t TZAReadOnlyStream::Read(void* Buffer, int64_t Count)
{
    auto* out = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;
    while (done < Count && m_Pos >= 0 && m_Pos < m_Size) {
        const int64_t got = ReadPiece(m_Pos, out + done, Count - done);
        if (got <= 0)
            break;
        done += got;
        m_Pos += got;
    }
    return done;
}

int64_t TZAReadOnlyStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
    m_Pos = Origin == TSeekOrigin::soBeginning ? Offset : Origin == TSeekOrigin::soCurrent ? m_Pos + Offset : Size() + Offset;
    return m_Pos;
}

}  // namespace orvane
