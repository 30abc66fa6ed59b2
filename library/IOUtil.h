#ifndef ZEP_IOUTIL_H
#define ZEP_IOUTIL_H

// Internal mechanisms shared by the package library's readers and writers. Each lives
// here once: the zlib capacity rule, four-byte big-endian lengths, bounded reads from a
// stream, the safe join of a chosen folder with a name taken from a file, and writing a
// file through a temporary that is renamed over the target on success.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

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

    // fopen of the exact path; an empty handle when it fails.
    static FileHandle Open(const std::string& path, const char* mode) {
        return FileHandle(fopen(path.c_str(), mode));
    }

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

// Output buffer that zlib is offered for an input of n bytes: 200 bytes up to 99,
// twice the input up to 999, the input's own size from 1000 on. What does not fit is
// kept plain.
size_t ZlibCapacity(size_t n);

// Compresses into a complete zlib stream (libdeflate, level 6) that must fit
// ZlibCapacity(n). False when compression fails or the result does not fit; `out` is
// then left empty. The same bytes always give the same stream, on any thread.
bool CompressWithCapacity(const unsigned char* data, size_t n, std::vector<unsigned char>* out);

// Inflates a complete zlib stream into a buffer of at most `capacity` bytes (the size the
// caller was told, so usually the exact size); the count produced goes to `produced`.
// False when the stream is damaged, incomplete or needs more room. Never allocates more than the
// stream can produce (deflate expands at most about 1032:1), so a lying capacity costs nothing.
bool UncompressZlib(const unsigned char* data, size_t n, size_t capacity,
                    std::unique_ptr<unsigned char[]>* out, size_t* produced);

// Raw deflate (no wrapper) at `level` into `capacity` bytes at `out`; false when it fails
// or does not fit. The same bytes and level always give the same stream.
bool DeflateRaw(const unsigned char* data, size_t n, int level, unsigned char* out, size_t capacity,
                size_t* produced);
// Inflates a complete raw deflate stream into at most `room` bytes at `out`; false when
// the stream is damaged or needs more room.
bool InflateRaw(const unsigned char* data, size_t n, unsigned char* out, size_t room,
                size_t* produced);
// The CRC-32 of gzip.
uint32_t Crc32(const unsigned char* data, size_t n);
// Inflates the zlib stream in the next `inBytes` bytes of `in` piece by piece into `out`
// (or nowhere, to count, when `out` is null), never more than `maxOut` bytes; the count
// produced goes to `produced`. Corruption when the stream is damaged, incomplete or would
// produce more; IOError when `in` cannot be read or `out` refuses a write. Memory stays at
// two pieces whatever the stream's size.
Status InflateStream(FILE* in, long long inBytes, FILE* out, uint64_t maxOut, uint64_t* produced);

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
// Writes all n bytes to the descriptor from position `at` on; false when any is refused.
bool WriteAllAt(int fd, const void* data, size_t n, long long at);
// Copies the stream from its position to its end to the descriptor from position `at` on,
// in pieces; the count copied goes to `copied`. False on a read or write error.
bool CopyToFdAt(FILE* in, int fd, long long at, long long* copied);

// True when a relative name taken from a file stays inside the folder it is put under:
// after "\" becomes "/", it is not absolute, has no drive letter and no ".." segment.
bool IsSafeRelativePath(const String& name);

// The same for a place below a chosen folder as packages name it: not empty, and a target
// inside an archive ("archive::name") must be safe in both parts.
bool IsSafeTarget(const String& relative);

// Joins a folder chosen by the caller with a relative name taken from a file. False
// (and no path) when the name would lead outside the folder.
bool SafeJoin(const String& dir, const String& name, String* out);

// Makes every folder of the path that is missing (mode 0755, less the umask). True when the
// whole path exists as folders afterwards; an empty path is true.
bool MakeDirectories(const std::string& path);

// An open file descriptor, closed when destroyed.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            m_fd = other.Release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int Release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1);

  private:
    int m_fd = -1;
};

// Opens the folder `relative` below the chosen folder `base`, one name at a time, making
// the folders that are missing (mode 0755, less the umask). A symbolic link on the way is
// followed only when the folder it leads to lies inside `base`, or when `followLinks`
// allows any; otherwise the result names the link and nothing is made behind it. The test
// is made on the folder that was opened, so a link put in place meanwhile cannot slip past.
// `relative` must be safe (IsSafeRelativePath); empty means `base` itself.
// With `make` false nothing is made: a missing folder is a failure.
Status OpenFolderBeneath(const std::string& base, const std::string& relative, bool followLinks,
                         UniqueFd* out, bool make = true);

// Removes temporaries of the atomic writer in the folder that were left by a process that
// no longer runs (killed in the middle of a write). Those of running processes stay.
void RemoveStaleTemporaries(int folder);

// Writes a file through a temporary in the target's folder: Open gives the stream,
// Commit flushes, syncs, closes and renames it over the target. Destroying the writer
// without a successful Commit removes the temporary and leaves an existing target
// untouched. The target's own name is never followed: a symbolic link there is replaced
// by the file, not written through. A target that exists and is neither a regular file,
// a link nor a folder (a device, a pipe) is written in place: renaming over it would
// replace the device instead of writing to it. Temporaries are named ".zeptmp-<pid>-...";
// opening a writer first clears the folder of those that dead processes left behind.
class AtomicFileWriter {
  public:
    AtomicFileWriter() = default;
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Null when the temporary cannot be created. The folders of `path` are the caller's
    // choice and are followed as they are.
    FILE* Open(const String& path);
    // The file `relative` below the chosen folder `base`, whose folders are made as needed
    // and checked as OpenFolderBeneath checks them.
    // With `makeFolders` false, missing folders are a failure.
    Status OpenBeneath(const String& base, const String& relative, bool followLinks,
                       bool makeFolders = true);
    FILE* Stream() const { return m_stream; }
    // True only when every byte reached the disk and the rename succeeded.
    bool Commit();

  private:
    FILE* OpenIn(UniqueFd folder, const std::string& name);
    void Discard();

    FILE* m_stream = nullptr;
    UniqueFd m_folder;
    std::string m_name;
    std::string m_temp;
};

// Writes `n` bytes as the whole content of `path` through AtomicFileWriter: either the
// complete file is there afterwards, or what was there before stays untouched.
Status WriteWholeFile(const String& path, const void* data, size_t n);
// The same for the file `relative` below the chosen folder `base` (OpenBeneath).
Status WriteWholeFileBeneath(const String& base, const String& relative, const void* data, size_t n,
                             bool followLinks, bool makeFolders = true);

}  // namespace zep

#endif
