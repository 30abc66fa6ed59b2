// Streams, memory and time on Windows. Its C library has no memory FILE and no FILE with
// callbacks, and its tmpfile() writes into the root of the system drive; so every such
// stream here is a binary FILE on a file in the user's folder for temporaries, opened
// delete-on-close: the same bytes as on POSIX, at the cost of going through the disk.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include "IOUtil.h"
#include "PlatformStreams.h"

namespace zep::platform {
namespace {

int ErrnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EIO;
    }
}

// A new file of a random name in the folder for temporaries, deleted when its last
// handle closes; INVALID_HANDLE_VALUE (errno set) when none can be made.
HANDLE CreateDeleteOnClose() {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) {
        errno = ENOENT;
        return INVALID_HANDLE_VALUE;
    }
    std::random_device seed;
    std::mt19937_64 random(seed());
    static const wchar_t kDigits[] = L"0123456789abcdef";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring path(folder, length);
        path += L"zep-";
        for (uint64_t bits = random(), n = 0; n < 16; ++n, bits >>= 4) path += kDigits[bits & 15];
        path += L".tmp";
        const HANDLE file =
            CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    errno = ErrnoOf(GetLastError());
    return INVALID_HANDLE_VALUE;
}

}  // namespace

std::int64_t Tell(FILE* stream) {
    return _ftelli64(stream);
}

bool Seek(FILE* stream, std::int64_t offset, int whence) {
    return _fseeki64(stream, offset, whence) == 0;
}

FILE* OpenUnnamedTemporary() {
    const HANDLE file = CreateDeleteOnClose();
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        return nullptr;
    }
    FILE* stream = _fdopen(fd, "w+b");
    if (!stream) _close(fd);
    return stream;
}

// The bytes are copied into a temporary, which is then read from its start.
FILE* OpenMemoryReader(const void* data, size_t n) {
    FILE* stream = OpenUnnamedTemporary();
    if (!stream) return nullptr;
    if ((n != 0 && fwrite(data, 1, n, stream) != n) || fflush(stream) != 0 ||
        !Seek(stream, 0, SEEK_SET)) {
        fclose(stream);
        return nullptr;
    }
    return stream;
}

MemoryWriter::MemoryWriter() : m_stream(OpenUnnamedTemporary()) {}

MemoryWriter::~MemoryWriter() {
    if (m_stream) fclose(m_stream);
}

// Read back from the temporary's start; the position is put back, so writing goes on.
bool MemoryWriter::Contents(std::string* bytes) {
    if (!m_stream || fflush(m_stream) != 0) return false;
    const std::int64_t end = Tell(m_stream);
    if (end < 0 || !Seek(m_stream, 0, SEEK_SET)) return false;
    bytes->assign(static_cast<size_t>(end), '\0');
    const bool read = end == 0 || fread(bytes->data(), 1, bytes->size(), m_stream) == bytes->size();
    return Seek(m_stream, end, SEEK_SET) && read;
}

bool LocalTime(std::time_t t, std::tm* out) {
    return localtime_s(out, &t) == 0;
}

// Large pages on Windows need a privilege and their own allocation; there is no advice.
void AdviseHugePages(void*, size_t) {}

}  // namespace zep::platform

namespace zep {

// The range is copied into a temporary, which the view reads from its start: reads end
// where the range ends, as on POSIX. It costs a copy of the range through the disk, and
// `base` is left at the range's end.
FILE* OpenRange(FILE* base, long long length) {
    if (!base || length < 0) return nullptr;
    FileHandle view(platform::OpenUnnamedTemporary());
    if (!view) return nullptr;
    constexpr size_t kPiece = 500000;
    std::string buffer(kPiece, '\0');
    for (long long left = length; left > 0;) {
        const size_t want =
            left < static_cast<long long>(kPiece) ? static_cast<size_t>(left) : kPiece;
        const size_t got = fread(buffer.data(), 1, want, base);
        if (ferror(base) || !WriteAll(view.get(), buffer.data(), got)) return nullptr;
        if (got < want) break;  // the view ends with `base`, as a view in place would
        left -= static_cast<long long>(got);
    }
    if (fflush(view.get()) != 0 || !platform::Seek(view.get(), 0, SEEK_SET)) return nullptr;
    return view.release();
}

}  // namespace zep
