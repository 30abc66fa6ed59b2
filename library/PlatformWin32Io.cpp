// The platform layer on Windows, the data of open files: flushing, LockFileEx locks,
// positioned reads and writes that leave the file pointer where it was (as pread and
// pwrite do), truncation, duplication and C streams over a handle.
#include "PlatformWin32.h"
// windows.h first.
#include <fcntl.h>
#include <io.h>

#include <cstring>
#include <string>
#include <vector>

namespace zep::platform {

using namespace win32;

Status SyncFile(Native file) {
    return Told(FlushFileBuffers(H(file)) ? Status::OK() : Failed(),
                {Change::Kind::kSyncedFile, kNone, "", kNone, "", file});
}

Status SyncData(Native file) {
    return SyncFile(file);
}

Status SyncFolder(Native folder) {
    // A folder's entries cannot be flushed on their own; NTFS logs them.
    return Told(Status::OK(), {Change::Kind::kSyncedFolder, folder});
}

Status SyncFileSystemOf(Native) {
    // Flushing a volume needs rights a user lacks: files are synced one by one instead.
    return Status::OK();
}

bool CanSyncFileSystem() {
    return false;
}

void StartWriteback(Native) {}

Status LockFile(Native file, LockKind kind, bool wait, bool* busy) {
    *busy = false;
    OVERLAPPED at{};
    const DWORD flags = (kind == LockKind::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) |
                        (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (LockFileEx(H(file), flags, 0, MAXDWORD, MAXDWORD, &at)) return Status::OK();
    const DWORD error = GetLastError();
    // A file system without locks still gets its work done, unguarded.
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return Status::OK();
    *busy = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING;
    return Failed(error);
}

Status LockFolder(Native folder, const std::string& lockFolder, const std::string& lockName,
                  File* lock) {
    // A command that ends takes its lock file away when nothing else is in its folder
    // (ReleaseFolderLock): one that starts meanwhile may find the file or the folder going,
    // and tries again.
    Status s;
    for (int attempt = 0; attempt < 25; ++attempt) {
        if (attempt > 0) Sleep(20);
        Folder inside;
        s = MakeFolderAt(folder, lockFolder);
        if (s.ok()) s = OpenFolderAt(folder, lockFolder, Links::kRefuse, &inside);
        if (s.ok())
            s = OpenFileAt(inside.get(), lockName, OpenMode::kReadWriteMaking, Links::kRefuse,
                           lock);
        if (s.ok()) {
            bool busy = false;
            return LockFile(lock->get(), LockKind::kExclusive, true, &busy);
        }
    }
    return s;
}

void ReleaseFolderLock(Native folder, const std::string& lockFolder, const std::string& lockName,
                       File* lock) {
    if (lock->get() == kNone) return;
    lock->Reset();
    Folder inside;
    std::vector<std::string> names;
    if (!OpenFolderAt(folder, lockFolder, Links::kRefuse, &inside).ok() ||
        !ListFolder(inside.get(), &names).ok() || names != std::vector<std::string>{lockName})
        return;
    // Opened sharing nothing: refused while another command has the file open to wait for
    // the lock, and then it stays for that one.
    HANDLE handle = nullptr;
    if (OpenRelative(inside.get(), Wide(lockName), DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                     FILE_NON_DIRECTORY_FILE, &handle, 0) < 0)
        return;
    File only(N(handle));
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition))
        return;
    only.Reset();
    (void)Told(Status::OK(), {Change::Kind::kRemoved, inside.get(), lockName});
    inside.Reset();
    (void)RemoveAt(folder, lockFolder, true);  // only when empty
}

namespace {

// A positioned ReadFile or WriteFile on Windows also moves the file pointer; this puts it
// back, so that positioned I/O leaves the position as pread and pwrite do.
class KeptPosition {
  public:
    explicit KeptPosition(Native file) : file_(H(file)) {
        known_ = SetFilePointerEx(file_, LARGE_INTEGER{}, &at_, FILE_CURRENT) != 0;
    }
    ~KeptPosition() {
        if (known_) SetFilePointerEx(file_, at_, nullptr, FILE_BEGIN);
    }
    KeptPosition(const KeptPosition&) = delete;
    KeptPosition& operator=(const KeptPosition&) = delete;

  private:
    HANDLE file_;
    LARGE_INTEGER at_{};
    bool known_ = false;
};

}  // namespace

Status ReadAt(Native file, void* buf, size_t n, long long at, size_t* got) {
    *got = 0;
    const KeptPosition kept(file);
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(at) >> 32);
    DWORD read = 0;
    const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!ReadFile(H(file), buf, want, &read, &where)) {
        const DWORD error = GetLastError();
        return error == ERROR_HANDLE_EOF ? Status::OK() : Failed(error);
    }
    *got = read;
    return Status::OK();
}

Status WriteAt(Native file, const void* data, size_t n, long long at) {
    const KeptPosition kept(file);
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(at) >> 32);
        DWORD put = 0;
        const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        if (!WriteFile(H(file), p, want, &put, &where)) return Failed();
        if (put == 0) return Status::IOError("no room");
        p += put;
        n -= put;
        at += put;
    }
    return Told(Status::OK(), {Change::Kind::kWrote, kNone, "", kNone, "", file});
}

Status Write(Native file, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        DWORD put = 0;
        const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        if (!WriteFile(H(file), p, want, &put, nullptr)) return Failed();
        if (put == 0) return Status::IOError("no room");
        p += put;
        n -= put;
    }
    return Told(Status::OK(), {Change::Kind::kWrote, kNone, "", kNone, "", file});
}

Status Truncate(Native file, long long size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    return Told(SetFileInformationByHandle(H(file), FileEndOfFileInfo, &end, sizeof end)
                    ? Status::OK()
                    : Failed(),
                {Change::Kind::kCut, kNone, "", kNone, "", file});
}

Status Duplicate(Native handle, Native* out) {
    HANDLE copy = nullptr;
    const HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, H(handle), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        *out = kNone;
        return Failed();
    }
    *out = N(copy);
    return Status::OK();
}

FILE* StreamOf(File&& file, const char* mode) {
    if (!file) return nullptr;
    const bool plus = std::strchr(mode, '+') != nullptr;
    int flags = _O_BINARY | (plus ? _O_RDWR : mode[0] == 'r' ? _O_RDONLY : _O_WRONLY);
    if (mode[0] == 'a') flags |= _O_APPEND;
    const int fd = _open_osfhandle(file.get(), flags);
    if (fd < 0) {
        file.Reset();
        return nullptr;
    }
    file.Release();  // the descriptor owns it now
    std::string binary = mode;
    if (binary.find('b') == std::string::npos) binary += 'b';
    FILE* stream = _fdopen(fd, binary.c_str());
    if (!stream) _close(fd);
    return stream;
}

}  // namespace zep::platform
