// The platform layer on POSIX systems (Linux): descriptors, *at calls relative to an open
// folder, flock, posix_spawn.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Platform.h"

// Carries out the platform calls on POSIX and Linux system calls, where a Native is a file
// descriptor and kNone stands for no descriptor. The open calls hand new descriptors to the
// caller's Folder or File through Reset, and a failed open leaves that object with kNone. Failed()
// turns errno into a Status, so it must run before another call can change errno. Renames,
// removals, syncs and finished writes pass their Status and a Change record through Told, and its
// result is what the caller gets. Processes started by Spawn are matched again in WaitAny by their
// pid.
extern char** environ;

namespace zep::platform {

namespace {

int Fd(Native handle) {
    return static_cast<int>(handle);
}

// The failure errno tells, in the system's words.
Status Failed() {
    // Copied first because strerror may itself change errno, and the tests below need the value of
    // the failed call.
    const int why = errno;
    std::string message = std::strerror(why);
    if (why == ENOENT) return Status::NotFound(std::move(message));
    // ELOOP is what an open with O_NOFOLLOW gives for a link at the last name, so it counts as a
    // refusal and not as an I/O error.
    if (why == ELOOP) return Status::Refused(std::move(message));
    if (why == EXDEV) return Status::NotSupported(std::move(message));
    return Status::IOError(std::move(message));
}

EntryInfo InfoFrom(const struct stat& st) {
    EntryInfo info;
    info.kind = S_ISREG(st.st_mode)   ? EntryKind::kFile
                : S_ISDIR(st.st_mode) ? EntryKind::kFolder
                : S_ISLNK(st.st_mode) ? EntryKind::kLink
                                      : EntryKind::kOther;
    info.size = static_cast<long long>(st.st_size);
    info.modified = static_cast<long long>(st.st_mtime);
    // st_dev is stored as the system packs it, while IdentityOf builds volume from major and minor
    // numbers. On Linux device 8:1 is 0x801 here and 0x800000001 there, so compare ids only when
    // both come from the same kind of call.
    info.id.volume = static_cast<std::uint64_t>(st.st_dev);
    info.id.low = static_cast<std::uint64_t>(st.st_ino);
    return info;
}

}  // namespace

void Close(Native handle) {
    if (handle != kNone) close(Fd(handle));
}

Status OpenFolder(const std::string& path, Folder* out) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    out->Reset(fd < 0 ? kNone : fd);
    return fd < 0 ? Failed() : Status::OK();
}

// Links::kRefuse guards only the last part of `name`; a link in an earlier part would still be
// followed.
Status OpenFolderAt(Native parent, const std::string& name, Links links, Folder* out) {
    const int flags =
        O_RDONLY | O_DIRECTORY | O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0);
    const int fd = openat(Fd(parent), name.c_str(), flags);
    out->Reset(fd < 0 ? kNone : fd);
    if (fd >= 0) return Status::OK();
    // A link to a folder under O_NOFOLLOW gives ENOTDIR; both mean "a link is there".
    if (links == Links::kRefuse && (errno == ENOTDIR || errno == ELOOP)) {
        struct stat st;
        // ENOTDIR also comes for a plain file, so the entry itself is looked at before the answer
        // blames a link.
        if (fstatat(Fd(parent), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return Status::Refused("a symbolic link");
        // fstatat may have overwritten errno, so it is set again for Failed() to read.
        errno = ENOTDIR;
    }
    return Failed();
}

Status OpenFileAt(Native dir, const std::string& name, OpenMode mode, Links links, File* out,
                  bool* taken) {
    int flags = O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0);
    switch (mode) {
        case OpenMode::kRead:
            flags |= O_RDONLY;
            break;
        case OpenMode::kWrite:
            flags |= O_WRONLY;
            break;
        case OpenMode::kReadWrite:
            flags |= O_RDWR;
            break;
        case OpenMode::kReadWriteMaking:
            // Without O_EXCL a file that is already there is opened with its contents kept.
            flags |= O_RDWR | O_CREAT;
            break;
        case OpenMode::kWriteNew:
            // O_EXCL makes the check and the creation one step: of two processes making the same
            // name, one gets the file and the other EEXIST.
            flags |= O_WRONLY | O_CREAT | O_EXCL;
            break;
        case OpenMode::kAppendNew:
            flags |= O_WRONLY | O_CREAT | O_EXCL | O_APPEND;
            break;
    }
    // The umask is taken off these bits: under 002 a new file gets 0664, but one made by
    // kAppendNew stays at 0644. Without O_CREAT the bits are ignored.
    const int fd = openat(Fd(dir), name.c_str(), flags, mode == OpenMode::kAppendNew ? 0644 : 0666);
    if (taken) *taken = fd < 0 && errno == EEXIST;
    out->Reset(fd < 0 ? kNone : fd);
    if (fd < 0) return Failed();
    // This goes by the flag, so kReadWriteMaking reports kMadeFile even when the file existed
    // before.
    if (flags & O_CREAT)
        return Told(Status::OK(), {Change::Kind::kMadeFile, dir, name, kNone, "", fd});
    return Status::OK();
}

// Describes a link itself and not its target, so kLink can come back here. On failure `out` is
// left as it was.
Status InfoAt(Native dir, const std::string& name, EntryInfo* out) {
    struct stat st;
    if (fstatat(Fd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Failed();
    *out = InfoFrom(st);
    return Status::OK();
}

Status InfoOf(Native handle, EntryInfo* out) {
    struct stat st;
    if (fstat(Fd(handle), &st) != 0) return Failed();
    *out = InfoFrom(st);
    return Status::OK();
}

// Follows links, unlike InfoAt: a link to a folder gives kFolder, and a dangling link gives
// NotFound.
Status PathInfo(const std::string& path, EntryInfo* out) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return Failed();
    *out = InfoFrom(st);
    return Status::OK();
}

// The empty name with AT_EMPTY_PATH asks about the descriptor itself. The birth time helps tell a
// file from a later one that was given the same inode number.
Status IdentityOf(Native handle, FileId* out) {
    struct statx info;
    if (statx(Fd(handle), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &info) != 0) return Failed();
    *out = FileId{};
    out->volume = (std::uint64_t{info.stx_dev_major} << 32) | info.stx_dev_minor;
    out->low = info.stx_ino;
    // Some file systems keep no birth time; the mask tells, and the born fields then stay as
    // FileId{} sets them.
    if (info.stx_mask & STATX_BTIME) {
        out->born = info.stx_btime.tv_sec;
        out->bornNanos = info.stx_btime.tv_nsec;
    }
    return Status::OK();
}

// A name already taken, by a folder or anything else, also gives OK, with `made` false and no
// Change told.
Status MakeFolderAt(Native dir, const std::string& name, bool* made) {
    const bool ok = mkdirat(Fd(dir), name.c_str(), 0755) == 0;
    if (made) *made = ok;
    if (ok) return Told(Status::OK(), {Change::Kind::kMadeFolder, dir, name});
    return errno == EEXIST ? Status::OK() : Failed();
}

Status MakeFolder(const std::string& path, bool* made) {
    const bool ok = mkdir(path.c_str(), 0755) == 0;
    if (made) *made = ok;
    if (ok) return Told(Status::OK(), {Change::Kind::kMadeFolder, kNone, path});
    return errno == EEXIST ? Status::OK() : Failed();
}

// `folder` must match what is there: AT_REMOVEDIR takes only an empty folder, and without it a
// folder is refused. Failures go through Told as well.
Status RemoveAt(Native dir, const std::string& name, bool folder) {
    Change removed{Change::Kind::kRemoved, dir, name};
    removed.folder = folder;
    return Told(
        unlinkat(Fd(dir), name.c_str(), folder ? AT_REMOVEDIR : 0) == 0 ? Status::OK() : Failed(),
        removed);
}

Status ListFolder(Native dir, std::vector<std::string>* names) {
    names->clear();
    // closedir closes the descriptor its stream was given, so the listing works on a duplicate and
    // the caller's `dir` stays open.
    const int copy = fcntl(Fd(dir), F_DUPFD_CLOEXEC, 0);
    DIR* listing = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!listing) {
        const Status failed = Failed();
        // fdopendir takes the descriptor over only when it succeeds, so the copy is closed here,
        // after errno has been read.
        if (copy >= 0) close(copy);
        return failed;
    }
    // The duplicate shares its read position with `dir`; without the rewind, a second listing of
    // the same handle would begin where the first ended.
    rewinddir(listing);
    while (struct dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    closedir(listing);
    return Status::OK();
}

bool ReadableAt(Native dir, const std::string& name) {
    return faccessat(Fd(dir), name.c_str(), R_OK, 0) == 0;
}

// An existing `to` is replaced in one step, so other processes see the old file or the new one.
// Across file systems it fails with EXDEV, which Failed() gives as NotSupported.
Status ReplaceAt(Native fromDir, const std::string& from, Native toDir, const std::string& to) {
    return Told(
        renameat(Fd(fromDir), from.c_str(), Fd(toDir), to.c_str()) == 0 ? Status::OK() : Failed(),
        {Change::Kind::kRenamed, fromDir, from, toDir, to});
}

Status Replace(const std::string& from, const std::string& to) {
    return Told(rename(from.c_str(), to.c_str()) == 0 ? Status::OK() : Failed(),
                {Change::Kind::kRenamed, kNone, from, kNone, to});
}

Status SyncFile(Native file) {
    return Told(fsync(Fd(file)) == 0 ? Status::OK() : Failed(),
                {Change::Kind::kSyncedFile, kNone, "", kNone, "", file});
}

// Unlike SyncFile, may leave out metadata that reading the data back does not need, such as the
// modification time; a changed size is still written.
Status SyncData(Native file) {
    return Told(fdatasync(Fd(file)) == 0 ? Status::OK() : Failed(),
                {Change::Kind::kSyncedFile, kNone, "", kNone, "", file});
}

Status SyncFolder(Native folder) {
    // Some file systems cannot sync a folder (EINVAL); their entries are as safe as they get.
    return Told(fsync(Fd(folder)) == 0 || errno == EINVAL ? Status::OK() : Failed(),
                {Change::Kind::kSyncedFolder, folder});
}

Status SyncFileSystemOf(Native folder) {
    return Told(syncfs(Fd(folder)) == 0 ? Status::OK() : Failed(),
                {Change::Kind::kSyncedFileSystem, folder});
}

bool CanSyncFileSystem() {
    return true;
}

// Offset 0 with length 0 means the whole file. This only starts the writing and promises nothing
// about what has reached the disk, so a sync is still needed for that.
void StartWriteback(Native file) {
    (void)sync_file_range(Fd(file), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// flock ties the lock to the open file, which duplicates of the descriptor share; it goes when the
// last of them is closed.
Status LockFile(Native file, LockKind kind, bool wait, bool* busy) {
    *busy = false;
    const int op = (kind == LockKind::kExclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    for (;;) {
        if (flock(Fd(file), op) == 0) return Status::OK();
        if (errno == EINTR) continue;
        // A file system without advisory locks still gets its work done, unguarded.
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) return Status::OK();
        *busy = errno == EWOULDBLOCK;
        // A lock held elsewhere also comes back as an IOError, so callers that do not wait must
        // look at `busy` to tell it from a real failure.
        return Failed();
    }
}

// Locks the folder's own descriptor, so no lock file is made, the names go unused and `lock` stays
// empty.
Status LockFolder(Native folder, const std::string&, const std::string&, File* lock) {
    lock->Reset();
    while (flock(Fd(folder), LOCK_EX) != 0)
        if (errno != EINTR) return Failed();
    return Status::OK();
}

void ReleaseFolderLock(Native, const std::string&, const std::string&, File* lock) {
    lock->Reset();  // the folder's own lock goes with its descriptor
}

// Makes one successful read at most, so `got` may be less than n; OK with 0 bytes for a nonzero n
// means the end of the file. The descriptor's own position does not move.
Status ReadAt(Native file, void* buf, size_t n, long long at, size_t* got) {
    *got = 0;
    for (;;) {
        const ssize_t read = pread(Fd(file), buf, n, static_cast<off_t>(at));
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) return Failed();
        *got = static_cast<size_t>(read);
        return Status::OK();
    }
}

Status WriteAt(Native file, const void* data, size_t n, long long at) {
    const auto* p = static_cast<const unsigned char*>(data);
    // The system may take fewer bytes than asked: if 6 of 10 go at offset 100, the next round
    // writes 4 at 106. A failure midway leaves the earlier bytes in the file.
    while (n > 0) {
        const ssize_t put = pwrite(Fd(file), p, n, static_cast<off_t>(at));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return put < 0 ? Failed() : Status::IOError("a write: no room");
        p += put;
        n -= static_cast<size_t>(put);
        at += put;
    }
    return Told(Status::OK(), {Change::Kind::kWrote, kNone, "", kNone, "", file});
}

Status Write(Native file, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const ssize_t put = write(Fd(file), p, n);
        if (put < 0 && errno == EINTR) continue;
        // A result of 0 sets no errno, so it gets its own message; going round again on it could
        // loop forever.
        if (put <= 0) return put < 0 ? Failed() : Status::IOError("a write: no room");
        p += put;
        n -= static_cast<size_t>(put);
    }
    return Told(Status::OK(), {Change::Kind::kWrote, kNone, "", kNone, "", file});
}

Status Truncate(Native file, long long size) {
    return Told(ftruncate(Fd(file), static_cast<off_t>(size)) == 0 ? Status::OK() : Failed(),
                {Change::Kind::kCut, kNone, "", kNone, "", file});
}

// The duplicate shares position and flock with the original but must be closed on its own.
Status Duplicate(Native handle, Native* out) {
    const int fd = fcntl(Fd(handle), F_DUPFD_CLOEXEC, 0);
    *out = fd < 0 ? kNone : fd;
    return fd < 0 ? Failed() : Status::OK();
}

// Takes the file over either way: on success the stream owns the descriptor, on failure it is
// closed.
FILE* StreamOf(File&& file, const char* mode) {
    FILE* stream = file ? fdopen(Fd(file.get()), mode) : nullptr;
    if (stream) {
        file.Release();
    } else {
        // Closing may change errno, which the caller reads to learn why the stream was not made.
        const int why = errno;
        file.Reset();
        errno = why;
    }
    return stream;
}

// The stream still owns this descriptor, so the caller must not close it.
Native NativeOf(FILE* stream) {
    const int fd = stream ? fileno(stream) : -1;
    return fd < 0 ? kNone : fd;
}

bool NamesIgnoreCase() {
    return false;
}

std::string NameRefusal(const std::string&) {
    return std::string();
}

FILE* OpenPath(const std::string& path, const char* mode) {
    return fopen(path.c_str(), mode);
}

std::int64_t CurrentProcessId() {
    return static_cast<std::int64_t>(getpid());
}

bool ProcessRuns(std::int64_t pid) {
    // Signal 0 delivers nothing and only checks the pid. A failure other than ESRCH, such as EPERM
    // for another user's process, still means that it exists.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

void KillSelf() {
    // SIGKILL cannot be caught, so no handlers or destructors run and buffered streams are not
    // flushed.
    raise(SIGKILL);
    _exit(137);
}

std::string SelfPath() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("/proc/self/exe") : self.string();
}

Status UnnamedTemporary(File* out) {
    const char* dir = getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/zep-XXXXXX";
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    out->Reset(fd < 0 ? kNone : fd);
    if (fd < 0) return Failed();
    // With the name gone the descriptor alone keeps the file, and the system frees it at the last
    // close.
    unlink(path.c_str());
    return Status::OK();
}

std::vector<std::string> BrowserCommand(const std::string& url) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin";
    // For "/a::/b" the rounds start at 0, 3 and 4: the empty entry at 3 is skipped, and after "/b"
    // `at` is 7, past the size of 6, which ends the loop.
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(at, end - at)) / "xdg-open";
        std::error_code error;
        if (end > at && std::filesystem::is_regular_file(candidate, error))
            return {candidate.string(), url};
        at = end + 1;
    }
    return {};
}

// argv must not be empty, and argv[0] must be a path, since posix_spawn does not search PATH.
Status Spawn(const std::vector<std::string>& argv, Native errorsTo, Child* out) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // dup2 leaves descriptor 2 open across the exec, even though errorsTo itself may be marked
    // close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, Fd(errorsTo), 2);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number and need not set errno, so Failed() would not do here.
    if (failed != 0) return Status::IOError(std::strerror(failed));
    out->id = pid;
    out->pid = pid;
    return Status::OK();
}

Status WaitAny(const std::vector<Child>& children, size_t* which, ExitInfo* how) {
    for (;;) {
        int status = 0;
        // Takes any child of this process. One that is not in `children` is reaped and its status
        // dropped, so no other code can wait for it afterwards.
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            return Failed();
        }
        for (size_t i = 0; i < children.size(); ++i) {
            if (children[i].pid != pid) continue;
            *which = i;
            // A child ended by a signal has code 0 too, so check `signal` first: exit(3) gives
            // code 3 and signal 0, SIGKILL gives code 0 and signal 9.
            how->code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
            how->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            return Status::OK();
        }
    }
}

Utf8Arguments::Utf8Arguments(int argc, char** argv) : m_args(argv, argv + argc) {
    Point();
}

bool IsTerminal(StdStream stream) {
    return isatty(stream == StdStream::kOut ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

void PrepareConsole() {}

}  // namespace zep::platform
