#ifndef ZEP_IOUTIL_H
#define ZEP_IOUTIL_H

// Internal stream mechanisms shared by the package library's readers and writers, each
// once: owning handles for streams and descriptors, four-byte big-endian lengths, bounded
// reads from a stream, views on part of a stream and whole writes. Compression lives in
// Compression.h, safe places and atomic whole-file writes in SafeWrite.h.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "Platform.h"
#include "Status.h"
#include "XString.h"

namespace zep {

// Owns an open stream and closes it when destroyed. Close() reports whether the close
// (and so the last buffered write) succeeded; a handle that holds nothing closes fine.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(FILE* stream) : m_stream(stream) {}
    ~FileHandle() {
        if (m_stream) fclose(m_stream);
    }
    FileHandle(FileHandle&& other) noexcept : m_stream(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            if (m_stream) fclose(m_stream);
            m_stream = other.release();
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // fopen of the exact path (platform::OpenPath); an empty handle, errno set, when it
    // fails.
    static FileHandle Open(const std::string& path, const char* mode) {
        return FileHandle(platform::OpenPath(path, mode));
    }
    // The file `name` in the open folder `folder`, for reading; an empty handle when it
    // fails, `why` (when given) telling why (kNotFound: there is no such file).
    static FileHandle OpenForReadingAt(platform::Native folder, const std::string& name,
                                       Status* why = nullptr);

    FILE* get() const { return m_stream; }
    explicit operator bool() const { return m_stream != nullptr; }
    FILE* release() {
        FILE* stream = m_stream;
        m_stream = nullptr;
        return stream;
    }
    bool Close() {
        FILE* stream = release();
        return !stream || fclose(stream) == 0;
    }

  private:
    FILE* m_stream = nullptr;
};

void PutBE32(unsigned char* p, uint32_t v);
uint32_t GetBE32(const unsigned char* p);
bool WriteBE32(FILE* stream, uint32_t v);
bool ReadBE32(FILE* stream, uint32_t* v);

// Bytes between the stream's position and its end; -1 when that cannot be told.
long long BytesLeft(FILE* stream);

// Reads exactly n bytes that the stream really holds into a new buffer, or fails
// (null) without allocating more than the stream can deliver.
std::unique_ptr<unsigned char[]> ReadExact(FILE* stream, size_t n);
// Reads everything from the stream's position to its end into a new buffer, its length
// going to `size`; null (and 0) when that cannot be read whole.
std::unique_ptr<unsigned char[]> ReadRest(FILE* stream, size_t* size);
// Reads an opened file from its position to its end into `bytes`; the status names `shown`
// (the file's path, for messages) when it cannot be read whole.
Status ReadAll(FILE* stream, const std::string& shown, std::string* bytes);
// Reads the whole regular file at `path` into `bytes`. The status names the path and the
// reason when it cannot ("not a file", the system's reason).
Status ReadWholeFile(const std::string& path, std::string* bytes);
// Reads exactly n bytes into `dst`; false on a short read or error.
bool ReadInto(FILE* stream, unsigned char* dst, size_t n);
// Moves forward n bytes, failing when the stream does not hold them.
bool SkipExact(FILE* stream, long long n);

// A read-only stream over the next `length` bytes of `base`, from its current position:
// reads and BytesLeft end where that range ends, so a reader handed the view can never
// take bytes that belong to what follows. Positions are relative to the range; `base`
// must stay open while the view is used and is not closed with it. Null on failure.
FILE* OpenRange(FILE* base, long long length);

// Writes all n bytes; false on a short write or a stream error.
bool WriteAll(FILE* stream, const void* data, size_t n);
// Writes all n bytes to the open file from position `at` on; false when any is refused.
bool WriteAllAt(platform::Native file, const void* data, size_t n, long long at);
// Copies the stream from its position to its end to the open file from position `at` on,
// in pieces; the count copied goes to `copied`. False on a read or write error.
bool CopyToFdAt(FILE* in, platform::Native file, long long at, long long* copied);

// Cuts the bytes [start, start + length) out of the open regular file: what follows moves
// down in pieces and the file ends `length` bytes earlier. False when the range passes the
// end of the file or a read, write or the final cut fails.
bool CutRangeAt(platform::Native file, long long start, long long length);

// An open folder, closed when destroyed (the name the callers of OpenFolderBeneath know).
using UniqueFd = platform::Folder;

}  // namespace zep

#endif
