#include "SafeWrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "TextUtil.h"

namespace zep {

namespace {

// The one path rule. A name from a file or a request is used below a chosen folder only
// when it holds no control byte (a NUL would end the name the system opens early, the
// others end lines of indexes and lists), is not absolute, names no drive and has no ".."
// part; "\\" counts as "/". A target, the place a file is written to, must also name
// something in every part: "a/" or "a//b" is refused, and both parts of an archive place
// "archive::name" are targets of their own.
bool FollowsPathRule(std::string_view name, bool target) {
    if (HoldsControlByte(name)) return false;
    if (target) {
        const size_t sep = name.find("::");
        if (sep != std::string_view::npos)
            return FollowsPathRule(name.substr(0, sep), true) &&
                   FollowsPathRule(name.substr(sep + 2), true);
        if (name.empty()) return false;
    }
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    if (!name.empty() && slash(name[0])) return false;
    // A drive letter ("C:") makes a path absolute on the systems packages come from.
    if (name.size() >= 2 && name[1] == ':') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !slash(name[end])) ++end;
        const std::string_view part = name.substr(start, end - start);
        if (part == "..") return false;
        if (target && part.empty()) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

bool IsSafeRelativePath(const String& name) {
    return FollowsPathRule(name, false);
}

bool IsSafeTarget(const String& relative) {
    return FollowsPathRule(relative, true);
}

bool NormalRelativePath(const String& path, std::string* normal) {
    if (!IsSafeRelativePath(path)) return false;
    const std::string p = ToForwardSlashes<std::string>(path);
    std::string out;
    for (size_t start = 0; start <= p.size();) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        const std::string_view part = std::string_view(p).substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        start = end + 1;
    }
    if (out.empty()) return false;
    *normal = std::move(out);
    return true;
}

bool OpensAsWritten(const std::string& path) {
    return path.find('\0') == std::string::npos;
}

bool SafeJoin(const String& dir, const String& name, String* out) {
    if (!IsSafeRelativePath(name)) return false;
    String joined = ToForwardSlashes(dir);
    const std::string rel = ToForwardSlashes<std::string>(name);
    if (!joined.empty() && !rel.empty() && joined.back() != '/') joined += "/";
    joined += rel;
    *out = joined;
    return true;
}

bool MakeDirectories(const std::string& path) {
    if (path.empty()) return true;
    if (!OpensAsWritten(path)) return false;
    const std::string clean = ToForwardSlashes(path);
    std::string sofar = clean[0] == '/' ? "/" : "";
    size_t pos = 0;
    while (pos < clean.size()) {
        size_t end = clean.find('/', pos);
        if (end == std::string::npos) end = clean.size();
        if (end > pos) {
            if (!sofar.empty() && sofar.back() != '/') sofar += '/';
            sofar.append(clean, pos, end - pos);
            if (mkdir(sofar.c_str(), 0755) != 0) {
                // Already there is fine when it is a folder; anything else is a failure.
                struct stat info;
                if (stat(sofar.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
            }
        }
        pos = end + 1;
    }
    return true;
}

namespace {

constexpr char kTempPrefix[] = ".zeptmp-";

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the opened folder `dir` is `base` or lies below it: walks up by ".." until it
// meets `base` or the root. Works on what was opened, never on a path looked up again.
bool FolderIsInside(int dir, const struct stat& base) {
    struct stat here;
    if (fstat(dir, &here) != 0) return false;
    UniqueFd current;
    for (int depth = 0; depth < 4096; ++depth) {
        if (SameFile(here, base)) return true;
        UniqueFd up(
            openat(current ? current.get() : dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat parent;
        if (!up || fstat(up.get(), &parent) != 0) return false;
        if (SameFile(parent, here)) return false;  // the root: base was not on the way
        current = std::move(up);
        here = parent;
    }
    return false;
}

// Opens the folder `name` inside the open folder `parent`, making it when missing and
// `make` is set.
// A symbolic link gives errno ELOOP or ENOTDIR and -1, and is left to the caller.
int OpenChildFolder(int parent, const std::string& name, bool make) {
    if (make && mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool IsLinkIn(int parent, const std::string& name) {
    struct stat info;
    return fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

Status OpenFolderBeneath(const std::string& base, const std::string& relative, bool followLinks,
                         UniqueFd* out, bool make) {
    out->Reset();
    const std::string root = base.empty() ? "." : ToForwardSlashes(base);
    if (!OpensAsWritten(root))
        return Status::InvalidArgument(Escaped(root) + ": the folder's name holds a NUL byte");
    // Each name opened below is a part of what is checked here, byte for byte.
    if (!IsSafeRelativePath(relative))
        return Status::InvalidArgument(Escaped(relative) + ": leads outside " + root);
    if (make && !MakeDirectories(root))
        return Status::IOError(root + ": the folder cannot be made");
    UniqueFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat rootInfo;
    if (!dir || fstat(dir.get(), &rootInfo) != 0)
        return Status::IOError(root + ": the folder cannot be opened");
    const std::string rel = ToForwardSlashes(relative);
    std::string sofar = root;
    size_t pos = 0;
    while (pos < rel.size()) {
        size_t end = rel.find('/', pos);
        if (end == std::string::npos) end = rel.size();
        const std::string name = rel.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty() || name == ".") continue;
        sofar += (sofar.back() == '/' ? "" : "/") + name;
        UniqueFd child(OpenChildFolder(dir.get(), name, make));
        if (!child) {
            if (!IsLinkIn(dir.get(), name))
                return Status::IOError(sofar + ": the folder cannot be made");
            // A link: opened through, then judged by where it really led.
            child.Reset(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!child) return Status::IOError(sofar + ": the symbolic link leads to no folder");
            if (!followLinks && !FolderIsInside(child.get(), rootInfo))
                return Status::Refused(sofar +
                                       ": refusing to follow the symbolic link "
                                       "that leads outside " +
                                       root);
        }
        dir = std::move(child);
    }
    *out = std::move(dir);
    return Status::OK();
}

void RemoveStaleTemporaries(int folder) {
    UniqueFd listing(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;
    DIR* dir = fdopendir(listing.get());
    if (!dir) return;
    listing.Release();  // the DIR owns it now
    const size_t prefix = sizeof kTempPrefix - 1;
    while (struct dirent* entry = readdir(dir)) {
        if (strncmp(entry->d_name, kTempPrefix, prefix) != 0) continue;
        char* end = nullptr;
        const long pid = strtol(entry->d_name + prefix, &end, 10);
        if (pid <= 0 || !end || *end != '-' || pid == static_cast<long>(getpid())) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

namespace {

// Clears stale temporaries from a folder once per thread and folder in a row, so that
// writing many files into one folder lists it once. A folder is known by its device, inode
// and, where the file system keeps one, its birth time: a new folder can get the inode of
// one removed before it, and must still be swept.
void SweepOnce(int folder) {
    struct Identity {
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        long long born = 0;
        unsigned bornNanos = 0;
        bool operator==(const Identity&) const = default;
    };
    thread_local Identity last;
    struct statx info;
    if (statx(folder, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &info) != 0) return;
    Identity now{info.stx_dev_major, info.stx_dev_minor, info.stx_ino};
    if (info.stx_mask & STATX_BTIME) {
        now.born = info.stx_btime.tv_sec;
        now.bornNanos = info.stx_btime.tv_nsec;
    }
    if (now == last) return;
    last = now;
    RemoveStaleTemporaries(folder);
}

}  // namespace

AtomicFileWriter::~AtomicFileWriter() {
    Discard();
}

FILE* AtomicFileWriter::Open(const String& path) {
    Discard();
    const std::string target = ToForwardSlashes<std::string>(path);
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || !OpensAsWritten(target)) return nullptr;
    UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return nullptr;
    return OpenIn(std::move(folder), name);
}

Status AtomicFileWriter::OpenBeneath(const String& base, const String& relative, bool followLinks,
                                     bool makeFolders) {
    Discard();
    const std::string rel = ToForwardSlashes<std::string>(relative);
    if (!IsSafeTarget(rel))
        return Status::InvalidArgument(Escaped(relative) + ": the name leads outside " + base);
    const size_t slash = rel.rfind('/');
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (name.empty() || name == ".") return Status::InvalidArgument(relative + ": names no file");
    UniqueFd folder;
    if (Status opened =
            OpenFolderBeneath(base, slash == std::string::npos ? "" : rel.substr(0, slash),
                              followLinks, &folder, makeFolders);
        !opened.ok())
        return opened;
    String shown = base;
    if (!shown.empty() && shown.back() != '/') shown += "/";
    shown += rel;
    if (!OpenIn(std::move(folder), name))
        return Status::IOError(shown + ": cannot create a file in its folder");
    return Status::OK();
}

FILE* AtomicFileWriter::OpenAt(int folder, const std::string& name) {
    Discard();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        HoldsControlByte(name))
        return nullptr;
    UniqueFd copy(fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!copy) return nullptr;
    return OpenIn(std::move(copy), name);
}

FILE* AtomicFileWriter::OpenIn(UniqueFd folder, const std::string& name) {
    m_folder = std::move(folder);
    m_name = name;
    struct stat info;
    if (fstatat(m_folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) {
        // Opened without following a link; should a regular file have taken the device's
        // place meanwhile, it goes the ordinary way below.
        UniqueFd fd(openat(m_folder.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened;
        if (fd && fstat(fd.get(), &opened) == 0 && !S_ISREG(opened.st_mode)) {
            m_stream = fdopen(fd.get(), "wb");
            if (m_stream) fd.Release();
            return m_stream;
        }
    }
    SweepOnce(m_folder.get());
    // The temporary is created with 0666 so that the umask gives it the permissions an
    // ordinary "wb" open would; a name already taken is tried again with another suffix.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char temp[64];
        snprintf(temp, sizeof temp, "%s%ld-%u-%lx", kTempPrefix, static_cast<long>(getpid()),
                 counter.fetch_add(1), static_cast<unsigned long>(random()));
        int fd = openat(m_folder.get(), temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        m_stream = fdopen(fd, "wb");
        if (!m_stream) {
            close(fd);
            unlinkat(m_folder.get(), temp, 0);
            return nullptr;
        }
        m_temp = temp;
        return m_stream;
    }
    return nullptr;
}

namespace {

// Size from which a batched file's bytes are sent to the disk as soon as it is closed.
constexpr off_t kStartWritingAt = off_t{256} << 10;

}  // namespace

bool AtomicFileWriter::Commit() {
    if (!m_stream) return false;
    CommitBatch* batch = m_temp.empty() ? nullptr : CommitBatch::InUse();
    bool ok = fflush(m_stream) == 0 && !ferror(m_stream);
    // The bytes reach the disk before the name points at them: a crash right after the
    // rename must not leave an empty file under the final name. (A batch syncs later, but
    // also before its renames.)
    if (ok && !m_temp.empty() && !batch) ok = fsync(fileno(m_stream)) == 0;
    // In a batch the disk starts on a large file's bytes now, while later files are
    // written, so that the batch's sync has little left to wait for (small files are
    // cheaper to leave to that one sync). Only a start: failures show at the sync.
    if (ok && batch && ftello(m_stream) >= kStartWritingAt)
        (void)sync_file_range(fileno(m_stream), 0, 0, SYNC_FILE_RANGE_WRITE);
    ok = (fclose(m_stream) == 0) && ok;
    m_stream = nullptr;
    if (m_temp.empty()) return ok;  // written in place
    if (ok && batch) {
        ok = batch->Hold(std::move(m_folder), m_temp, m_name);
        m_temp.clear();
        return ok;
    }
    if (ok) ok = renameat(m_folder.get(), m_temp.c_str(), m_folder.get(), m_name.c_str()) == 0;
    if (!ok) unlinkat(m_folder.get(), m_temp.c_str(), 0);
    m_temp.clear();
    return ok;
}

namespace {

thread_local CommitBatch* g_batchInUse = nullptr;

// Files a batch holds at most before it makes them final: bounds its open folders and
// how much a crash can undo.
constexpr size_t kBatchFiles = 256;

}  // namespace

CommitBatch::~CommitBatch() {
    Finish();
}

CommitBatch::Use::Use(CommitBatch* batch) : m_previous(g_batchInUse) {
    g_batchInUse = batch;
}

CommitBatch::Use::~Use() {
    g_batchInUse = m_previous;
}

CommitBatch* CommitBatch::InUse() {
    return g_batchInUse;
}

bool CommitBatch::Hold(UniqueFd folder, const std::string& temp, const std::string& name) {
    if (m_held.size() >= kBatchFiles && !Finish()) m_failed = true;
    // The same folder is held once, so a batch keeps few descriptors open.
    struct stat info;
    const bool known = fstat(folder.get(), &info) == 0;
    if (!known) info.st_dev = info.st_ino = 0;
    size_t index = 0;
    while (known && index < m_folders.size() &&
           (m_folders[index].device != info.st_dev || m_folders[index].inode != info.st_ino))
        ++index;
    if (!known) index = m_folders.size();  // held on its own
    try {
        if (index == m_folders.size())
            m_folders.push_back({std::move(folder), info.st_dev, info.st_ino});
        m_held.push_back({index, temp, name});
    } catch (const std::bad_alloc&) {
        const int fd = index < m_folders.size() ? m_folders[index].fd.get() : folder.get();
        unlinkat(fd, temp.c_str(), 0);
        return false;
    }
    return true;
}

bool CommitBatch::Finish() {
    bool ok = !m_failed;
    m_failed = false;
    // One sync per file system puts every held temporary on the disk before any rename.
    std::vector<dev_t> synced;
    for (const Folder& folder : m_folders) {
        if (std::find(synced.begin(), synced.end(), folder.device) != synced.end()) continue;
        if (syncfs(folder.fd.get()) != 0) ok = false;
        synced.push_back(folder.device);
    }
    for (const Held& held : m_held) {
        const int fd = m_folders[held.folder].fd.get();
        if (!ok || renameat(fd, held.temp.c_str(), fd, held.name.c_str()) != 0) {
            ok = false;
            unlinkat(fd, held.temp.c_str(), 0);
        }
    }
    // The renames are entries of their folders: each folder reaches the disk once.
    for (const Folder& folder : m_folders)
        if (fsync(folder.fd.get()) != 0 && errno != EINVAL) ok = false;
    m_held.clear();
    m_folders.clear();
    return ok;
}

void AtomicFileWriter::Discard() {
    if (m_stream) {
        fclose(m_stream);
        m_stream = nullptr;
    }
    if (!m_temp.empty()) {
        unlinkat(m_folder.get(), m_temp.c_str(), 0);
        m_temp.clear();
    }
}

namespace {

// Writes the bytes through a writer that was opened and commits them; failures name `path`.
Status WriteThrough(AtomicFileWriter* writer, const String& path, const void* data, size_t n) {
    if (!WriteAll(writer->Stream(), data, n) || !writer->Commit())
        return Status::IOError(path + ": cannot be written");
    return Status::OK();
}

}  // namespace

Status WriteWholeFile(const String& path, const void* data, size_t n) {
    AtomicFileWriter writer;
    if (!writer.Open(path)) return Status::IOError(path + ": cannot create a file in its folder");
    return WriteThrough(&writer, path, data, n);
}

Status WriteWholeFileAt(int folder, const std::string& name, const String& shown, const void* data,
                        size_t n) {
    AtomicFileWriter writer;
    if (!writer.OpenAt(folder, name))
        return Status::IOError(shown + ": cannot create a file in its folder");
    return WriteThrough(&writer, shown, data, n);
}

Status WriteWholeFileBeneath(const String& base, const String& relative, const void* data, size_t n,
                             bool followLinks, bool makeFolders) {
    AtomicFileWriter writer;
    if (Status opened = writer.OpenBeneath(base, relative, followLinks, makeFolders); !opened.ok())
        return opened;
    String path = base;
    if (!path.empty() && path.back() != '/') path += "/";
    path += ToForwardSlashes<std::string>(relative);
    return WriteThrough(&writer, path, data, n);
}

}  // namespace zep
