#include "SafeWrite.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform.h"
#include "PlatformStreams.h"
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

// The upper case of a UTF-16 unit as Windows' file systems compare names, for the Latin,
// Greek and Cyrillic letters and the full-width Latin ones; other units stay.
char16_t UpperCase(char16_t c) {
    const auto minus = [c](int n) { return static_cast<char16_t>(c - n); };
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return minus(0x20);
    if (c == 0xFF) return 0x178;
    if (c == 0x131) return c;  // the dotless i has no capital of its own there
    // Latin Extended-A: capital and small letters in pairs, the capital first; the pairs
    // start on an even unit before U+0138 and after U+0149, on an odd one between.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c % 2 ? minus(1) : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 ? c : minus(1);
    if (c == 0x3C2) return 0x3A3;  // final sigma
    if ((c >= 0x3B1 && c <= 0x3C9) || (c >= 0x430 && c <= 0x44F) || (c >= 0xFF41 && c <= 0xFF5A))
        return minus(0x20);
    if (c >= 0x450 && c <= 0x45F) return minus(0x50);
    return c;
}

// What a place is compared by where case is ignored: its path in upper case, and the
// entry's name inside an archive as it is.
std::u16string CaseKey(const std::string& place) {
    std::string path = ToForwardSlashes<std::string>(place);
    std::string entry;
    if (const size_t sep = path.find("::"); sep != std::string::npos) {
        entry = path.substr(sep);
        path.resize(sep);
    }
    std::u16string key = platform::Utf16Of(path);
    for (char16_t& c : key) c = UpperCase(c);
    for (const char c : entry) key += static_cast<char16_t>(static_cast<unsigned char>(c));
    return key;
}

}  // namespace

std::string PlaceRefusal(const String& relative) {
    const std::string onDisk =
        ToForwardSlashes<std::string>(relative.substr(0, relative.find("::")));
    for (size_t start = 0; start <= onDisk.size();) {
        size_t end = onDisk.find('/', start);
        if (end == std::string::npos) end = onDisk.size();
        const std::string part = onDisk.substr(start, end - start);
        if (!part.empty() && part != ".") {
            const std::string why = platform::NameRefusal(part);
            if (!why.empty()) return "'" + Escaped(part) + "' " + why;
        }
        start = end + 1;
    }
    return std::string();
}

std::vector<CaseCollision> FindCaseCollisions(const std::vector<std::string>& places) {
    std::vector<CaseCollision> found;
    std::unordered_map<std::u16string, size_t> seen;
    for (size_t i = 0; i < places.size(); ++i) {
        const auto [at, added] = seen.emplace(CaseKey(places[i]), i);
        if (!added && ToForwardSlashes<std::string>(places[at->second]) !=
                          ToForwardSlashes<std::string>(places[i]))
            found.push_back({at->second, i});
    }
    return found;
}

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
            bool made = false;
            (void)platform::MakeFolder(sofar, &made);
            // Already there is fine when it is a folder; anything else is a failure.
            platform::EntryInfo info;
            if (!made && (!platform::PathInfo(sofar, &info).ok() ||
                          info.kind != platform::EntryKind::kFolder))
                return false;
        }
        pos = end + 1;
    }
    return true;
}

namespace {

constexpr char kTempPrefix[] = ".zeptmp-";

// Whether the opened folder `dir` is `base` or lies below it: walks up by ".." until it
// meets `base` or the root. Works on what was opened, never on a path looked up again.
bool FolderIsInside(platform::Native dir, const platform::FileId& base) {
    platform::EntryInfo here;
    if (!platform::InfoOf(dir, &here).ok()) return false;
    platform::Folder current;
    for (int depth = 0; depth < 4096; ++depth) {
        if (here.id.SameFile(base)) return true;
        platform::Folder up;
        platform::EntryInfo parent;
        if (!platform::OpenFolderAt(current ? current.get() : dir, "..", platform::Links::kFollow,
                                    &up)
                 .ok() ||
            !platform::InfoOf(up.get(), &parent).ok())
            return false;
        if (parent.id.SameFile(here.id)) return false;  // the root: base was not on the way
        current = std::move(up);
        here = parent;
    }
    return false;
}

// Opens the folder `name` inside the open folder `parent`, making it when missing and
// `make` is set. A symbolic link there is not followed: the status is kRefused then.
Status OpenChildFolder(platform::Native parent, const std::string& name, bool make,
                       platform::Folder* out) {
    if (make)
        if (Status made = platform::MakeFolderAt(parent, name); !made.ok()) return made;
    return platform::OpenFolderAt(parent, name, platform::Links::kRefuse, out);
}

}  // namespace

Status OpenFolderBeneath(const std::string& base, const std::string& relative, bool followLinks,
                         platform::Folder* out, bool make) {
    out->Reset();
    const std::string root = base.empty() ? "." : ToForwardSlashes(base);
    if (!OpensAsWritten(root))
        return Status::InvalidArgument(Escaped(root) + ": the folder's name holds a NUL byte");
    // Each name opened below is a part of what is checked here, byte for byte.
    if (!IsSafeRelativePath(relative))
        return Status::InvalidArgument(Escaped(relative) + ": leads outside " + root);
    if (make && !MakeDirectories(root))
        return Status::IOError(root + ": the folder cannot be made");
    platform::Folder dir;
    platform::EntryInfo rootInfo;
    if (!platform::OpenFolder(root, &dir).ok() || !platform::InfoOf(dir.get(), &rootInfo).ok())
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
        platform::Folder child;
        if (Status opened = OpenChildFolder(dir.get(), name, make, &child); !opened.ok()) {
            if (opened.code() != Status::Code::kRefused)
                return Status::IOError(sofar + ": the folder cannot be made");
            // A link: opened through, then judged by where it really led.
            if (!platform::OpenFolderAt(dir.get(), name, platform::Links::kFollow, &child).ok())
                return Status::IOError(sofar + ": the symbolic link leads to no folder");
            if (!followLinks && !FolderIsInside(child.get(), rootInfo.id))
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

void RemoveStaleTemporaries(platform::Native folder) {
    std::vector<std::string> names;
    if (!platform::ListFolder(folder, &names).ok()) return;
    const size_t prefix = sizeof kTempPrefix - 1;
    for (const std::string& name : names) {
        if (name.compare(0, prefix, kTempPrefix) != 0) continue;
        char* end = nullptr;
        const std::int64_t pid = std::strtoll(name.c_str() + prefix, &end, 10);
        if (pid <= 0 || !end || *end != '-' || pid == platform::CurrentProcessId()) continue;
        if (platform::ProcessRuns(pid)) continue;
        (void)platform::RemoveAt(folder, name, false);
    }
}

namespace {

// Clears stale temporaries from a folder once per thread and folder in a row, so that
// writing many files into one folder lists it once. A folder is known by its device, inode
// and, where the file system keeps one, its birth time: a new folder can get the inode of
// one removed before it, and must still be swept.
void SweepOnce(platform::Native folder) {
    thread_local platform::FileId last;
    platform::FileId now;
    if (!platform::IdentityOf(folder, &now).ok()) return;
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
    platform::Folder folder;
    if (!platform::OpenFolder(dir, &folder).ok()) return nullptr;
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
    platform::Folder folder;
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

FILE* AtomicFileWriter::OpenAt(platform::Native folder, const std::string& name) {
    Discard();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        HoldsControlByte(name))
        return nullptr;
    platform::Folder copy;
    if (!platform::Duplicate(folder, &copy).ok()) return nullptr;
    return OpenIn(std::move(copy), name);
}

FILE* AtomicFileWriter::OpenIn(platform::Folder folder, const std::string& name) {
    m_folder = std::move(folder);
    m_name = name;
    platform::EntryInfo info;
    const bool there = platform::InfoAt(m_folder.get(), name, &info).ok();
    // A folder in the way is never renamed over: refused now rather than when a batch
    // makes the file final, where the failure could not name the file.
    if (there && info.kind == platform::EntryKind::kFolder) {
        errno = EISDIR;
        return nullptr;
    }
    if (there && info.kind == platform::EntryKind::kOther) {
        // Opened without following a link; should a regular file have taken the device's
        // place meanwhile, it goes the ordinary way below.
        platform::File fd;
        platform::EntryInfo opened;
        if (platform::OpenFileAt(m_folder.get(), name, platform::OpenMode::kWrite,
                                 platform::Links::kRefuse, &fd)
                .ok() &&
            platform::InfoOf(fd.get(), &opened).ok() && opened.kind != platform::EntryKind::kFile) {
            m_stream = platform::StreamOf(std::move(fd), "wb");
            return m_stream;
        }
    }
    SweepOnce(m_folder.get());
    // The temporary is created with 0666 so that the umask gives it the permissions an
    // ordinary "wb" open would; a name already taken is tried again with another suffix.
    static std::atomic<unsigned> counter{0};
    thread_local std::minstd_rand random(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char temp[64];
        snprintf(temp, sizeof temp, "%s%" PRId64 "-%u-%lx", kTempPrefix,
                 platform::CurrentProcessId(), counter.fetch_add(1),
                 static_cast<unsigned long>(random()));
        platform::File fd;
        bool taken = false;
        if (!platform::OpenFileAt(m_folder.get(), temp, platform::OpenMode::kWriteNew,
                                  platform::Links::kRefuse, &fd, &taken)
                 .ok()) {
            if (taken) continue;
            return nullptr;
        }
        m_stream = platform::StreamOf(std::move(fd), "wb");
        if (!m_stream) {
            (void)platform::RemoveAt(m_folder.get(), temp, false);
            return nullptr;
        }
        m_temp = temp;
        return m_stream;
    }
    return nullptr;
}

namespace {

// Size from which a batched file's bytes are sent to the disk as soon as it is closed.
constexpr long long kStartWritingAt = 256LL << 10;

}  // namespace

bool AtomicFileWriter::Commit() {
    if (!m_stream) return false;
    CommitBatch* batch = m_temp.empty() ? nullptr : CommitBatch::InUse();
    bool ok = fflush(m_stream) == 0 && !ferror(m_stream);
    // The bytes reach the disk before the name points at them: a crash right after the
    // rename must not leave an empty file under the final name. (A batch syncs later, but
    // also before its renames.)
    if (ok && !m_temp.empty() && (!batch || !platform::CanSyncFileSystem()))
        ok = platform::SyncFile(platform::NativeOf(m_stream)).ok();
    // In a batch the disk starts on a large file's bytes now, while later files are
    // written, so that the batch's sync has little left to wait for (small files are
    // cheaper to leave to that one sync). Only a start: failures show at the sync.
    if (ok && batch && platform::Tell(m_stream) >= kStartWritingAt)
        platform::StartWriteback(platform::NativeOf(m_stream));
    ok = (fclose(m_stream) == 0) && ok;
    m_stream = nullptr;
    if (m_temp.empty()) return ok;  // written in place
    if (ok && batch) {
        ok = batch->Hold(std::move(m_folder), m_temp, m_name);
        m_temp.clear();
        return ok;
    }
    if (ok) ok = platform::ReplaceAt(m_folder.get(), m_temp, m_folder.get(), m_name).ok();
    if (!ok) (void)platform::RemoveAt(m_folder.get(), m_temp, false);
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

bool CommitBatch::Hold(platform::Folder folder, const std::string& temp, const std::string& name) {
    if (m_held.size() >= kBatchFiles && !Finish()) m_failed = true;
    // The same folder is held once, so a batch keeps few descriptors open.
    platform::EntryInfo info;
    const bool known = platform::InfoOf(folder.get(), &info).ok();
    size_t index = 0;
    while (known && index < m_folders.size() && !m_folders[index].id.SameFile(info.id)) ++index;
    if (!known) index = m_folders.size();  // held on its own
    try {
        if (index == m_folders.size()) m_folders.push_back({std::move(folder), info.id});
        m_held.push_back({index, temp, name});
    } catch (const std::bad_alloc&) {
        const platform::Native fd =
            index < m_folders.size() ? m_folders[index].fd.get() : folder.get();
        (void)platform::RemoveAt(fd, temp, false);
        return false;
    }
    return true;
}

bool CommitBatch::Finish() {
    bool ok = !m_failed;
    m_failed = false;
    if (ok && m_before) ok = m_before();
    // One sync per file system puts every held temporary on the disk before any rename.
    std::vector<std::uint64_t> synced;
    for (const Folder& folder : m_folders) {
        if (std::find(synced.begin(), synced.end(), folder.id.volume) != synced.end()) continue;
        if (!platform::SyncFileSystemOf(folder.fd.get()).ok()) ok = false;
        synced.push_back(folder.id.volume);
    }
    for (const Held& held : m_held) {
        const platform::Native fd = m_folders[held.folder].fd.get();
        if (!ok || !platform::ReplaceAt(fd, held.temp, fd, held.name).ok()) {
            ok = false;
            (void)platform::RemoveAt(fd, held.temp, false);
        }
    }
    // The renames are entries of their folders: each folder reaches the disk once.
    for (const Folder& folder : m_folders)
        if (!platform::SyncFolder(folder.fd.get()).ok()) ok = false;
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
        (void)platform::RemoveAt(m_folder.get(), m_temp, false);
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

Status WriteWholeFileAt(platform::Native folder, const std::string& name, const String& shown,
                        const void* data, size_t n) {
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
