/*
 * Each stream here keeps its own position and sets that of the borrowed base just before using it,
 * so seeks cost no call on the base. The reader refills one block ahead. The writer gathers a
 * single contiguous stretch and puts it out when a write falls outside it or would outgrow it.
 * Both track the base's size themselves, so a change made to the base behind their back goes
 * unnoticed.
 */
#include "ZABufferedStream.h"

#include <algorithm>
#include <cstring>

namespace orvane {

TZABufferedReader::TZABufferedReader(TStream& Base) : m_Base(Base), m_Buffer(size_t(1) << 18)
{
    m_Pos = Base.Position();
    m_Size = Base.Size();
}

int64_t TZABufferedReader::Read(void* Buffer, int64_t Count)
{
    char* out = static_cast<char*>(Buffer);
    int64_t done = 0;
    while (done < Count) {
        // Loops because a request may straddle the block: the buffered part is copied first, then
        // the rest is read directly or through a refill. An end of data leaves a short count.
        if (m_Pos >= m_BufferStart && m_Pos < m_BufferStart + m_BufferLength) {
            const int64_t n = std::min(Count - done, m_BufferStart + m_BufferLength - m_Pos);
            std::memcpy(out + done, m_Buffer.data() + (m_Pos - m_BufferStart), size_t(n));
            done += n;
            m_Pos += n;
            continue;
        }
        // The base usually stands at the end of the last refill, ahead of m_Pos.
        m_Base.SetPosition(m_Pos);
        if (Count - done >= int64_t(m_Buffer.size())) {
            // A large read goes straight through.
            const int64_t n = m_Base.Read(out + done, Count - done);
            if (n <= 0)
                break;
            done += n;
            m_Pos += n;
            continue;
        }
        m_BufferStart = m_Pos;
        m_BufferLength = std::max<int64_t>(0, m_Base.Read(m_Buffer.data(), int64_t(m_Buffer.size())));
        if (m_BufferLength == 0)
            break;
    }
    return done;
}

int64_t TZABufferedReader::Write(const void* Buffer, int64_t Count)
{
    // The block may hold the bytes about to be overwritten, so it is dropped.
    m_BufferLength = 0;
    m_Base.SetPosition(m_Pos);
    const int64_t n = m_Base.Write(Buffer, Count);
    if (n > 0)
        m_Pos += n;
    m_Size = std::max(m_Size, m_Pos);
    return n;
}

int64_t TZABufferedReader::Seek(int64_t Offset, TSeekOrigin Origin)
{
    m_Pos = Origin == TSeekOrigin::soBeginning ? Offset : Origin == TSeekOrigin::soCurrent ? m_Pos + Offset : m_Size + Offset;
    return m_Pos;
}

TZABufferedWriter::TZABufferedWriter(TStream& Base, size_t Capacity) : m_Base(Base), m_Capacity(Capacity)
{
    m_Buffer.reserve(Capacity);
    m_Pos = Base.Position();
    m_BaseSize = Base.Size();
}

bool TZABufferedWriter::FlushQuietly()
{
    if (m_BufferLength == 0)
        return true;
    m_Base.SetPosition(m_BufferStart);
    const int64_t n = m_Base.Write(m_Buffer.data(), m_BufferLength);
    // On a short write the buffer and its start stay, so a later flush writes the whole stretch
    // again.
    if (n != m_BufferLength)
        return false;
    m_BaseSize = std::max(m_BaseSize, m_BufferStart + m_BufferLength);
    m_BufferLength = 0;
    m_Buffer.clear();
    return true;
}

void TZABufferedWriter::Flush()
{
    if (!FlushQuietly())
        throw EWriteError(m_Base.WriteFailure().empty() ? std::string("Stream write error") : m_Base.WriteFailure());
}

int64_t TZABufferedWriter::Write(const void* Buffer, int64_t Count)
{
    if (Count <= 0)
        return 0;
    // The end itself counts as inside, so appending extends the stretch: with start 100 and length
    // 50, position 150 joins it, while 151 would leave a gap and forces a flush.
    const bool inside = m_BufferLength > 0 && m_Pos >= m_BufferStart && m_Pos <= m_BufferStart + m_BufferLength;
    if (!inside || m_Pos + Count > m_BufferStart + int64_t(m_Capacity)) {
        // Outside the buffered stretch, or beyond what it holds: out with it first.
        if (!FlushQuietly())
            return 0;
        if (Count >= int64_t(m_Capacity)) {
            m_Base.SetPosition(m_Pos);
            const int64_t n = m_Base.Write(Buffer, Count);
            if (n > 0) {
                m_Pos += n;
                m_BaseSize = std::max(m_BaseSize, m_Pos);
            }
            return n;
        }
        m_BufferStart = m_Pos;
    }
    const size_t at = size_t(m_Pos - m_BufferStart);
    // Grows only: rewriting a 30-byte header at the front of a 5000-byte stretch keeps the length
    // at 5000.
    if (at + size_t(Count) > m_Buffer.size())
        m_Buffer.resize(at + size_t(Count));
    std::memcpy(m_Buffer.data() + at, Buffer, size_t(Count));
    m_BufferLength = int64_t(m_Buffer.size());
    m_Pos += Count;
    return Count;
}

int64_t TZABufferedWriter::Read(void* Buffer, int64_t Count)
{
    if (!FlushQuietly())
        return 0;
    m_Base.SetPosition(m_Pos);
    const int64_t n = m_Base.Read(Buffer, Count);
    if (n > 0)
        m_Pos += n;
    return n;
}

int64_t TZABufferedWriter::Seek(int64_t Offset, TSeekOrigin Origin)
{
    m_Pos = Origin == TSeekOrigin::soBeginning ? Offset : Origin == TSeekOrigin::soCurrent ? m_Pos + Offset : Size() + Offset;
    return m_Pos;
}

int64_t TZABufferedWriter::Size()
{
    // Counts bytes not yet written out: base size 1000 with 300 bytes buffered from 900 gives
    // 1200.
    return m_BufferLength > 0 ? std::max(m_BaseSize, m_BufferStart + m_BufferLength) : m_BaseSize;
}

void TZABufferedWriter::SetSize(int64_t NewSize)
{
    // Bytes still buffered past a smaller new end would otherwise be written later and lengthen
    // the base again.
    Flush();
    m_Base.SetSize(NewSize);
    m_BaseSize = NewSize;
}

int64_t TZAStreamWindow::Read(void* Buffer, int64_t Count)
{
    // At or past the window's end this gives 0, never a negative count.
    Count = std::max<int64_t>(0, std::min(Count, m_Count - m_Pos));
    m_S.SetPosition(m_Start + m_Pos);
    const int64_t got = m_S.Read(Buffer, Count);
    m_Pos += std::max<int64_t>(got, 0);
    return got;
}

int64_t TZAStreamWindow::Seek(int64_t Offset, TSeekOrigin Origin)
{
    m_Pos = Origin == TSeekOrigin::soBeginning ? Offset : Origin == TSeekOrigin::soCurrent ? m_Pos + Offset : m_Count + Offset;
    return m_Pos;
}

void CopyRange(TStream& From, int64_t Offset, TStream& To, int64_t Count)
{
    std::vector<uint8_t> buf(size_t(std::min<int64_t>(int64_t(0x100000), std::max<int64_t>(Count, 1))));
    // Positioned only once, so From and To must not share a position. A Count of 2500000 goes over
    // as 1048576, 1048576 and 402848 bytes.
    From.SetPosition(Offset);
    while (Count > 0) {
        const int64_t n = std::min<int64_t>(Count, int64_t(buf.size()));
        From.ReadBuffer(buf.data(), n);
        To.WriteBuffer(buf.data(), n);
        Count -= n;
    }
}

bool SeekExactly(TStream& S, int64_t Position)
{
    // The range is tested first, so a refused position leaves S where it stood.
    return Position >= 0 && Position <= S.Size() && S.Seek(Position, TSeekOrigin::soBeginning) == Position;
}

}  // namespace orvane
