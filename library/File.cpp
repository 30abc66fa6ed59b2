#include "File.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "7Decoder.h"
#include "CatFile.h"
#include "IOUtil.h"
#include "ZepFile.h"

bool CreateDirectory(String path) {
    return zep::MakeDirectories(path);
}

namespace {

struct FileTypeName {
    int type;
    const char* name;
    const char* key;
};

constexpr FileTypeName kFileTypes[] = {
    {FILETYPE_SCRIPT, "Script", "script"},
    {FILETYPE_TEXT, "Text", "text"},
    {FILETYPE_README, "Readme", "readme"},
    {FILETYPE_MAP, "Map", "map"},
    {FILETYPE_MOD, "Mod", "mod"},
    {FILETYPE_UNINSTALL, "Uninstall", "uninstall"},
    {FILETYPE_SOUND, "Sound", "sound"},
    {FILETYPE_EXTRA, "Extra", "extra"},
    {FILETYPE_SCREEN, "Screen", "screen"},
    {FILETYPE_BACKUP, "Backup", "backup"},
    {FILETYPE_MISSION, "Mission", "mission"},
    {FILETYPE_SHIPOTHER, "ShipOther", "shipother"},
    {FILETYPE_SHIPMODEL, "ShipModel", "shipmodel"},
    {FILETYPE_SHIPSCENE, "ShipScene", "shipscene"},
    {FILETYPE_COCKPITSCENE, "CockpitScene", "cockpitscene"},
};

String Slashes(String s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// Nested PCK layers deeper than this are not unpacked while looking for a version:
// each layer costs a full copy, and real scripts are packed once.
constexpr int kMaxPckNesting = 8;

int ScriptVersionFromData(const unsigned char* data, long size, int depth);

// Copies `data` and unpacks the copy, so the caller's bytes stay scrambled.
std::unique_ptr<unsigned char[]> UnpackCopy(const unsigned char* data, unsigned long size,
                                            unsigned long* outSize) {
    *outSize = 0;
    if (!data || size == 0) return nullptr;
    std::unique_ptr<unsigned char[]> copy(new (std::nothrow) unsigned char[size]);
    if (!copy) return nullptr;
    memcpy(copy.get(), data, size);
    return std::unique_ptr<unsigned char[]>(UnPCKData(copy.get(), size, outSize));
}

int ScriptVersionFromData(const unsigned char* data, long size, int depth) {
    if (!data || size <= 0) return 0;
    if (size > 2 && IsDataPCK(data, 3)) {
        if (depth >= kMaxPckNesting) return 0;
        unsigned long plainSize = 0;
        std::unique_ptr<unsigned char[]> plain =
            UnpackCopy(data, static_cast<unsigned long>(size), &plainSize);
        if (!plain || plainSize == 0 || plainSize > static_cast<unsigned long>(LONG_MAX)) return 0;
        return ScriptVersionFromData(plain.get(), static_cast<long>(plainSize), depth + 1);
    }
    const long n = size;
    long pos = 0;
    while (pos < n) {
        while (pos < n && data[pos] == ' ') ++pos;
        if (pos < n && data[pos] == '<') {
            long start = pos;
            while (pos < n && data[pos] != '>') ++pos;
            String tag(reinterpret_cast<const char*>(data + start),
                       static_cast<size_t>(pos - start));
            if (pos < n) ++pos;  // over the '>'
            if (tag == "<version") {
                long vstart = pos;
                while (pos < n && data[pos] != '<') ++pos;
                String value(reinterpret_cast<const char*>(data + vstart),
                             static_cast<size_t>(pos - vstart));
                return value.ToInt();
            }
        }
        while (pos < n && data[pos] != '\n') ++pos;
        if (pos < n) ++pos;
    }
    return 0;
}

// Reads the rest of the stream; null when it cannot be read whole.
std::unique_ptr<unsigned char[]> ReadWholeStream(FILE* stream, unsigned long* size) {
    *size = 0;
    long long left = zep::BytesLeft(stream);
    if (left < 0 || static_cast<unsigned long long>(left) > ULONG_MAX) return nullptr;
    std::unique_ptr<unsigned char[]> data = zep::ReadExact(stream, static_cast<size_t>(left));
    if (data) *size = static_cast<unsigned long>(left);
    return data;
}

// Replaces "$scriptname" and "$scriptauthor" (case-sensitive) in one pass, so text that a
// replacement inserts is never searched again.
String SubstituteScriptVars(const String& dir, CBaseFile* package) {
    static const std::string kName = "$scriptname";
    static const std::string kAuthor = "$scriptauthor";
    if (dir.find('$') == std::string::npos) return dir;
    const std::string name = package->GetNameValidFile();
    const std::string author = package->GetAuthor();
    std::string out;
    size_t pos = 0;
    while (pos < dir.size()) {
        if (dir.compare(pos, kName.size(), kName) == 0) {
            out += name;
            pos += kName.size();
        } else if (dir.compare(pos, kAuthor.size(), kAuthor) == 0) {
            out += author;
            pos += kAuthor.size();
        } else {
            out += dir[pos++];
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// File types

String GetFileTypeString(int type) {
    for (const FileTypeName& t : kFileTypes)
        if (t.type == type) return t.name;
    return "";
}

int GetFileTypeFromString(String type) {
    String key = type.lower();
    for (const FileTypeName& t : kFileTypes)
        if (key.compare(t.key) == 0) return t.type;
    return FILETYPE_NONE;
}

// ---------------------------------------------------------------------------------------
// PCK readers

bool IsDataPCK(const unsigned char* data, unsigned long size) {
    if (!data || size < 3) return false;
    const unsigned char key = data[0] ^ 200;
    return (data[1] ^ key) == 0x1F && (data[2] ^ key) == 0x8B;
}

unsigned char* UnPCKData(unsigned char* data, unsigned long size, unsigned long* outSize) {
    if (outSize) *outSize = 0;
    if (!data || size == 0) return nullptr;
    const unsigned char key = data[0] ^ 200;
    for (unsigned long i = 0; i < size; ++i) data[i] ^= key;

    const unsigned char* member = data + 1;
    const unsigned long m = size - 1;
    if (m < 18) return nullptr;
    const unsigned long end = m - 8;  // start of the trailer
    const unsigned char* t = member + end;
    const unsigned long isize =
        static_cast<unsigned long>(t[4]) | (static_cast<unsigned long>(t[5]) << 8) |
        (static_cast<unsigned long>(t[6]) << 16) | (static_cast<unsigned long>(t[7]) << 24);

    const unsigned char flags = member[3];
    unsigned long p = 10;
    if (flags & 4) {  // FEXTRA
        if (end - p < 2) return nullptr;
        unsigned long xlen = member[p] | (static_cast<unsigned long>(member[p + 1]) << 8);
        p += 2;
        if (end - p < xlen) return nullptr;
        p += xlen;
    }
    for (unsigned char bit : {static_cast<unsigned char>(8), static_cast<unsigned char>(16)}) {
        if (!(flags & bit)) continue;  // FNAME, FCOMMENT: NUL-terminated texts
        const void* nul = p < end ? memchr(member + p, 0, end - p) : nullptr;
        if (!nul) return nullptr;
        p = static_cast<unsigned long>(static_cast<const unsigned char*>(nul) - member) + 1;
    }
    if (flags & 2) {  // FHCRC
        if (end - p < 2) return nullptr;
        p += 2;
    }
    const unsigned long deflateLen = end - p;
    if (deflateLen > UINT_MAX) return nullptr;

    // Deflate expands at most about 1032:1; a larger ISIZE is a lie and buys nothing.
    const unsigned long long bound = static_cast<unsigned long long>(deflateLen) * 1032 + 64;
    const unsigned long room =
        static_cast<unsigned long long>(isize) < bound ? isize : static_cast<unsigned long>(bound);
    std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[room ? room : 1]);
    if (!out) return nullptr;

    z_stream strm;
    memset(&strm, 0, sizeof(strm));
    if (inflateInit2(&strm, -15) != Z_OK) return nullptr;
    strm.next_in = const_cast<unsigned char*>(member + p);
    strm.avail_in = static_cast<uInt>(deflateLen);
    strm.next_out = out.get();
    strm.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&strm, Z_FINISH);
    const unsigned long produced = strm.total_out;
    inflateEnd(&strm);
    if (rc != Z_STREAM_END) return nullptr;

    if (outSize) *outSize = produced;
    return out.release();
}

unsigned char* UnPCKFile(const char* path, unsigned long* outSize) {
    if (outSize) *outSize = 0;
    if (!path) return nullptr;
    FILE* f = fopen(path, "rb");
    if (!f) return nullptr;
    unsigned long size = 0;
    std::unique_ptr<unsigned char[]> data = ReadWholeStream(f, &size);
    fclose(f);
    if (!data) return nullptr;
    return UnPCKData(data.get(), size, outSize);
}

int ReadScriptVersionFromData(unsigned char* data, long size) {
    return ScriptVersionFromData(data, size, 0);
}

// ---------------------------------------------------------------------------------------
// CFile: construction and fields

CFile::CFile() {
    Reset();
}

CFile::CFile(String path) : CFile() {
    SetFilename(path);
}

CFile::CFile(const char* path) : CFile(String(path)) {}

CFile::~CFile() = default;

void CFile::Reset() {
    m_iFileType = FILETYPE_NONE;
    KeyChanged();
    m_lFileSize = 0;
    m_iVersion = 0;
    m_bShared = false;
    m_tTime = 0;
    m_lDataSize = 0;
    m_lUncomprDataSize = 0;
    m_data.reset();
    m_bIncompressible = false;
    m_iDataCompression = COMPRESS_NONE;
    m_bCompressedToFile = false;
    m_iLastError = 0;
}

void CFile::DeleteData() {
    m_data.reset();
    m_bIncompressible = false;
    m_lDataSize = 0;
    m_iDataCompression = COMPRESS_NONE;
}

// ---------------------------------------------------------------------------------------
// Source file on disk

void CFile::SetFilename(String path) {
    path = Slashes(path);
    while (path.find("//") != std::string::npos) path.FindReplace("//", "/");
    const bool absolute = !path.empty() && path[0] == '/';
    const int n = path.NumToken('/');
    m_sFullDir = "";
    if (n > 1) m_sFullDir = path.GetToken(1, n - 1, '/');
    if (absolute) m_sFullDir = String("/") + m_sFullDir;
    m_sName = n >= 1 ? path.GetToken(n, '/') : String();
    KeyChanged();
    m_bHasSource = true;
    ReadFileSize();
    ReadLastModified();
}

String CFile::GetFilePointer() const {
    String path = m_sFullDir;
    if (!m_sFullDir.empty()) path += "/";
    if (!m_sName.empty()) path += m_sName;
    return path;
}

String CFile::SourcePath() const {
    return m_bHasSource ? GetFilePointer() : String();
}

void CFile::ReadFileSize() {
    const String path = SourcePath();
    if (!path.empty()) {
        FILE* f = fopen(path.c_str(), "rb");
        if (f) {
            long long size = zep::BytesLeft(f);
            if (size >= 0 && size <= LONG_MAX) m_lFileSize = static_cast<long>(size);
            fclose(f);
        }
    }
    m_lUncomprDataSize = m_lFileSize;
}

time_t CFile::ReadLastModified() {
    const String path = SourcePath();
    if (path.empty()) return m_tTime;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) m_tTime = st.st_mtime;
    return m_tTime;
}

bool CFile::CheckValidFilePointer() {
    const String path = SourcePath();
    if (path.empty()) return false;
    FILE* f = fopen(path.c_str(), "rb+");
    if (!f) return false;
    fclose(f);
    return true;
}

bool CFile::ReadFromFile() {
    const String path = SourcePath();
    FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "rb");
    if (!f) {
        m_iLastError = 2;
        return false;
    }
    const long long length = zep::BytesLeft(f);
    if (m_lFileSize == 0 && length >= 0 && length <= LONG_MAX)
        m_lFileSize = static_cast<long>(length);

    m_data.reset();
    m_bIncompressible = false;
    m_iDataCompression = COMPRESS_NONE;
    m_lDataSize = m_lFileSize;
    m_lUncomprDataSize = m_lFileSize;

    // A recorded size the file does not hold (or cannot be measured) is a read failure:
    // bytes never read are never handed out.
    if (m_lFileSize < 0 || length < 0 || m_lFileSize > length) {
        fclose(f);
        m_iLastError = 3;
        m_lDataSize = 0;
        return false;
    }
    const size_t size = static_cast<size_t>(m_lFileSize);
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[size ? size : 1]);
    if (!block) {
        fclose(f);
        m_iLastError = 1;
        m_lDataSize = 0;
        return false;
    }
    const bool ok = zep::ReadInto(f, block.get(), size);
    fclose(f);
    if (!ok) {
        m_iLastError = 3;
        m_lDataSize = 0;
        return false;
    }
    m_data = std::move(block);
    m_bIncompressible = false;
    m_iLastError = 0;
    return true;
}

// ---------------------------------------------------------------------------------------
// Data block

bool CFile::ReadFromData(char* data, long size) {
    DeleteData();
    if (data && size > 0) {
        m_data.reset(new unsigned char[static_cast<size_t>(size)]);
        m_bIncompressible = false;
        memcpy(m_data.get(), data, static_cast<size_t>(size));
        m_lDataSize = size;
    }
    return true;
}

bool CFile::ReadFromFile(FILE* stream, long size, bool skipLength) {
    std::unique_ptr<unsigned char[]> block;
    bool ok = stream != nullptr && size >= 0;
    if (ok && skipLength) {
        unsigned char skipped[4];
        ok = zep::ReadInto(stream, skipped, 4);
    }
    if (ok) {
        block = zep::ReadExact(stream, static_cast<size_t>(size));
        ok = block != nullptr;
    }
    if (!ok) {
        DeleteData();
        return false;
    }
    m_data = std::move(block);
    m_bIncompressible = false;
    m_lDataSize = size;
    return true;
}

bool CFile::CompressData(int compressionType, CProgressInfo* progress) {
    (void)progress;
    if (!m_data || m_lDataSize <= 0) return false;
    if (compressionType == COMPRESS_NONE || compressionType == m_iDataCompression) return true;
    // Compressing compressed data again would record one type for two layers.
    if (m_iDataCompression != COMPRESS_NONE) return false;
    m_lUncomprDataSize = m_lDataSize;
    if (compressionType != COMPRESS_ZLIB && compressionType != COMPRESS_LZMA) return false;

    // zlib gives the same answer for the same bytes: a block that did not fit once is not
    // tried again (writers compress every entry each time they write).
    if (m_bIncompressible) return false;
    std::vector<unsigned char> packed;
    if (!zep::CompressWithCapacity(m_data.get(), static_cast<size_t>(m_lDataSize), &packed)) {
        m_bIncompressible = true;
        return false;
    }
    std::unique_ptr<unsigned char[]> block(new unsigned char[packed.size() ? packed.size() : 1]);
    memcpy(block.get(), packed.data(), packed.size());
    m_data = std::move(block);
    m_bIncompressible = false;
    m_lDataSize = static_cast<long>(packed.size());
    m_iDataCompression = COMPRESS_ZLIB;
    return true;
}

bool CFile::CompressFile(CProgressInfo* progress) {
    // Compressing straight into a file is not available.
    (void)progress;
    return false;
}

bool CFile::UncompressData(CProgressInfo* progress) {
    if (!m_data || m_lDataSize <= 0 || m_bCompressedToFile) return false;
    if (m_iDataCompression == COMPRESS_NONE) return true;
    if (m_iDataCompression != COMPRESS_ZLIB && m_iDataCompression != COMPRESS_LZMA) return false;
    long size = 0;
    unsigned char* plain = UncompressData(&size, progress);
    if (!plain) return false;
    m_data.reset(plain);
    m_bIncompressible = false;
    m_lDataSize = size;
    m_iDataCompression = COMPRESS_NONE;
    return true;
}

unsigned char* CFile::UncompressData(long* size, CProgressInfo* progress) {
    (void)progress;
    if (size) *size = 0;
    if (!m_data || m_lDataSize <= 0 || m_bCompressedToFile) return nullptr;
    if (m_iDataCompression == COMPRESS_NONE) {
        if (size) *size = m_lDataSize;
        return m_data.get();
    }
    if (m_iDataCompression == COMPRESS_ZLIB) {
        if (m_lUncomprDataSize < 0) return nullptr;
        std::unique_ptr<unsigned char[]> out;
        size_t produced = 0;
        if (!zep::UncompressZlib(m_data.get(), static_cast<size_t>(m_lDataSize),
                                 static_cast<size_t>(m_lUncomprDataSize), &out, &produced))
            return nullptr;
        if (produced > static_cast<size_t>(LONG_MAX)) return nullptr;
        if (size) *size = static_cast<long>(produced);
        return out.release();
    }
    if (m_iDataCompression == COMPRESS_LZMA) {
        unsigned long decoded = 0;
        int result = 0;
        std::unique_ptr<unsigned char[]> out(
            LZMADecode_C(m_data.get(), static_cast<unsigned long>(m_lDataSize), &decoded, &result));
        if (!out || decoded > static_cast<unsigned long>(LONG_MAX)) return nullptr;
        if (size) *size = static_cast<long>(decoded);
        return out.release();
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Display texts

String CFile::GetSizeString(long size) {
    float value = static_cast<float>(size);
    int steps = 0;
    while (steps < 3 && value > 1000.0f) {
        value *= 0.0009765625f;
        ++steps;
    }
    static const char* const kUnits[] = {"B", "KB", "MB", "GB"};
    char buffer[64];
    snprintf(buffer, sizeof(buffer), steps == 0 ? "%.0f%s" : "%.2f%s", static_cast<double>(value),
             kUnits[steps]);
    return buffer;
}

String CFile::GetDataSizeString() const {
    return GetSizeString(m_lDataSize);
}

String CFile::GetUncompressedSizeString() const {
    long size = m_lUncomprDataSize;
    if (size == 0) size = m_lFileSize;
    if (size == 0) size = m_lDataSize;
    return GetSizeString(size);
}

String CFile::GetCreationTimeString() const {
    if (m_tTime == 0) return "";
    struct tm local;
    if (!localtime_r(&m_tTime, &local)) return "";
    char buffer[100];
    size_t n = strftime(buffer, sizeof(buffer), "(%d/%m/%Y) %H:%M", &local);
    return String(buffer, n);
}

// ---------------------------------------------------------------------------------------
// Names

String CFile::GetFileExt() const {
    return m_sName.GetToken(m_sName.NumToken('.'), '.').upper();
}

bool CFile::CheckFileExt(String ext) const {
    return ext.upper().compare(GetFileExt()) == 0;
}

String CFile::GetBaseName() const {
    String name = m_sName;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    const int n = name.NumToken('.');
    if (n <= 1) return "";
    return name.GetToken(1, n - 1, '.');
}

bool CFile::MatchFile(CFile* other) const {
    if (!other) return false;
    return other->m_iFileType == m_iFileType && other->m_sDir == m_sDir &&
           other->m_sName == m_sName;
}

// ---------------------------------------------------------------------------------------
// Placement in the game folder

bool CFile::IsFakePatch() const {
    if (m_iFileType != FILETYPE_MOD) return false;
    if (String(m_sName.substr(0, m_sName.find('.'))).ToInt() != 0) return true;
    return String(m_sName.substr(0, 10)) == "FakePatch_";
}

String CFile::GetDirectory(CBaseFile* package) const {
    if (IsFakePatch()) return "";
    if (m_iFileType == FILETYPE_MOD && m_sDir == "Patch") return "Mods/Patch";
    if (!m_sDir.empty() && m_iFileType != FILETYPE_README) {
        String dir = Slashes(m_sDir);
        if (package) dir = SubstituteScriptVars(dir, package);
        return dir;
    }
    switch (m_iFileType) {
        case FILETYPE_SCRIPT:
            return "Scripts";
        case FILETYPE_TEXT:
            return "T";
        case FILETYPE_README:
            return package ? String("Readme/") + package->GetNameValidFile() : String("Readme");
        case FILETYPE_MAP:
            return "Maps";
        case FILETYPE_MOD:
            return "Mods";
        case FILETYPE_UNINSTALL:
            return "Uninstall";
        case FILETYPE_SOUND:
            return "Soundtrack";
        case FILETYPE_EXTRA:
            return "Extras";
        case FILETYPE_SCREEN:
            return "loadscr";
        case FILETYPE_MISSION:
            return "Director";
        default:
            return "";
    }
}

String CFile::GetNameDirectory(CBaseFile* package) const {
    String path = GetDirectory(package);
    if (!path.empty()) path += "/";
    path += m_sName;
    return Slashes(path);
}

String CFile::GetFullFileToDir(String base, bool withDir, CBaseFile* package) const {
    String path = base;
    if (withDir) {
        String dir = GetDirectory(package);
        if (!dir.empty()) {
            if (!path.empty()) path += "/";
            path += dir;
        }
    }
    if (!path.empty()) path += "/";
    path += m_sName;
    return Slashes(path);
}

// ---------------------------------------------------------------------------------------
// Script version

int CFile::ReadScriptVersion() {
    if (m_iFileType != FILETYPE_SCRIPT && m_iFileType != FILETYPE_UNINSTALL) return 0;

    const String pointer = GetFilePointer();
    if (pointer.GetToken(pointer.NumToken('.'), '.').lower().compare("pck") == 0 && CheckPCK()) {
        unsigned long size = 0;
        std::unique_ptr<unsigned char[]> plain(UnPCKFile(&size));
        if (!plain || size == 0 || size > static_cast<unsigned long>(LONG_MAX)) return m_iVersion;
        m_iVersion = ReadScriptVersionFromData(plain.get(), static_cast<long>(size));
        return m_iVersion;
    }

    if (m_data && m_iDataCompression == COMPRESS_NONE) {
        m_iVersion = ReadScriptVersionFromData(m_data.get(), m_lDataSize);
        return m_iVersion;
    }

    const String path = SourcePath();
    if (path.empty()) return m_iVersion;
    FILE* f = fopen(path.c_str(), "rb+");
    if (!f) return m_iVersion;
    bool inScript = false;
    char* raw = nullptr;
    size_t capacity = 0;
    ssize_t got;
    while ((got = getline(&raw, &capacity, f)) > 0) {
        String line(raw, static_cast<size_t>(got));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        size_t first = line.find_first_not_of(' ');
        line = first == std::string::npos ? String() : String(line.substr(first));
        const String tag = line.GetToken(1, '>');
        if (!inScript) {
            inScript = tag == "<script";
            continue;
        }
        if (tag == "<version") {
            size_t open = line.find('>');
            size_t close = open == std::string::npos ? open : line.find('<', open + 1);
            String value =
                open == std::string::npos
                    ? String()
                    : String(line.substr(open + 1, close == std::string::npos ? std::string::npos
                                                                              : close - open - 1));
            m_iVersion = value.ToInt();
            break;
        }
    }
    free(raw);
    fclose(f);
    return m_iVersion;
}

bool CFile::CompareNew(CFile* other) {
    if (!other) return true;
    if (m_iVersion == 0) ReadScriptVersion();
    if (m_iVersion != 0 && other->m_iVersion != 0 && other->m_iVersion < m_iVersion) return false;
    if (m_tTime != 0 && other->m_tTime != 0 &&
        static_cast<unsigned long long>(m_tTime) > static_cast<unsigned long long>(other->m_tTime))
        return false;
    return true;
}

// ---------------------------------------------------------------------------------------
// PCK data of the entry

bool CFile::CheckPCK() {
    if (m_data && m_lDataSize > 0 && m_iDataCompression == COMPRESS_NONE)
        return IsDataPCK(m_data.get(), static_cast<unsigned long>(m_lDataSize));
    const String path = SourcePath();
    if (path.empty()) return false;
    FILE* f = fopen(path.c_str(), "rb+");
    if (!f) return false;
    unsigned char head[3];
    size_t got = fread(head, 1, sizeof(head), f);
    fclose(f);
    return IsDataPCK(head, got);
}

unsigned char* CFile::UnPCKFile(unsigned long* size) {
    unsigned long produced = 0;
    unsigned char* plain = nullptr;
    FILE* f = nullptr;
    if (CheckValidFilePointer()) f = fopen(SourcePath().c_str(), "rb+");
    if (f) {
        unsigned long length = 0;
        std::unique_ptr<unsigned char[]> bytes = ReadWholeStream(f, &length);
        fclose(f);
        if (bytes) plain = UnPCKData(bytes.get(), length, &produced);
    } else if (m_data && m_lDataSize > 0) {
        plain =
            UnpackCopy(m_data.get(), static_cast<unsigned long>(m_lDataSize), &produced).release();
    }
    if (!plain) produced = 0;
    if (size) *size = produced;
    return plain;
}

unsigned long CFile::UnPCKFile() {
    unsigned long size = 0;
    unsigned char* plain = UnPCKFile(&size);
    if (size > static_cast<unsigned long>(LONG_MAX)) {
        delete[] plain;
        plain = nullptr;
        size = 0;
    }
    m_data.reset(plain);
    m_bIncompressible = false;
    m_lDataSize = plain ? static_cast<long>(size) : 0;
    return plain ? size : 0;
}

// ---------------------------------------------------------------------------------------
// Writing out

bool CFile::WriteToFile(String path, unsigned char* data, long size) {
    if (!data || size <= 0) {
        data = m_data.get();
        size = m_lDataSize;
    }
    if (!data || size <= 0) return false;

    const size_t archive = path.find("::");
    if (archive != std::string::npos) {
        CCatFile cat;
        return cat.AddData(path.substr(0, archive), data, static_cast<unsigned long>(size),
                           path.substr(archive + 2), true, true);
    }

    FILE* f = fopen(Slashes(path).c_str(), "wb");
    if (!f) return false;
    bool ok = zep::WriteAll(f, data, static_cast<size_t>(size));
    ok = fflush(f) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    return ok;
}

bool CFile::WriteToDir(String& base, CBaseFile* package, bool withDir, String extra,
                       unsigned char* data, long size) {
    // The part below the base folder comes from the package: it must stay inside it.
    String relative = withDir ? GetNameDirectory(package) : Slashes(m_sName);
    if (!extra.empty()) {
        if (!relative.empty()) relative += "/";
        relative += extra;
    }
    if (m_sName.empty() || relative.empty()) return false;
    String path;
    if (!zep::SafeJoin(base, relative, &path)) return false;

    // For a target inside an archive ("archive::name") the folder to make is the archive's.
    const String onDisk = path.substr(0, path.find("::"));
    size_t slash = onDisk.rfind('/');
    if (slash != std::string::npos && slash > 0) CreateDirectory(onDisk.substr(0, slash));
    return WriteToFile(path, data, size);
}

bool CFile::UncompressToFile(String dir, CBaseFile* package, bool withDir,
                             CProgressInfo* progress) {
    // Uncompressing straight into a file is not available.
    (void)dir;
    (void)package;
    (void)withDir;
    (void)progress;
    return false;
}

bool CFile::WriteFilePointer(unsigned char* data, long size) {
    return WriteToFile(GetFilePointer(), data, size);
}
