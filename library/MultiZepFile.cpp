#include "MultiZepFile.h"

#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "7Decoder.h"
#include "IOUtil.h"

namespace {
constexpr const char kMultiHeaderFormat[] = "%s;%.2f;%d;%d;%d;%d\n";
constexpr size_t kMaxStoredLength = 0x7FFFFFFF;
}  // namespace

SMultiZepFile::~SMultiZepFile() {
    delete[] Data;
    delete Package;
}

CMultiZepFile::CMultiZepFile() = default;

CMultiZepFile::~CMultiZepFile() {
    ClearFiles();
}

SMultiZepFile* CMultiZepFile::AddFileEntry(String filename) {
    auto* entry = new SMultiZepFile();
    entry->FileName = filename;
    entry->Selected = true;
    m_lFiles.push_back(entry);
    return entry;
}

String CMultiZepFile::CreateData() {
    String text;
    if (!m_sName.empty()) text += "Name: " + m_sName + "\n";
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next) {
        const SMultiZepFile* e = node->data;
        text += "ZepFile: ";
        text += e->Selected ? "1:" : "0:";
        text += e->Size;
        text += ":" + e->FileName;
        if (!e->PackageName.empty())
            text += ":" + e->PackageName + "|" + e->Author + "|" + e->Version;
        text += "\n";
    }
    return text;
}

bool CMultiZepFile::WriteFile(String path) {
    // Every entry must be able to produce its bytes, else the sizes in the values text
    // would point the reader at the wrong places.
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next) {
        const SMultiZepFile* e = node->data;
        if (!e->Data && !e->Package) return false;
        if (e->Data && e->Size < 0) return false;
    }

    String text = CreateData();
    // The header states the lengths as 32-bit numbers.
    if (text.size() > kMaxStoredLength) return false;
    const auto* plain = reinterpret_cast<const unsigned char*>(text.data());
    std::vector<unsigned char> packed;
    bool compressed =
        (m_iDataCompression == COMPRESS_ZLIB || m_iDataCompression == COMPRESS_LZMA) &&
        zep::CompressWithCapacity(plain, text.size(), &packed);
    const unsigned char* block = compressed ? packed.data() : plain;
    size_t blockSize = compressed ? packed.size() : text.size();

    zep::AtomicFileWriter writer;
    FILE* stream = writer.Open(path);
    if (!stream) return false;
    if (fprintf(stream, kMultiHeaderFormat, MULTIZEP_MAGIC, static_cast<double>(ZEP_FORMAT_VERSION),
                compressed ? COMPRESS_ZLIB : COMPRESS_NONE, static_cast<int>(text.size()),
                static_cast<int>(blockSize), m_bAllowSelection ? 1 : 0) < 0)
        return false;
    if (!zep::WriteBE32(stream, static_cast<uint32_t>(text.size()))) return false;
    if (!zep::WriteAll(stream, block, blockSize)) return false;

    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next) {
        SMultiZepFile* e = node->data;
        if (e->Data) {
            if (!zep::WriteAll(stream, e->Data, static_cast<size_t>(e->Size))) return false;
            continue;
        }
        // The package must come out exactly as long as the size stated for it.
        long start = ftell(stream);
        if (start < 0 || !e->Package->WriteData(stream, nullptr)) return false;
        if (ftell(stream) - start != e->Size) return false;
    }
    return writer.Commit();
}

SMultiZepFile* CMultiZepFile::FindFile(String filename) {
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next)
        if (node->data->FileName == filename) return node->data;
    return nullptr;
}

bool CMultiZepFile::RemoveFile(int index) {
    SMultiZepFile* entry = m_lFiles.Get(index);
    if (!entry) return false;
    m_lFiles.erase(index + 1);
    delete entry;
    return true;
}

bool CMultiZepFile::RemoveFile(SMultiZepFile* entry) {
    int index = 0;
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next, ++index)
        if (node->data == entry) return RemoveFile(index);
    return false;
}

void CMultiZepFile::ClearFiles() {
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next)
        delete node->data;
    m_lFiles.destroy();
}

// ---- Reading ----

namespace {

struct StreamCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using Stream = std::unique_ptr<FILE, StreamCloser>;

// The values text only lists the contained packages; a text beyond this is not a listing
// but an attempt to make the reader inflate a bomb.
constexpr size_t kMaxValuesText = size_t{8} << 20;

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
        // The stream's header states the decoded size (little-endian, after five property
        // bytes). An unknown or larger one is lowered to the bound, which the decoder then
        // stops at; a stream that ends before it still decodes whole.
        if (n < kLzmaAloneHeaderSize) return false;
        std::vector<unsigned char> copy(block, block + n);
        uint64_t declared = 0;
        for (int i = 12; i >= 5; --i) declared = (declared << 8) | copy[i];
        if (declared > kMaxValuesText) {
            uint64_t bound = kMaxValuesText;
            for (int i = 5; i <= 12; ++i, bound >>= 8) copy[i] = static_cast<unsigned char>(bound);
        }
        unsigned long produced = 0;
        std::unique_ptr<unsigned char[]> out(
            LZMADecode_C(copy.data(), static_cast<unsigned long>(n), &produced, nullptr));
        if (!out) return false;
        *text = String(reinterpret_cast<const char*>(out.get()), produced);
        return true;
    }
    *text = String(reinterpret_cast<const char*>(block), n);
    return true;
}

// Opens the multi-package file at the start of an entry's bytes. Null for an entry that
// did not come from the file, or whose bytes the file does not hold.
Stream OpenAtEntry(const String& path, const SMultiZepFile* entry) {
    if (path.empty() || entry->Offset < 0 || entry->Size < 0) return nullptr;
    Stream stream(fopen(path.c_str(), "rb"));
    if (!stream || fseeko(stream.get(), static_cast<off_t>(entry->Offset), SEEK_SET) != 0)
        return nullptr;
    if (zep::BytesLeft(stream.get()) < entry->Size) return nullptr;
    return stream;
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
bool WriteEntryFile(const String& dir, const SMultiZepFile* entry) {
    if (!entry->Data || entry->Size < 0 || entry->FileName.empty()) return false;
    String path;
    if (!zep::SafeJoin(dir, entry->FileName, &path)) return false;
    zep::AtomicFileWriter writer;
    FILE* stream = writer.Open(path);
    if (!stream) return false;
    if (!zep::WriteAll(stream, entry->Data, static_cast<size_t>(entry->Size))) return false;
    return writer.Commit();
}

// The entry's package parsed into its Package object (created when missing), from the
// stream's position, which must hold the entry's Size bytes. False when those bytes are
// not there or the package does not read from within them: the package reads through a
// view that ends with its own bytes, so sizes in it are checked against those alone and
// it can never load (or keep) the bytes of the packages after it.
bool ReadPackageAt(FILE* stream, SMultiZepFile* entry, int mode) {
    if (entry->Size < 0) return false;
    const long long left = zep::BytesLeft(stream);
    if (left < entry->Size) return false;
    Stream view(zep::OpenRange(stream, entry->Size));
    if (!view) return false;
    if (!entry->Package) entry->Package = new CZepFile();
    return entry->Package->ReadFile(view.get(), mode, nullptr);
}

// The same from the bytes the entry holds in memory.
bool ReadPackageFromData(SMultiZepFile* entry, int mode) {
    if (entry->Size <= 0) return false;
    Stream stream(fmemopen(entry->Data, static_cast<size_t>(entry->Size), "rb"));
    if (!stream) return false;
    return ReadPackageAt(stream.get(), entry, mode);
}

}  // namespace

bool CMultiZepFile::ReadFile(String path, bool loadData) {
    path.FindReplace("\\", "/");
    Stream stream(fopen(path.c_str(), "rb"));
    if (!stream) return false;

    // A file that turns out to lie about its sizes leaves this multi-package as it was.
    const float oldVersion = m_fVersion;
    const int oldCompression = m_iDataCompression;
    const long oldSize = m_lDataSize;
    const long oldStored = m_lDataCompressedSize;
    const bool oldAllow = m_bAllowSelection;
    const String header = CBaseFile::GetEndOfLine(stream.get(), nullptr, false);
    // A header line that the end of the file cut off belongs to no whole file.
    if (feof(stream.get()) || !ParseHeader(header)) return false;
    const String oldName = m_sName;
    CLinkList<SMultiZepFile> old(std::move(m_lFiles));
    auto fail = [&]() {
        ClearFiles();
        m_lFiles = std::move(old);
        m_sName = oldName;
        m_fVersion = oldVersion;
        m_iDataCompression = oldCompression;
        m_lDataSize = oldSize;
        m_lDataCompressedSize = oldStored;
        m_bAllowSelection = oldAllow;
        return false;
    };

    if (m_lDataCompressedSize < 0) return fail();
    if (m_lDataCompressedSize != 0) {
        uint32_t length = 0;
        if (!zep::ReadBE32(stream.get(), &length)) return fail();
        const size_t stored = static_cast<size_t>(m_lDataCompressedSize);
        std::unique_ptr<unsigned char[]> block = zep::ReadExact(stream.get(), stored);
        if (!block) return fail();
        String text;
        if (DecodeValues(block.get(), stored, length, m_iDataCompression, &text)) ReadValues(text);
    }

    // A negative size leaves every later package unplaceable.
    off_t offset = ftello(stream.get());
    if (offset < 0) return fail();
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next) {
        if (node->data->Size < 0 || offset > LONG_MAX - node->data->Size) return fail();
        node->data->Offset = static_cast<long>(offset);
        offset += node->data->Size;
    }
    if (loadData) {
        for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next)
            if (!LoadEntry(stream.get(), node->data)) return fail();
    }

    for (CListNode<SMultiZepFile>* node = old.Front(); node; node = node->next) delete node->data;
    m_sFileName = path;
    return true;
}

bool CMultiZepFile::ParseHeader(String line) {
    if (!(line.GetToken(1, ';') == MULTIZEP_MAGIC)) return false;
    m_fVersion = line.GetToken(2, ';').ToFloat();
    // Later format versions are refused (and so is a version that is not a number).
    if (!(m_fVersion <= ZEP_FORMAT_VERSION)) return false;
    m_iDataCompression = line.GetToken(3, ';').ToInt();
    m_lDataSize = line.GetToken(4, ';').ToLong();
    m_lDataCompressedSize = line.GetToken(5, ';').ToLong();
    m_bAllowSelection = line.GetToken(6, ';').ToInt() != 0;
    return true;
}

bool CMultiZepFile::ParseValueLine(String line) {
    const String key = line.GetToken(1, ' ');
    const String value = line.GetToken(2, -1, ' ');
    if (key == "Name:") {
        m_sName = value;
        return true;
    }
    if (!(key == "ZepFile:")) return false;

    auto* entry = new SMultiZepFile();
    entry->Selected = value.GetToken(1, ':').ToInt() != 0;
    entry->Size = value.GetToken(2, ':').ToLong();
    entry->FileName = value.GetToken(3, ':');
    const String rest = value.GetToken(4, -1, ':');
    if (!rest.empty()) {
        entry->PackageName = rest.GetToken(1, '|');
        entry->Author = rest.GetToken(2, '|');
        entry->Version = rest.GetToken(3, -1, '|');
    }
    m_lFiles.push_back(entry);
    return true;
}

void CMultiZepFile::ReadValues(String text) {
    const size_t n = text.size();
    size_t start = 0;
    while (start < n) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = n;
        if (end > start) ParseValueLine(String(text.data() + start, end - start));
        start = end + 1;
    }
}

bool CMultiZepFile::ReadAllZep(int mode) {
    if (m_sFileName.empty()) return false;
    bool all = true;
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next) {
        SMultiZepFile* entry = node->data;
        if (entry->Package) continue;
        all = ReadZep(entry, mode) && all;
    }
    return all;
}

bool CMultiZepFile::ReadZep(SMultiZepFile* entry, int mode) {
    bool member = false;
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node && !member; node = node->next)
        member = node->data == entry;
    // Bytes held in memory are the entry's package; no file is needed for them.
    if (member && entry->Data) return ReadPackageFromData(entry, mode);
    if (m_sFileName.empty()) return false;
    // An entry of another multi-package: nothing to read here.
    if (!member) return true;
    Stream stream = OpenAtEntry(m_sFileName, entry);
    if (!stream) return false;
    return ReadPackageAt(stream.get(), entry, mode);
}

bool CMultiZepFile::ReadAllFilesToMemory() {
    if (m_sFileName.empty()) return false;
    bool all = true;
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next)
        all = ReadFileToMemory(node->data) && all;
    return all;
}

bool CMultiZepFile::ReadFileToMemory(SMultiZepFile* entry) {
    if (!entry) return false;
    if (entry->Data) return true;
    bool member = false;
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node && !member; node = node->next)
        member = node->data == entry;
    if (!member) return false;  // not an entry of this multi-package
    Stream stream = OpenAtEntry(m_sFileName, entry);
    return stream && LoadEntry(stream.get(), entry);
}

bool CMultiZepFile::ExtractData(SMultiZepFile* target) {
    if (!target) return false;
    SMultiZepFile* found = nullptr;
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node && !found; node = node->next)
        if (node->data->FileName == target->FileName) found = node->data;
    if (!found || found->Size < 0) return false;

    std::unique_ptr<unsigned char[]> bytes;
    const size_t size = static_cast<size_t>(found->Size);
    if (found->Data) {
        bytes.reset(new (std::nothrow) unsigned char[size ? size : 1]);
        if (!bytes) return false;
        std::copy(found->Data, found->Data + size, bytes.get());
    } else {
        Stream stream = OpenAtEntry(m_sFileName, found);
        if (!stream) return false;
        bytes = zep::ReadExact(stream.get(), size);
        if (!bytes) return false;
    }

    target->Size = found->Size;
    target->Author = found->Author;
    target->PackageName = found->PackageName;
    target->Version = found->Version;
    target->Selected = found->Selected;
    delete[] target->Data;
    target->Data = bytes.release();
    return true;
}

bool CMultiZepFile::ExtractFile(SMultiZepFile* entry, String dir) {
    if (!entry) return false;
    String path;
    if (entry->FileName.empty() || !zep::SafeJoin(dir, entry->FileName, &path)) return false;
    if (!entry->Data && !ReadFileToMemory(entry)) return false;
    return WriteEntryFile(dir, entry);
}

bool CMultiZepFile::ExtractAll(String dir) {
    if (m_sFileName.empty()) return false;
    if (!ReadAllFilesToMemory()) return false;
    // An entry that cannot be written (or whose name leads outside the folder) is passed over.
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next)
        if (node->data->Data) WriteEntryFile(dir, node->data);
    return true;
}

bool CMultiZepFile::SplitMulti(String path, String dir) {
    if (!ReadFile(path, true)) return false;
    int written = 0;
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next)
        if (node->data->Data && WriteEntryFile(dir, node->data)) ++written;
    return written > 0;
}

bool CMultiZepFile::AddFile(String path, bool selected) {
    const size_t sep = path.find("::");
    if (sep != std::string::npos) {
        // One package out of another multi-package.
        auto entry = std::make_unique<SMultiZepFile>();
        entry->FileName = path.substr(sep + 2);
        if (!zep::IsSafeRelativePath(entry->FileName)) return false;
        CMultiZepFile other;
        if (!other.ReadFile(path.substr(0, sep), false)) return false;
        if (!other.ExtractData(entry.get())) return false;
        entry->Selected = selected;
        m_lFiles.push_back(entry.release());
        return true;
    }

    const int kind = CBaseFile::CheckFile(path, nullptr);
    if (kind == 2) {
        // Every package of another multi-package, each copied from its own place (two
        // entries of the same name keep their own bytes).
        CMultiZepFile other;
        if (!other.ReadFile(path, false)) return false;
        for (CListNode<SMultiZepFile>* node = other.m_lFiles.Front(); node; node = node->next) {
            SMultiZepFile* source = node->data;
            if (!zep::IsSafeRelativePath(source->FileName)) continue;
            if (!other.ReadFileToMemory(source)) continue;
            auto entry = std::make_unique<SMultiZepFile>();
            entry->FileName = source->FileName;
            entry->Size = source->Size;
            entry->Author = source->Author;
            entry->PackageName = source->PackageName;
            entry->Version = source->Version;
            entry->Data = source->Data;
            source->Data = nullptr;
            entry->Selected = selected;
            m_lFiles.push_back(entry.release());
        }
        return true;
    }
    if (kind != 1) return false;

    // A single package file.
    path.FindReplace("\\", "/");
    Stream stream(fopen(path.c_str(), "rb"));
    if (!stream) return false;
    auto entry = std::make_unique<SMultiZepFile>();
    const size_t slash = path.rfind('/');
    entry->FileName = slash == std::string::npos ? path : String(path.substr(slash + 1));
    if (entry->FileName.empty()) return false;
    const long long length = zep::BytesLeft(stream.get());
    if (length < 0 || length > LONG_MAX) return false;
    std::unique_ptr<unsigned char[]> bytes =
        zep::ReadExact(stream.get(), static_cast<size_t>(length));
    if (!bytes) return false;
    entry->Size = static_cast<long>(length);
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
    for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next) {
        if (node->data->FileName == entry->FileName) {
            RemoveFile(node->data);
            break;
        }
    }
    if (!entry->PackageName.empty()) {
        for (CListNode<SMultiZepFile>* node = m_lFiles.Front(); node; node = node->next) {
            if (node->data->Author == entry->Author &&
                node->data->PackageName == entry->PackageName) {
                RemoveFile(node->data);
                break;
            }
        }
    }
    m_lFiles.push_back(entry.release());
    return true;
}
