/*
 * Keeps strings in a vector and finds them through two hashes, one over whole strings and one over
 * the names before '='. Both hashes are built on the first lookup that needs them. Adding and
 * updating keep a valid value hash in step, while other edits only clear validity flags, so the
 * next lookup pays for a full rebuild.
 */
#include "ZAHashedStringList.h"

#include "ZAStrFunc.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {

std::string TZAHashedStringList::KeyOf(const std::string& S) const
{
    return m_CaseSensitive ? S : LowerCaseName(S);
}

void TZAHashedStringList::SetCaseSensitive(bool Value)
{
    if (Value == m_CaseSensitive)
        return;
    m_CaseSensitive = Value;
    // Stored keys were folded under the old setting and would no longer match what KeyOf now
    // returns.
    FValueHashValid = false;
    FNameHashValid = false;
}

int TZAHashedStringList::Add(const std::string& S)
{
    m_Strings.push_back(S);
    const int index = Count() - 1;
    if (FValueHash && FValueHashValid) {
        // With a Size() of 1000, the 5001st string drops the hash, and IndexOf then builds one
        // sized for 5001.
        FValueHash->Add(KeyOf(S), index);
        // More than five strings a bucket: rebuilt larger at the next lookup.
        if (uint64_t(FValueHash->Size()) * 5 < uint64_t(Count())) {
            FValueHash.reset();
            FValueHashValid = false;
        }
    }
    FNameHashValid = false;
    return index;
}

void TZAHashedStringList::Update(int Index, const std::string& NewValue)
{
    if (Index < 0 || Index >= Count())
        throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
    const bool hashed = FValueHash && FValueHashValid;
    if (hashed)
        FValueHash->Remove(KeyOf(m_Strings[size_t(Index)]));
    m_Strings[size_t(Index)] = NewValue;
    if (hashed)
        FValueHash->Add(KeyOf(NewValue), Index);
    FNameHashValid = false;
}

void TZAHashedStringList::Delete(int Index)
{
    if (Index < 0 || Index >= Count())
        throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
    // Later strings move down one position, so the indexes held in both hashes go stale.
    m_Strings.erase(m_Strings.begin() + Index);
    FValueHashValid = false;
    FNameHashValid = false;
}

void TZAHashedStringList::Clear()
{
    m_Strings.clear();
    if (FValueHash)
        FValueHash->Clear();
    // An emptied hash matches the empty list; with no hash yet, IndexOf tests the pointer first
    // and builds one.
    FValueHashValid = true;
    FNameHashValid = false;
}

int TZAHashedStringList::IndexOf(const std::string& S)
{
    if (!FValueHash) {
        FValueHash = std::make_unique<TZAStringHash>(static_cast<uint32_t>(std::max(1000, Count())));
        FValueHashValid = false;
    }
    if (!FValueHashValid) {
        FValueHash->Clear();
        for (int i = 0; i < Count(); ++i)
            FValueHash->Add(KeyOf(m_Strings[size_t(i)]), i);
        FValueHashValid = true;
    }
    return FValueHash->ValueOf(KeyOf(S));
}

int TZAHashedStringList::IndexOfName(const std::string& Name)
{
    if (!FNameHash)
        FNameHash = std::make_unique<TZAStringHash>(256);
    if (!FNameHashValid) {
        FNameHash->Clear();
        for (int i = 0; i < Count(); ++i) {
            const std::string& s = m_Strings[size_t(i)];
            // The first '=' ends the name: "a=b=c" is filed under "a", and a string without '=' is
            // skipped.
            const size_t eq = s.find('=');
            if (eq != std::string::npos)
                FNameHash->Add(KeyOf(s.substr(0, eq)), i);
        }
        FNameHashValid = true;
    }
    return FNameHash->ValueOf(KeyOf(Name));
}

}  // namespace orvane
