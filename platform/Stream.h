#pragma once
// Byte streams in the shape the stored formats are written against: a positioned
// stream with exact-count reads and writes that throw, memory and file streams.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <vector>

namespace orvane {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class EStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class EReadError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

namespace detail {
template <size_t N>
struct TUIntOfSize;
template <>
struct TUIntOfSize<1> {
    using type = uint8_t;
};
template <>
struct TUIntOfSize<2> {
    using type = uint16_t;
};
template <>
struct TUIntOfSize<4> {
    using type = uint32_t;
};
template <>
struct TUIntOfSize<8> {
    using type = uint64_t;
};
}  // namespace detail

// A number's bytes in little-endian order, whatever the machine's own order: built from
// shifts, so the stored formats are right by construction (a plain copy on x86).
template <typename T>
void StoreLittleEndian(const T& v, unsigned char* out)
{
    static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>, "numbers only");
    using U = typename detail::TUIntOfSize<sizeof(T)>::type;
    const U u = std::bit_cast<U>(v);
    for (size_t i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<unsigned char>(u >> (8 * i));
}
template <typename T>
T LoadLittleEndian(const unsigned char* in)
{
    static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>, "numbers only");
    using U = typename detail::TUIntOfSize<sizeof(T)>::type;
    U u = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        u = static_cast<U>(u | static_cast<U>(static_cast<U>(in[i]) << (8 * i)));
    return std::bit_cast<T>(u);
}

class TStream {
public:
    virtual ~TStream() = default;

    // Reads up to `count` bytes; returns how many were read (0 at the end).
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    // Writes up to `count` bytes; returns how many were written.
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    // Returns the new position.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t Size();
    virtual void SetSize(int64_t newSize);

    int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }
    int64_t Remaining() { return Size() - Position(); }

    // Exactly `count` bytes or EReadError ("Stream read error").
    void ReadBuffer(void* buffer, int64_t count);
    // Exactly `count` bytes or EWriteError (WriteFailure(), else "Stream write error").
    void WriteBuffer(const void* buffer, int64_t count);
    // Why the last Write took less than it was given, when the stream knows: a file's
    // "Cannot write "NAME": REASON". Empty otherwise.
    virtual std::string WriteFailure() const { return {}; }

    // Copies `count` bytes from `source` (the whole of it from its start when count is 0).
    int64_t CopyFrom(TStream& source, int64_t count);

    // Little-endian helpers for the stored formats.
    template <typename T>
    T ReadValue()
    {
        unsigned char bytes[sizeof(T)];
        ReadBuffer(bytes, sizeof bytes);
        return LoadLittleEndian<T>(bytes);
    }
    template <typename T>
    void WriteValue(const T& v)
    {
        unsigned char bytes[sizeof(T)];
        StoreLittleEndian(v, bytes);
        WriteBuffer(bytes, sizeof bytes);
    }
};

// Growable stream held in memory.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string data) : m_data(std::move(data)) {}

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return static_cast<int64_t>(m_data.size()); }
    void SetSize(int64_t newSize) override;

    void Clear();
    const char* Memory() const { return m_data.data(); }
    char* Memory() { return m_data.data(); }
    const std::string& Data() const { return m_data; }
    std::string& Data() { return m_data; }

    void LoadFromStream(TStream& source);
    void SaveToStream(TStream& dest) const;
    // Whole file (or named stream) in or out; out goes through the atomic stream writer.
    void LoadFromFile(const std::string& fileName);
    void SaveToFile(const std::string& fileName) const;

private:
    std::string m_data;
    int64_t m_position = 0;
};

// A file opened by path, literally (a named stream's path opens that stream), or a descriptor
// opened and checked elsewhere. A file that can seek is read and written at the stream's own
// position (pread/pwrite): a descriptor shared with a lock or a journal is never moved under
// them, and nothing is looked up by name once the stream is made.
class TFileStream : public TStream {
public:
    // fmOpenReadRegular: for reading, and only a regular file (see OpenRegularFile): nothing
    // from outside under the name (a pipe, a device) can hold the reader up.
    enum Mode { fmOpenRead, fmOpenWrite, fmOpenReadWrite, fmCreate, fmOpenReadRegular };
    // Throws EFOpenError / EFCreateError naming the file and the system's reason.
    TFileStream(const std::string& fileName, Mode mode);
    // Takes over fd (closed with the stream) unless borrowed; name is for messages only.
    TFileStream(int fd, std::string name, bool borrowed = false);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override;
    void SetSize(int64_t newSize) override;
    const std::string& FileName() const { return m_fileName; }
    int Fd() const { return m_fd; }
    // "Cannot write "NAME": REASON" after a Write that took less than it was given, else empty.
    std::string WriteFailure() const override;
    // The system's error of the last Write that took less than it was given (0: none).
    int WriteErrno() const { return m_writeErrno; }

private:
    std::string m_fileName;
    int m_fd = -1;
    bool m_borrowed = false;
    // A pipe or a terminal is read and written as it comes, without a position.
    bool m_seekable = false;
    int64_t m_pos = 0;
    int m_writeErrno = 0;
};

}  // namespace orvane
