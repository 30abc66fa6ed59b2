// CCatFile, changing an archive: appending bytes, files from disk and entries of other
// archives, removing entries, and rewriting the index after each change, so that data
// file, entries and index file stay in step.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "CatFile.h"
#include "CatInternal.h"
#include "IOUtil.h"
#include "Platform.h"
#include "PlatformStreams.h"
#include "SafeWrite.h"
#include "Status.h"

using zep::Status;
using zep::cat::AddClamped;
using zep::cat::Quoted;
using zep::cat::Range;

namespace {

// Places inside another archive are written "archive path::entry name".
constexpr const char kArchiveSeparator[] = "::";

// An entry's name is a place below the folder it is extracted to, and a line of the index:
// it follows the path rule, so that it never leads out of that folder and no control byte
// breaks the index into other lines.
Status CheckEntryName(const String& name) {
    if (!zep::IsSafeTarget(name) || name.find(kArchiveSeparator) != std::string::npos)
        return Status::InvalidArgument(Quoted(name) +
                                       ": not a name an archive entry may have (it holds a "
                                       "control byte or an empty part, or leads outside a folder)");
    // The index splits a line at blanks and joins the name's parts again with one, so a
    // blank at either end, or two in a row, would read back as another name.
    if (name.front() == ' ' || name.back() == ' ' || name.find("  ") != std::string::npos)
        return Status::InvalidArgument(Quoted(name) +
                                       ": a blank at either end or two blanks in a row, which "
                                       "the archive's index cannot carry");
    return Status::OK();
}

}  // namespace

// ---------------------------------------------------------------------------
// Changing the archive

template <class F>
bool CCatFile::Change(F change) {
    m_bRefusedLink = false;
    zep::cat::ArchiveLock lock;
    bool reloaded = false;
    Status status = BeginChange(&lock, &reloaded);
    if (status.ok()) {
        m_datFd = lock.fd();
        status = change(reloaded);
        m_datFd = -1;
    }
    return Keep(status);
}

bool CCatFile::WriteCatFile() {
    m_bRefusedLink = false;
    if (m_bCreate || m_lFiles->empty()) return Keep(WriteIndex(false));
    zep::cat::ArchiveLock lock;
    Status locked = Lock(&lock, true, m_bFollowLinks);
    m_bRefusedLink = locked.code() == Status::Code::kRefused;
    return Keep(locked.ok() ? WriteIndex(false) : locked);
}

Status CCatFile::WriteIndex(bool allowEmpty) {
    if (m_bCreate)
        return Status::InvalidArgument(
            "the archive is new: its index is written with the first entry");
    if (m_lFiles->empty() && !allowEmpty)
        return Status::NotFound("the archive holds no entries to index");
    String text = m_fCatFile.GetFileName() + "\n";
    for (CListNode<SInCatFile>* n = m_lFiles->Front(); n; n = n->next)
        text += n->data->FileName + " " + String(n->data->Size) + "\n";
    DecryptData(reinterpret_cast<unsigned char*>(text.data()), text.size());
    if (!zep::WriteWholeFileAt(m_folderFd, m_fCatFile.GetFileName(), m_fCatFile.GetPath(),
                               text.data(), text.size())
             .ok())
        return Status::IOError(m_fCatFile.GetPath() + ": the index file cannot be written");
    RememberIndex(std::move(text));
    return Status::OK();
}

std::int64_t CCatFile::EndOffset() {
    CListNode<SInCatFile>* last = m_lFiles->Back();
    return last ? AddClamped(last->data->Offset, last->data->Size) : 0;
}

Status CCatFile::BeginChange(zep::cat::ArchiveLock* lock, bool* reloaded) {
    if (reloaded) *reloaded = false;
    const std::string datPath = m_fDatFile.GetPath();
    const std::string catPath = m_fCatFile.GetPath();
    if (datPath.empty()) return Status::NotFound("no archive is open");
    if (Status locked = Lock(lock, true, m_bFollowLinks); !locked.ok()) {
        m_bRefusedLink = locked.code() == Status::Code::kRefused;
        return locked;
    }
    zep::platform::EntryInfo dat;
    if (!zep::platform::InfoOf(lock->fd(), &dat).ok())
        return Status::IOError(datPath + ": the data file cannot be measured");

    // Another program changed the index since it was read (or made the archive this one
    // was about to create): its entries are the ones to build on. The bytes are compared,
    // not the file's identity: an index renamed into place may get the inode that our own
    // last index had.
    Status opened;
    zep::FileHandle cat =
        zep::FileHandle::OpenForReadingAt(m_folderFd, m_fCatFile.GetFileName(), &opened);
    if (!cat && opened.code() != Status::Code::kNotFound)
        return Status::IOError(catPath + ": the index file cannot be opened");
    if (cat) {
        size_t n = 0;
        const std::unique_ptr<unsigned char[]> now = zep::ReadRest(cat.get(), &n);
        const bool same = m_bIndexKnown && now && n == m_indexBytes.size() &&
                          std::memcmp(now.get(), m_indexBytes.data(), n) == 0;
        if (!same) {
            int code = CATERR_NONE;
            if (!zep::platform::Seek(cat.get(), 0, SEEK_SET))
                return Status::IOError(catPath + ": the index file cannot be read");
            if (Status loaded = LoadIndex(cat.get(), catPath, dat.size, CATREAD_INDEX, true, &code);
                !loaded.ok())
                return loaded;
            m_bCreate = false;
            if (reloaded) *reloaded = true;
        }
    }

    // A data file without an index holds bytes nobody records; the new archive's first
    // entry starts at offset 0, so those bytes go. Behind the last entry of an existing
    // archive lie only bytes of an append that was interrupted: they go too, so that the
    // next entry starts where the index says.
    std::int64_t end = 0;
    if (!m_bCreate)
        for (CListNode<SInCatFile>* n = m_lFiles->Front(); n; n = n->next)
            if (n->data->Offset >= 0 && n->data->Size >= 0)
                end = std::max(end, AddClamped(n->data->Offset, n->data->Size));
    if (dat.size < end)
        return Status::Corruption(catPath + ": the index needs " + String(end) +
                                  " bytes, the data file holds " + String(dat.size));
    if (dat.size > end && !zep::platform::Truncate(lock->fd(), end).ok())
        return Status::IOError(datPath + ": cutting the data file back to " + String(end) +
                               " bytes failed");
    return Status::OK();
}

Status CCatFile::AddEntry(const String& name, std::int64_t size, std::int64_t offset) {
    m_bCreate = false;
    auto* entry = new (std::nothrow) SInCatFile;
    if (!entry) return Status::IOError(Quoted(name) + ": no memory to record the entry");
    entry->FileName = name;
    entry->Size = size;
    entry->Offset = offset;
    m_lFiles.Adopt(entry);
    if (m_index) {
        m_index->lines.erase(entry);  // not read from the index file
        m_index->byName.Appended(m_lFiles.list(), entry);
    }
    return WriteIndex(false);
}

Status CCatFile::PutAtEnd(const std::function<Status(zep::platform::Native fd, std::int64_t offset,
                                                     long long* written)>& put,
                          std::int64_t* offset, std::int64_t* written) {
    *offset = EndOffset();
    *written = 0;
    // Written through the locked data file, which BeginChange cut to `offset`; bytes of a
    // failed write are cut off again.
    long long count = 0;
    Status status = put(m_datFd, *offset, &count);
    if (status.ok() && (count < 0 || count > INT64_MAX - *offset))
        status = Status::InvalidArgument(String(count) +
                                         " bytes are too many for an archive entry at offset " +
                                         String(*offset));
    if (!status.ok()) {
        // Should the cut fail, the bytes stay behind the last entry, where the next change
        // cuts them off.
        (void)zep::platform::Truncate(m_datFd, *offset);
        return status;
    }
    *written = static_cast<std::int64_t>(count);
    return Status::OK();
}

Status CCatFile::AppendEntry(const String& replaced, const String& name, const unsigned char* data,
                             std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(INT64_MAX))
        return Status::InvalidArgument(Quoted(name) + ": " + String(size) +
                                       " bytes are too many for an archive entry");
    std::int64_t offset = 0, written = 0;
    if (Status put = PutAtEnd(
            [&](zep::platform::Native fd, std::int64_t at, long long* count) {
                if (!zep::WriteAllAt(fd, data, size, at))
                    return Status::IOError(m_fDatFile.GetPath() + ": appending " + String(size) +
                                           " bytes for " + Quoted(name) + " failed");
                *count = static_cast<long long>(size);
                return Status::OK();
            },
            &offset, &written);
        !put.ok())
        return put;
    return ReplaceWithAppended(replaced, name, written);
}

Status CCatFile::ReplaceWithAppended(const String& replaced, const String& stored,
                                     std::int64_t written) {
    // The new bytes move down with the rest as the entries they replace are cut out.
    Status removed = RemoveExisting(replaced);
    if (removed.ok() && stored != replaced) removed = RemoveExisting(stored);
    if (!removed.ok()) {
        // Should the cut fail, the bytes stay behind the last entry, where the next change
        // cuts them off.
        (void)zep::platform::Truncate(m_datFd, EndOffset());
        return removed;
    }
    return AddEntry(stored, written, EndOffset());
}

Status CCatFile::Remove(SInCatFile* entry) {
    if (m_bCreate) return Status::InvalidArgument("the archive is new and holds no entries yet");
    if (m_lFiles->empty()) return Status::NotFound("the archive holds no entries");
    if (!entry) return Status::NotFound("no entry given");
    CListNode<SInCatFile>* node = m_lFiles->Front();
    while (node && node->data != entry) node = node->next;
    if (!node)
        return Status::NotFound(Quoted(entry->FileName) + " is not an entry of this archive");
    if (entry->Offset < 0 || entry->Size < 0)
        return Status::Corruption(Range(entry->Size, entry->Offset) + " is negative")
            .In(Where(entry));
    // Cut through the descriptor that holds the lock, not by the path again.
    if (!zep::CutRangeAt(m_datFd, entry->Offset, entry->Size))
        return Status::IOError(m_fDatFile.GetPath() + ": cutting out " +
                               Range(entry->Size, entry->Offset) + " failed")
            .In(Where(entry));
    for (CListNode<SInCatFile>* n = node->next; n; n = n->next) n->data->Offset -= entry->Size;
    if (m_index) m_index->lines.erase(entry);
    m_lFiles.Release(entry);
    // An archive emptied this way is recorded by the first index line alone.
    return WriteIndex(true);
}

Status CCatFile::RemoveExisting(const String& name) {
    if (SInCatFile* old = FindData(name)) return Remove(old);
    return Status::OK();
}

bool CCatFile::RemoveFile(SInCatFile* entry) {
    if (m_bCreate || m_lFiles->empty() || !entry) return Keep(Remove(entry));
    const String name = entry->FileName;
    return Change([&](bool reloaded) -> Status {
        // Entries read anew are other objects: the one asked for is found again by name.
        if (reloaded && !(entry = FindData(name)))
            return Status::NotFound(Quoted(name) + ": no such entry in the archive");
        return Remove(entry);
    });
}

bool CCatFile::RemoveFile(String name) {
    SInCatFile* entry = FindData(name);
    if (!entry) {
        m_iError = CATERR_NOFILE;
        return Keep(Status::NotFound(Quoted(name) + ": no such entry in the archive"));
    }
    return RemoveFile(entry);
}

Status CCatFile::Append(const unsigned char* data, std::uint64_t size, String name, bool pack) {
    const bool packIt =
        ((pack && CheckExtensionPck(name)) || CheckPackedExtension(name)) && !IsDataPCK(data, size);
    if (!packIt) return AppendEntry(name, name, data, size);
    const String stored = PckChangeExtension(name);
    std::uint64_t count = 0;
    std::unique_ptr<unsigned char[]> packed(
        PCKData(const_cast<unsigned char*>(data), size, &count));
    if (!packed)
        return Status::IOError(Quoted(stored) + ": packing " + String(size) +
                               " bytes as PCK data failed");
    return AppendEntry(name, stored, packed.get(), count);
}

bool CCatFile::AppendData(unsigned char* data, std::uint64_t size, String name, bool pack) {
    if (!m_bCreate && !IndexExists())
        return Keep(Status::NotFound(m_fCatFile.GetPath() + ": the index file is gone"));
    if (!data || size == 0)
        return Keep(Status::InvalidArgument(Quoted(name) + ": nothing to append"));
    if (Status refused = CheckEntryName(name); !refused.ok()) return Keep(refused);
    return Change([&](bool) { return Append(data, size, name, pack); });
}

bool CCatFile::AddData(String catPath, unsigned char* data, std::uint64_t size, String name,
                       bool pack, bool create) {
    const int rc = Open(catPath, CATREAD_INDEX, create);
    if (rc != CATERR_NONE && rc != CATERR_CREATED) return false;
    return AppendData(data, size, name, pack);
}

Status CCatFile::AppendFromDisk(const String& source, String name, bool pack) {
    CFileIO src(source);
    // Only a regular file has contents to copy (a folder also opens for reading).
    zep::platform::EntryInfo st;
    if (!src.Exists() || !zep::platform::PathInfo(src.GetPath(), &st).ok() ||
        st.kind != zep::platform::EntryKind::kFile)
        return Status::NotFound(src.GetPath() + ": not a readable file");

    const bool packWanted = (pack && CheckExtensionPck(source)) || CheckPackedExtension(name);
    const String stored = packWanted ? PckChangeExtension(name) : name;
    if (packWanted) {
        std::uint64_t plainSize = 0;
        std::unique_ptr<unsigned char[]> plain(src.ReadToData(&plainSize));
        if (!plain && src.ReadFileSize() != 0)
            return Status::IOError(src.GetPath() + ": cannot be read");
        // Data that is PCK already is copied as it is, below.
        if (!IsDataPCK(plain.get(), plainSize)) {
            std::uint64_t count = 0;
            std::unique_ptr<unsigned char[]> packed(PCKData(plain.get(), plainSize, &count));
            if (!packed) return Status::IOError(src.GetPath() + ": packing it as PCK data failed");
            return AppendEntry(name, stored, packed.get(), count);
        }
    }

    // The bytes copied are the entry's size, so a source that changes while it is copied
    // still leaves the index in step with the data.
    zep::FileHandle in = zep::FileHandle::Open(src.GetPath(), "rb");
    std::int64_t offset = 0, written = 0;
    if (Status put = PutAtEnd(
            [&](zep::platform::Native fd, std::int64_t at, long long* copied) {
                if (!in || !zep::CopyToFdAt(in.get(), fd, at, copied) || *copied > INT64_MAX - at)
                    return Status::IOError(m_fDatFile.GetPath() + ": appending " + src.GetPath() +
                                           " failed");
                return Status::OK();
            },
            &offset, &written);
        !put.ok())
        return put;
    return ReplaceWithAppended(name, stored, written);
}

bool CCatFile::AppendFile(String source, String name, bool pack) {
    if (!m_bCreate && !IndexExists())
        return Keep(Status::NotFound(m_fCatFile.GetPath() + ": the index file is gone"));
    const size_t sep = source.find(kArchiveSeparator);
    if (sep != std::string::npos)
        return WriteFromCat(String(source.substr(0, sep)), String(source.substr(sep + 2)));
    if (Status refused = CheckEntryName(name); !refused.ok()) return Keep(refused);
    return Change([&](bool) { return AppendFromDisk(source, name, pack); });
}

namespace {

// The bytes of an entry appended piece by piece on their way onto the data file from `at`
// on: packed as PCK data when that is wanted and they are not PCK data already, which their
// first bytes tell (held back until there are enough). Bytes past `size` are refused.
class PieceSink {
  public:
    enum class Failure { kNone, kDisk, kPacking, kTooMany };

    PieceSink(zep::platform::Native fd, long long at, bool packWanted, std::uint64_t size)
        : m_fd(fd), m_at(at), m_packWanted(packWanted), m_size(size) {}

    bool Put(const unsigned char* data, size_t n) {
        if (m_failure != Failure::kNone) return false;
        if (n > m_size - m_received) return Fail(Failure::kTooMany);
        m_received += n;
        while (!m_decided && n > 0) {
            m_head[m_held++] = *data++;
            --n;
            if (m_held == sizeof m_head && !Decide()) return false;
        }
        return n == 0 || Forward(data, n);
    }

    // After the last byte: what was held back goes out and the packing ends.
    bool Finish() {
        if (m_failure != Failure::kNone || (!m_decided && !Decide())) return false;
        return !m_packer || m_packer->Finish() || Fail(Failure::kPacking);
    }

    bool packed() const { return m_packer != nullptr; }
    std::uint64_t received() const { return m_received; }
    long long written() const { return m_written; }
    Failure failure() const { return m_failure; }

  private:
    bool Fail(Failure why) {
        if (m_failure == Failure::kNone) m_failure = why;
        return false;
    }

    bool Decide() {
        m_decided = true;
        if (m_packWanted && !IsDataPCK(m_head, static_cast<std::uint64_t>(m_held))) {
            m_packer.reset(new (std::nothrow) zep::PckPacker(
                [this](const unsigned char* data, size_t n) { return Write(data, n); }));
            if (!m_packer) return Fail(Failure::kPacking);
        }
        return Forward(m_head, m_held);
    }

    bool Forward(const unsigned char* data, size_t n) {
        if (!m_packer) return Write(data, n);
        return m_packer->Add(data, n) || Fail(Failure::kPacking);
    }

    bool Write(const unsigned char* data, size_t n) {
        if (!zep::WriteAllAt(m_fd, data, n, m_at + m_written)) return Fail(Failure::kDisk);
        m_written += static_cast<long long>(n);
        return true;
    }

    zep::platform::Native m_fd;
    long long m_at;
    bool m_packWanted;
    std::uint64_t m_size;
    std::uint64_t m_received = 0;
    long long m_written = 0;
    unsigned char m_head[3];
    size_t m_held = 0;
    bool m_decided = false;
    std::unique_ptr<zep::PckPacker> m_packer;
    Failure m_failure = Failure::kNone;
};

}  // namespace

Status CCatFile::AppendFromStream(const String& name, std::uint64_t size,
                                  const std::function<bool(const PutBytes& put)>& write,
                                  bool pack) {
    const bool packWanted = (pack && CheckExtensionPck(name)) || CheckPackedExtension(name);
    const String datPath = m_fDatFile.GetPath();
    bool packed = false;
    std::int64_t offset = 0, written = 0;
    Status put = PutAtEnd(
        [&](zep::platform::Native fd, std::int64_t at, long long* count) {
            PieceSink sink(fd, at, packWanted, size);
            const bool wrote =
                write([&sink](const unsigned char* data, size_t n) { return sink.Put(data, n); });
            const bool whole = wrote && sink.received() == size;
            if (whole) sink.Finish();
            packed = sink.packed();
            *count = sink.written();
            switch (sink.failure()) {
                case PieceSink::Failure::kDisk:
                    return Status::IOError(datPath + ": appending " + Quoted(name) + " failed");
                case PieceSink::Failure::kPacking:
                    return Status::IOError(Quoted(name) + ": packing it as PCK data failed");
                case PieceSink::Failure::kTooMany:
                    return Status::Corruption(Quoted(name) + ": more than the stated " +
                                              String(size) + " bytes came");
                case PieceSink::Failure::kNone:
                    break;
            }
            if (!wrote) return Status::IOError(Quoted(name) + ": its bytes could not be written");
            if (!whole)
                return Status::Corruption(Quoted(name) + ": " + String(sink.received()) +
                                          " bytes came, " + String(size) + " were stated");
            return Status::OK();
        },
        &offset, &written);
    if (!put.ok()) return put;
    return ReplaceWithAppended(name, packed ? PckChangeExtension(name) : name, written);
}

bool CCatFile::AppendStream(String name, std::uint64_t size,
                            const std::function<bool(const PutBytes& put)>& write, bool pack) {
    if (!m_bCreate && !IndexExists())
        return Keep(Status::NotFound(m_fCatFile.GetPath() + ": the index file is gone"));
    if (size == 0 || !write)
        return Keep(Status::InvalidArgument(Quoted(name) + ": nothing to append"));
    if (Status refused = CheckEntryName(name); !refused.ok()) return Keep(refused);
    return Change([&](bool) { return AppendFromStream(name, size, write, pack); });
}

Status CCatFile::CopyFromCat(const String& catPath, const String& name) {
    if (Status refused = CheckEntryName(name); !refused.ok()) return refused;
    // The other archive is read before this one is locked: it may be this very archive.
    CCatFile other;
    if (other.Open(catPath, CATREAD_INDEX, false) != CATERR_NONE)
        return Status::IOError(other.GetLastErrorMessage());
    SInCatFile* source = other.FindData(name);
    if (!source) return Status::NotFound(Quoted(name) + ": no such entry in " + catPath);
    std::unique_ptr<unsigned char[]> data;
    if (Status read = other.ReadEntry(source, &data); !read.ok()) return read;
    const auto size = static_cast<std::uint64_t>(source->Size);

    m_bRefusedLink = false;
    zep::cat::ArchiveLock lock;
    if (Status begun = BeginChange(&lock); !begun.ok()) return begun;
    m_datFd = lock.fd();
    // The bytes are copied as stored, neither unpacked nor packed.
    if (!FindData(name)) m_iError = CATERR_NOFILE;
    const Status status = AppendEntry(name, name, data.get(), size);
    m_datFd = -1;
    return status;
}

bool CCatFile::WriteFromCat(String catPath, String name) {
    return Keep(CopyFromCat(catPath, name));
}
