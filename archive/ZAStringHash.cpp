/*
 * Maps strings to 32-bit values through a fixed number of buckets, each a linked chain that owns
 * its items and is searched by whole key.
 */
#include "ZAStringHash.h"

#include "ZAStrFunc.h"

namespace orvane {

// A size of 0 becomes 1, because bucket indexes are remainders by m_Size.
TZAStringHash::TZAStringHash(uint32_t aSize) : m_Size(aSize == 0 ? 1 : aSize)
{
    Buckets.resize(m_Size);
}

TZAStringHash::~TZAStringHash()
{
    Clear();
}

uint32_t TZAStringHash::HashOf(std::string_view Key) const
{
    uint32_t h = 0;
    // For "ab": 0x61, then 0x184 ^ 0x62 = 0x1E6.
    for (char16_t c : Utf8ToUtf16(Key))
        h = ((h << 2) | (h >> 30)) ^ c;
    return h;
}

// Duplicates are not checked: a second Add hides the first value until Remove drops the newer
// item.
void TZAStringHash::Add(const std::string& Key, int32_t Value)
{
    auto& head = Buckets[HashOf(Key) % m_Size];
    auto item = std::make_unique<THashItem>();
    item->Key = Key;
    item->Value = Value;
    item->Next = std::move(head);
    head = std::move(item);
}

// Returns the owning link, a bucket head or some item's Next, so Remove can splice without a
// predecessor.
std::unique_ptr<TZAStringHash::THashItem>* TZAStringHash::Find(std::string_view Key)
{
    auto* link = &Buckets[HashOf(Key) % m_Size];
    while (*link) {
        if ((*link)->Key == Key)
            return link;
        link = &(*link)->Next;
    }
    return nullptr;
}

bool TZAStringHash::Modify(std::string_view Key, int32_t Value)
{
    auto* link = Find(Key);
    if (!link)
        return false;
    (*link)->Value = Value;
    return true;
}

void TZAStringHash::Remove(std::string_view Key)
{
    auto* link = Find(Key);
    if (link)
        *link = std::move((*link)->Next);
}

int32_t TZAStringHash::ValueOf(std::string_view Key) const
{
    const THashItem* p = Buckets[HashOf(Key) % m_Size].get();
    for (; p; p = p->Next.get())
        if (p->Key == Key)
            return p->Value;
    // A stored -1 reads the same as an absent key.
    return -1;
}

void TZAStringHash::Clear()
{
    // Unlinked one by one: a long chain must not free itself recursively.
    for (auto& head : Buckets)
        while (head)
            head = std::move(head->Next);
}

}  // namespace orvane
