#pragma once
// Chained hash of strings to 32-bit values. Keys hash by their UTF-16 code units with
// a rotate-by-2-and-xor; a new item goes to the head of its bucket.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class TZAStringHash {
public:
    explicit TZAStringHash(uint32_t aSize);
    virtual ~TZAStringHash();
    TZAStringHash(const TZAStringHash&) = delete;
    TZAStringHash& operator=(const TZAStringHash&) = delete;

    void Add(const std::string& Key, int32_t Value);
    bool Modify(std::string_view Key, int32_t Value);
    void Remove(std::string_view Key);
    int32_t ValueOf(std::string_view Key) const;  // -1 when absent
    void Clear();
    uint32_t Size() const { return m_Size; }

    virtual uint32_t HashOf(std::string_view Key) const;

private:
    struct THashItem {
        std::unique_ptr<THashItem> Next;
        std::string Key;
        int32_t Value = 0;
    };
    std::unique_ptr<THashItem>* Find(std::string_view Key);

    std::vector<std::unique_ptr<THashItem>> Buckets;
    uint32_t m_Size;
};

}  // namespace orvane
