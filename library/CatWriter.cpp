// CCatFile, changing an archive: appending bytes, files from disk and entries of other
// archives, removing entries, and rewriting the index after each change, so that data
// file, entries and index file stay in step.

#include <sys/stat.h>

#include <climits>
#include <new>
#include <string>

#include "CatFile.h"
#include "CatInternal.h"
#include "IOUtil.h"
#include "Status.h"

using zep::Status;
using zep::cat::AddClamped;
using zep::cat::Quoted;
using zep::cat::Range;

namespace {

// Places inside another archive are written "archive path::entry name".
constexpr const char kArchiveSeparator[] = "::";

}  // namespace

// ---------------------------------------------------------------------------
// Changing the archive

bool CCatFile::WriteCatFile() {
    return Keep(WriteIndex(false));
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
    if (!m_fCatFile.WriteData(text.data(), text.size()))
        return Status::IOError(m_fCatFile.GetPath() + ": the index file cannot be written");
    return Status::OK();
}

long CCatFile::EndOffset() {
    CListNode<SInCatFile>* last = m_lFiles->Back();
    return last ? AddClamped(last->data->Offset, last->data->Size) : 0;
}

Status CCatFile::PrepareNewData() {
    // A data file without an index holds bytes nobody records; the new archive's
    // first entry starts at offset 0, so those bytes go.
    if (!m_bCreate || !m_fDatFile.Exists()) return Status::OK();
    if (!m_fDatFile.WriteData("", 0))
        return Status::IOError(m_fDatFile.GetPath() +
                               ": emptying the data file left without an index failed");
    return Status::OK();
}

Status CCatFile::AddEntry(const String& name, long size, long offset) {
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

Status CCatFile::AppendEntry(const String& name, const unsigned char* data, unsigned long size) {
    if (size > static_cast<unsigned long>(LONG_MAX))
        return Status::InvalidArgument(Quoted(name) + ": " + String(size) +
                                       " bytes are too many for an archive entry");
    if (Status prepared = PrepareNewData(); !prepared.ok()) return prepared;
    const long offset = EndOffset();
    if (!m_fDatFile.AppendData(reinterpret_cast<const char*>(data), size))
        return Status::IOError(m_fDatFile.GetPath() + ": appending " + String(size) +
                               " bytes for " + Quoted(name) + " failed");
    return AddEntry(name, static_cast<long>(size), offset);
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
    if (!m_fDatFile.TruncateFile(static_cast<unsigned long>(entry->Offset),
                                 static_cast<unsigned long>(entry->Size)))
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
    return Keep(Remove(entry));
}

bool CCatFile::RemoveFile(String name) {
    SInCatFile* entry = FindData(name);
    if (!entry) {
        m_iError = CATERR_NOFILE;
        return Keep(Status::NotFound(Quoted(name) + ": no such entry in the archive"));
    }
    return RemoveFile(entry);
}

Status CCatFile::Append(const unsigned char* data, unsigned long size, String name, bool pack) {
    if (!m_bCreate && !m_fCatFile.Exists())
        return Status::NotFound(m_fCatFile.GetPath() + ": the index file is gone");
    if (!data || size == 0) return Status::InvalidArgument(Quoted(name) + ": nothing to append");
    if (Status removed = RemoveExisting(name); !removed.ok()) return removed;

    const bool packIt =
        ((pack && CheckExtensionPck(name)) || CheckPackedExtension(name)) && !IsDataPCK(data, size);
    if (!packIt) return AppendEntry(name, data, size);
    name = PckChangeExtension(name);
    if (Status removed = RemoveExisting(name); !removed.ok()) return removed;
    unsigned long count = 0;
    std::unique_ptr<unsigned char[]> packed(
        PCKData(const_cast<unsigned char*>(data), size, &count));
    if (!packed)
        return Status::IOError(Quoted(name) + ": packing " + String(size) +
                               " bytes as PCK data failed");
    return AppendEntry(name, packed.get(), count);
}

bool CCatFile::AppendData(unsigned char* data, unsigned long size, String name, bool pack) {
    return Keep(Append(data, size, name, pack));
}

bool CCatFile::AddData(String catPath, unsigned char* data, unsigned long size, String name,
                       bool pack, bool create) {
    const int rc = Open(catPath, CATREAD_INDEX, create);
    if (rc != CATERR_NONE && rc != CATERR_CREATED) return false;
    return AppendData(data, size, name, pack);
}

Status CCatFile::AppendFromDisk(const String& source, String name, bool pack) {
    CFileIO src(source);
    // Only a regular file has contents to copy (a folder also opens for reading).
    struct stat st;
    if (!src.Exists() || stat(src.GetPath().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Status::NotFound(src.GetPath() + ": not a readable file");
    if (Status removed = RemoveExisting(name); !removed.ok()) return removed;

    const bool packWanted = (pack && CheckExtensionPck(source)) || CheckPackedExtension(name);
    if (packWanted) {
        name = PckChangeExtension(name);
        if (Status removed = RemoveExisting(name); !removed.ok()) return removed;
        unsigned long plainSize = 0;
        std::unique_ptr<unsigned char[]> plain(src.ReadToData(&plainSize));
        if (!plain && src.ReadFileSize() != 0)
            return Status::IOError(src.GetPath() + ": cannot be read");
        // Data that is PCK already is copied as it is, below.
        if (!IsDataPCK(plain.get(), plainSize)) {
            unsigned long count = 0;
            std::unique_ptr<unsigned char[]> packed(PCKData(plain.get(), plainSize, &count));
            if (!packed) return Status::IOError(src.GetPath() + ": packing it as PCK data failed");
            return AppendEntry(name, packed.get(), count);
        }
    }

    if (Status prepared = PrepareNewData(); !prepared.ok()) return prepared;
    const long offset = EndOffset();
    // The data file's growth is the entry's size, so a source that changes while it
    // is copied still leaves the index in step with the data.
    CFileIO dat(m_fDatFile.GetPath());
    const long before = dat.GetFileSize();
    if (!m_fDatFile.AppendFile(src.GetPath()))
        return Status::IOError(m_fDatFile.GetPath() + ": appending " + src.GetPath() + " failed");
    const long after = dat.ReadFileSize();
    if (after < before)
        return Status::IOError(m_fDatFile.GetPath() + ": shrank while " + src.GetPath() +
                               " was appended");
    return AddEntry(name, after - before, offset);
}

bool CCatFile::AppendFile(String source, String name, bool pack) {
    if (!m_bCreate && !m_fCatFile.Exists())
        return Keep(Status::NotFound(m_fCatFile.GetPath() + ": the index file is gone"));
    const size_t sep = source.find(kArchiveSeparator);
    if (sep != std::string::npos)
        return WriteFromCat(String(source.substr(0, sep)), String(source.substr(sep + 2)));
    return Keep(AppendFromDisk(source, name, pack));
}

Status CCatFile::CopyFromCat(const String& catPath, const String& name) {
    CCatFile other;
    if (other.Open(catPath, CATREAD_INDEX, false) != CATERR_NONE)
        return Status::IOError(other.GetLastErrorMessage());
    SInCatFile* source = other.FindData(name);
    if (!source) return Status::NotFound(Quoted(name) + ": no such entry in " + catPath);
    std::unique_ptr<unsigned char[]> data;
    if (Status read = other.ReadEntry(source, &data); !read.ok()) return read;

    // The bytes are copied as stored, neither unpacked nor packed.
    if (SInCatFile* old = FindData(name)) {
        if (Status removed = Remove(old); !removed.ok()) return removed;
    } else {
        m_iError = CATERR_NOFILE;
    }
    return AppendEntry(name, data.get(), static_cast<unsigned long>(source->Size));
}

bool CCatFile::WriteFromCat(String catPath, String name) {
    return Keep(CopyFromCat(catPath, name));
}
