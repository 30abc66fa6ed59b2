// What the operating system does differently, behind one small interface with a source per
// system (PlatformPosix.cpp, PlatformWin32.cpp): opening below a folder without following
// links, atomic replace, flushing, locks, file identity, child processes and the terminal.
// Paths and names are UTF-8; on Windows they are turned into wide names inside. Failures
// are statuses whose message is the system's reason: kNotFound for a name that is not
// there, kRefused for a link where none may be followed, kNotSupported for a rename across
// file systems, kIOError for the rest.
#ifndef ZEP_LIBRARY_PLATFORM_H
#define ZEP_LIBRARY_PLATFORM_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "Status.h"

namespace zep::platform {

// An open file or folder of the system: a descriptor on POSIX, a HANDLE on Windows. Passed
// as it is where a function only borrows it; kNone is no handle.
using Native = std::intptr_t;
constexpr Native kNone = -1;

// Closes a handle; kNone is passed over.
void Close(Native handle);

// Owns a handle and closes it when destroyed. `Tag` keeps files and folders apart.
template <class Tag>
class Owned {
  public:
    Owned() = default;
    explicit Owned(Native handle) : m_handle(handle) {}
    ~Owned() { Reset(); }
    Owned(Owned&& other) noexcept : m_handle(other.Release()) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    Native get() const { return m_handle; }
    explicit operator bool() const { return m_handle != kNone; }
    Native Release() {
        const Native handle = m_handle;
        m_handle = kNone;
        return handle;
    }
    void Reset(Native handle = kNone) {
        Close(m_handle);
        m_handle = handle;
    }

  private:
    Native m_handle = kNone;
};

using File = Owned<struct FileTag>;
using Folder = Owned<struct FolderTag>;

enum class EntryKind { kFile, kFolder, kLink, kOther };

// What tells one file or folder from another: its volume, its index there and, where the
// file system keeps it, its birth time (an index can be given again to a new file).
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    long long born = 0;
    unsigned bornNanos = 0;
    bool operator==(const FileId&) const = default;
    bool SameFile(const FileId& other) const {
        return volume == other.volume && high == other.high && low == other.low;
    }
};

struct EntryInfo {
    EntryKind kind = EntryKind::kOther;
    long long size = 0;
    long long modified = 0;  // the last change of the content, in seconds since 1970 (UTC)
    FileId id;
};

// Whether a symbolic link (a reparse point on Windows) in the last place is followed.
enum class Links { kRefuse, kFollow };

// How OpenFileAt opens: every file is binary and not inherited by child processes.
enum class OpenMode {
    kRead,
    kWrite,            // an existing file, written in place
    kReadWrite,        // an existing file
    kReadWriteMaking,  // made when missing (rights 0666 less the umask)
    kWriteNew,         // made (0666 less the umask); fails when the name is taken
    kAppendNew,        // made (0644 less the umask), every write at the end; fails when taken
};

// --- Names and paths ---------------------------------------------------------------------

// The UTF-16 form of a name or path as Windows file calls take it. Paths are UTF-8; bytes
// that are no part of valid UTF-8 (a package name written under an 8-bit code page) are
// each taken as the Windows-1252 character of that byte, so such a name still becomes one
// fixed file name, readable as the Western code page shows it.
std::u16string Utf16Of(const std::string& bytes);

// The code point of the valid UTF-8 sequence at `at` in `s` and its length, or a length of
// 0 when none starts there (a stray byte, an overlong form, a surrogate, past U+10FFFF or
// cut short).
size_t DecodeUtf8(const std::string& s, size_t at, char32_t* point);

// Whether names that differ only in case are one file, as on Windows.
bool NamesIgnoreCase();

// Why the system cannot hold `name` as one entry of a folder, as written and open again
// by its programs (Windows: a device name such as "CON" or "nul.txt", a ':' stream, a
// character it forbids, a dot or blank at the end); empty when it can. POSIX systems hold
// every name the library's path rule lets through.
std::string NameRefusal(const std::string& name);

// Windows' rule behind NameRefusal, on every system so that it can be tested anywhere.
std::string WindowsNameRefusal(const std::string& name);

// fopen of the exact path: `mode` as fopen takes it ("rb", "rb+", "ab"...). On Windows the
// wide call, on the path's long form where it is too long for the plain one. Null, with
// errno set, on failure.
FILE* OpenPath(const std::string& path, const char* mode);

// --- Folders and the names in them -------------------------------------------------------

// An existing folder by its path, followed as given.
Status OpenFolder(const std::string& path, Folder* out);
// The folder `name` in the open folder `parent`; a link there is refused unless `links`
// allows it.
Status OpenFolderAt(Native parent, const std::string& name, Links links, Folder* out);
// The file `name` in the open folder `dir`. `taken` (when given) tells whether an
// exclusive make failed because the name is taken.
Status OpenFileAt(Native dir, const std::string& name, OpenMode mode, Links links, File* out,
                  bool* taken = nullptr);
// What `name` in `dir` is, without following a link.
Status InfoAt(Native dir, const std::string& name, EntryInfo* out);
// The same for an open file or folder.
Status InfoOf(Native handle, EntryInfo* out);
// What `path` is, following links.
Status PathInfo(const std::string& path, EntryInfo* out);
// Makes the folder `name` in `dir` (rights 0755 less the umask). OK as well when the name
// is taken already; `made` tells which.
Status MakeFolderAt(Native dir, const std::string& name, bool* made = nullptr);
// Makes the folder at `path`; OK as well when the name is taken already.
Status MakeFolder(const std::string& path, bool* made = nullptr);
// Removes the file or link (`folder` false) or the empty folder `name` in `dir`; never
// follows a link.
Status RemoveAt(Native dir, const std::string& name, bool folder);
// Every name in the open folder but "." and "..".
Status ListFolder(Native dir, std::vector<std::string>* names);
// Whether `name` in `dir` can be opened for reading.
bool ReadableAt(Native dir, const std::string& name);

// --- Atomic replace and flushing ---------------------------------------------------------

// Renames `from` in `fromDir` to `to` in `toDir` in one step, over a file there.
Status ReplaceAt(Native fromDir, const std::string& from, Native toDir, const std::string& to);
// The same by paths.
Status Replace(const std::string& from, const std::string& to);
// The file's bytes and size on the disk.
Status SyncFile(Native file);
// The file's bytes on the disk, and its size when that changed.
Status SyncData(Native file);
// The folder's entries on the disk (nothing to do where a folder cannot be synced).
Status SyncFolder(Native folder);
// Everything written on the file system that holds the folder.
Status SyncFileSystemOf(Native folder);
// Whether SyncFileSystemOf puts files closed before it on the disk; where it cannot, each
// file is synced on its own.
bool CanSyncFileSystem();
// A hint that writing the file out may begin; failures show at the sync.
void StartWriteback(Native file);

// --- Locks ---------------------------------------------------------------------------

enum class LockKind { kShared, kExclusive };
// Locks the open file for as long as it stays open. Without `wait`, a lock held elsewhere
// fails with `busy` set. A file system without locks gives OK, unguarded.
Status LockFile(Native file, LockKind kind, bool wait, bool* busy);
// Locks the folder for one command, waiting for another that holds it. POSIX locks the
// folder itself and leaves `lock` empty; Windows cannot lock a folder, and locks the file
// `lockName` in the folder `lockFolder` of it (made when missing), kept open in `lock`: a
// file of its own folder is all it leaves behind.
Status LockFolder(Native folder, const std::string& lockFolder, const std::string& lockName,
                  File* lock);
// Lets go of what LockFolder gave `lock`. Windows then removes the lock file, and its
// folder, when the folder holds nothing else and no other command has the file open (one
// waiting for the lock keeps it); POSIX leaves the folder's lock to its descriptor.
void ReleaseFolderLock(Native folder, const std::string& lockFolder, const std::string& lockName,
                       File* lock);

// The identity of an open file or folder, with its birth time where the file system keeps
// one.
Status IdentityOf(Native handle, FileId* out);

// --- Descriptor I/O --------------------------------------------------------------------

// Reads up to `n` bytes from position `at`; `got` is 0 at the end.
Status ReadAt(Native file, void* buf, size_t n, long long at, size_t* got);
// Writes all `n` bytes from position `at` on.
Status WriteAt(Native file, const void* data, size_t n, long long at);
// Writes all `n` bytes at the file's position (the end, for kAppendNew).
Status Write(Native file, const void* data, size_t n);
// Cuts or extends the file to `size` bytes.
Status Truncate(Native file, long long size);
// A second handle on the same open file or folder, not inherited.
Status Duplicate(Native handle, Native* out);
template <class Tag>
Status Duplicate(Native handle, Owned<Tag>* out) {
    Native copy = kNone;
    Status s = Duplicate(handle, &copy);
    out->Reset(copy);
    return s;
}
// A stream on the file for `mode` ("rb", "wb", ...); it owns the file then. Null on
// failure, the file closed.
FILE* StreamOf(File&& file, const char* mode);
// The handle under an open stream (borrowed), kNone when it has none.
Native NativeOf(FILE* stream);

// --- Watching the changes ------------------------------------------------------------

// A change the platform layer made on the file system, or a sync of it, told after it was
// made. `dir` and `name` say where (`dir` kNone: `name` is a whole path); a rename also
// names its target (`toDir`, `to`); a write, a cut or a sync of a file names the file.
struct Change {
    enum class Kind {
        kMadeFile,    // a file opened with a mode that makes it
        kWrote,       // bytes written through Write or WriteAt
        kCut,         // a file cut or extended by Truncate
        kRenamed,     // a name moved, over what was at the target
        kRemoved,     // a file, a link or an empty folder removed
        kMadeFolder,  // a folder made
        kSyncedFile,
        kSyncedFolder,
        kSyncedFileSystem,
    };
    Change(Kind k, Native d = kNone, std::string n = {}, Native td = kNone, std::string t = {},
           Native f = kNone)
        : kind(k), dir(d), name(std::move(n)), toDir(td), to(std::move(t)), file(f) {}

    Kind kind;
    Native dir;
    std::string name;
    Native toDir;
    std::string to;
    Native file;
    bool folder = false;  // a removed name was a folder

    bool IsSync() const { return kind >= Kind::kSyncedFile; }
};

// Told of every change and sync this process makes through the platform layer, on the
// thread that made it, until replaced. Tests stop a command after any change with it, and
// record what a power cut could take back; the programs set none.
class Watcher {
  public:
    virtual ~Watcher() = default;
    virtual void Changed(const Change& change) = 0;
};
// Sets the process's watcher (null: none) and gives back the one before it.
Watcher* Watch(Watcher* watcher);
// Tells the watcher, if there is one, of `change` when `done` is OK; gives back `done`. For
// the system sources of this layer.
Status Told(Status done, const Change& change);

// --- Processes ---------------------------------------------------------------------------

std::int64_t CurrentProcessId();
// False only when no process with the id runs.
bool ProcessRuns(std::int64_t pid);
// Ends this process at once, as a kill would (for tests of what a kill leaves).
[[noreturn]] void KillSelf();
// The running program's path.
std::string SelfPath();
// A read-write file in the temporary folder that is gone when closed.
Status UnnamedTemporary(File* out);

struct Child {
    std::intptr_t id = -1;  // pid, or the process HANDLE
    std::int64_t pid = -1;
};
// How a child ended: its exit code, or the signal that stopped it (POSIX).
struct ExitInfo {
    int code = 0;
    int signal = 0;
};
// Starts `argv[0]` with `argv`, input and output on the null device and errors to
// `errorsTo`.
Status Spawn(const std::vector<std::string>& argv, Native errorsTo, Child* out);
// Waits for the first of `children` to end; its index goes to `which`, and it is reaped.
Status WaitAny(const std::vector<Child>& children, size_t* which, ExitInfo* how);
// The program and arguments that open the web address `url` in the user's browser (xdg-open
// found in PATH; on Windows the shell's explorer, which hands it to the default browser).
// Empty when there is none.
std::vector<std::string> BrowserCommand(const std::string& url);

// --- The program's arguments ----------------------------------------------------------

// The program's arguments as UTF-8, in the form main takes them: `argv` as given on POSIX;
// on Windows the wide command line split by CommandLineToArgvW (argv there is in the ANSI
// code page, which cannot hold every name).
class Utf8Arguments {
  public:
    Utf8Arguments(int argc, char** argv);
    Utf8Arguments(const Utf8Arguments&) = delete;
    Utf8Arguments& operator=(const Utf8Arguments&) = delete;

    int argc() const { return static_cast<int>(m_args.size()); }
    char** argv() { return m_pointers.data(); }

  private:
    // argv() as main has it: each argument, then a null.
    void Point() {
        for (std::string& arg : m_args) m_pointers.push_back(arg.data());
        m_pointers.push_back(nullptr);
    }

    std::vector<std::string> m_args;
    std::vector<char*> m_pointers;
};

// --- Terminal -----------------------------------------------------------------------------

enum class StdStream { kOut, kErr };
bool IsTerminal(StdStream stream);
// Makes a console show UTF-8 output (Windows); nothing elsewhere.
void PrepareConsole();

}  // namespace zep::platform

#endif  // ZEP_LIBRARY_PLATFORM_H
