#pragma once
// String list whose IndexOf and IndexOfName are hash lookups. Keys are the strings
// themselves with CaseSensitive, else their ASCII-lower-cased form.

#include "ZAStringHash.h"

#include <memory>
#include <string>
#include <vector>

namespace orvane {

class TZAHashedStringList {
public:
    TZAHashedStringList() = default;

    int Count() const { return static_cast<int>(m_Strings.size()); }
    const std::string& Strings(int Index) const { return m_Strings.at(static_cast<size_t>(Index)); }
    bool CaseSensitive() const { return m_CaseSensitive; }
    void SetCaseSensitive(bool Value);

    int Add(const std::string& S);
    void Update(int Index, const std::string& NewValue);
    void Delete(int Index);
    void Clear();
    int IndexOf(const std::string& S);  // the highest position holding S, or -1
    int IndexOfName(const std::string& Name);

private:
    std::string KeyOf(const std::string& S) const;

    std::vector<std::string> m_Strings;
    bool m_CaseSensitive = false;
    std::unique_ptr<TZAStringHash> FValueHash;
    std::unique_ptr<TZAStringHash> FNameHash;
    bool FValueHashValid = true;  // no value hash exists yet
    bool FNameHashValid = false;
};

}  // namespace orvane
