/*
 * Serves reads from a memory block that is either borrowed through SetPointer or allocated by
 * SetDataSize. m_Memory points at whichever is current, and m_Owned holds a block just in the
 * second case. Seeking moves the position unchecked, and Read does the range checks.
 */
#include "QVMemStream.h"

#include "StreamPath.h"

#include <algorithm>
#include <cstring>

namespace orvane {

void TQVMemStream::SetPointer(const void* Ptr, int64_t Size)
{
    // The stream's own block is released first, so Ptr must not point into it.
    m_Owned.reset();
    m_Memory = static_cast<const uint8_t*>(Ptr);
    m_Size = Ptr ? std::max<int64_t>(Size, 0) : 0;
    m_BorrowedSize = m_Size;
    // This stays set, even for a null Ptr, so SetDataSize no longer allocates afterwards.
    m_SetPointer = true;
}

void TQVMemStream::SetDataSize(int64_t Value)
{
    Value = std::max<int64_t>(Value, 0);
    if (m_SetPointer) {
        // The limit is the size first handed in, not the current one: a block of 100 cut to 40 can
        // go back to 80, while 200 gives 100.
        m_Size = std::min(Value, m_BorrowedSize);
        return;
    }
    if (Value == m_Size)
        return;
    std::unique_ptr<uint8_t[]> block;
    if (Value > 0) {
        block = std::make_unique<uint8_t[]>(static_cast<size_t>(Value));
        if (m_Size > 0)
            std::memcpy(block.get(), m_Memory, static_cast<size_t>(std::min(Value, m_Size)));
    }
    // The old block is freed here, so the copy above must come first.
    m_Owned = std::move(block);
    m_Memory = m_Owned.get();
    m_Size = Value;
}

int64_t TQVMemStream::Read(void* Buffer, int64_t Count)
{
    if (m_Position < 0 || Count < 0 || m_Position >= m_Size)
        return 0;
    // With size 10 and position 8, a request for 5 bytes returns 2.
    const int64_t n = std::min(Count, m_Size - m_Position);
    if (n > 0)
        std::memcpy(Buffer, m_Memory + m_Position, static_cast<size_t>(n));
    m_Position += n;
    return n;
}

int64_t TQVMemStream::Read(std::vector<uint8_t>& Buffer, int64_t Offset, int64_t Count)
{
    const int64_t room = static_cast<int64_t>(Buffer.size()) - Offset;
    if (Offset < 0 || room <= 0)
        return 0;
    // A negative Count passes through min and is answered with 0 by the other Read.
    return Read(Buffer.data() + Offset, std::min(Count, room));
}

int64_t TQVMemStream::Write(const void*, int64_t)
{
    return 0;
}

int64_t TQVMemStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
    switch (Origin) {
    case TSeekOrigin::soBeginning: m_Position = Offset; break;
    case TSeekOrigin::soCurrent: m_Position += Offset; break;
    case TSeekOrigin::soEnd: m_Position = m_Size + Offset; break;
    }
    return m_Position;
}

void TQVMemStream::SaveToStream(TStream& Stream)
{
    if (m_Size > 0)
        Stream.WriteBuffer(m_Memory, m_Size);
}

void TQVMemStream::SaveToFile(const std::string& FileName)
{
    std::string err;
    if (!WriteStream(FileName, m_Memory, static_cast<size_t>(m_Size), &err))
        throw EFCreateError(err);
}

}  // namespace orvane
