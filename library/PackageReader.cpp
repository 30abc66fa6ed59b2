// Reading a package file at the four depths, loading and extracting carried data, and
// adding files from disk to a package read before.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "7Decoder.h"
#include "IOUtil.h"
#include "PackageInternal.h"
#include "ZepFile.h"

// ---------------------------------------------------------------------------
// Package reader

namespace {

struct StreamCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using Stream = std::unique_ptr<FILE, StreamCloser>;

// Calls `each` for every non-empty line of `text`, in order, in one pass.
template <class F>
void ForEachLine(const String& text, F each) {
    const size_t n = text.size();
    size_t start = 0;
    while (start < n) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = n;
        if (end > start) each(String(text.data() + start, end - start));
        start = end + 1;
    }
}

// Reads a text section: the four-byte length before compression, then `stored` bytes,
// decoded as `compression` says. False when the file does not hold the section. When the
// bytes do not decode, `decoded` is false and the section is to be skipped.
bool ReadSection(FILE* stream, long stored, int compression, String* text, bool* decoded) {
    *decoded = false;
    uint32_t length = 0;
    if (stored < 0 || !zep::ReadBE32(stream, &length)) return false;
    std::unique_ptr<unsigned char[]> block = zep::ReadExact(stream, static_cast<size_t>(stored));
    if (!block) return false;
    const size_t n = static_cast<size_t>(stored);

    if (compression == COMPRESS_ZLIB) {
        std::unique_ptr<unsigned char[]> out;
        size_t produced = 0;
        if (!zep::UncompressZlib(block.get(), n, length, &out, &produced)) return true;
        *text = String(reinterpret_cast<const char*>(out.get()), produced);
    } else if (compression == COMPRESS_LZMA) {
        unsigned long produced = 0;
        std::unique_ptr<unsigned char[]> out(LZMADecode_C(block.get(), n, &produced, nullptr));
        if (!out) return true;
        *text = String(reinterpret_cast<const char*>(out.get()), produced);
    } else {
        *text = String(reinterpret_cast<const char*>(block.get()), n);
    }
    *decoded = true;
    return true;
}

// Loads an entry's data block from the stream. A block the file does not hold leaves the
// entry without data but with the size and compression its files line recorded, so that
// the blocks after it can still be found.
bool LoadBlock(CFile* file, FILE* stream) {
    const long size = file->GetDataSize();
    const int compression = file->GetCompressionType();
    if (file->ReadFromFile(stream, size, true)) return true;
    file->SetDataSize(size);
    file->SetCompressionType(compression);
    return false;
}

// Releases an entry's data block and keeps what locates it in the package file.
void ReleaseBlock(CFile* file) {
    const long size = file->GetDataSize();
    const int compression = file->GetCompressionType();
    file->DeleteData();
    file->SetDataSize(size);
    file->SetCompressionType(compression);
}

// Records where each data block starts, from the stream's position after the files
// section: the icon's block first, then one per entry in list order. The on-demand
// loaders go straight to these places, so an entry whose size changed since (after
// uncompressing, say) never shifts where the others are looked for.
void RecordBlockOffsets(FILE* stream, CFile* icon, CLinkList<CFile>& files) {
    off_t pos = ftello(stream);
    auto place = [&pos](CFile* file) {
        const long size = file->GetDataSize();
        if (pos < 0 || size < 0 || pos > LONG_MAX - 4 - size) {
            pos = -1;
            file->SetDataOffset(-1);
            return;
        }
        file->SetDataOffset(static_cast<long>(pos));
        pos += 4 + size;
    };
    if (icon) place(icon);
    for (CListNode<CFile>* node = files.Front(); node; node = node->next) place(node->data);
}

// Loads an entry's block from the place the reader recorded for it. False for an entry
// that did not come from the package file or whose block the file does not hold.
bool LoadBlockAt(CFile* file, FILE* stream) {
    if (file->GetDataOffset() < 0 ||
        fseeko(stream, static_cast<off_t>(file->GetDataOffset()), SEEK_SET) != 0)
        return false;
    return LoadBlock(file, stream);
}

Stream OpenPackage(const String& path) {
    if (path.empty()) return nullptr;
    return Stream(fopen(path.c_str(), "rb"));
}

// The path below the chosen folder that extraction writes an entry to.
String ExtractTarget(const CFile* file, CBaseFile* package, bool withGameFolder) {
    String relative = withGameFolder ? file->GetNameDirectory(package) : file->GetName();
    return relative.FindReplace("\\", "/");
}

// Writes an entry's data, uncompressed, below `dir`. The entry itself is not changed.
bool WriteUncompressed(CFile* file, CBaseFile* package, String dir, bool withGameFolder,
                       CProgressInfo* progress) {
    long size = 0;
    unsigned char* bytes = file->UncompressData(&size, progress);
    if (bytes) {
        // A plain entry hands out its own block; anything else is a copy for us to free.
        std::unique_ptr<unsigned char[]> copy(bytes != file->GetData() ? bytes : nullptr);
        // An empty result would make the writer fall back on the stored (compressed) block.
        if (size <= 0) return false;
        return file->WriteToDir(dir, package, withGameFolder, "", bytes, size);
    }
    if (file->GetCompressionType() == COMPRESS_LZMA)
        return file->UncompressToFile(dir, package, withGameFolder, progress);
    return false;
}

}  // namespace

bool CZepFile::ParseHeader(String line) {
    if (!(line.GetToken(1, ';') == ZEP_MAGIC)) return false;
    m_fFileVersion = line.GetToken(2, ';').ToFloat();
    // Later format versions are refused (and so is a version that is not a number).
    if (!(m_fFileVersion <= ZEP_FORMAT_VERSION)) return false;
    m_iValueCompression = line.GetToken(3, ';').ToInt();
    m_lValueCompressionSize = line.GetToken(4, ';').ToLong();
    return true;
}

bool CZepFile::ParseFileHeader(String line) {
    if (!(line.GetToken(1, ';') == "FileHeader")) return false;
    m_iNumFiles = line.GetToken(2, ';').ToInt();
    m_lFilesCompressionSize = line.GetToken(3, ';').ToLong();
    m_lTotalDataSize = line.GetToken(4, ';').ToLong();
    m_iFilesCompression = line.GetToken(5, ';').ToInt();
    m_iDataCompression = line.GetToken(6, ';').ToInt();
    return true;
}

void CZepFile::ReadValues(String text) {
    ForEachLine(text, [this](const String& line) { ParseValueLine(line); });
}

void CZepFile::ReadFiles(String text) {
    ForEachLine(text, [this](const String& line) { ParseFilesLine(line); });
}

bool CZepFile::ReadFile(String path, int mode, CProgressInfo* progress) {
    path.FindReplace("\\", "/");
    Stream stream(fopen(path.c_str(), "rb"));
    if (!stream) return false;
    const bool ok = ReadFile(stream.get(), mode, progress);
    if (ok) m_sPackageFilename = path;
    return ok;
}

// Reads one package from the stream's position. Depth: 3 the header line, 2 also the
// values, 0 everything with the data blocks, any other value the files without data.
// Sizes taken from the file are checked against what it holds before anything is
// allocated; with mode 0, a data block cut short makes the read fail.
bool CZepFile::ReadFile(FILE* stream, int mode, CProgressInfo* progress) {
    (void)progress;
    if (!stream) return false;
    m_iLastError = ZEPERR_NONE;
    if (!ParseHeader(GetEndOfLine(stream, nullptr, false))) return false;
    if (mode == 3) return true;

    String text;
    bool decoded = false;
    if (m_lValueCompressionSize != 0) {
        if (!ReadSection(stream, m_lValueCompressionSize, m_iValueCompression, &text, &decoded))
            return false;
        if (decoded) ReadValues(text);
    }
    if (mode == 2) return true;

    if (!ParseFileHeader(GetEndOfLine(stream, nullptr, false))) return false;
    // The line always has the files length after it: one that runs into the end of the
    // file was cut short, and its numbers cannot be trusted.
    if (feof(stream)) return false;
    zep::ReleaseAll(m_lFiles);
    if (m_lFilesCompressionSize != 0) {
        if (!ReadSection(stream, m_lFilesCompressionSize, m_iFilesCompression, &text, &decoded))
            return false;
        if (decoded) ReadFiles(text);
    }
    const int count = m_lFiles.size() + (m_pIconFile ? 1 : 0);
    if (count != m_iNumFiles) {
        m_iLastError = ZEPERR_NUMFILES;
        return false;
    }
    RecordBlockOffsets(stream, m_pIconFile.get(), m_lFiles);
    if (mode != 0) return true;

    // Blocks follow in the order of the lines: the icon's first. After a block the file
    // does not hold, the later ones cannot be found either.
    if (m_pIconFile && !LoadBlock(m_pIconFile.get(), stream)) return false;
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next)
        if (!LoadBlock(node->data, stream)) return false;
    return true;
}

bool CZepFile::ReadFileToMemory(CFile* file) {
    if (!file) return false;
    if (zep::HoldsData(file)) return true;
    bool member = false;
    for (CListNode<CFile>* node = m_lFiles.Front(); node && !member; node = node->next)
        member = node->data == file;
    if (!member) return false;  // not an entry of this package
    Stream stream = OpenPackage(m_sPackageFilename);
    return stream && LoadBlockAt(file, stream.get());
}

void CBaseFile::ReadAllFilesToMemory() {
    Stream stream = OpenPackage(m_sPackageFilename);
    if (!stream) return;
    // An entry whose block the file does not hold stays without data.
    if (m_pIconFile && !zep::HoldsData(m_pIconFile.get()))
        LoadBlockAt(m_pIconFile.get(), stream.get());
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next)
        if (!zep::HoldsData(node->data)) LoadBlockAt(node->data, stream.get());
}

bool CBaseFile::UncompressAllFiles(CProgressInfo* progress) {
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next) {
        CFile* file = node->data;
        if (progress) progress->DoingFile(file);
        if (file->UncompressData(progress)) continue;
        if (file->GetCompressionType() != COMPRESS_LZMA) return false;
        if (!file->UncompressToFile("temp", this, false, progress)) return false;
        file->SetFullDir("temp");
    }
    return true;
}

bool CZepFile::ExtractFile(CFile* file, String dir, bool withGameFolder, CProgressInfo* progress) {
    if (!file) return false;
    if (!zep::IsSafeTarget(ExtractTarget(file, this, withGameFolder))) return false;
    if (!ReadFileToMemory(file)) return false;
    return WriteUncompressed(file, this, dir, withGameFolder, progress);
}

bool CZepFile::ExtractFile(int index, String dir, bool withGameFolder, CProgressInfo* progress) {
    if (index < 0 || index >= m_lFiles.size()) return false;
    return ExtractFile(m_lFiles.Get(index), dir, withGameFolder, progress);
}

// Extracts every carried file in one pass over the package file. A block loaded here is
// released again once written, so memory stays near the largest single entry; entries
// that held data before are left as they were.
bool CZepFile::ExtractAll(String dir, bool withGameFolder, CProgressInfo* progress) {
    Stream stream = OpenPackage(m_sPackageFilename);
    if (!stream) return false;

    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next) {
        CFile* file = node->data;
        if (progress) progress->DoingFile(file);
        if (!zep::IsSafeTarget(ExtractTarget(file, this, withGameFolder))) return false;

        const bool loadHere = !zep::HoldsData(file);
        if (loadHere && !LoadBlockAt(file, stream.get())) return false;

        const String folder = file->GetDirectory(this);
        String path;
        if (!folder.empty() && folder.find("::") == std::string::npos &&
            zep::SafeJoin(dir, folder, &path))
            CreateDirectory(path);

        const bool written = WriteUncompressed(file, this, dir, withGameFolder, progress);
        if (loadHere) ReleaseBlock(file);
        if (!written) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Adding files from disk

CFile* CBaseFile::AppendFile(String file, int type, String dir, CProgressInfo* progress) {
    CFile* entry = AddFile(file, dir, type);
    if (entry->ReadFromFile()) {
        if (entry->CompressData(m_iDataCompression, progress)) return entry;
    } else if (entry->GetLastError() == 1 && entry->CompressFile(progress)) {
        return entry;
    }
    m_lFiles.remove(entry, true);
    delete entry;
    return nullptr;
}

bool CBaseFile::AddFileNow(String file, String dir, int type, CProgressInfo* progress) {
    CFile* entry = AddFile(file, dir, type);
    entry->ReadFromFile();
    return entry->CompressData(m_iDataCompression, progress);
}
