// CMultiZepFile, reading: the multi-package file's header and values, and the services
// built on them: loading and parsing the contained packages, extracting and splitting
// them into package files, and adding packages from other files.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "7Decoder.h"
#include "Compression.h"
#include "IOUtil.h"
#include "MultiZepFile.h"
#include "PlatformStreams.h"
#include "SafeWrite.h"
#include "Status.h"
#include "TextUtil.h"

using zep::Status;

namespace {

// Marks one package of another multi-package: "multi-package path::entry name".
constexpr const char kEntrySeparator[] = "::";

// The values text only lists the contained packages; a text beyond this is not a listing
// but an attempt to make the reader inflate a bomb.
constexpr size_t kMaxValuesText = size_t{8} << 20;

// Offsets of the decoded size in an LZMA-alone header (little-endian, after the five
// property bytes).
constexpr int kLzmaSizeFirst = 5;
constexpr int kLzmaSizeLast = 12;

std::unique_ptr<SMultiZepFile> NewEntry() {
    return std::unique_ptr<SMultiZepFile>(new (std::nothrow) SMultiZepFile());
}

// Decodes the stored values block; false when it does not decode.
bool DecodeValues(const unsigned char* block, size_t n, uint32_t length, int compression,
                  String* text) {
    if (compression == COMPRESS_ZLIB) {
        if (length > kMaxValuesText) return false;
        std::unique_ptr<unsigned char[]> out;
        size_t produced = 0;
        if (!zep::UncompressZlib(block, n, length, &out, &produced)) return false;
        *text = String(reinterpret_cast<const char*>(out.get()), produced);
        return true;
    }
    if (compression == COMPRESS_LZMA) {
        // An unknown or larger declared size is lowered to the bound, which the decoder
        // then stops at; a stream that ends before it still decodes whole.
        if (n < kLzmaAloneHeaderSize) return false;
        std::vector<unsigned char> copy(block, block + n);
        uint64_t declared = 0;
        for (int i = kLzmaSizeLast; i >= kLzmaSizeFirst; --i) declared = (declared << 8) | copy[i];
        if (declared > kMaxValuesText) {
            uint64_t bound = kMaxValuesText;
            for (int i = kLzmaSizeFirst; i <= kLzmaSizeLast; ++i, bound >>= 8)
                copy[i] = static_cast<unsigned char>(bound);
        }
        std::uint64_t produced = 0;
        std::unique_ptr<unsigned char[]> out(
            LZMADecode_C(copy.data(), static_cast<std::uint64_t>(n), &produced, nullptr));
        if (!out) return false;
        *text = String(reinterpret_cast<const char*>(out.get()), produced);
        return true;
    }
    *text = String(reinterpret_cast<const char*>(block), n);
    return true;
}

std::string Span(std::int64_t size, std::int64_t offset) {
    return "size " + std::to_string(size) + " at offset " + std::to_string(offset);
}

// Opens the multi-package file at the start of an entry's bytes, which it must hold.
Status OpenAtEntry(const String& path, const SMultiZepFile* entry, zep::FileHandle* stream) {
    if (path.empty()) return Status::NotFound("no multi-package file was read");
    if (entry->Offset < 0) return Status::NotFound("it did not come from " + path);
    if (entry->Size < 0)
        return Status::Corruption("size " + std::to_string(entry->Size) + " is negative");
    *stream = zep::FileHandle::Open(path, "rb");
    if (!*stream) return Status::IOError(path + ": cannot be opened for reading");
    if (!zep::platform::Seek(stream->get(), static_cast<std::int64_t>(entry->Offset), SEEK_SET) ||
        zep::BytesLeft(stream->get()) < entry->Size)
        return Status::Corruption(Span(entry->Size, entry->Offset) + " runs past the end of " +
                                  path);
    return Status::OK();
}

// Reads an entry's complete package bytes from the stream, or nothing at all.
bool LoadEntry(FILE* stream, SMultiZepFile* entry) {
    if (entry->Size < 0) return false;
    std::unique_ptr<unsigned char[]> bytes =
        zep::ReadExact(stream, static_cast<size_t>(entry->Size));
    if (!bytes) return false;
    delete[] entry->Data;
    entry->Data = bytes.release();
    return true;
}

// Writes a package file under a name taken from a multi-package. Names that would lead
// outside the folder are refused; the file appears whole or not at all.
// A folder link on the way that leads outside `dir` is refused unless `followLinks`.
Status WriteEntryFile(const String& dir, const SMultiZepFile* entry, bool followLinks) {
    if (!entry->Data || entry->Size < 0) return Status::NotFound("its bytes are not loaded");
    String path;
    if (entry->FileName.empty() || !zep::SafeJoin(dir, entry->FileName, &path))
        return Status::InvalidArgument("the name leads outside " + dir);
    // Folders are not made: one that is not there fails the write, as it always did.
    const std::string name = zep::ToForwardSlashes<std::string>(entry->FileName);
    const size_t slash = name.rfind('/');
    zep::UniqueFd folder;
    const Status opened = zep::OpenFolderBeneath(
        dir, slash == std::string::npos ? std::string() : name.substr(0, slash), followLinks,
        &folder, false);
    // A refused link, or a name the path rule refuses, keeps its own message.
    if (opened.code() == Status::Code::kRefused || opened.code() == Status::Code::kInvalidArgument)
        return opened;
    if (!opened.ok()) return Status::IOError(path + ": cannot create a file in its folder");
    // Written through the folder that was checked, not by the path again.
    return zep::WriteWholeFileAt(folder.get(),
                                 slash == std::string::npos ? name : name.substr(slash + 1), path,
                                 entry->Data, static_cast<size_t>(entry->Size));
}

// The entry's package parsed into its Package object (created when missing), from the
// stream's position, which must hold the entry's Size bytes. The package reads through a
// view that ends with its own bytes, so sizes in it are checked against those alone and
// it can never load (or keep) the bytes of the packages after it.
Status ReadPackageAt(FILE* stream, SMultiZepFile* entry, int mode) {
    if (entry->Size < 0)
        return Status::Corruption("size " + std::to_string(entry->Size) + " is negative");
    if (zep::BytesLeft(stream) < entry->Size)
        return Status::Corruption("size " + std::to_string(entry->Size) + " runs past the end");
    zep::FileHandle view(zep::OpenRange(stream, entry->Size));
    if (!view) return Status::IOError("cannot read within its bytes");
    if (!entry->Package) entry->Package = new (std::nothrow) CZepFile();
    if (!entry->Package) return Status::IOError("no memory for its package");
    if (!entry->Package->ReadFile(view.get(), mode, nullptr)) {
        const std::string why = entry->Package->GetLastErrorMessage();
        return Status::Corruption("its package does not read" + (why.empty() ? "" : ": " + why));
    }
    return Status::OK();
}

// The same from the bytes the entry holds in memory.
Status ReadPackageFromData(SMultiZepFile* entry, int mode) {
    if (entry->Size <= 0) return Status::Corruption("it holds no bytes");
    zep::FileHandle stream(
        zep::platform::OpenMemoryReader(entry->Data, static_cast<size_t>(entry->Size)));
    if (!stream) return Status::IOError("cannot read its bytes");
    return ReadPackageAt(stream.get(), entry, mode);
}

}  // namespace

Status CMultiZepFile::Read(String path, bool loadData) {
    path = zep::ToForwardSlashes(path);
    zep::FileHandle stream = zep::FileHandle::Open(path, "rb");
    if (!stream) return Status::IOError(path + ": cannot be opened for reading");

    // A file that turns out to lie about its sizes leaves this multi-package as it was.
    const float oldVersion = m_fVersion;
    const int oldCompression = m_iDataCompression;
    const std::int64_t oldSize = m_lDataSize;
    const std::int64_t oldStored = m_lDataCompressedSize;
    const bool oldAllow = m_bAllowSelection;
    const String header = CBaseFile::GetEndOfLine(stream.get(), nullptr, false);
    // A header line that the end of the file cut off belongs to no whole file.
    if (feof(stream.get()))
        return Status::Corruption("header line: cut off by the end of the file").In(path);
    if (!ParseHeader(header)) {
        if (!(header.GetToken(1, ';') == MULTIZEP_MAGIC))
            return Status::Corruption("header line: not a multi-package header").In(path);
        return Status::NotSupported("header line: format version " +
                                    std::string(header.GetToken(2, ';')) +
                                    " is later than this reader's")
            .In(path);
    }
    const String oldName = m_sName;
    zep::COwningList<SMultiZepFile> old;
    old.list() = std::move(m_lFiles.list());
    auto fail = [&](const Status& why) {
        m_lFiles.Clear();
        m_lFiles.list() = std::move(old.list());
        m_sName = oldName;
        m_fVersion = oldVersion;
        m_iDataCompression = oldCompression;
        m_lDataSize = oldSize;
        m_lDataCompressedSize = oldStored;
        m_bAllowSelection = oldAllow;
        return why.In(path);
    };

    if (m_lDataCompressedSize < 0)
        return fail(Status::Corruption("header line: values size " +
                                       std::to_string(m_lDataCompressedSize) + " is negative"));
    if (m_lDataCompressedSize != 0) {
        uint32_t length = 0;
        if (!zep::ReadBE32(stream.get(), &length))
            return fail(Status::Corruption("values section: the file ends before its length"));
        const size_t stored = static_cast<size_t>(m_lDataCompressedSize);
        const long long left = zep::BytesLeft(stream.get());
        std::unique_ptr<unsigned char[]> block = zep::ReadExact(stream.get(), stored);
        if (!block)
            return fail(Status::Corruption("values section: stored size " + std::to_string(stored) +
                                           " runs past the " + std::to_string(left) +
                                           " bytes left"));
        String text;
        if (DecodeValues(block.get(), stored, length, m_iDataCompression, &text)) ReadValues(text);
    }

    // A negative size leaves every later package unplaceable.
    std::int64_t offset = zep::platform::Tell(stream.get());
    if (offset < 0) return fail(Status::IOError("cannot tell where the packages start"));
    for (CListNode<SMultiZepFile>* node = m_lFiles->Front(); node; node = node->next) {
        SMultiZepFile* e = node->data;
        if (e->Size < 0 || offset > INT64_MAX - e->Size)
            return fail(Status::Corruption(Describe(e) + ": " + Span(e->Size, offset) +
                                           (e->Size < 0 ? " is negative" : " is out of reach")));
        e->Offset = static_cast<std::int64_t>(offset);
        offset += e->Size;
    }
    if (loadData) {
        for (CListNode<SMultiZepFile>* node = m_lFiles->Front(); node; node = node->next)
            if (!LoadEntry(stream.get(), node->data))
                return fail(Status::Corruption(Describe(node->data) + ": " +
                                               Span(node->data->Size, node->data->Offset) +
                                               " runs past the end of the file"));
    }
    m_sFileName = path;
    return Status::OK();
}

bool CMultiZepFile::ReadFile(String path, bool loadData) {
    return Keep(Read(path, loadData));
}

Status CMultiZepFile::ReadPackage(SMultiZepFile* entry, int mode) {
    const bool member = Holds(entry);
    // Bytes held in memory are the entry's package; no file is needed for them.
    if (member && entry->Data) {
        const Status read = ReadPackageFromData(entry, mode);
        return read.ok() ? read : read.In(Describe(entry));
    }
    if (m_sFileName.empty()) return Status::NotFound("no multi-package file was read");
    // An entry of another multi-package: nothing to read here.
    if (!member) return Status::OK();
    zep::FileHandle stream;
    if (Status opened = OpenAtEntry(m_sFileName, entry, &stream); !opened.ok())
        return opened.In(Describe(entry));
    const Status read = ReadPackageAt(stream.get(), entry, mode);
    return read.ok() ? read : read.In(Describe(entry)).In(m_sFileName);
}

bool CMultiZepFile::ReadZep(SMultiZepFile* entry, int mode) {
    return Keep(ReadPackage(entry, mode));
}

bool CMultiZepFile::ReadAllZep(int mode) {
    if (m_sFileName.empty()) return Keep(Status::NotFound("no multi-package file was read"));
    Status first;  // the first package that did not read
    for (CListNode<SMultiZepFile>* node = m_lFiles->Front(); node; node = node->next) {
        if (node->data->Package) continue;
        if (Status read = ReadPackage(node->data, mode); !read.ok() && first.ok()) first = read;
    }
    return Keep(first);
}

Status CMultiZepFile::LoadBytes(SMultiZepFile* entry) {
    if (!entry) return Status::NotFound("no entry given");
    if (entry->Data) return Status::OK();
    if (!Holds(entry))
        return Status::NotFound("'" + entry->FileName + "' is not an entry of this multi-package");
    zep::FileHandle stream;
    if (Status opened = OpenAtEntry(m_sFileName, entry, &stream); !opened.ok())
        return opened.In(Describe(entry));
    if (!LoadEntry(stream.get(), entry))
        return Status::IOError(Describe(entry) + ": reading " + Span(entry->Size, entry->Offset) +
                               " failed")
            .In(m_sFileName);
    return Status::OK();
}

bool CMultiZepFile::ReadFileToMemory(SMultiZepFile* entry) {
    return Keep(LoadBytes(entry));
}

bool CMultiZepFile::ReadAllFilesToMemory() {
    if (m_sFileName.empty()) return Keep(Status::NotFound("no multi-package file was read"));
    Status first;  // the first entry whose bytes did not load
    for (CListNode<SMultiZepFile>* node = m_lFiles->Front(); node; node = node->next)
        if (Status loaded = LoadBytes(node->data); !loaded.ok() && first.ok()) first = loaded;
    return Keep(first);
}

Status CMultiZepFile::CopyEntry(SMultiZepFile* target) {
    if (!target) return Status::NotFound("no entry given");
    SMultiZepFile* found = nullptr;
    for (CListNode<SMultiZepFile>* node = m_lFiles->Front(); node && !found; node = node->next)
        if (node->data->FileName == target->FileName) found = node->data;
    if (!found) return Status::NotFound("no package '" + target->FileName + "'");
    if (found->Size < 0)
        return Status::Corruption(Describe(found) + ": size " + std::to_string(found->Size) +
                                  " is negative");

    std::unique_ptr<unsigned char[]> bytes;
    const size_t size = static_cast<size_t>(found->Size);
    if (found->Data) {
        bytes.reset(new (std::nothrow) unsigned char[size ? size : 1]);
        if (!bytes) return Status::IOError(Describe(found) + ": no memory for a copy");
        std::copy(found->Data, found->Data + size, bytes.get());
    } else {
        zep::FileHandle stream;
        if (Status opened = OpenAtEntry(m_sFileName, found, &stream); !opened.ok())
            return opened.In(Describe(found));
        if (!(bytes = zep::ReadExact(stream.get(), size)))
            return Status::IOError(Describe(found) + ": reading failed").In(m_sFileName);
    }

    target->Size = found->Size;
    target->Author = found->Author;
    target->PackageName = found->PackageName;
    target->Version = found->Version;
    target->Selected = found->Selected;
    delete[] target->Data;
    target->Data = bytes.release();
    return Status::OK();
}

bool CMultiZepFile::ExtractData(SMultiZepFile* target) {
    return Keep(CopyEntry(target));
}

Status CMultiZepFile::Extract(SMultiZepFile* entry, const String& dir) {
    if (!entry) return Status::NotFound("no entry given");
    String path;
    if (entry->FileName.empty() || !zep::SafeJoin(dir, entry->FileName, &path))
        return Status::InvalidArgument(Describe(entry) + ": the name leads outside " + dir);
    if (Status loaded = LoadBytes(entry); !loaded.ok()) return loaded;
    const Status written = WriteEntryFile(dir, entry, m_bFollowLinks);
    return written.ok() ? written : written.In(Describe(entry));
}

bool CMultiZepFile::ExtractFile(SMultiZepFile* entry, String dir) {
    return Keep(Extract(entry, dir));
}

bool CMultiZepFile::ExtractAll(String dir) {
    if (m_sFileName.empty()) return Keep(Status::NotFound("no multi-package file was read"));
    if (!ReadAllFilesToMemory()) return false;
    // An entry that cannot be written (or whose name leads outside the folder) is passed
    // over; the first of them is remembered.
    Status first;
    for (CListNode<SMultiZepFile>* node = m_lFiles->Front(); node; node = node->next)
        if (node->data->Data)
            if (Status written = WriteEntryFile(dir, node->data, m_bFollowLinks);
                !written.ok() && first.ok())
                first = written.In(Describe(node->data));
    Keep(first);
    return true;
}

bool CMultiZepFile::SplitMulti(String path, String dir) {
    if (!ReadFile(path, true)) return false;
    int written = 0;
    Status first;  // the first package that could not be written
    for (CListNode<SMultiZepFile>* node = m_lFiles->Front(); node; node = node->next) {
        if (!node->data->Data) continue;
        if (Status done = WriteEntryFile(dir, node->data, m_bFollowLinks); done.ok())
            ++written;
        else if (first.ok())
            first = done.In(Describe(node->data));
    }
    if (written == 0 && first.ok()) first = Status::NotFound(path + ": holds no packages");
    Keep(first);
    return written > 0;
}

Status CMultiZepFile::AddPackageFile(String path, bool selected) {
    path = zep::ToForwardSlashes(path);
    zep::FileHandle stream = zep::FileHandle::Open(path, "rb");
    if (!stream) return Status::IOError(path + ": cannot be opened for reading");
    std::unique_ptr<SMultiZepFile> entry = NewEntry();
    if (!entry) return Status::IOError(path + ": no memory for an entry");
    const size_t slash = path.rfind('/');
    entry->FileName = slash == std::string::npos ? path : String(path.substr(slash + 1));
    if (entry->FileName.empty()) return Status::InvalidArgument(path + ": names no file");
    size_t length = 0;
    std::unique_ptr<unsigned char[]> bytes = zep::ReadRest(stream.get(), &length);
    if (!bytes || length > static_cast<size_t>(INT64_MAX))
        return Status::IOError(path + ": cannot be read whole");
    entry->Size = static_cast<std::int64_t>(length);
    entry->Data = bytes.release();
    entry->Selected = selected;

    CZepFile package;
    rewind(stream.get());
    if (package.ReadFile(stream.get(), 2, nullptr)) {
        entry->PackageName = package.GetName();
        entry->Author = package.GetAuthor();
        entry->Version = package.GetVersion();
    }

    // A newer copy of the same package replaces the old one and moves to the end. Without
    // a package name there is nothing to tell "the same package" by.
    for (CListNode<SMultiZepFile>* node = m_lFiles->Front(); node; node = node->next) {
        if (node->data->FileName == entry->FileName) {
            m_lFiles.Release(node->data);
            break;
        }
    }
    if (!entry->PackageName.empty()) {
        for (CListNode<SMultiZepFile>* node = m_lFiles->Front(); node; node = node->next) {
            if (node->data->Author == entry->Author &&
                node->data->PackageName == entry->PackageName) {
                m_lFiles.Release(node->data);
                break;
            }
        }
    }
    m_lFiles.Adopt(entry.release());
    return Status::OK();
}

Status CMultiZepFile::Add(String path, bool selected) {
    const size_t sep = path.find(kEntrySeparator);
    if (sep != std::string::npos) {
        // One package out of another multi-package.
        std::unique_ptr<SMultiZepFile> entry = NewEntry();
        if (!entry) return Status::IOError(path + ": no memory for an entry");
        entry->FileName = path.substr(sep + 2);
        if (!zep::IsSafeRelativePath(entry->FileName))
            return Status::InvalidArgument(zep::Escaped(path) +
                                           ": the package's name leads outside a folder");
        CMultiZepFile other;
        if (!other.ReadFile(path.substr(0, sep), false))
            return Status::Corruption(other.GetLastErrorMessage());
        if (!other.ExtractData(entry.get()))
            return Status::NotFound(other.GetLastErrorMessage()).In(path.substr(0, sep));
        entry->Selected = selected;
        m_lFiles.Adopt(entry.release());
        return Status::OK();
    }

    const int kind = CBaseFile::CheckFile(path, nullptr);
    if (kind == 2) {
        // Every package of another multi-package, each copied from its own place (two
        // entries of the same name keep their own bytes). They are added together once
        // all are read: a package whose bytes cannot be read fails the whole.
        CMultiZepFile other;
        if (!other.ReadFile(path, false)) return Status::Corruption(other.GetLastErrorMessage());
        std::vector<std::unique_ptr<SMultiZepFile>> added;
        for (CListNode<SMultiZepFile>* node = other.m_lFiles->Front(); node; node = node->next) {
            SMultiZepFile* source = node->data;
            if (!zep::IsSafeRelativePath(source->FileName)) continue;
            if (!other.ReadFileToMemory(source))
                return Status::Corruption(other.GetLastErrorMessage());
            std::unique_ptr<SMultiZepFile> entry = NewEntry();
            if (!entry) return Status::IOError(path + ": no memory for an entry");
            entry->FileName = source->FileName;
            entry->Size = source->Size;
            entry->Author = source->Author;
            entry->PackageName = source->PackageName;
            entry->Version = source->Version;
            entry->Data = source->Data;
            source->Data = nullptr;
            entry->Selected = selected;
            added.push_back(std::move(entry));
        }
        for (std::unique_ptr<SMultiZepFile>& entry : added) m_lFiles.Adopt(entry.release());
        return Status::OK();
    }
    if (kind != 1) return Status::InvalidArgument(path + ": neither a package nor a multi-package");
    return AddPackageFile(path, selected);
}

bool CMultiZepFile::AddFile(String path, bool selected) {
    return Keep(Add(path, selected));
}
