#include "CatFile.h"

#include <sys/stat.h>
#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "File.h"
#include "IOUtil.h"

namespace {

// Closes a stream when the scope ends.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

UniqueFile OpenFile(const String& path, const char* mode) {
    return UniqueFile(path.empty() ? nullptr : fopen(path.c_str(), mode));
}

String Slashes(String s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// a + b without overflowing; an index may hold any number.
long AddClamped(long a, long b) {
    long r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? LONG_MAX : LONG_MIN;
    return r;
}

// Text after the last "." (the whole name when it has none), lower-cased.
String ExtensionOf(const String& name) {
    size_t dot = name.rfind('.');
    String ext = dot == std::string::npos ? name : String(name.substr(dot + 1));
    return ext.lower();
}

void PutLE32(unsigned char* p, unsigned long v) {
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
    p[2] = static_cast<unsigned char>((v >> 16) & 0xFF);
    p[3] = static_cast<unsigned char>((v >> 24) & 0xFF);
}

// Largest input the PCK writer takes: its working buffer of 2n + 20 bytes and zlib's
// 32-bit counters must not overflow.
constexpr unsigned long kMaxPCKInput = (UINT_MAX - 20UL) / 2;

}  // namespace

// ---------------------------------------------------------------------------
// PCK writers

unsigned char* CompressPCKData(unsigned char* data, unsigned long size, unsigned long* outSize,
                               unsigned long mtime) {
    if (outSize) *outSize = 0;
    if ((!data && size) || size > kMaxPCKInput) return nullptr;

    const unsigned long capacity = 2 * size + 20;
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[capacity]);
    if (!work) return nullptr;
    unsigned char* buf = work.get();
    buf[0] = 0x1F;
    buf[1] = 0x8B;
    buf[2] = 0x08;
    buf[3] = 0x00;
    PutLE32(buf + 4, mtime);
    buf[8] = 0x00;
    buf[9] = 0x0B;

    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
    zs.next_in = data;
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = buf + 10;
    zs.avail_out = static_cast<uInt>(capacity - 10);
    const int rc = deflate(&zs, Z_FINISH);
    const unsigned long d = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return nullptr;

    uLong crc = crc32(0L, Z_NULL, 0);
    if (size) crc = crc32(crc, data, static_cast<uInt>(size));
    PutLE32(buf + 10 + d, crc);
    PutLE32(buf + 14 + d, size);

    const unsigned long total = 18 + d;
    unsigned char* result = new (std::nothrow) unsigned char[total];
    if (!result) return nullptr;
    std::memcpy(result, buf, total);
    if (outSize) *outSize = total;
    return result;
}

unsigned char* PCKData(unsigned char* data, unsigned long size, unsigned long* outSize) {
    if (outSize) *outSize = 0;
    unsigned long memberSize = 0;
    std::unique_ptr<unsigned char[]> member(
        CompressPCKData(data, size, &memberSize, static_cast<unsigned long>(time(nullptr))));
    if (!member) return nullptr;

    const unsigned char key = static_cast<unsigned char>(clock() & 0xFF);
    unsigned char* result = new (std::nothrow) unsigned char[memberSize + 1];
    if (!result) return nullptr;
    result[0] = static_cast<unsigned char>(key ^ 200);
    for (unsigned long i = 0; i < memberSize; ++i)
        result[i + 1] = static_cast<unsigned char>(member[i] ^ key);
    if (outSize) *outSize = memberSize + 1;
    return result;
}

// ---------------------------------------------------------------------------
// Entries and archive lifetime

SInCatFile::~SInCatFile() {
    delete[] Data;
}

CCatFile::CCatFile() = default;

CCatFile::~CCatFile() {
    for (SInCatFile* f = m_lFiles.First(); f; f = m_lFiles.Next()) delete f;
    m_lFiles.destroy();
}

// ---------------------------------------------------------------------------
// Opening and the index

int CCatFile::Open(String path, int level, bool create) {
    m_bCreate = false;
    String datPath, catPath;
    if (path.size() >= 4 && String(path.substr(path.size() - 4)) == ".cat") {
        datPath = String(path.substr(0, path.size() - 4)) + ".dat";
        catPath = path;
    } else {
        datPath = path + ".dat";
        catPath = path + ".cat";
    }

    bool datExists = false;
    if (UniqueFile dat = OpenFile(datPath, "rb+")) datExists = true;
    if (!datExists && !create) return CATERR_NODATFILE;

    UniqueFile cat = OpenFile(catPath, "rb");
    if (!cat && !create) return CATERR_NOCATFILE;

    if (cat && datExists) {
        const long long n = zep::BytesLeft(cat.get());
        if (n <= 0) return CATERR_FILEEMPTY;
        if (n >= LONG_MAX - 5) return CATERR_READCAT;
        const long rounded = static_cast<long>((n + 4) / 5 * 5);
        std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[rounded + 1]);
        if (!buf) return CATERR_READCAT;
        std::memset(buf.get(), 0, static_cast<size_t>(rounded) + 1);
        RemoveData();
        if (!zep::ReadInto(cat.get(), buf.get(), static_cast<size_t>(n))) return CATERR_READCAT;
        cat.reset();
        m_sData = std::move(buf);
        m_lSize = rounded;

        if (level != 0) {
            DecryptData();
            m_sData[n] = 0;
            ReadFiles();
        }
        m_fCatFile.Open(catPath, true);
        m_fDatFile.Open(datPath, true);
        if (level >= 2) LoadDatFile();
        return CATERR_NONE;
    }

    m_fCatFile.Open(catPath, true);
    m_fDatFile.Open(datPath, true);
    m_bCreate = true;
    return CATERR_CREATED;
}

bool CCatFile::ReadFiles() {
    if (!m_sData) return true;
    const String text(reinterpret_cast<const char*>(m_sData.get()));
    long offset = 0;
    bool first = true;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const String line(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty()) continue;
        if (first) {
            // The first line names the index file itself.
            first = false;
            continue;
        }
        const int tokens = line.NumToken(' ');
        if (tokens < 2) continue;
        auto entry = new SInCatFile;
        entry->Size = line.GetToken(tokens, ' ').ToLong();
        entry->FileName = line.GetToken(1, tokens - 1, ' ');
        entry->Offset = offset;
        offset = AddClamped(offset, entry->Size);
        m_lFiles.push_back(entry);
    }
    return true;
}

bool CCatFile::DecryptData(unsigned char* data, unsigned long size) {
    if (!data) return size == 0;
    for (unsigned long x = 0; x < size; ++x)
        data[x] ^= static_cast<unsigned char>((x + 256 - 37) & 0xFF);
    return true;
}

bool CCatFile::DecryptData() {
    return DecryptData(m_sData.get(), static_cast<unsigned long>(m_lSize));
}

void CCatFile::RemoveData() {
    m_sData.reset();
    m_lSize = 0;
}

// ---------------------------------------------------------------------------
// Finding and reading entries

SInCatFile* CCatFile::FindData(String name) {
    if (m_lFiles.empty()) return nullptr;
    return m_index.Find(m_lFiles, Slashes(name));
}

unsigned char* CCatFile::ReadData(SInCatFile* entry, unsigned long* size) {
    if (size) *size = 0;
    if (!entry) return nullptr;
    // The index may lie: the entry's range is checked against what the data file
    // really holds before anything is allocated.
    if (entry->Offset < 0 || entry->Size < 0) return nullptr;
    UniqueFile dat = OpenFile(m_fDatFile.GetPath(), "rb");
    if (!dat) return nullptr;
    const long long length = zep::BytesLeft(dat.get());
    if (length < 0 || entry->Offset > length || entry->Size > length - entry->Offset)
        return nullptr;
    if (fseeko(dat.get(), static_cast<off_t>(entry->Offset), SEEK_SET) != 0) return nullptr;
    std::unique_ptr<unsigned char[]> data =
        zep::ReadExact(dat.get(), static_cast<size_t>(entry->Size));
    if (!data) return nullptr;
    if (size) *size = static_cast<unsigned long>(entry->Size);
    return data.release();
}

unsigned char* CCatFile::ReadData(String name, unsigned long* size) {
    if (size) *size = 0;
    if (m_fDatFile.GetPath().empty()) return nullptr;
    return ReadData(FindData(name), size);
}

bool CCatFile::ReadFileToData(SInCatFile* entry) {
    if (!entry) return false;
    unsigned long size = 0;
    unsigned char* data = ReadData(entry, &size);
    delete[] entry->Data;
    entry->Data = data;
    return data != nullptr;
}

bool CCatFile::ReadFileToData(String name) {
    return ReadFileToData(FindData(name));
}

bool CCatFile::LoadDatFile() {
    if (m_fDatFile.GetPath().empty()) return false;
    UniqueFile dat = OpenFile(m_fDatFile.GetPath(), "rb");
    if (!dat) return false;
    const long long length = zep::BytesLeft(dat.get());
    if (length < 0) return false;
    bool all = true;
    for (CListNode<SInCatFile>* n = m_lFiles.Front(); n; n = n->next) {
        SInCatFile* entry = n->data;
        delete[] entry->Data;
        entry->Data = nullptr;
        // Entries lie back to back, so for a sound archive this reads on where the
        // previous entry ended; a range the data file does not hold stays unloaded.
        if (entry->Offset < 0 || entry->Size < 0 || entry->Offset > length ||
            entry->Size > length - entry->Offset ||
            fseeko(dat.get(), static_cast<off_t>(entry->Offset), SEEK_SET) != 0) {
            all = false;
            continue;
        }
        std::unique_ptr<unsigned char[]> buf(
            new (std::nothrow) unsigned char[static_cast<size_t>(entry->Size) + 1]);
        if (!buf || !zep::ReadInto(dat.get(), buf.get(), static_cast<size_t>(entry->Size))) {
            all = false;
            continue;
        }
        buf[entry->Size] = 0;
        entry->Data = buf.release();
    }
    return all;
}

unsigned char* CCatFile::UnpackFile(SInCatFile* entry, unsigned long* size) {
    if (size) *size = 0;
    if (!entry || !entry->Data || entry->Size < 0) return nullptr;
    const unsigned long n = static_cast<unsigned long>(entry->Size);
    if (IsDataPCK(entry->Data, n)) {
        // Unpacking unscrambles its input in place; the scramble is put back so that
        // the entry keeps its stored bytes.
        const unsigned char key = static_cast<unsigned char>(entry->Data[0] ^ 200);
        unsigned char* plain = UnPCKData(entry->Data, n, size);
        if (key != 0 && entry->Data[0] == 200)
            for (unsigned long i = 0; i < n; ++i) entry->Data[i] ^= key;
        return plain;
    }
    if (size) *size = n;
    return entry->Data;
}

bool CCatFile::ExtractFile(String name, String dir) {
    if (m_lFiles.empty()) return false;
    // Neither the caller's name nor the stored one may lead out of the folder.
    String outPath;
    if (!zep::SafeJoin(dir, name, &outPath)) {
        m_iError = CATERR_CANTWRITE;
        return false;
    }
    SInCatFile* entry = FindData(name);
    if (!entry) {
        m_iError = CATERR_NOFILE;
        return false;
    }
    if (!zep::IsSafeRelativePath(entry->FileName)) {
        m_iError = CATERR_CANTWRITE;
        return false;
    }
    if (!ReadFileToData(entry)) {
        m_iError = CATERR_CANTREAD;
        return false;
    }
    unsigned long size = 0;
    unsigned char* plain = UnpackFile(entry, &size);
    if (!plain) {
        m_iError = CATERR_CANTREAD;
        return false;
    }
    // A buffer that unpacking made is ours; the entry's own Data is not.
    std::unique_ptr<unsigned char[]> owned(plain != entry->Data ? plain : nullptr);

    size_t slash = outPath.rfind('/');
    if (slash != std::string::npos && !CreateDirectory(String(outPath.substr(0, slash)))) {
        m_iError = CATERR_CANTCREATEDIR;
        return false;
    }
    FILE* out = fopen(outPath.c_str(), "wb");
    if (!out) {
        m_iError = CATERR_CANTWRITE;
        return false;
    }
    bool ok = zep::WriteAll(out, plain, size);
    ok = fclose(out) == 0 && ok;
    if (!ok) {
        m_iError = CATERR_CANTWRITE;
        return false;
    }
    m_iError = CATERR_NONE;
    return true;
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
// Changing the archive

bool CCatFile::WriteCatFile() {
    return WriteIndex(false);
}

bool CCatFile::WriteIndex(bool allowEmpty) {
    if (m_bCreate) return false;
    if (m_lFiles.empty() && !allowEmpty) return false;
    String text = m_fCatFile.GetFileName() + "\n";
    for (CListNode<SInCatFile>* n = m_lFiles.Front(); n; n = n->next)
        text += n->data->FileName + " " + String(n->data->Size) + "\n";
    DecryptData(reinterpret_cast<unsigned char*>(text.data()), text.size());
    return m_fCatFile.WriteData(text.data(), text.size());
}

long CCatFile::EndOffset() {
    CListNode<SInCatFile>* last = m_lFiles.Back();
    return last ? AddClamped(last->data->Offset, last->data->Size) : 0;
}

bool CCatFile::PrepareNewData() {
    // A data file without an index holds bytes nobody records; the new archive's
    // first entry starts at offset 0, so those bytes go.
    if (!m_bCreate || !m_fDatFile.Exists()) return true;
    return m_fDatFile.WriteData("", 0);
}

bool CCatFile::AddEntry(const String& name, long size, long offset) {
    m_bCreate = false;
    auto entry = new SInCatFile;
    entry->FileName = name;
    entry->Size = size;
    entry->Offset = offset;
    m_lFiles.push_back(entry);
    m_index.Appended(m_lFiles, entry);
    return WriteCatFile();
}

bool CCatFile::RemoveFile(SInCatFile* entry) {
    if (m_bCreate || m_lFiles.empty() || !entry) return false;
    CListNode<SInCatFile>* node = m_lFiles.Front();
    while (node && node->data != entry) node = node->next;
    if (!node) return false;
    if (entry->Offset < 0 || entry->Size < 0) return false;
    if (!m_fDatFile.TruncateFile(static_cast<unsigned long>(entry->Offset),
                                 static_cast<unsigned long>(entry->Size)))
        return false;
    for (CListNode<SInCatFile>* n = node->next; n; n = n->next) n->data->Offset -= entry->Size;
    m_lFiles.remove(node, true);
    delete entry;
    // An archive emptied this way is recorded by the first index line alone.
    return WriteIndex(true);
}

bool CCatFile::RemoveFile(String name) {
    SInCatFile* entry = FindData(name);
    if (!entry) {
        m_iError = CATERR_NOFILE;
        return false;
    }
    return RemoveFile(entry);
}

bool CCatFile::AppendData(unsigned char* data, unsigned long size, String name, bool pack) {
    if (!m_bCreate && !m_fCatFile.Exists()) return false;
    if (!data || size == 0) return false;
    if (SInCatFile* old = FindData(name))
        if (!RemoveFile(old)) return false;

    bool packIt = false;
    if ((pack && CheckExtensionPck(name)) || CheckPackedExtension(name))
        packIt = !IsDataPCK(data, size);

    std::unique_ptr<unsigned char[]> packed;
    const unsigned char* stored = data;
    unsigned long count = size;
    if (packIt) {
        name = PckChangeExtension(name);
        if (SInCatFile* old = FindData(name))
            if (!RemoveFile(old)) return false;
        packed.reset(PCKData(data, size, &count));
        if (!packed) return false;
        stored = packed.get();
    }
    if (count > static_cast<unsigned long>(LONG_MAX)) return false;

    if (!PrepareNewData()) return false;
    const long offset = EndOffset();
    if (!m_fDatFile.AppendData(reinterpret_cast<const char*>(stored), count)) return false;
    return AddEntry(name, static_cast<long>(count), offset);
}

bool CCatFile::AddData(String catPath, unsigned char* data, unsigned long size, String name,
                       bool pack, bool create) {
    const int rc = Open(catPath, 1, create);
    if (rc != CATERR_NONE && rc != CATERR_CREATED) return false;
    return AppendData(data, size, name, pack);
}

bool CCatFile::AppendFile(String source, String name, bool pack) {
    if (!m_bCreate && !m_fCatFile.Exists()) return false;
    const size_t sep = source.find("::");
    if (sep != std::string::npos)
        return WriteFromCat(String(source.substr(0, sep)), String(source.substr(sep + 2)));

    CFileIO src(source);
    // Only a regular file has contents to copy (a folder also opens for reading).
    struct stat st;
    if (!src.Exists() || stat(src.GetPath().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (SInCatFile* old = FindData(name))
        if (!RemoveFile(old)) return false;

    const bool packWanted = (pack && CheckExtensionPck(source)) || CheckPackedExtension(name);
    std::unique_ptr<unsigned char[]> packed;
    unsigned long count = 0;
    if (packWanted) {
        name = PckChangeExtension(name);
        if (SInCatFile* old = FindData(name))
            if (!RemoveFile(old)) return false;
        unsigned long plainSize = 0;
        std::unique_ptr<unsigned char[]> plain(src.ReadToData(&plainSize));
        if (!plain && src.ReadFileSize() != 0) return false;
        if (!IsDataPCK(plain.get(), plainSize)) {
            packed.reset(PCKData(plain.get(), plainSize, &count));
            if (!packed) return false;
        }
    }

    if (!PrepareNewData()) return false;
    const long offset = EndOffset();
    if (packed) {
        if (count > static_cast<unsigned long>(LONG_MAX)) return false;
        if (!m_fDatFile.AppendData(reinterpret_cast<const char*>(packed.get()), count))
            return false;
        return AddEntry(name, static_cast<long>(count), offset);
    }
    // The data file's growth is the entry's size, so a source that changes while it
    // is copied still leaves the index in step with the data.
    CFileIO dat(m_fDatFile.GetPath());
    const long before = dat.GetFileSize();
    if (!m_fDatFile.AppendFile(src.GetPath())) return false;
    const long after = dat.ReadFileSize();
    if (after < before) return false;
    return AddEntry(name, after - before, offset);
}

bool CCatFile::WriteFromCat(String catPath, String name) {
    CCatFile other;
    if (other.Open(catPath, 1, false) != CATERR_NONE) return false;
    SInCatFile* source = other.FindData(name);
    if (!source) return false;
    unsigned long size = 0;
    std::unique_ptr<unsigned char[]> data(other.ReadData(source, &size));
    if (!data) return false;

    if (SInCatFile* old = FindData(name)) {
        if (!RemoveFile(old)) return false;
    } else {
        m_iError = CATERR_NOFILE;
    }
    if (!PrepareNewData()) return false;
    const long offset = EndOffset();
    if (!m_fDatFile.AppendData(reinterpret_cast<const char*>(data.get()), size)) return false;
    return AddEntry(name, static_cast<long>(size), offset);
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
