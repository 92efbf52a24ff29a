/*
 * Keeps items in one vector and finds them by key, by binary search once the list is marked sorted
 * and by linear scan before that. Add asks Find for a position and hands it to InsertItem, so the
 * search result is also what keeps a sorted list in order. m_Count and m_Capacity mirror the
 * vector by hand and must be updated with it. Changing runs before an ordinary edit and Changed
 * after it, while AddEx and tag writes call neither. Loading reads the keys first and then replays
 * them through Add.
 */
#include "IntList.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace orvane {

namespace {
const char* const kIndexError = "List index Error";
const char* const kDuplicateError = "Cannot add integer because it already exists";
const char* const kAddObjectError = "AddObject:Add(S) failed!";
const char* const kSortedError = "Cannont insert to sorted list";

// Keys are read in slices so that a count announced by a damaged stream never
// decides how much memory is taken before the bytes are actually there.
constexpr int64_t kLoadSlice = 65536;
}  // namespace

TIntList::~TIntList()
{
    m_OnChange = nullptr;
    m_OnChanging = nullptr;
}

void TIntList::Changed()
{
    if (m_UpdateCount == 0 && m_OnChange)
        m_OnChange(*this);
}

void TIntList::Changing()
{
    if (m_UpdateCount == 0 && m_OnChanging)
        m_OnChanging(*this);
}

void TIntList::CheckIndex(int64_t Index, int64_t Limit) const
{
    if (Index < 0 || Index >= Limit)
        throw EStringListError(kIndexError);
}

// The vector is never shrunk here: a smaller NewCapacity lowers m_Capacity but leaves the reserved
// memory in place.
void TIntList::SetCapacity(int32_t NewCapacity)
{
    m_Capacity = NewCapacity;
    if (static_cast<size_t>(NewCapacity) > m_List.capacity())
        m_List.reserve(static_cast<size_t>(NewCapacity));
}

// From an empty list the capacity runs 4, 8, 12, 28, 44, 60, 76, 95: steps of 4 up to 8, of 16 up
// to 64, then a quarter of the current capacity.
void TIntList::Grow()
{
    int32_t delta = 4;
    if (m_Capacity > 64)
        delta = m_Capacity / 4;
    else if (m_Capacity > 8)
        delta = 16;
    SetCapacity(m_Capacity + delta);
}

// Index must already lie within 0..m_Count, since nothing checks it here: Insert does so itself,
// and Add passes m_Count or a position from Find.
void TIntList::InsertItem(int32_t Index, int64_t S)
{
    Changing();
    if (m_Count == m_Capacity)
        Grow();
    m_List.insert(m_List.begin() + Index, TIntItem{S, 0, nullptr});
    ++m_Count;
    Changed();
}

int32_t TIntList::Add(int64_t S)
{
    int32_t index = m_Count;
    // With m_AlreadySorted set the search is skipped and the key goes to the end, so the caller
    // must add keys in ascending order for later binary searches to work. The duplicates policy is
    // not applied then either.
    if (m_Sorted && !m_AlreadySorted) {
        // Find sets index even on a miss, to the place where S belongs. With dupAccept it is the
        // leftmost equal key: adding 20 to 10, 20, 20, 30 gives index 1, so the new item lands
        // before its equals.
        if (Find(S, index)) {
            switch (m_Duplicates) {
            case dupIgnore: return index;
            case dupError: throw EStringListError(kDuplicateError);
            case dupAccept: break;
            }
        }
    }
    InsertItem(index, S);
    return index;
}

int32_t TIntList::AddObject(int64_t S, void* AObject)
{
    const int32_t index = Add(S);
    if (index == -1)
        throw EStringListError(kAddObjectError);
    // Under dupIgnore, index may be that of an item already present, whose object pointer is then
    // replaced. PutObject also raises a second pair of change notifications after those of Add.
    PutObject(index, AObject);
    return index;
}

int32_t TIntList::AddEx(int64_t S, int64_t tag)
{
    if (m_Count == m_Capacity)
        Grow();
    m_List.push_back(TIntItem{S, tag, nullptr});
    ++m_Count;
    return m_Count - 1;
}

void TIntList::Insert(int32_t Index, int64_t S)
{
    if (m_Sorted)
        throw EStringListError(kSortedError);
    // The limit is one past the last item, so Index == m_Count appends. Widening to 64 bits first
    // keeps the addition from overflowing.
    CheckIndex(Index, int64_t(m_Count) + 1);
    InsertItem(Index, S);
}

void TIntList::Delete(int32_t Index)
{
    CheckIndex(Index, m_Count);
    Changing();
    m_List.erase(m_List.begin() + Index);
    --m_Count;
    Changed();
}

// The whole items trade places, tags and object pointers included. The sort state is not
// consulted, so on a sorted list the caller must keep the keys in order.
void TIntList::Exchange(int32_t Index1, int32_t Index2)
{
    CheckIndex(Index1, m_Count);
    CheckIndex(Index2, m_Count);
    Changing();
    std::swap(m_List[static_cast<size_t>(Index1)], m_List[static_cast<size_t>(Index2)]);
    Changed();
}

void TIntList::Clear()
{
    if (m_Count == 0)
        return;
    Changing();
    m_Count = 0;
    m_List.clear();
    m_List.shrink_to_fit();
    // Resetting this with the released vector makes the next insertion go through Grow and start
    // again at 4.
    m_Capacity = 0;
    Changed();
}

int64_t TIntList::Get(int32_t Index) const
{
    CheckIndex(Index, m_Count);
    return m_List[static_cast<size_t>(Index)].FInt;
}

void* TIntList::GetObject(int32_t Index) const
{
    CheckIndex(Index, m_Count);
    return m_List[static_cast<size_t>(Index)].FObject;
}

void TIntList::Put(int32_t Index, int64_t S)
{
    if (m_Sorted)
        throw EStringListError(kSortedError);
    CheckIndex(Index, m_Count);
    Changing();
    m_List[static_cast<size_t>(Index)].FInt = S;
    Changed();
}

void TIntList::PutObject(int32_t Index, void* AObject)
{
    CheckIndex(Index, m_Count);
    Changing();
    m_List[static_cast<size_t>(Index)].FObject = AObject;
    Changed();
}

int64_t TIntList::GetTag(int64_t Index) const
{
    if (Index < 0 || Index >= m_Count)
        return -1;
    return m_List[static_cast<size_t>(Index)].FTag;
}

void TIntList::SetTag(int64_t Index, int64_t Tag)
{
    if (Index >= 0 && Index < m_Count)
        m_List[static_cast<size_t>(Index)].FTag = Tag;
}

// A tag of -1 stays -1, because GetTag gives the same answer for a bad index and the two cases are
// treated alike.
void TIntList::IncrementTag(int32_t Index)
{
    const int64_t tag = GetTag(Index);
    if (tag != -1)
        SetTag(Index, tag + 1);
}

int32_t TIntList::IndexOf(int64_t S) const
{
    // The scan returns the first match. On a sorted list with repeated keys, Find gives the first
    // one under dupAccept and otherwise whichever equal key the search meets.
    if (!m_Sorted) {
        for (int32_t i = 0; i < m_Count; ++i)
            if (m_List[static_cast<size_t>(i)].FInt == S)
                return i;
        return -1;
    }
    int32_t index = 0;
    return Find(S, index) ? index : -1;
}

// The keys must be in ascending order even if m_Sorted is false; otherwise a key that is present
// may be missed.
int32_t TIntList::IndexOf(int64_t S, bool /*BinarySearch*/) const
{
    int32_t index = 0;
    return Find(S, index) ? index : -1;
}

namespace {

// The one binary search behind Find, FindEx and FindNearestValue: the keys are compared
// as type K, and an equal key ends the search unless the leftmost one is wanted.
template <typename K, typename Items>
bool SearchKeys(const Items& items, int32_t count, K S, bool leftmost, int32_t& Index)
{
    bool result = false;
    int32_t lo = 0;
    int32_t hi = count - 1;
    while (lo <= hi) {
        // Adding as unsigned keeps the sum of two large positions from overflowing int32_t.
        const int32_t mid = static_cast<int32_t>((static_cast<uint32_t>(lo) + static_cast<uint32_t>(hi)) >> 1);
        const K key = static_cast<K>(items[static_cast<size_t>(mid)].FInt);
        if (key < S) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
            if (key == S) {
                result = true;
                // Setting lo to mid while hi is mid - 1 ends the loop with Index on the match. For
                // the leftmost search lo stays put, so the loop goes on through the lower half.
                if (!leftmost)
                    lo = mid;
            }
        }
    }
    // On a miss this is the first position whose key exceeds S, or count if there is none: 25 in
    // 10, 20, 30 gives 2. An empty list gives 0.
    Index = lo;
    return result;
}

}  // namespace

bool TIntList::Find(int64_t S, int32_t& Index) const
{
    return SearchKeys<int64_t>(m_List, m_Count, S, m_Duplicates == dupAccept, Index);
}

// Keys are converted to double, so neighbours beyond 2^53 can compare as equal.
bool TIntList::FindEx(double S, int32_t& Index) const
{
    return SearchKeys<double>(m_List, m_Count, S, m_Duplicates == dupAccept, Index);
}

bool TIntList::FindNearestValue(int64_t S, int64_t& Value64) const
{
    int32_t lo = 0;
    const bool result = SearchKeys<int64_t>(m_List, m_Count, S, false, lo);
    // A miss leaves lo on the next greater key, so step back one: with 10, 20, 30, S = 25 moves
    // from 2 to 1 and S = 35 from 3 to 2. S = 5 stays at 0 although that key is greater. Testing
    // lo == m_Count first avoids reading past the end.
    if (lo > 0 && (lo == m_Count || m_List[static_cast<size_t>(lo)].FInt > S))
        --lo;
    Value64 = lo;
    return result;
}

void TIntList::Sort()
{
    CustomSort([](TIntList& list, int32_t i1, int32_t i2) -> int32_t {
        const int64_t a = list.m_List[static_cast<size_t>(i1)].FInt;
        const int64_t b = list.m_List[static_cast<size_t>(i2)].FInt;
        // Comparing instead of subtracting avoids overflow and the loss of high bits in the
        // int32_t result.
        return a > b ? 1 : (a < b ? -1 : 0);
    });
}

void TIntList::CustomSort(const TIntListSortCompare& Compare)
{
    if (m_Sorted || m_Count < 2)
        return;
    Changing();
    QuickSort(0, m_Count - 1, Compare);
    Changed();
}

// Hoare partitioning with the pivot followed by position as items move; the order
// in which equal keys come out is what readers of sorted lists see, so it must not
// be replaced by another sort.
void TIntList::QuickSort(int32_t L, int32_t R, const TIntListSortCompare& Compare)
{
    int32_t I = 0;
    do {
        I = L;
        int32_t J = R;
        int32_t P = static_cast<int32_t>((static_cast<uint32_t>(L) + static_cast<uint32_t>(R)) >> 1);
        do {
            // Neither scan checks bounds. They stop because Compare yields 0 for the pivot against
            // itself, so Compare must be consistent and must not alter the list.
            while (Compare(*this, I, P) < 0)
                ++I;
            while (Compare(*this, J, P) > 0)
                --J;
            if (I <= J) {
                std::swap(m_List[static_cast<size_t>(I)], m_List[static_cast<size_t>(J)]);
                // Compare takes positions, not keys, so P has to follow the pivot. For 3, 1, 2 the
                // pivot 1 starts at position 1, is swapped to 0, and P becomes 0.
                if (P == I)
                    P = J;
                else if (P == J)
                    P = I;
                ++I;
                --J;
            }
        } while (I <= J);
        // The left part is sorted by recursion and the right part by the outer loop.
        if (L < J)
            QuickSort(L, J, Compare);
        L = I;
    } while (I < R);
}

void TIntList::SetSorted(bool Value)
{
    if (m_AlreadySorted) {
        m_Sorted = true;
        return;
    }
    if (m_Sorted == Value)
        return;
    // Sort must run before m_Sorted is set, because CustomSort returns at once on a sorted list.
    if (Value)
        Sort();
    m_Sorted = Value;
}

std::string TIntList::GetList() const
{
    std::string out;
    for (int32_t i = 0; i < m_Count; ++i) {
        if (i > 0)
            out += ',';
        out += std::to_string(m_List[static_cast<size_t>(i)].FInt);
    }
    return out;
}

void TIntList::SetSize(int32_t size)
{
    SetCapacity(std::max(size, m_Count));
}

// Tags and object pointers are not written, and numbers are in the machine's byte order. Three
// keys take 4 + 24 = 28 bytes.
void TIntList::SaveToStream(TStream& Stream) const
{
    // One block: count, then the keys, so that the stream sees a single write.
    std::vector<char> buf(4 + 8 * static_cast<size_t>(m_Count));
    const int32_t count = m_Count;
    std::memcpy(buf.data(), &count, 4);
    for (int32_t i = 0; i < m_Count; ++i)
        std::memcpy(buf.data() + 4 + 8 * static_cast<size_t>(i), &m_List[static_cast<size_t>(i)].FInt, 8);
    Stream.WriteBuffer(buf.data(), static_cast<int64_t>(buf.size()));
}

void TIntList::SaveToFile(const std::string& FileName) const
{
    TMemoryStream ms;
    SaveToStream(ms);
    ms.SaveToFile(FileName);
}

// Every key is read before the list is touched: a stream that ends early raises the
// stream's read error and leaves both the list and the stream position as they were,
// instead of filling the missing keys with stale values. A key refused by dupError
// restores the previous items too.
void TIntList::LoadFromStream(TStream& Stream)
{
    std::vector<int64_t> keys;
    const int64_t start = Stream.Position();
    try {
        const int32_t count = Stream.ReadValue<int32_t>();
        // A zero or negative count reads no keys, and the list ends up empty.
        if (count > 0) {
            const int64_t size = Stream.Size();
            const int64_t pos = Stream.Position();
            // When size and position are known, a count that cannot fit is refused before any key
            // is read: 3 keys need 24 remaining bytes.
            if (size >= 0 && pos >= 0 && size - pos < int64_t(count) * 8)
                throw EReadError("Stream read error");
            int64_t left = count;
            while (left > 0) {
                const int64_t n = std::min(left, kLoadSlice);
                const size_t at = keys.size();
                keys.resize(at + static_cast<size_t>(n));
                Stream.ReadBuffer(keys.data() + at, n * 8);
                left -= n;
            }
        }
    } catch (const EReadError&) {
        Stream.SetPosition(start);
        throw;
    }

    std::vector<TIntItem> saved = m_List;
    const int32_t savedCapacity = m_Capacity;
    try {
        Clear();
        // Going through Add applies the current sort state and duplicates policy, so a sorted list
        // reorders the keys and dupIgnore may leave fewer than the stream held. Tags start at 0.
        for (const int64_t key : keys)
            Add(key);
    } catch (...) {
        // This also covers exceptions thrown by a change handler. m_Count is taken from the vector
        // so that the two agree again.
        m_List = std::move(saved);
        m_Count = static_cast<int32_t>(m_List.size());
        m_Capacity = savedCapacity;
        throw;
    }
}

void TIntList::LoadFromFile(const std::string& FileName)
{
    TFileStream f(FileName, TFileStream::fmOpenRead);
    LoadFromStream(f);
}

}  // namespace orvane
