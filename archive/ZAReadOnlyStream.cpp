#include "ZAReadOnlyStream.h"

#include <algorithm>

namespace orvane {

int64_t TZAReadOnlyStream::Read(void* Buffer, int64_t Count)
{
    auto* out = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;
    while (done < Count && m_Pos >= 0 && m_Pos < m_Size) {
        // Never past the size: a piece may hold more (a file that grew since it was opened).
        const int64_t got = ReadPiece(m_Pos, out + done, std::min(Count - done, m_Size - m_Pos));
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
