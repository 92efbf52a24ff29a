#pragma once
// Sorted list of 64-bit keys, each carrying a 64-bit tag and a borrowed object
// pointer. Every lookup by number in the programs goes through it, so its search
// results (positions, the order of equal keys after a sort) are part of what the
// stored indexes and their readers depend on.

#include "Stream.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

class EStringListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum TDuplicates { dupIgnore = 0, dupAccept = 1, dupError = 2 };

struct TIntItem {
    int64_t FInt = 0;
    int64_t FTag = 0;
    void* FObject = nullptr;  // never owned by the list
};

class TIntList;
using TIntListSortCompare = std::function<int32_t(TIntList& List, int32_t Index1, int32_t Index2)>;

class TIntList {
public:
    using TNotifyEvent = std::function<void(TIntList& Sender)>;

    TIntList() = default;
    virtual ~TIntList();
    TIntList(const TIntList&) = delete;
    TIntList& operator=(const TIntList&) = delete;

    // Returns the item's position (see the duplicates policy for sorted lists).
    int32_t Add(int64_t S);
    virtual int32_t AddObject(int64_t S, void* AObject);
    // Appends whatever the sort state, silently; returns Count() - 1.
    int32_t AddEx(int64_t S, int64_t tag);
    void Insert(int32_t Index, int64_t S);
    void Delete(int32_t Index);
    void Exchange(int32_t Index1, int32_t Index2);
    void Clear();

    int64_t Get(int32_t Index) const;
    void* GetObject(int32_t Index) const;
    template <typename T>
    T* ObjectAs(int32_t Index) const
    {
        return static_cast<T*>(GetObject(Index));
    }
    void Put(int32_t Index, int64_t S);
    void PutObject(int32_t Index, void* AObject);

    // -1 when Index is out of range (indistinguishable from a stored -1).
    int64_t GetTag(int64_t Index) const;
    void SetTag(int64_t Index, int64_t Tag);
    void IncrementTag(int32_t Index);

    int32_t IndexOf(int64_t S) const;
    // Always a binary search, whatever the flag says.
    int32_t IndexOf(int64_t S, bool BinarySearch) const;

    virtual bool Find(int64_t S, int32_t& Index) const;
    virtual bool FindEx(double S, int32_t& Index) const;
    // Value64 receives the position (not the key) of the greatest key at or below S.
    virtual bool FindNearestValue(int64_t S, int64_t& Value64) const;

    virtual void Sort();
    virtual void CustomSort(const TIntListSortCompare& Compare);

    // The keys in decimal, joined by ",".
    std::string GetList() const;
    // Capacity in items; values below Count() are raised to Count().
    void SetSize(int32_t size);

    void SaveToStream(TStream& Stream) const;
    virtual void SaveToFile(const std::string& FileName) const;
    virtual void LoadFromStream(TStream& Stream);
    virtual void LoadFromFile(const std::string& FileName);

    int32_t Count() const { return m_Count; }
    int32_t Capacity() const { return m_Capacity; }
    bool Sorted() const { return m_Sorted; }
    void SetSorted(bool Value);
    bool AlreadySorted() const { return m_AlreadySorted; }
    void SetAlreadySorted(bool Value) { m_AlreadySorted = Value; }
    TDuplicates Duplicates() const { return m_Duplicates; }
    void SetDuplicates(TDuplicates Value) { m_Duplicates = Value; }
    const TNotifyEvent& OnChange() const { return m_OnChange; }
    void SetOnChange(TNotifyEvent Value) { m_OnChange = std::move(Value); }
    const TNotifyEvent& OnChanging() const { return m_OnChanging; }
    void SetOnChanging(TNotifyEvent Value) { m_OnChanging = std::move(Value); }

protected:
    virtual void Changed();
    virtual void Changing();

private:
    void Grow();
    void InsertItem(int32_t Index, int64_t S);
    void CheckIndex(int64_t Index, int64_t Limit) const;
    void QuickSort(int32_t L, int32_t R, const TIntListSortCompare& Compare);
    void SetCapacity(int32_t NewCapacity);

    int32_t m_UpdateCount = 0;
    std::vector<TIntItem> m_List;  // m_List.size() == m_Count
    int32_t m_Count = 0;
    int32_t m_Capacity = 0;
    bool m_Sorted = false;
    bool m_AlreadySorted = false;
    TDuplicates m_Duplicates = dupIgnore;
    TNotifyEvent m_OnChange;
    TNotifyEvent m_OnChanging;
};

}  // namespace orvane
