// CFile: one carried file, its source file on disk and its data block (plain or
// compressed); the file-type names; the folder maker. Where an entry belongs in the game
// folder and how it is written out is FilePlacement.cpp, its script version
// ScriptVersion.cpp, and the PCK codec Pck.cpp.

#include "File.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "7Decoder.h"
#include "Bytes.h"
#include "Compression.h"
#include "IOUtil.h"
#include "PlatformStreams.h"
#include "SafeWrite.h"
#include "TextUtil.h"

// Fills an entry with bytes from a path, a stream or memory, and packs, unpacks and describes
// them, keeping the block, its stored size and its compression type in step. Loading from the
// source path or from memory marks the block plain, while loading from a stream leaves the
// recorded type alone. CompressData swaps plain bytes for a zlib stream and records the plain
// size, which UncompressedBytes later uses as the output limit. The decoding of both
// UncompressData overloads goes through UncompressedBytes. Code that replaces the block must also
// update m_lDataSize and clear m_bIncompressible, since both describe the current block.
bool CreateDirectory(String path) {
    return zep::MakeDirectories(path);
}

namespace {

struct FileTypeName {
    int type;
    const char* name;
    const char* key;
};

// Each key has to be lower case: GetFileTypeFromString lowers its input and then compares exactly,
// so a key with a capital would never match. Both lookups scan this table, so a new type needs
// just one row here.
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

// Tells `progress` (when set) that the whole of the current file's `size` bytes is done.
bool ReportDone(CProgressInfo* progress, std::int64_t size) {
    // The result is true with or without a progress object, so callers can return it directly as
    // their own success.
    if (progress) progress->ProgressUpdated(size, size);
    return true;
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
    // Matching ignores case this way: "ShipScene" becomes "shipscene" and finds its row.
    String key = type.lower();
    for (const FileTypeName& t : kFileTypes)
        if (key.compare(t.key) == 0) return t.type;
    return FILETYPE_NONE;
}

// ---------------------------------------------------------------------------------------
// CFile: construction and fields

CFile::CFile() {
    Reset();
}

// Delegating to the default constructor runs Reset first; run afterwards, it would wipe the size
// and time that SetFilename reads from disk.
CFile::CFile(String path) : CFile() {
    SetFilename(path);
}

CFile::CFile(const char* path) : CFile(String(path)) {}

CFile::~CFile() = default;

// The name, the source folder and m_bHasSource are not touched, so an entry that has a source path
// can be loaded from it again after a reset.
void CFile::Reset() {
    m_iFileType = FILETYPE_NONE;
    KeyChanged();
    m_lFileSize = 0;
    m_iVersion = 0;
    m_bShared = false;
    m_tTime = 0;
    m_lDataSize = 0;
    m_lUncomprDataSize = 0;
    SetBlock(nullptr);
    m_bIncompressible = false;
    m_iDataCompression = COMPRESS_NONE;
    m_bCompressedToFile = false;
    m_iLastError = FILEERR_NONE;
    m_sLastErrorMessage.clear();
}

// The file size, the recorded plain size and the last error stay. The type goes back to
// COMPRESS_NONE so that a plain block set next is not decoded as a compressed one.
void CFile::DeleteData() {
    SetBlock(nullptr);
    m_bIncompressible = false;
    m_lDataSize = 0;
    m_iDataCompression = COMPRESS_NONE;
}

// ---------------------------------------------------------------------------------------
// Source file on disk

void CFile::SetFilename(String path) {
    // The path is split on '/' alone, so separators are unified and doubled ones collapsed first.
    // For example "mods\01.cat" becomes "mods/01.cat", two tokens: folder "mods" and name
    // "01.cat". A single token leaves the folder empty.
    path = zep::ToForwardSlashes(path);
    while (path.find("//") != std::string::npos) path.FindReplace("//", "/");
    // Noted before splitting, because the folder is rebuilt from tokens and its leading slash is
    // put back afterwards.
    const bool absolute = !path.empty() && path[0] == '/';
    const int n = path.NumToken('/');
    m_sFullDir = "";
    if (n > 1) m_sFullDir = path.GetToken(1, n - 1, '/');
    if (absolute) m_sFullDir = String("/") + m_sFullDir;
    m_sName = n >= 1 ? path.GetToken(n, '/') : String();
    KeyChanged();
    // Must be set before the two reads below: SourcePath gives them no path while it is false.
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

// The disk reads in this class take their path from here, so an entry whose m_bHasSource is false
// is never looked up on disk, even when it has a name.
String CFile::SourcePath() const {
    return m_bHasSource ? GetFilePointer() : String();
}

// When the file cannot be opened or measured, m_lFileSize keeps its earlier value.
void CFile::ReadFileSize() {
    const String path = SourcePath();
    if (!path.empty()) {
        if (zep::FileHandle file = zep::FileHandle::Open(path, "rb")) {
            long long size = zep::BytesLeft(file.get());
            if (size >= 0) m_lFileSize = static_cast<std::int64_t>(size);
        }
    }
    // Copied whether or not the file was measured, so the two sizes agree after this call.
    m_lUncomprDataSize = m_lFileSize;
}

// On failure the time already held is kept and returned, so the result alone does not tell whether
// the file was reached.
time_t CFile::ReadLastModified() {
    const String path = SourcePath();
    if (path.empty()) return m_tTime;
    zep::platform::EntryInfo info;
    if (zep::platform::PathInfo(path, &info).ok()) m_tTime = static_cast<time_t>(info.modified);
    return m_tTime;
}

bool CFile::CheckValidFilePointer() {
    const String path = SourcePath();
    if (path.empty()) return false;
    // "rb+": a file that exists but cannot be written does not count.
    return static_cast<bool>(zep::FileHandle::Open(path, "rb+"));
}

// A file that cannot be opened returns before the entry's block is touched; later failures leave
// it without data. A nonzero m_lFileSize is the size to read, not a hint: with 100 recorded, a
// 120-byte file gives its first 100 bytes and an 80-byte file fails with FILEERR_READ.
bool CFile::ReadFromFile() {
    const String path = SourcePath();
    zep::FileHandle file;
    if (!path.empty()) file = zep::FileHandle::Open(path, "rb");
    if (!file) return LoadFailed(FILEERR_CANTOPEN, path + ": cannot be opened for reading");
    const long long length = zep::BytesLeft(file.get());
    // Zero stands for a size not yet known, so the measured length is taken.
    if (m_lFileSize == 0 && length >= 0) m_lFileSize = static_cast<std::int64_t>(length);

    SetBlock(nullptr);
    m_bIncompressible = false;
    m_iDataCompression = COMPRESS_NONE;
    m_lDataSize = m_lFileSize;
    m_lUncomprDataSize = m_lFileSize;

    // A recorded size the file does not hold (or cannot be measured) is a read failure:
    // bytes never read are never handed out.
    if (m_lFileSize < 0 || length < 0 || m_lFileSize > length)
        return LoadFailed(FILEERR_READ, path + ": holds " + String(length) + " bytes, not the " +
                                            String(m_lFileSize) + " expected");
    // An empty file gets a one-byte buffer while m_lDataSize stays 0, so methods that test the
    // size still treat the entry as having no data.
    const size_t size = static_cast<size_t>(m_lFileSize);
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[size ? size : 1]);
    if (!block)
        return LoadFailed(FILEERR_NOMEMORY,
                          path + ": no memory for its " + String(m_lFileSize) + " bytes");
    if (!zep::ReadInto(file.get(), block.get(), size))
        return LoadFailed(FILEERR_READ,
                          path + ": reading its " + String(m_lFileSize) + " bytes failed");
    SetBlock(std::move(block));
    m_bIncompressible = false;
    m_iLastError = FILEERR_NONE;
    m_sLastErrorMessage.clear();
    return true;
}

// ReadFromFile sets m_lDataSize to the expected size before any byte arrives, so a failure after
// that point has to zero it or the size would describe a block that is not there. The result is
// false in every case, for callers to return directly.
bool CFile::LoadFailed(int code, std::string message) {
    m_iLastError = code;
    m_sLastErrorMessage = std::move(message);
    // Once loading began the old block is gone; an unopened file leaves the entry as it was.
    if (code != FILEERR_CANTOPEN) m_lDataSize = 0;
    return false;
}

// ---------------------------------------------------------------------------------------
// Data block

bool CFile::ReadFromData(char* data, std::int64_t size) {
    // The old block is dropped before the copy, so `data` must not point into it. Null data or a
    // size of zero or less leaves the entry empty and counts as success; a failed allocation also
    // leaves it empty but returns false.
    DeleteData();
    if (data && size > 0) {
        std::unique_ptr<unsigned char[]> block(
            new (std::nothrow) unsigned char[static_cast<size_t>(size)]);
        if (!block) return false;
        memcpy(block.get(), data, static_cast<size_t>(size));
        SetBlock(std::move(block));
        m_lDataSize = size;
    }
    return true;
}

// Nothing is copied: the caller's bytes must stay valid for as long as the entry refers to them.
// Null data or a size of zero or less just empties the entry.
void CFile::BorrowData(char* data, std::int64_t size) {
    DeleteData();
    if (data && size > 0) {
        m_borrowed = reinterpret_cast<unsigned char*>(data);
        m_lDataSize = size;
    }
}

// `size` does not include the four bytes that `skipLength` passes over: a size of 100 then moves
// the stream on by 104.
bool CFile::ReadFromFile(FILE* stream, std::int64_t size, bool skipLength) {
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
        // Any failure, a null stream or negative size included, also discards the block and
        // compression type the entry had before.
        DeleteData();
        return false;
    }
    // m_iDataCompression and the plain size are not set here, so UncompressedBytes will decode
    // these bytes by whatever the entry has recorded.
    SetBlock(std::move(block));
    m_bIncompressible = false;
    m_lDataSize = size;
    return true;
}

// Asking for COMPRESS_NONE or for the type the block already has succeeds without changing it. An
// entry without data fails.
bool CFile::CompressData(int compressionType, CProgressInfo* progress) {
    if (!Block() || m_lDataSize <= 0) return false;
    if (compressionType == COMPRESS_NONE || compressionType == m_iDataCompression)
        return ReportDone(progress, m_lDataSize);
    // Compressing compressed data again would record one type for two layers.
    if (m_iDataCompression != COMPRESS_NONE) return false;
    // The block is known to be plain here, so this size stays right even if compressing fails.
    // UncompressedBytes depends on it to limit the inflated output.
    m_lUncomprDataSize = m_lDataSize;
    // Both accepted types produce a zlib stream, and COMPRESS_ZLIB is what gets recorded below, so
    // the stored type matches the bytes rather than the request.
    if (compressionType != COMPRESS_ZLIB && compressionType != COMPRESS_LZMA) return false;

    // Compression gives the same answer for the same bytes: a block that did not fit once is not
    // tried again (writers compress every entry each time they write).
    if (m_bIncompressible) return false;
    std::vector<unsigned char> packed;
    // The limit comes from ZlibCapacity: 500 plain bytes may take up to 1000 packed, 5000 at most
    // 5000. A small block can therefore grow and still be stored compressed.
    if (!zep::CompressWithCapacity(Block(), static_cast<size_t>(m_lDataSize), &packed)) {
        m_bIncompressible = true;
        return false;
    }
    // The plain block is replaced only once this copy is complete, so a failed allocation leaves
    // the entry's bytes readable.
    std::unique_ptr<unsigned char[]> block(
        new (std::nothrow) unsigned char[packed.size() ? packed.size() : 1]);
    if (!block) return false;
    memcpy(block.get(), packed.data(), packed.size());
    SetBlock(std::move(block));
    m_bIncompressible = false;
    m_lDataSize = static_cast<std::int64_t>(packed.size());
    m_iDataCompression = COMPRESS_ZLIB;
    return ReportDone(progress, m_lUncomprDataSize);
}

bool CFile::CompressFile(CProgressInfo* progress) {
    // Compressing straight into a file is not available.
    (void)progress;
    return false;
}

// Replaces the block with its plain bytes. On failure the compressed block and its type stay as
// they were.
bool CFile::UncompressData(CProgressInfo* progress) {
    if (!Block() || m_lDataSize <= 0 || m_bCompressedToFile) return false;
    if (m_iDataCompression == COMPRESS_NONE) return ReportDone(progress, m_lDataSize);
    // Plain blocks have returned already, so a result here is a separate buffer, and the
    // compressed block can be released when the new one is set.
    zep::Bytes plain = zep::UncompressedBytes(*this);
    if (!plain || !plain.owned()) return false;
    m_lDataSize = static_cast<std::int64_t>(plain.size());
    SetBlock(plain.TakeOwned());
    m_bIncompressible = false;
    m_iDataCompression = COMPRESS_NONE;
    return ReportDone(progress, m_lDataSize);
}

// Unlike the overload above, this leaves the entry's block, size and type unchanged and hands the
// plain bytes to the caller. On failure `size` receives 0.
unsigned char* CFile::UncompressData(std::int64_t* size, CProgressInfo* progress) {
    zep::Bytes plain = zep::UncompressedBytes(*this);
    if (size) *size = plain ? static_cast<std::int64_t>(plain.size()) : 0;
    if (plain) ReportDone(progress, static_cast<std::int64_t>(plain.size()));
    return plain.Release();
}

// Every failure, from missing data to a damaged stream, gives an empty Bytes without a reason. The
// entry is not modified.
zep::Bytes zep::UncompressedBytes(const CFile& file) {
    unsigned char* data = file.GetData();
    const std::int64_t stored = file.GetDataSize();
    if (!data || stored <= 0 || file.GetCompressedToFile()) return {};
    const size_t n = static_cast<size_t>(stored);
    switch (file.GetCompressionType()) {
        case COMPRESS_NONE:
            // No copy is made, so the result is valid only while the file keeps this block.
            return Bytes::Borrow(data, n);
        case COMPRESS_ZLIB: {
            // The recorded plain size is an upper limit, not an exact demand: with 1000 recorded,
            // a stream of 900 bytes gives 900, and one of 1001 fails.
            if (file.GetUncompressedSize() < 0) return {};
            std::unique_ptr<unsigned char[]> out;
            size_t produced = 0;
            if (!UncompressZlib(data, n, static_cast<size_t>(file.GetUncompressedSize()), &out,
                                &produced) ||
                produced > static_cast<size_t>(INT64_MAX))
                return {};
            return Bytes::Own(std::move(out), produced);
        }
        case COMPRESS_LZMA: {
            // The decoder reports its own output size, so the recorded plain size plays no part
            // for this type. The unique_ptr takes the returned array at once, so the size check
            // below can return without leaking it.
            std::uint64_t decoded = 0;
            std::unique_ptr<unsigned char[]> out(
                LZMADecode_C(data, static_cast<std::uint64_t>(n), &decoded, nullptr));
            if (!out || decoded > static_cast<std::uint64_t>(INT64_MAX)) return {};
            return Bytes::Own(std::move(out), decoded);
        }
        default:
            return {};
    }
}

// ---------------------------------------------------------------------------------------
// Display texts

String CFile::GetSizeString(std::int64_t size) {
    // A unit is left once the value passes 1000, but each step divides by 1024: 1000 gives
    // "1000B", 1001 gives "0.98KB" and 1500000 gives "1.43MB". Stopping after three steps keeps
    // the index within kUnits, so larger sizes stay in GB.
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
    // Zero means not recorded: the plain size is preferred, then the source file's size, then the
    // stored size, which for a compressed block is the packed one.
    std::int64_t size = m_lUncomprDataSize;
    if (size == 0) size = m_lFileSize;
    if (size == 0) size = m_lDataSize;
    return GetSizeString(size);
}

String CFile::GetCreationTimeString() const {
    // Zero is the value Reset gives, meaning that no time has been read.
    if (m_tTime == 0) return "";
    struct tm local;
    if (!zep::platform::LocalTime(m_tTime, &local)) return "";
    char buffer[100];
    size_t n = strftime(buffer, sizeof(buffer), "(%d/%m/%Y) %H:%M", &local);
    return String(buffer, n);
}

// ---------------------------------------------------------------------------------------
// Names

String CFile::GetFileExt() const {
    return m_sName.GetToken(m_sName.NumToken('.'), '.').upper();
}

// Case is ignored, but `ext` must come without its dot: "pck" matches "01.pck" and ".pck" does
// not.
bool CFile::CheckFileExt(String ext) const {
    return ext.upper().compare(GetFileExt()) == 0;
}

// Only the last extension is removed: "01.tar.gz" gives "01.tar".
String CFile::GetBaseName() const {
    String name = m_sName;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    const int n = name.NumToken('.');
    if (n <= 1) return "";
    return name.GetToken(1, n - 1, '.');
}

// The source folder is not compared: entries read from different places on disk match when type,
// m_sDir and name agree.
bool CFile::MatchFile(CFile* other) const {
    if (!other) return false;
    return other->m_iFileType == m_iFileType && other->m_sDir == m_sDir &&
           other->m_sName == m_sName;
}

// ---------------------------------------------------------------------------------------
// PCK data of the entry

bool CFile::CheckPCK() {
    // Only a plain block can be tested, since a compressed one starts with bytes of its own
    // format; for that, or without a block, the source file is looked at instead.
    if (Block() && m_lDataSize > 0 && m_iDataCompression == COMPRESS_NONE)
        return IsDataPCK(Block(), static_cast<std::uint64_t>(m_lDataSize));
    const String path = SourcePath();
    if (path.empty()) return false;
    zep::FileHandle file = zep::FileHandle::Open(path, "rb+");
    if (!file) return false;
    // A file shorter than three bytes is no error here: the count actually read is passed on, so
    // the unset bytes are not examined as data.
    unsigned char head[3];
    const size_t got = fread(head, 1, sizeof(head), file.get());
    return IsDataPCK(head, got);
}

// The source file comes first and the block is used only when that file cannot be opened, the
// reverse of CheckPCK. The caller owns the returned array and frees it with delete[], as the
// overload below does.
unsigned char* CFile::UnPCKFile(std::uint64_t* size) {
    if (size) *size = 0;
    zep::FileHandle file;
    if (CheckValidFilePointer()) file = zep::FileHandle::Open(SourcePath(), "rb+");
    if (file) {
        // Our own copy of the file: unpacking it in place costs no second copy.
        size_t length = 0;
        std::unique_ptr<unsigned char[]> bytes = zep::ReadRest(file.get(), &length);
        if (!bytes) return nullptr;
        return UnPCKData(bytes.get(), static_cast<std::uint64_t>(length), size);
    }
    zep::Bytes plain;
    if (Block() && m_lDataSize > 0)
        plain = zep::UnpackPck(Block(), static_cast<size_t>(m_lDataSize));
    if (size) *size = plain ? static_cast<std::uint64_t>(plain.size()) : 0;
    return plain.Release();
}

// Unpacks into the entry itself. The block is replaced even when unpacking fails, which leaves the
// entry without data and returns 0.
std::uint64_t CFile::UnPCKFile() {
    std::uint64_t size = 0;
    unsigned char* plain = UnPCKFile(&size);
    // m_lDataSize is signed, so a larger count could not be stored; the array is freed here
    // because nothing owns it yet.
    if (size > static_cast<std::uint64_t>(INT64_MAX)) {
        delete[] plain;
        plain = nullptr;
        size = 0;
    }
    // Set only after unpacking has finished, because the old block may have been its input.
    SetBlock(std::unique_ptr<unsigned char[]>(plain));
    m_bIncompressible = false;
    m_lDataSize = plain ? static_cast<std::int64_t>(size) : 0;
    return plain ? size : 0;
}
