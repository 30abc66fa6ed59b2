/*
 * Reads, measures and writes C streams and platform file handles, reporting failure as null,
 * false, -1 or a Status. Whole reads pass down one chain: ReadWholeFile opens the file, ReadAll
 * turns a failure into a message, ReadRest asks BytesLeft for the size, and ReadExact allocates
 * and fills the buffer. Stream reads start at the current position and move it on, while copying
 * to a handle and cutting a range address the file by explicit offsets.
 */
#include "IOUtil.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "PlatformStreams.h"
#include "TextUtil.h"

namespace zep {

FileHandle FileHandle::OpenForReadingAt(platform::Native folder, const std::string& name,
                                        Status* why) {
    platform::File file;
    Status opened = platform::OpenFileAt(folder, name, platform::OpenMode::kRead,
                                         platform::Links::kFollow, &file);
    FileHandle stream(opened.ok() ? platform::StreamOf(std::move(file), "rb") : nullptr);
    // The file opened but no stream could be made of it: without this line `why` would say OK
    // beside an empty handle.
    if (opened.ok() && !stream) opened = Status::IOError("no stream for the file");
    if (why) *why = std::move(opened);
    return stream;
}

// Highest byte first, whatever the machine's own order: 0x01020304 is stored as 01 02 03 04.
void PutBE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t GetBE32(const unsigned char* p) {
    // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would
    // run into the sign bit. The bytes 00 00 01 02 give 258.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool WriteBE32(FILE* stream, uint32_t v) {
    unsigned char b[4];
    PutBE32(b, v);
    return WriteAll(stream, b, 4);
}

bool ReadBE32(FILE* stream, uint32_t* v) {
    unsigned char b[4];
    if (!ReadInto(stream, b, 4)) return false;
    *v = GetBE32(b);
    return true;
}

// Gives -1 when the size cannot be told. In a file of 100 bytes, position 30 leaves 70, and
// position 120, past the end, leaves 0.
long long BytesLeft(FILE* stream) {
    std::int64_t pos = platform::Tell(stream);
    if (pos < 0) return -1;
    platform::EntryInfo info;
    const platform::Native file = platform::NativeOf(stream);
    if (file != platform::kNone && platform::InfoOf(file, &info).ok() &&
        info.kind == platform::EntryKind::kFile)
        return info.size > pos ? info.size - static_cast<long long>(pos) : 0;
    // Not a regular file: measure by seeking.
    if (!platform::Seek(stream, 0, SEEK_END)) return -1;
    std::int64_t end = platform::Tell(stream);
    // The seek back comes first in the test, so the old position is restored even when the end
    // could not be told.
    if (!platform::Seek(stream, pos, SEEK_SET) || end < 0) return -1;
    return end > pos ? static_cast<long long>(end - pos) : 0;
}

bool ReadInto(FILE* stream, unsigned char* dst, size_t n) {
    if (n == 0) return true;
    return fread(dst, 1, n, stream) == n;
}

std::unique_ptr<unsigned char[]> ReadExact(FILE* stream, size_t n) {
    long long left = BytesLeft(stream);
    // Checked before allocating, so a damaged length field cannot ask for more memory than the
    // stream has bytes.
    if (left < 0 || static_cast<unsigned long long>(left) < n) return nullptr;
    // For n = 0 one byte is allocated, so an empty read still gives a pointer and null means
    // failure only.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[n ? n : 1]);
    if (!buffer || !ReadInto(stream, buffer.get(), n)) return nullptr;
    return buffer;
}

std::unique_ptr<unsigned char[]> ReadRest(FILE* stream, size_t* size) {
    *size = 0;
    const long long left = BytesLeft(stream);
    // Where size_t is 32 bits wide, a larger file would have its size cut by the cast below.
    if (left < 0 || static_cast<unsigned long long>(left) > SIZE_MAX) return nullptr;
    std::unique_ptr<unsigned char[]> data = ReadExact(stream, static_cast<size_t>(left));
    if (data) *size = static_cast<size_t>(left);
    return data;
}

Status ReadWholeFile(const std::string& path, std::string* bytes) {
    bytes->clear();
    // Checked before opening: opening a pipe would wait for a writer.
    platform::EntryInfo info;
    if (Status found = platform::PathInfo(path, &info); !found.ok())
        return Status::IOError(path + ": " + found.message());
    if (info.kind != platform::EntryKind::kFile) return Status::IOError(path + ": not a file");
    FileHandle file = FileHandle::Open(path, "rb");
    if (!file) return Status::IOError(path + ": " + std::strerror(errno));
    return ReadAll(file.get(), path, bytes);
}

Status ReadAll(FILE* stream, const std::string& shown, std::string* bytes) {
    size_t size = 0;
    const std::unique_ptr<unsigned char[]> data = ReadRest(stream, &size);
    if (!data) return Status::IOError(shown + ": cannot be read");
    bytes->assign(reinterpret_cast<const char*>(data.get()), size);
    return Status::OK();
}

bool SkipExact(FILE* stream, long long n) {
    if (n < 0) return false;
    long long left = BytesLeft(stream);
    // Needed because seeking past the end of a file can succeed, which would hide that it is too
    // short.
    if (left < 0 || left < n) return false;
    return platform::Seek(stream, static_cast<std::int64_t>(n), SEEK_CUR);
}

// OpenRange is in the platform sources (PlatformStreams*.cpp): Windows has no FILE with
// callbacks.

bool WriteAll(FILE* stream, const void* data, size_t n) {
    if (n != 0 && fwrite(data, 1, n, stream) != n) return false;
    // The error flag stays set on a stream, so a failure of an earlier write is reported here too.
    return !ferror(stream);
}

bool WriteAllAt(platform::Native file, const void* data, size_t n, long long at) {
    return platform::WriteAt(file, data, n, at).ok();
}

// Copies from the stream's position to its end. 1,200,000 bytes go as 500,000, 500,000 and
// 200,000, and the short piece ends the loop. On failure `copied` counts only the pieces written
// in full.
bool CopyToFdAt(FILE* in, platform::Native fd, long long at, long long* copied) {
    constexpr size_t kPiece = 500000;
    *copied = 0;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kPiece]);
    if (!buffer) return false;
    for (;;) {
        const size_t got = fread(buffer.get(), 1, kPiece, in);
        if (got > 0 && !WriteAllAt(fd, buffer.get(), got, at + *copied)) return false;
        *copied += static_cast<long long>(got);
        if (got < kPiece) return !ferror(in);
    }
}

// Closes the gap by moving the tail down: in 400 bytes, cutting 50 at 100 moves bytes 150 to 399
// to offset 100, then shortens the file to 350.
bool CutRangeAt(platform::Native fd, long long start, long long length) {
    constexpr size_t kPiece = 500000;
    platform::EntryInfo info;
    if (start < 0 || length < 0 || !platform::InfoOf(fd, &info).ok() ||
        info.kind != platform::EntryKind::kFile)
        return false;
    const long long size = info.size;
    // Subtracting avoids the overflow that start + length could have with large values.
    if (start > size || length > size - start) return false;
    if (length == 0) return true;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kPiece]);
    if (!buffer) return false;
    // Goes from front to back: each piece lands below where it was read, so it overwrites no bytes
    // still to be read.
    for (long long from = start + length; from < size;) {
        const size_t want = size - from < static_cast<long long>(kPiece)
                                ? static_cast<size_t>(size - from)
                                : kPiece;
        size_t got = 0;
        // Reading nothing before `size` means the file became shorter meanwhile; without this test
        // the loop would not end.
        if (!platform::ReadAt(fd, buffer.get(), want, from, &got).ok() || got == 0) return false;
        if (!WriteAllAt(fd, buffer.get(), got, from - length)) return false;
        from += static_cast<long long>(got);
    }
    return platform::Truncate(fd, size - length).ok();
}

}  // namespace zep
