#ifndef ZEP_PLATFORMSTREAMS_H
#define ZEP_PLATFORMSTREAMS_H

// What the C libraries of the systems offer differently for streams, memory and time:
// unnamed temporaries, memory streams, local time and memory advice. One source per
// system (PlatformStreamsPosix.cpp, PlatformStreamsWin32.cpp) implements it; the rest of
// the library calls only this. Where a system has no memory FILE (Windows), the streams
// are backed by a temporary that is gone once closed: the same bytes, at the cost of
// going through the disk.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace zep::platform {

// The stream's position in bytes from its start, whole past 2 GiB; -1 (errno telling why)
// on failure.
std::int64_t Tell(FILE* stream);
// Moves the stream's position by `offset` from `whence` (SEEK_SET, SEEK_CUR, SEEK_END),
// whole past 2 GiB; false on failure.
bool Seek(FILE* stream, std::int64_t offset, int whence);

// A read-write binary stream on a new file that no name reaches and that is gone once
// closed, kept where the system keeps temporaries. Null (errno telling why) on failure.
FILE* OpenUnnamedTemporary();

// A read-only stream over the n bytes at `data`, from their start. `data` must stay as
// it is while the stream is open (Windows reads a copy). Null on failure.
FILE* OpenMemoryReader(const void* data, size_t n);

// A stream whose bytes are kept to be read back: text printed now, shown or dropped later.
class MemoryWriter {
  public:
    MemoryWriter();
    ~MemoryWriter();
    MemoryWriter(const MemoryWriter&) = delete;
    MemoryWriter& operator=(const MemoryWriter&) = delete;

    // Null when the stream could not be made.
    FILE* stream() const { return m_stream; }
    // Everything written so far; false when it cannot be read back. Writing may go on.
    bool Contents(std::string* bytes);

  private:
    FILE* m_stream = nullptr;
    char* m_text = nullptr;  // the memory the stream writes into, where it has one
    size_t m_size = 0;
};

// `t` as the local calendar time; false when it cannot be told.
bool LocalTime(std::time_t t, std::tm* out);

// Asks for large pages behind [data, data + size), where the system takes such advice;
// only a hint for speed.
void AdviseHugePages(void* data, size_t size);

}  // namespace zep::platform

#endif
