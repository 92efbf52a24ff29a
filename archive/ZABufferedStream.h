#pragma once
// Buffers in front of another stream. An archive read entry by entry (its directory,
// then each entry's header and data), or written entry by entry (header, name, data, the
// header again with the sizes), costs one system call per buffer instead of several per
// entry. Used by the file batches, the commit, and programs that open an archive on a
// stream of their own.

#include "Stream.h"

#include <cstdint>
#include <vector>

namespace orvane {

// Reads Base (borrowed) through a buffer; writes go straight through.
class TZABufferedReader : public TStream {
public:
    explicit TZABufferedReader(TStream& Base);
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() override { return m_Size; }

private:
    TStream& m_Base;
    std::vector<uint8_t> m_Buffer;
    int64_t m_BufferStart = 0, m_BufferLength = 0, m_Pos = 0, m_Size = 0;
};

// Writes Base (borrowed) through a buffer that covers the last written stretch: writes
// and seeks inside or right after it stay in memory; anything else, a read, a size change
// or Flush writes the buffer out first. Nothing is written on destruction without Flush:
// a dropped writer leaves Base as the last Flush left it.
class TZABufferedWriter : public TStream {
public:
    explicit TZABufferedWriter(TStream& Base, size_t Capacity = size_t(1) << 20);
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() override;
    void SetSize(int64_t NewSize) override;
    // Writes the buffer out; EWriteError when Base takes less.
    void Flush();
    std::string WriteFailure() const override { return m_Base.WriteFailure(); }

private:
    bool FlushQuietly();
    TStream& m_Base;
    std::vector<uint8_t> m_Buffer;
    size_t m_Capacity;
    int64_t m_BufferStart = 0, m_BufferLength = 0, m_Pos = 0, m_BaseSize = 0;
};

// Count bytes of a borrowed stream from Start on, read only (writes write nothing), as a
// stream of its own: a part of a caller's stream added without copying, the part of a
// damaged archive before its directory.
class TZAStreamWindow : public TStream {
public:
    TZAStreamWindow(TStream& S, int64_t Start, int64_t Count) : m_S(S), m_Start(Start), m_Count(Count) {}
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() override { return m_Count; }

private:
    TStream& m_S;
    int64_t m_Start, m_Count, m_Pos = 0;
};

// Copies Count bytes of From, starting at Offset, to To at its position, through a buffer
// of at most 1 MiB.
void CopyRange(TStream& From, int64_t Offset, TStream& To, int64_t Count);

// Positions S at Position when that lies inside the stream (0 to its size) and the seek
// gets there; False otherwise. Offsets an archive gives are checked with it: a seek that
// fails silently would let reading go on from wherever the stream stood.
bool SeekExactly(TStream& S, int64_t Position);

}  // namespace orvane
