#pragma once
// A stream of a fixed size that is only read, at its own position, and made of pieces that
// live elsewhere (the volumes of a set, an archive's front and a journal's saved bytes, a
// file on disk as it was when it was opened).

#include "Stream.h"

#include <cstdint>

namespace orvane {

class TZAReadOnlyStream : public TStream {
public:
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void*, int64_t) final { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) final;
    int64_t Size() override { return m_Size; }
    void SetSize(int64_t) final { throw EWriteError("Stream write error"); }

protected:
    explicit TZAReadOnlyStream(int64_t Size = 0) : m_Size(Size) {}
    // Reads up to Count bytes at Pos (0 <= Pos, Pos + Count <= Size) from the one piece that
    // holds Pos: how many it read, 0 or less when that piece cannot be read.
    virtual int64_t ReadPiece(int64_t Pos, uint8_t* Out, int64_t Count) = 0;
    int64_t m_Size;

private:
    int64_t m_Pos = 0;
};

}  // namespace orvane
