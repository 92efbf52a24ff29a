#pragma once
// An archive file as a stream through the one descriptor it was opened and checked with:
// once an archive has been opened (and its lock taken, its journal checked) nothing is
// looked up by name again, so a name swapped for a link or another file in between is
// never read or written.

#include "Stream.h"

#include <cstdint>
#include <string>

namespace orvane {

class TZADescriptorStream : public TStream {
public:
    // Takes over Fd (closed with the stream) unless Borrowed; Name is for messages only.
    TZADescriptorStream(int Fd, std::string Name, bool Borrowed = false);
    ~TZADescriptorStream() override;
    TZADescriptorStream(const TZADescriptorStream&) = delete;
    TZADescriptorStream& operator=(const TZADescriptorStream&) = delete;

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() override;
    void SetSize(int64_t NewSize) override;
    int Fd() const { return m_Fd; }
    const std::string& Name() const { return m_Name; }
    std::string WriteFailure() const override;

private:
    int m_Fd;
    std::string m_Name;
    bool m_Borrowed;
    int64_t m_Pos = 0;
    int m_WriteErrno = 0;  // of the last Write that failed
};

}  // namespace orvane
