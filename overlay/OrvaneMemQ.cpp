/*
 * Cuts picture buffers from one piece of memory and moves them between a free and a full queue.
 * Allocate builds the buffers and queues them as free. A caller takes one with GetFreeItem, fills
 * it, sets its display picture number and gives it to Add2FullItem, which also enters it in the
 * record table; Add2FreeItem later clears that entry. Queues and table hold plain pointers to what
 * m_list owns, so a pointer from here is dead after Clear or Allocate.
 */
#include "OrvaneMemQ.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace orvane {

TOrvaneMemQ::TOrvaneMemQ(int32_t idx, TOrvaneMemQs* ptrParent, std::string sParentName)
    : m_parent(ptrParent), m_parentName(std::move(sParentName)), m_Index(idx)
{
}

TPoolMemory::TPoolMemory(size_t Size)
{
    if (Size >= 2 * TLargePageFrames::kPageSize) {
        m_Large = TLargePageBlock(Size);
        m_Data = m_Large.data();
    } else if (Size > 0) {
        m_Small = std::make_unique_for_overwrite<uint8_t[]>(Size);
        m_Data = m_Small.get();
    }
    m_Size = Size;
}

void TOrvaneMemQ::NewBlock(int64_t lData)
{
    // The old block goes first: the new one may need its memory.
    m_Own = TPoolMemory();
    m_Data = nullptr;
    m_Capacity = 0;
    if (lData <= 0)
        return;
    m_Own = TPoolMemory(static_cast<size_t>(lData));
    m_Data = m_Own.data();
    m_Capacity = lData;
}

void TOrvaneMemQ::Consume(int64_t lData)
{
    lData = std::max<int64_t>(lData, 0);
    NewBlock(lData);
    ptr_DataSize = lData;
}

// A block that is large enough stays with its content, and ptr_DataSize is left to the caller, as
// SetData does.
bool TOrvaneMemQ::Reserve(int64_t lData)
{
    if (lData < 0)
        return false;
    if (m_Capacity < lData)
        NewBlock(lData);
    return true;
}

void TOrvaneMemQ::UseSlot(uint8_t* Slot, int64_t lData)
{
    m_Own = TPoolMemory();
    m_Data = lData > 0 ? Slot : nullptr;
    m_Capacity = ptr_DataSize = std::max<int64_t>(lData, 0);
}

void TOrvaneMemQ::SetData(const void* pData, int64_t lData)
{
    if (!Reserve(lData))
        return;
    m_IsEmpty = false;
    ptr_DataSize = lData;
    // With a null pData the size is still set and the bytes stay as they are.
    if (lData > 0 && pData)
        std::memcpy(m_Data, pData, static_cast<size_t>(lData));
}

void TOrvaneMemQ::UpdateCapacity(int64_t lSize)
{
    m_Capacity = ptr_DataSize = lSize;
}

TOrvaneMemQs::TOrvaneMemQs(std::string sName, int64_t RecordCount) : m_ParentName(std::move(sName))
{
    SetRecordCount(RecordCount);
}

void TOrvaneMemQs::SetRecordCount(int64_t RecordCount)
{
    m_iRecords = std::max<int64_t>(RecordCount, 0);
    m_Records.assign(static_cast<size_t>(m_iRecords), nullptr);
}

void TOrvaneMemQs::Allocate(int32_t iCount, int64_t DataSize)
{
    iCount = std::max(iCount, 0);
    DataSize = std::max<int64_t>(DataSize, 0);
    // Slots start 64-byte aligned, as the picture routines like their rows.
    constexpr int64_t kAlign = 64;
    // Tested first because rounding up adds up to 63 bytes, which must not overflow.
    if (DataSize > INT64_MAX - kAlign)
        throw std::bad_alloc();
    // Rounds up to a multiple of 64: 100 bytes take a stride of 128, 64 bytes stay at 64.
    const int64_t stride = (DataSize + kAlign - 1) / kAlign * kAlign;
    if (iCount > 0 && stride > INT64_MAX / iCount)
        throw std::bad_alloc();
    const auto need = static_cast<size_t>(stride * iCount);
    // The memory before serves when it holds the new slots and is at most twice their size;
    // otherwise it goes before the new is had.
    TPoolMemory memory = std::move(m_Memory);
    // Clear drops m_Memory, so the piece had to be moved out before this call to be reusable.
    Clear();
    // For a need of 10 MB a piece of 20 MB is kept, one of 22 MB or of 9 MB is given up.
    if (memory.size() < need || memory.size() / 2 > need)
        memory = TPoolMemory();
    try {
        if (!memory.data() && need > 0)
            memory = TPoolMemory(need);
        for (int32_t i = 0; i < iCount; ++i) {
            auto q = std::make_unique<TOrvaneMemQ>(i, this, m_ParentName);
            q->UseSlot(memory.data() + static_cast<size_t>(stride) * static_cast<size_t>(i), DataSize);
            m_freeQ.push_back(q.get());
            m_list.push_back(std::move(q));
        }
    } catch (...) {
        Clear();  // no pool of half the asked size
        throw;
    }
    // The move hands over ownership only; the slot addresses already given to the buffers stay
    // valid.
    m_Memory = std::move(memory);
}

void TOrvaneMemQs::ReturnFreeItem(TOrvaneMemQ* oQ)
{
    if (oQ)
        m_freeQ.push_back(oQ);
}

// Alignment padding is not counted: three buffers of 100 bytes give 300, though their slots span
// 384.
int64_t TOrvaneMemQs::Bytes() const
{
    int64_t n = 0;
    for (const auto& q : m_list)
        n += q->Capacity();
    return n;
}

TOrvaneMemQ* TOrvaneMemQs::GetFreeItem()
{
    if (m_freeQ.empty())
        return nullptr;
    TOrvaneMemQ* q = m_freeQ.front();
    m_freeQ.pop_front();
    return q;
}

TOrvaneMemQ* TOrvaneMemQs::GetFullItem()
{
    if (m_fullQ.empty())
        return nullptr;
    TOrvaneMemQ* q = m_fullQ.front();
    m_fullQ.pop_front();
    return q;
}

TOrvaneMemQ* TOrvaneMemQs::GetItemByIndex(int64_t idx) const
{
    return idx >= 0 && idx < Count() ? m_list[static_cast<size_t>(idx)].get() : nullptr;
}

TOrvaneMemQ* TOrvaneMemQs::GetItemByDisplayPictureNumber(int64_t idx) const
{
    return IsSlot(idx) ? m_Records[static_cast<size_t>(idx)] : nullptr;
}

void TOrvaneMemQs::Add2FreeItem(TOrvaneMemQ* oQ)
{
    if (!oQ || !IsSlot(oQ->display_picture_number))
        return;
    m_Records[static_cast<size_t>(oQ->display_picture_number.load())] = nullptr;
    m_freeQ.push_back(oQ);
}

void TOrvaneMemQs::Add2FullItem(TOrvaneMemQ* oQ)
{
    if (!oQ || !IsSlot(oQ->display_picture_number))
        return;
    m_Records[static_cast<size_t>(oQ->display_picture_number.load())] = oQ;
    m_fullQ.push_back(oQ);
}

void TOrvaneMemQs::MarkAllEmpty()
{
    if (m_FreeAll)
        return;
    m_FreeAll = true;
    m_freeQ.clear();
    m_fullQ.clear();
    // Goes through m_list, not the queues, so a buffer that a caller has taken out becomes free as
    // well.
    for (const auto& q : m_list) {
        q->SetIsEmpty(true);
        m_freeQ.push_back(q.get());
    }
    std::fill(m_Records.begin(), m_Records.end(), nullptr);
    m_FreeAll = false;
}

// The order matters: first the queues that point to buffers, then the buffers, then the memory
// their slots lie in. The record table keeps its length, with null entries.
void TOrvaneMemQs::Clear()
{
    IsReady = false;
    CachedAllFrames = false;
    m_freeQ.clear();
    m_fullQ.clear();
    while (!m_list.empty())
        m_list.pop_back();  // the last buffer first
    m_Memory = TPoolMemory();
    m_FreeAll = false;
    std::fill(m_Records.begin(), m_Records.end(), nullptr);
}

}  // namespace orvane
