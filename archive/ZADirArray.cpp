#include "ZADirArray.h"

#include "ZAExcept.h"
#include "ZAStrFunc.h"

#include <algorithm>

namespace orvane {

int64_t TDirItem::UncompressedSize() const
{
    return CentralDir.unCompSize == kAllOnes32 ? Zip64ExtInfo.uncompSize : int64_t(CentralDir.unCompSize);
}

int64_t TDirItem::CompressedSize() const
{
    return CentralDir.compSize == kAllOnes32 ? Zip64ExtInfo.compSize : int64_t(CentralDir.compSize);
}

int64_t TDirItem::LocalHeaderOffset() const
{
    return CentralDir.relOffsetLH == kAllOnes32 ? Zip64ExtInfo.relOffsetLH : int64_t(CentralDir.relOffsetLH);
}

TZADirArray::~TZADirArray()
{
    Clear();
}

void TZADirArray::SetCount(int Value)
{
    if (Value < 0)
        Value = 0;
    if (Value > AllocItemCount) {
        AllocBy = std::min(AllocBy * 2, MaxAllocBy);
        const int64_t slots = std::max<int64_t>(int64_t(AllocItemCount) + AllocBy, Value);
        FItems.resize(static_cast<size_t>(slots));
        AllocItemCount = static_cast<int32_t>(slots);
    } else if (Value == 0) {
        FItems.clear();
        FItems.shrink_to_fit();
        AllocItemCount = 0;
    }
    ItemCount = Value;
}

TDirItem TZADirArray::GetItem(int Index) const
{
    if (Index < 0 || Index >= ItemCount)
        throw EZAException(2);
    return FItems[size_t(Index)];
}

TDirItem* TZADirArray::GetItemPtr(int Index)
{
    if (Index < 0 || Index >= ItemCount)
        throw EZAException(3);
    return &FItems[size_t(Index)];
}

const TDirItem* TZADirArray::GetItemPtr(int Index) const
{
    if (Index < 0 || Index >= ItemCount)
        throw EZAException(3);
    return &FItems[size_t(Index)];
}

void TZADirArray::SetItem(int Index, const TDirItem& Value)
{
    if (Index < 0 || Index >= ItemCount)
        throw EZAException(1);
    const std::string key = LowerCaseName(Value.Name);
    if (Index < FItemNamesList.Count())
        FItemNamesList.Update(Index, key);
    else if (Index == FItemNamesList.Count())
        FItemNamesList.Add(key);
    else
        throw EZAException(58);
    // The record copy gives the slot its own copy of every extra block.
    FItems[size_t(Index)] = Value;
}

void TZADirArray::Clear()
{
    for (int i = 0; i < AllocItemCount; ++i)
        FItems[size_t(i)].ExtraFields.clear();
    ItemCount = 0;
    FItemNamesList.Clear();
}

void TZADirArray::Assign(const TZADirArray& da)
{
    if (&da == this)
        return;
    Clear();
    SetCount(da.Count());
    for (int i = 0; i < da.Count(); ++i)
        SetItem(i, da.FItems[size_t(i)]);
}

void TZADirArray::Append(const TZADirArray& da)
{
    if (&da == this)
        return;
    const int old = Count();
    SetCount(old + da.Count());
    for (int i = 0; i < da.Count(); ++i)
        SetItem(old + i, da.FItems[size_t(i)]);
}

void TZADirArray::DeleteItem(int Index)
{
    if (Index < 0 || Index >= ItemCount)
        throw EZAException(4);
    TDirItem& item = FItems[size_t(Index)];
    if (item.Stream && item.bDestroyStream)
        item.Stream.reset();
    item.ExtraFields.clear();
    // The names list runs parallel to the entries: the entry's own position is dropped, so
    // two entries of the same name (archives of other tools) keep the list in step.
    const std::string key = LowerCaseName(item.Name);
    int pos = -1;
    if (Index < FItemNamesList.Count() && FItemNamesList.Strings(Index) == key)
        pos = Index;
    else
        pos = FItemNamesList.IndexOf(key);
    if (pos >= 0)
        FItemNamesList.Delete(pos);
    std::move(FItems.begin() + Index + 1, FItems.begin() + ItemCount, FItems.begin() + Index);
    FItems[size_t(ItemCount - 1)] = TDirItem{};
    SetCount(ItemCount - 1);
}

void TZADirArray::ClearTags()
{
    for (int i = 0; i < ItemCount; ++i)
        FItems[size_t(i)].Tagged = false;
}

bool TZADirArray::FileExists(const std::string& FileName, int& ItemNo)
{
    ItemNo = FItemNamesList.IndexOf(LowerCaseName(FileName));
    return ItemNo >= 0;
}

void TZADirArray::SetItemName(int Index, const std::string& Name)
{
    TDirItem* item = GetItemPtr(Index);
    if (Index == FItemNamesList.Count()) {
        // The first name of an entry read in order: its empty name is nobody's, even when
        // an entry before it has an empty name too.
        FItemNamesList.Add(LowerCaseName(Name));
        item->Name = Name;
        return;
    }
    const std::string key = LowerCaseName(item->Name);
    // The entry's own position first: another entry may carry the same name.
    int pos = Index < FItemNamesList.Count() && FItemNamesList.Strings(Index) == key ? Index : FItemNamesList.IndexOf(key);
    if (pos < 0 && Index < FItemNamesList.Count())
        pos = Index;  // the entry's name changed behind the list's back: its slot is still its own
    if (pos == Index)
        FItemNamesList.Update(Index, LowerCaseName(Name));
    else
        throw EZAException(pos < 0 ? 58 : 59);
    item->Name = Name;
}

}  // namespace orvane
