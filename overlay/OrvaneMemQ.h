#pragma once
// The picture pool: raw YUV blocks allocated once per selection and reused by the
// decoding workers. A frame row points to the buffer holding its picture; the buffer
// records the display picture number of the row it was filled for, so a reader can tell
// whether a reused buffer still holds the row's picture.
//
// The pool takes no lock of its own: the decoding workers (PictureWorkers.h) keep the
// worker and the user-interface thread apart around it.

#include "LargePageFrames.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class TOrvaneMemQs;

// A piece of memory for picture blocks: a mapping of its own in large pages from two of them
// on (see TLargePageBlock), below that from the heap. Throws std::bad_alloc when it cannot
// be had.
class TPoolMemory {
public:
    TPoolMemory() = default;
    explicit TPoolMemory(size_t Size);
    TPoolMemory(TPoolMemory&& Other) noexcept { *this = std::move(Other); }
    TPoolMemory& operator=(TPoolMemory&& Other) noexcept
    {
        m_Large = std::move(Other.m_Large);
        m_Small = std::move(Other.m_Small);
        m_Data = std::exchange(Other.m_Data, nullptr);
        m_Size = std::exchange(Other.m_Size, 0);
        return *this;
    }
    uint8_t* data() const { return m_Data; }
    size_t size() const { return m_Size; }

private:
    TLargePageBlock m_Large;
    std::unique_ptr<uint8_t[]> m_Small;
    uint8_t* m_Data = nullptr;
    size_t m_Size = 0;
};

class TOrvaneMemQ {
public:
    TOrvaneMemQ(int32_t idx, TOrvaneMemQs* ptrParent, std::string sParentName);
    TOrvaneMemQ(const TOrvaneMemQ&) = delete;
    TOrvaneMemQ& operator=(const TOrvaneMemQ&) = delete;

    // Allocates a block of lData bytes; Capacity and ptr_DataSize become lData.
    void Consume(int64_t lData);
    // Copies lData bytes in, growing the block first when it is smaller.
    void SetData(const void* pData, int64_t lData);
    void UpdateCapacity(int64_t lSize);
    // Marks the buffer free; the block stays.
    void Clear() { m_IsEmpty = true; }

    TOrvaneMemQs* pParent() const { return m_parent; }
    const std::string& ParentName() const { return m_parentName; }
    int32_t Idx() const { return m_Index; }
    bool IsEmpty() const { return m_IsEmpty; }
    void SetIsEmpty(bool v) { m_IsEmpty = v; }
    int64_t Capacity() const { return m_Capacity; }

    uint8_t* ptr_data() { return m_Data; }
    const uint8_t* ptr_data() const { return m_Data; }
    // Replaces the block by one of lData bytes when it holds fewer (its content is then
    // lost); Capacity follows. False when lData is negative.
    bool Reserve(int64_t lData);
    // Makes the buffer use lData bytes at Slot, memory its pool owns, instead of a block of
    // its own; Capacity and ptr_DataSize become lData.
    void UseSlot(uint8_t* Slot, int64_t lData);

    int64_t pkt_pos = 0, pkt_pts = 0, pkt_size = 0;
    // Read by the display to tell whether the buffer still holds its row's picture.
    std::atomic<int64_t> display_picture_number{0};
    int64_t ptr_DataSize = 0;
    int32_t iFormat = 0, iWidth = 0, iHeight = 0;

private:
    TOrvaneMemQs* m_parent;
    std::string m_parentName;
    int32_t m_Index;
    bool m_IsEmpty = false;
    int64_t m_Capacity = 0;
    // The block: a slot of the pool's memory, or (Consume, and growing beyond the slot) one of
    // its own. Left uninitialised: a picture is packed over it before anyone reads it, and
    // pages of a large pool that no picture reaches are never touched.
    void NewBlock(int64_t lData);
    TPoolMemory m_Own;
    uint8_t* m_Data = nullptr;
};

class TOrvaneMemQs {
public:
    explicit TOrvaneMemQs(std::string sName, int64_t RecordCount = 0);
    TOrvaneMemQs(const TOrvaneMemQs&) = delete;
    TOrvaneMemQs& operator=(const TOrvaneMemQs&) = delete;
    ~TOrvaneMemQs() { Clear(); }

    // A fresh record table of RecordCount empty slots.
    void SetRecordCount(int64_t RecordCount);
    // Replaces every buffer by iCount new ones of DataSize bytes, all free. Their blocks are
    // slots of one piece of memory, in large pages where it is large (a picture's first
    // packing then takes a few page faults, not hundreds), and the piece of the buffers
    // before serves again when it holds the new ones and is not much larger: its pages are
    // in memory already. When memory runs out the allocation error comes through and the
    // pool is left empty.
    void Allocate(int32_t iCount, int64_t DataSize);

    // First free / full buffer taken out of its queue; nullptr when the queue is empty.
    TOrvaneMemQ* GetFreeItem();
    TOrvaneMemQ* GetFullItem();
    TOrvaneMemQ* PeekFullItem() const { return m_fullQ.empty() ? nullptr : m_fullQ.front(); }
    // Buffer by number; nullptr outside 0 .. Count() - 1.
    TOrvaneMemQ* GetItemByIndex(int64_t idx) const;
    // The record-table slot of that display picture number; nullptr outside the table.
    TOrvaneMemQ* GetItemByDisplayPictureNumber(int64_t idx) const;
    // Both act only when the buffer's display picture number is a slot of the record table.
    void Add2FreeItem(TOrvaneMemQ* oQ);
    void Add2FullItem(TOrvaneMemQ* oQ);
    // Every buffer free again, in the order of their numbers; the record table emptied.
    void MarkAllEmpty();
    // Puts a buffer taken with GetFreeItem back at the end of the free queue, whatever the
    // record table says (for owners that reuse buffers one by one).
    void ReturnFreeItem(TOrvaneMemQ* oQ);
    // Bytes held by all buffers (the sum of their capacities).
    int64_t Bytes() const;
    // Frees every buffer and empties the queues and the record table.
    void Clear();

    int32_t Count() const { return static_cast<int32_t>(m_list.size()); }
    int32_t FreeCount() const { return static_cast<int32_t>(m_freeQ.size()); }
    int32_t FullCount() const { return static_cast<int32_t>(m_fullQ.size()); }
    int64_t RecordCount() const { return m_iRecords; }
    const std::string& ParentName() const { return m_ParentName; }

    bool IsReady = false;
    bool CachedAllFrames = false;

private:
    bool IsSlot(int64_t n) const { return !m_Records.empty() && n >= 0 && n < m_iRecords; }

    std::vector<std::unique_ptr<TOrvaneMemQ>> m_list;
    TPoolMemory m_Memory;  // the buffers' slots
    std::string m_ParentName;
    std::vector<TOrvaneMemQ*> m_Records;
    int64_t m_iRecords = 0;
    bool m_FreeAll = false;
    std::deque<TOrvaneMemQ*> m_freeQ, m_fullQ;
};

}  // namespace orvane
