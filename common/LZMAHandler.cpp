/*
 * Packs or unpacks a file or memory stream in one pass through Run, which the public operations
 * call with a direction, an input and an output. File inputs are first loaded into m_ms, and the
 * codec's result passes through m_ptr; Run empties both before it returns.
 */
#include "LZMAHandler.h"

#include "LZMA2.h"

namespace orvane {

bool TLZMA2Handler::Run(bool compress, const TMemoryStream& in, TMemoryStream& out, const std::string* outFile)
{
    const int64_t size = static_cast<int64_t>(in.Data().size());
    m_ptrSize = compress ? LZMA2CompressBuffer(in.Memory(), size, m_ptr, m_compressLevel)
                         : LZMA2DecompressBuffer(in.Memory(), size, m_ptr);
    // The codec has finished reading by now, so in and out may be the same stream.
    out.Clear();
    // Error codes are positive like sizes, so the sign alone cannot tell success. SZ_ERROR_WRITE
    // returns 9 with an empty buffer, and 9 != 0 marks the failure. Empty input gives -100 and
    // fails too.
    const bool ok = m_ptrSize >= 0 && static_cast<size_t>(m_ptrSize) == m_ptr.size();
    if (ok)
        out.WriteBuffer(m_ptr.data(), m_ptrSize);
    m_ptr.clear();
    m_ptr.shrink_to_fit();
    // For file inputs, in refers to m_ms, so it must not be read after this point.
    m_ms.Clear();
    // A failed run must not replace an existing output file with nothing.
    if (ok && outFile)
        out.SaveToFile(*outFile);
    return ok;
}

bool TLZMA2Handler::CompressFile(const std::string& InFile, const std::string& OutFile)
{
    m_ms.LoadFromFile(InFile);
    TMemoryStream out;
    return Run(true, m_ms, out, &OutFile);
}

bool TLZMA2Handler::CompressFile(const std::string& InFile, TMemoryStream& msOut)
{
    m_ms.LoadFromFile(InFile);
    return Run(true, m_ms, msOut, nullptr);
}

bool TLZMA2Handler::CompressStream(TMemoryStream& ms, TMemoryStream& msOut)
{
    return Run(true, ms, msOut, nullptr);
}

bool TLZMA2Handler::CompressStream(TMemoryStream& ms, const std::string& OutFile)
{
    TMemoryStream out;
    return Run(true, ms, out, &OutFile);
}

bool TLZMA2Handler::DecompressFile(const std::string& InFile, const std::string& OutFile)
{
    m_ms.LoadFromFile(InFile);
    TMemoryStream out;
    return Run(false, m_ms, out, &OutFile);
}

bool TLZMA2Handler::DecompressFile(const std::string& InFile, TMemoryStream& msOut)
{
    m_ms.LoadFromFile(InFile);
    return Run(false, m_ms, msOut, nullptr);
}

bool TLZMA2Handler::DecompressStream(TMemoryStream& ms, TMemoryStream& msOut)
{
    return Run(false, ms, msOut, nullptr);
}

}  // namespace orvane
