#pragma once
// Read-only stream over a block of memory, so that stream-based readers can parse a
// buffer in place. A block handed in with SetPointer stays its owner's.

#include "Stream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class TQVMemStream : public TStream {
public:
    TQVMemStream() = default;
    ~TQVMemStream() override = default;
    TQVMemStream(const TQVMemStream&) = delete;
    TQVMemStream& operator=(const TQVMemStream&) = delete;

    // Reads the caller's block from now on without copying it; the position stays.
    void SetPointer(const void* Ptr, int64_t Size);

    int64_t Read(void* Buffer, int64_t Count) override;
    // Fills Buffer from Offset; never past the end of Buffer.
    int64_t Read(std::vector<uint8_t>& Buffer, int64_t Offset, int64_t Count);
    // The stream is read-only: nothing is written (WriteBuffer raises).
    int64_t Write(const void* Buffer, int64_t Count) override;
    // No clamping: a position outside the block makes reads return 0.
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() override { return m_Size; }

    // The whole block, whatever the position.
    virtual void SaveToStream(TStream& Stream);
    void SaveToFile(const std::string& FileName);

    const void* Memory() const { return m_Memory; }
    int64_t DataSize() const { return m_Size; }
    // With a borrowed block the size can only shrink (reads never leave the block);
    // without one the stream gets a zero-filled block of its own of that size.
    void SetDataSize(int64_t Value);
    void* objPtr() const { return m_Obj; }
    void SetObjPtr(void* Value) { m_Obj = Value; }

private:
    void* m_Obj = nullptr;
    const uint8_t* m_Memory = nullptr;
    int64_t m_Size = 0;
    int64_t m_Position = 0;
    bool m_SetPointer = false;
    int64_t m_BorrowedSize = 0;
    std::unique_ptr<uint8_t[]> m_Owned;
};

}  // namespace orvane
