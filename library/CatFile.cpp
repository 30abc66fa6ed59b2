// CCatFile: the game's cat/dat archives. Every step that can fail returns a Status that
// names the file, the index line or the entry; the public methods keep their results and
// codes and leave the message for GetLastErrorMessage().

#include "CatFile.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>

#include "Bytes.h"
#include "CatInternal.h"
#include "IOUtil.h"
#include "PlatformStreams.h"
#include "SafeWrite.h"
#include "Status.h"
#include "TextUtil.h"

using zep::Status;
using zep::cat::AddClamped;
using zep::cat::Quoted;
using zep::cat::Range;

namespace {

// The index buffer is read in whole groups of this many bytes (one more holds a NUL).
constexpr std::int64_t kIndexGroup = 5;
// Byte x of the index is XORed with (x - kScrambleShift) mod 256.
constexpr std::uint64_t kScrambleShift = 37;

// Text after the last "." (the whole name when it has none), lower-cased.
String ExtensionOf(const String& name) {
    size_t dot = name.rfind('.');
    return zep::FoldAscii(dot == std::string::npos ? std::string_view(name)
                                                   : std::string_view(name).substr(dot + 1));
}

// The last part of a path (with "/" between parts): a file's name in its folder.
std::string LastPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The entry's bytes in plain form: unpacked from a copy for PCK data (owned), else the
// entry's own Data (borrowed).
zep::Bytes Unpacked(SInCatFile* entry) {
    const size_t n = static_cast<size_t>(entry->Size);
    if (IsDataPCK(entry->Data, static_cast<std::uint64_t>(n)))
        return zep::UnpackPck(entry->Data, n);
    return zep::Bytes::Borrow(entry->Data, n);
}

}  // namespace

Status zep::cat::ArchiveLock::Acquire(platform::Native folder, const std::string& name,
                                      const std::string& datPath, Mode mode, bool followLinks) {
    const bool exclusive = mode == Mode::kExclusive;
    if (Status opened = platform::OpenFileAt(
            folder, name,
            exclusive ? platform::OpenMode::kReadWriteMaking : platform::OpenMode::kRead,
            followLinks ? platform::Links::kFollow : platform::Links::kRefuse, &m_fd);
        !opened.ok()) {
        if (opened.code() == Status::Code::kRefused)
            return Status::Refused(datPath + ": refusing to write through the symbolic link");
        return Status::IOError(datPath + ": the data file cannot be opened" +
                               (exclusive ? " for writing" : " for reading"));
    }
    // Waits in short steps so that a stuck writer ends in a message, not a hang.
    const platform::LockKind kind =
        exclusive ? platform::LockKind::kExclusive : platform::LockKind::kShared;
    for (int waited = 0;; ++waited) {
        bool busy = false;
        if (platform::LockFile(m_fd.get(), kind, false, &busy).ok()) return Status::OK();
        if (!busy) return Status::IOError(datPath + ": the data file cannot be locked");
        if (waited >= kWaitSeconds * 20) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Status::IOError(datPath + ": another program is still changing the archive (waited " +
                           std::to_string(kWaitSeconds) + " seconds)");
}

String zep::CatEntryKey(const SInCatFile* entry) {
    return ToForwardSlashes(entry->FileName);
}

// ---------------------------------------------------------------------------
// Entries and archive lifetime

SInCatFile::~SInCatFile() {
    delete[] Data;
}

CCatFile::CCatFile() : m_index(new (std::nothrow) zep::CatIndex) {}

CCatFile::~CCatFile() {
    zep::platform::Close(m_folderFd);
}

bool CCatFile::Keep(const Status& status) {
    m_sLastErrorMessage = status.message();
    return status.ok();
}

std::string CCatFile::Where(const SInCatFile* entry) const {
    std::string where = m_fCatFile.GetPath();
    if (m_index) {
        auto line = m_index->lines.find(entry);
        if (line != m_index->lines.end())
            where +=
                (where.empty() ? "" : ": ") + std::string("index line ") + String(line->second);
    }
    return where + (where.empty() ? "" : ": ") + "entry " + Quoted(entry->FileName);
}

// ---------------------------------------------------------------------------
// Opening and the index

Status CCatFile::Lock(zep::cat::ArchiveLock* lock, bool exclusive, bool followLinks) {
    return lock->Acquire(
        m_folderFd, m_fDatFile.GetFileName(), m_fDatFile.GetPath(),
        exclusive ? zep::cat::ArchiveLock::Mode::kExclusive : zep::cat::ArchiveLock::Mode::kShared,
        followLinks);
}

bool CCatFile::IndexExists() const {
    return zep::platform::ReadableAt(m_folderFd, m_fCatFile.GetFileName());
}

int CCatFile::Open(String path, int level, bool create) {
    const std::string clean = zep::ToForwardSlashes<std::string>(path);
    const size_t slash = clean.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : clean.substr(0, slash);
    // A folder that cannot be opened leaves the archive without one: every open of its
    // files then fails and says so.
    zep::platform::Folder folder;
    (void)zep::platform::OpenFolder(dir, &folder);
    return OpenIn(folder.get(), path, level, create);
}

int CCatFile::OpenIn(std::intptr_t folder, String path, int level, bool create) {
    m_bCreate = false;
    m_bRefusedLink = false;
    // The folder becomes the archive's once it opened (or is to create) the archive here.
    zep::platform::Folder own;
    if (folder != zep::platform::kNone) (void)zep::platform::Duplicate(folder, &own);
    auto adopt = [this, &own] {
        zep::platform::Close(m_folderFd);
        m_folderFd = own.Release();
    };
    path = zep::ToForwardSlashes(path);
    String datPath, catPath;
    if (path.size() >= 4 && String(path.substr(path.size() - 4)) == ".cat") {
        datPath = String(path.substr(0, path.size() - 4)) + ".dat";
        catPath = path;
    } else {
        datPath = path + ".dat";
        catPath = path + ".cat";
    }
    auto failed = [this](int code, const std::string& message) {
        Keep(Status::IOError(message));
        return code;
    };
    // The names looked up below are parts of the path: the system must see it whole.
    if (!zep::OpensAsWritten(path))
        return failed(CATERR_NODATFILE, zep::Escaped(path) + ": the name holds a NUL byte");

    // The archive's files are looked up by their names in the folder.
    const std::string datName = LastPart(datPath);
    const std::string catName = LastPart(catPath);

    // Read and write: a data file that cannot be written is no archive to work on.
    zep::platform::File datFile;
    const bool datExists =
        zep::platform::OpenFileAt(own.get(), datName, zep::platform::OpenMode::kReadWrite,
                                  zep::platform::Links::kFollow, &datFile)
            .ok();
    datFile.Reset();
    if (!datExists && !create)
        return failed(CATERR_NODATFILE,
                      datPath + ": the data file cannot be opened for reading and writing");
    // A change in progress elsewhere finishes before the index is read, so index and data
    // file are seen in step.
    zep::cat::ArchiveLock lock;
    if (datExists) {
        if (Status locked = lock.Acquire(own.get(), datName, datPath,
                                         zep::cat::ArchiveLock::Mode::kShared, true);
            !locked.ok())
            return failed(CATERR_READCAT, locked.message());
    }
    zep::FileHandle cat = zep::FileHandle::OpenForReadingAt(own.get(), catName);
    if (!cat && !create)
        return failed(CATERR_NOCATFILE, catPath + ": the index file cannot be opened");

    if (cat && datExists) {
        zep::platform::EntryInfo dat;
        if (!zep::platform::InfoOf(lock.fd(), &dat).ok())
            return failed(CATERR_READCAT, datPath + ": the data file cannot be measured");
        int code = CATERR_NONE;
        if (!Keep(LoadIndex(cat.get(), catPath, dat.size, level, false, &code))) return code;
        m_fCatFile.Open(catPath, true);
        m_fDatFile.Open(datPath, true);
        adopt();
        if (level >= CATREAD_DATA) LoadDatFile();
        m_sLastErrorMessage.clear();
        return CATERR_NONE;
    }

    m_fCatFile.Open(catPath, true);
    m_fDatFile.Open(datPath, true);
    adopt();
    m_bCreate = true;
    m_bIndexKnown = false;
    m_indexBytes.clear();
    m_sLastErrorMessage.clear();
    return CATERR_CREATED;
}

Status CCatFile::LoadIndex(FILE* cat, const std::string& catPath, long long datLength, int level,
                           bool replace, int* code) {
    *code = CATERR_READCAT;
    const long long n = zep::BytesLeft(cat);
    if (n <= 0) {
        *code = CATERR_FILEEMPTY;
        return Status::IOError(catPath + ": the index file is empty");
    }
    if (n >= INT64_MAX - kIndexGroup)
        return Status::IOError(catPath + ": the index file is too large");
    const std::int64_t rounded =
        static_cast<std::int64_t>((n + kIndexGroup - 1) / kIndexGroup * kIndexGroup);
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[rounded + 1]);
    if (!buf)
        return Status::IOError(catPath + ": no memory to read the index file's " + String(n) +
                               " bytes");
    std::memset(buf.get(), 0, static_cast<size_t>(rounded) + 1);
    if (!zep::ReadInto(cat, buf.get(), static_cast<size_t>(n)))
        return Status::IOError(catPath + ": reading the index file failed");

    // The entries lie back to back in the data file: an index that needs more bytes than
    // it holds (or a negative size) was cut or altered, and nothing read from it would
    // be right. The text ends at the first NUL, as ReadFiles reads it.
    std::string text(reinterpret_cast<const char*>(buf.get()), static_cast<size_t>(n));
    DecryptData(reinterpret_cast<unsigned char*>(text.data()), text.size());
    text.resize(std::strlen(text.c_str()));
    std::int64_t needed = 0;
    Status wrong;
    zep::cat::ForEachIndexEntry(text, [&](const String& name, std::int64_t size, int line) {
        if (size < 0) {
            wrong = Status::Corruption(catPath + ": index line " + String(line) + ": entry " +
                                       Quoted(name) + ": size " + String(size) + " is negative");
            return false;
        }
        needed = AddClamped(needed, size);
        return true;
    });
    if (wrong.ok() && needed > datLength)
        wrong = Status::Corruption(catPath + ": the index needs " + String(needed) +
                                   " bytes, the data file holds " + String(datLength));
    if (!wrong.ok()) {
        *code = CATERR_MISMATCH;
        return wrong;
    }

    if (replace) {
        m_lFiles.Clear();
        if (m_index) m_index->lines.clear();
    }
    std::string raw(reinterpret_cast<const char*>(buf.get()), static_cast<size_t>(n));
    RemoveData();
    m_sData = std::move(buf);
    m_lSize = rounded;
    if (level != CATREAD_RAW) {
        DecryptData();
        m_sData[n] = 0;
        ReadFiles();
    }
    RememberIndex(std::move(raw));
    *code = CATERR_NONE;
    return Status::OK();
}

void CCatFile::RememberIndex(std::string bytes) {
    m_bIndexKnown = true;
    m_indexBytes = std::move(bytes);
}

bool CCatFile::ReadFiles() {
    if (!m_sData) return true;
    // The text ends at the first NUL; Open puts one behind the bytes it read.
    const std::string_view text(reinterpret_cast<const char*>(m_sData.get()));
    std::int64_t offset = 0;
    return zep::cat::ForEachIndexEntry(text, [&](const String& name, std::int64_t size, int line) {
        auto* entry = new (std::nothrow) SInCatFile;
        if (!entry) return false;
        entry->Size = size;
        entry->FileName = name;
        entry->Offset = offset;
        offset = AddClamped(offset, entry->Size);
        m_lFiles.Adopt(entry);
        if (m_index) m_index->lines[entry] = line;
        return true;
    });
}

bool CCatFile::DecryptData(unsigned char* data, std::uint64_t size) {
    if (!data) return size == 0;
    // The key depends on the position alone, so the same pass scrambles and unscrambles.
    for (std::uint64_t x = 0; x < size; ++x)
        data[x] ^= static_cast<unsigned char>((x + 256 - kScrambleShift) & 0xFF);
    return true;
}

bool CCatFile::DecryptData() {
    return DecryptData(m_sData.get(), static_cast<std::uint64_t>(m_lSize));
}

void CCatFile::RemoveData() {
    m_sData.reset();
    m_lSize = 0;
}

// ---------------------------------------------------------------------------
// Finding and reading entries

SInCatFile* CCatFile::FindData(String name) {
    if (m_lFiles->empty()) return nullptr;
    const String key = zep::ToForwardSlashes(name);
    if (m_index) return m_index->byName.Find(m_lFiles.list(), key);
    for (CListNode<SInCatFile>* n = m_lFiles->Front(); n; n = n->next)
        if (zep::CatEntryKey(n->data) == key) return n->data;
    return nullptr;
}

Status CCatFile::ReadEntry(const SInCatFile* entry, std::unique_ptr<unsigned char[]>* data) {
    data->reset();
    if (!entry) return Status::NotFound("no entry given");
    // The index may lie: the entry's range is checked against what the data file
    // really holds before anything is allocated.
    if (entry->Offset < 0 || entry->Size < 0)
        return Status::Corruption(Range(entry->Size, entry->Offset) + " is negative")
            .In(Where(entry));
    const std::string datPath = m_fDatFile.GetPath();
    // No change elsewhere moves the bytes while they are read, and they are read through
    // the descriptor that holds the lock.
    zep::cat::ArchiveLock lock;
    if (Status locked = Lock(&lock, false, true); !locked.ok()) return locked;
    zep::platform::File readFile;
    (void)zep::platform::Duplicate(lock.fd(), &readFile);
    zep::FileHandle dat(readFile ? zep::platform::StreamOf(std::move(readFile), "rb") : nullptr);
    if (!dat) return Status::IOError(datPath + ": the data file cannot be opened for reading");
    const long long length = zep::BytesLeft(dat.get());
    if (length < 0) return Status::IOError(datPath + ": the data file cannot be measured");
    if (entry->Offset > length || entry->Size > length - entry->Offset)
        return Status::Corruption(Range(entry->Size, entry->Offset) +
                                  " runs past the data file's " + String(length) + " bytes")
            .In(Where(entry));
    if (!zep::platform::Seek(dat.get(), static_cast<std::int64_t>(entry->Offset), SEEK_SET) ||
        !(*data = zep::ReadExact(dat.get(), static_cast<size_t>(entry->Size))))
        return Status::IOError(datPath + ": reading " + Range(entry->Size, entry->Offset) +
                               " failed")
            .In(Where(entry));
    return Status::OK();
}

unsigned char* CCatFile::ReadData(SInCatFile* entry, std::uint64_t* size) {
    if (size) *size = 0;
    std::unique_ptr<unsigned char[]> data;
    if (!Keep(ReadEntry(entry, &data))) return nullptr;
    if (size) *size = static_cast<std::uint64_t>(entry->Size);
    return data.release();
}

unsigned char* CCatFile::ReadData(String name, std::uint64_t* size) {
    if (size) *size = 0;
    if (m_fDatFile.GetPath().empty()) {
        Keep(Status::NotFound("no archive is open"));
        return nullptr;
    }
    SInCatFile* entry = FindData(name);
    if (!entry) {
        Keep(Status::NotFound(Quoted(name) + ": no such entry in " + m_fCatFile.GetPath()));
        return nullptr;
    }
    return ReadData(entry, size);
}

bool CCatFile::ReadFileToData(SInCatFile* entry) {
    if (!entry) return Keep(Status::NotFound("no entry given"));
    std::unique_ptr<unsigned char[]> data;
    const Status read = ReadEntry(entry, &data);
    delete[] entry->Data;
    entry->Data = data.release();
    return Keep(read);
}

bool CCatFile::ReadFileToData(String name) {
    SInCatFile* entry = FindData(name);
    if (!entry) return Keep(Status::NotFound(Quoted(name) + ": no such entry in the archive"));
    return ReadFileToData(entry);
}

bool CCatFile::LoadDatFile() {
    const std::string datPath = m_fDatFile.GetPath();
    if (datPath.empty()) return Keep(Status::NotFound("no archive is open"));
    zep::FileHandle dat = zep::FileHandle::OpenForReadingAt(m_folderFd, m_fDatFile.GetFileName());
    if (!dat)
        return Keep(Status::IOError(datPath + ": the data file cannot be opened for reading"));
    const long long length = zep::BytesLeft(dat.get());
    if (length < 0) return Keep(Status::IOError(datPath + ": the data file cannot be measured"));
    Status first;  // the first entry that could not be loaded
    for (CListNode<SInCatFile>* n = m_lFiles->Front(); n; n = n->next) {
        SInCatFile* entry = n->data;
        delete[] entry->Data;
        entry->Data = nullptr;
        // Entries lie back to back, so for a sound archive this reads on where the
        // previous entry ended; a range the data file does not hold stays unloaded.
        if (entry->Offset < 0 || entry->Size < 0 || entry->Offset > length ||
            entry->Size > length - entry->Offset ||
            !zep::platform::Seek(dat.get(), static_cast<std::int64_t>(entry->Offset), SEEK_SET)) {
            if (first.ok())
                first =
                    Status::Corruption(Range(entry->Size, entry->Offset) +
                                       " runs past the data file's " + String(length) + " bytes")
                        .In(Where(entry));
            continue;
        }
        std::unique_ptr<unsigned char[]> buf(
            new (std::nothrow) unsigned char[static_cast<size_t>(entry->Size) + 1]);
        if (!buf || !zep::ReadInto(dat.get(), buf.get(), static_cast<size_t>(entry->Size))) {
            if (first.ok())
                first = Status::IOError(datPath + ": reading " + Range(entry->Size, entry->Offset) +
                                        " failed")
                            .In(Where(entry));
            continue;
        }
        buf[entry->Size] = 0;
        entry->Data = buf.release();
    }
    return Keep(first);
}

unsigned char* CCatFile::UnpackFile(SInCatFile* entry, std::uint64_t* size) {
    if (size) *size = 0;
    if (!entry || !entry->Data || entry->Size < 0) return nullptr;
    zep::Bytes plain = Unpacked(entry);
    if (size && plain) *size = static_cast<std::uint64_t>(plain.size());
    return plain.Release();
}

Status CCatFile::Extract(const String& name, const String& dir) {
    // Neither the caller's name nor the stored one may lead out of the folder.
    String outPath;
    if (!zep::SafeJoin(dir, name, &outPath)) {
        m_iError = CATERR_CANTWRITE;
        return Status::InvalidArgument(Quoted(name) + ": the name leads outside " + dir);
    }
    SInCatFile* entry = FindData(name);
    if (!entry) {
        m_iError = CATERR_NOFILE;
        return Status::NotFound(Quoted(name) + ": no such entry in " + m_fCatFile.GetPath());
    }
    if (!zep::IsSafeRelativePath(entry->FileName)) {
        m_iError = CATERR_CANTWRITE;
        return Status::InvalidArgument("the stored name leads outside " + dir).In(Where(entry));
    }
    if (const std::string why = zep::PlaceRefusal(name); !why.empty()) {
        m_iError = CATERR_CANTWRITE;
        return Status::InvalidArgument("its place cannot be made here: " + why).In(Where(entry));
    }
    std::unique_ptr<unsigned char[]> stored;
    const Status read = ReadEntry(entry, &stored);
    delete[] entry->Data;
    entry->Data = stored.release();
    if (!read.ok()) {
        m_iError = CATERR_CANTREAD;
        return read;
    }
    const zep::Bytes plain = Unpacked(entry);
    if (!plain) {
        m_iError = CATERR_CANTREAD;
        return Status::Corruption("the PCK data is damaged and cannot be unpacked")
            .In(Where(entry));
    }
    // The folders on the way are made and checked here, so that a folder that cannot be
    // made, or a link out of `dir`, is told apart from a file that cannot be written.
    const std::string relative = zep::ToForwardSlashes<std::string>(name);
    const size_t slash = relative.rfind('/');
    zep::UniqueFd folder;
    if (Status opened = zep::OpenFolderBeneath(
            dir, slash == std::string::npos ? std::string() : relative.substr(0, slash),
            m_bFollowLinks, &folder);
        !opened.ok()) {
        m_iError = CATERR_CANTCREATEDIR;
        m_bRefusedLink = opened.code() == Status::Code::kRefused;
        return opened;
    }
    // The whole file appears under its name, or nothing does; a link in its place is
    // replaced, not written through. It is written through the folder that was checked.
    if (Status written = zep::WriteWholeFileAt(
            folder.get(), slash == std::string::npos ? relative : relative.substr(slash + 1),
            outPath, plain.data(), plain.size());
        !written.ok()) {
        m_iError = CATERR_CANTWRITE;
        return written;
    }
    m_iError = CATERR_NONE;
    return Status::OK();
}

bool CCatFile::ExtractFile(String name, String dir) {
    m_bRefusedLink = false;
    if (m_lFiles->empty()) return Keep(Status::NotFound("the archive holds no entries"));
    return Keep(Extract(name, dir));
}

int CCatFile::ExtractFiles(const std::vector<String>& names, String dir,
                           const std::function<void(const String&, bool)>& done) {
    int failures = 0;
    zep::CommitBatch batch;
    for (const String& name : names) {
        SInCatFile* entry = FindData(name);
        const bool held = entry && entry->Data;
        bool ok;
        {
            zep::CommitBatch::Use use(&batch);
            ok = ExtractFile(name, dir);
        }
        if (!ok) ++failures;
        if (done) done(name, ok);
        if (entry && !held) {
            delete[] entry->Data;
            entry->Data = nullptr;
        }
    }
    if (!batch.Finish()) {
        Keep(Status::IOError(dir + ": the files written could not be synced to the disk and "
                                   "put in place"));
        return static_cast<int>(names.size());
    }
    return failures;
}

String CCatFile::GetErrorString() const {
    switch (m_iError) {
        case CATERR_NONE:
            return "";
        case CATERR_NODATFILE:
            return "Unable to open Dat file";
        case CATERR_NOCATFILE:
            return "Unable to open Cat file";
        case CATERR_FILEEMPTY:
            return "Cat file is empty";
        case CATERR_READCAT:
            return "Unable to read from cat file";
        case CATERR_DECRYPT:
            return "Unable to decrypt cat file";
        case CATERR_MISMATCH:
            return "File size mismatch with Dat file";
        case CATERR_NOFILE:
            return "Unable to find file in archive";
        case CATERR_CANTREAD:
            return "Unable to read file in archive";
        case CATERR_CANTCREATEDIR:
            return "Unable to create destiantion directory";
        case CATERR_CANTWRITE:
            return "Unable to write to destiantion file";
        default:
            return "Invalid";
    }
}

// ---------------------------------------------------------------------------
// Extension tests

bool CCatFile::CheckPackedExtension(String name) {
    const String ext = ExtensionOf(name);
    return ext == "pck" || ext == "pbb" || ext == "pbd";
}

bool CCatFile::CheckExtensionPck(String name) {
    const String ext = ExtensionOf(name);
    return ext == "xml" || ext == "txt" || ext == "bob" || ext == "bod";
}

String CCatFile::PckChangeExtension(String name) {
    CFileIO f(name);
    const String ext = f.GetFileExtension().lower();
    if (ext == "txt" || ext == "xml") return f.ChangeFileExtension("pck");
    if (ext == "bob") return f.ChangeFileExtension("pbb");
    if (ext == "bod") return f.ChangeFileExtension("pbd");
    return name;
}
