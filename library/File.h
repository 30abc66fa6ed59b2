#ifndef ZEP_FILE_H
#define ZEP_FILE_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "Pck.h"
#include "ProgressInfo.h"
#include "XString.h"

class CBaseFile;

// File types of carried files. 11 is unassigned.
constexpr int FILETYPE_NONE = -1;
constexpr int FILETYPE_SCRIPT = 0;
constexpr int FILETYPE_TEXT = 1;
constexpr int FILETYPE_README = 2;
constexpr int FILETYPE_MAP = 3;
constexpr int FILETYPE_MOD = 4;
constexpr int FILETYPE_UNINSTALL = 5;
constexpr int FILETYPE_SOUND = 6;
constexpr int FILETYPE_EXTRA = 7;
constexpr int FILETYPE_SCREEN = 8;
constexpr int FILETYPE_BACKUP = 9;
constexpr int FILETYPE_MISSION = 10;
constexpr int FILETYPE_SHIPOTHER = 12;
constexpr int FILETYPE_SHIPMODEL = 13;
constexpr int FILETYPE_SHIPSCENE = 14;
constexpr int FILETYPE_COCKPITSCENE = 15;

// Compression types of a data block. LZMA is decoded but never produced.
constexpr int COMPRESS_NONE = 0;
constexpr int COMPRESS_ZLIB = 1;
constexpr int COMPRESS_LZMA = 2;

// How the last ReadFromFile() of a CFile went (CFile::GetLastError).
constexpr int FILEERR_NONE = 0;      // loaded, or not tried yet
constexpr int FILEERR_NOMEMORY = 1;  // no memory for the block: the entry can still be
                                     // compressed straight from its file (CompressFile)
constexpr int FILEERR_CANTOPEN = 2;  // the source file cannot be opened; the entry is unchanged
constexpr int FILEERR_READ = 3;      // the file holds fewer bytes than expected, or reading failed

// Display name of a file type ("Script", ...); empty for -1, 11 and unknown values.
String GetFileTypeString(int type);
// File type whose key equals the text after lower-casing; FILETYPE_NONE when none does.
int GetFileTypeFromString(String type);

// Makes every folder of the path (mode 0755). True when the whole path exists as folders
// afterwards (already there or made now); an empty path gives true.
bool CreateDirectory(String path);

// Version number of a script held in memory (unpacking PCK first); 0 when none.
int ReadScriptVersionFromData(unsigned char* data, std::int64_t size);

// One file carried in a package: where it comes from on disk, where it belongs in the
// game folder, its type, and its data block (plain or compressed), which it owns.
class CFile {
  public:
    CFile();
    // Entry for a file on disk: splits the path and reads the file's size and time.
    explicit CFile(String path);
    explicit CFile(const char* path);
    virtual ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Fields.
    String GetName() const { return m_sName; }
    String GetDir() const { return m_sDir; }
    String GetFullDir() const { return m_sFullDir; }
    std::int64_t GetFileSize() const { return m_lFileSize; }
    int GetScriptVersion() const { return m_iVersion; }
    bool GetShared() const { return m_bShared; }
    time_t GetCreationTime() const { return m_tTime; }
    std::int64_t GetDataSize() const { return m_lDataSize; }
    std::int64_t GetUncompressedSize() const { return m_lUncomprDataSize; }
    // The data block, still the entry's (or the bytes it borrows); null when there is none.
    unsigned char* GetData() const { return Block(); }
    int GetCompressionType() const { return m_iDataCompression; }
    int GetFileType() const { return m_iFileType; }
    bool GetCompressedToFile() const { return m_bCompressedToFile; }
    // One of the FILEERR_ codes, for the last ReadFromFile().
    int GetLastError() const { return m_iLastError; }
    // Why the last ReadFromFile() or write-out (WriteToFile, WriteToDir, WriteFilePointer)
    // failed, naming the file; empty after one that succeeded.
    const std::string& GetLastErrorMessage() const { return m_sLastErrorMessage; }
    // Whether the last write-out failed because it refused a symbolic link on its way
    // (the message names it).
    bool RefusedLink() const { return m_bRefusedLink; }
    // Whether the entry was given a source file on disk (SetFilename or the path
    // constructors). Entries made from package data never read the user's disk.
    bool HasSourcePath() const { return m_bHasSource; }

    void SetName(String name) {
        m_sName = name;
        KeyChanged();
    }
    void SetDir(String dir) {
        m_sDir = dir;
        KeyChanged();
    }
    void SetFullDir(String dir) { m_sFullDir = dir; }
    void SetFileType(int type) {
        m_iFileType = type;
        KeyChanged();
    }
    void SetShared(bool shared) { m_bShared = shared; }
    void SetCreationTime(time_t t) { m_tTime = t; }
    void SetScriptVersion(int version) { m_iVersion = version; }
    void SetFileSize(std::int64_t size) { m_lFileSize = size; }
    // Sizes and type recorded from a package's file list before the block is loaded.
    void SetDataSize(std::int64_t size) { m_lDataSize = size; }
    void SetUncompressedSize(std::int64_t size) { m_lUncomprDataSize = size; }
    void SetCompressionType(int type) { m_iDataCompression = type; }
    void SetCompressedToFile(bool b) { m_bCompressedToFile = b; }
    // Where the entry's data block (its four-byte length) starts in the package file it
    // was read from; -1 for an entry that did not come from one.
    std::int64_t GetDataOffset() const { return m_lDataOffset; }
    void SetDataOffset(std::int64_t offset) { m_lDataOffset = offset; }

    // Clears type, sizes, version, time, flags, the block and the last load error; names,
    // folders and the source path stay.
    void Reset();
    // Releases the block: no data, DataSize 0, plain.
    void DeleteData();

    // Source file on disk.
    // Makes `path` the entry's source: its last part the name, the rest FullDir; the size
    // and time are read from the file when it is there.
    void SetFilename(String path);
    // FullDir and name joined: the source path (or where the entry would be read from).
    String GetFilePointer() const;
    // FileSize (and the uncompressed size) from the source file, when it opens.
    void ReadFileSize();
    // The source file's modification time into CreationTime, when it can be read; returns
    // CreationTime.
    time_t ReadLastModified();
    // Loads the source file as the entry's plain block (FileSize bytes, FileSize set first
    // when 0). False with a FILEERR_ code and a message; once the file opened, the old
    // block is gone.
    bool ReadFromFile();
    // Whether the source file exists and can be opened for writing.
    bool CheckValidFilePointer();

    // Data block.
    // A copy of the `size` bytes at `data` becomes the plain block (none for no bytes);
    // false, with no block, when memory ran out.
    bool ReadFromData(char* data, std::int64_t size);
    // Makes the `size` bytes at `data` the entry's plain data block without copying them:
    // the caller keeps them alive and unchanged until the entry drops them (CompressData
    // replaces them by a block of its own; so do DeleteData, Reset and every load) or is
    // destroyed.
    void BorrowData(char* data, std::int64_t size);
    // Reads exactly `size` bytes from the stream's position (after a four-byte length
    // skipped with `skipLength`) as the block, its compression type kept. False, with no
    // block, when the stream holds fewer.
    bool ReadFromFile(FILE* stream, std::int64_t size, bool skipLength);
    // Compresses the plain block with zlib (COMPRESS_LZMA gives zlib too); true at once for
    // COMPRESS_NONE or a block already of that type. False, the block unchanged, when there
    // is none, it is compressed with another type, or it does not shrink within the
    // capacity rule.
    bool CompressData(int compressionType, CProgressInfo* progress);
    // Compressing a source file without loading it: not available, always false.
    bool CompressFile(CProgressInfo* progress);
    // Decompresses the block in place; true at once for a plain one. False, the block
    // unchanged, when there is none, it was compressed to a file, or it does not decode.
    bool UncompressData(CProgressInfo* progress);
    // Uncompressed data without changing the entry. For a plain entry this is the entry's
    // own block (still owned by the entry); otherwise a new[] buffer the caller delete[]s.
    unsigned char* UncompressData(std::int64_t* size, CProgressInfo* progress);

    // Display texts.
    static String GetSizeString(std::int64_t size);
    String GetDataSizeString() const;
    String GetUncompressedSizeString() const;
    String GetCreationTimeString() const;

    // Names.
    String GetFileExt() const;
    bool CheckFileExt(String ext) const;
    String GetBaseName() const;
    bool MatchFile(CFile* other) const;

    // Placement in the game folder.
    String GetDirectory(CBaseFile* package) const;
    String GetNameDirectory(CBaseFile* package) const;
    String GetFullFileToDir(String base, bool withDir, CBaseFile* package) const;
    bool IsFakePatch() const;

    // Script version.
    // Reads the version of a script or uninstall script (0 for other types) from its PCK
    // source, its plain block or its source file, keeps it and returns it; the version
    // held stays when none can be read.
    int ReadScriptVersion();
    // Whether `other` is as new as this entry or newer (true for none): false when its
    // version is lower or its time earlier, each compared only when both are known.
    bool CompareNew(CFile* other);

    // PCK data of the entry.
    // Whether the plain block, or else the source file, starts as PCK data does.
    bool CheckPCK();
    // Replaces the block by the unpacked PCK data of the source file (when it can be opened
    // for writing) or else of the block; returns its size. 0, and no block at all, when it
    // does not unpack.
    std::uint64_t UnPCKFile();
    // The same unpacked data as a new[] buffer the caller delete[]s (null when it does not
    // unpack); the entry is not changed.
    unsigned char* UnPCKFile(std::uint64_t* size);

    // Writing out. A path on disk is written whole through a temporary in its folder, so a
    // failed write never leaves a cut-off file under the name; "archive::name" adds the
    // bytes to that cat/dat archive (packed when the name's extension asks for it). The
    // bytes are `data` when given, else the block as it is held. False with
    // GetLastErrorMessage (and RefusedLink) saying why; the entry is not changed.
    bool WriteToFile(String path, unsigned char* data, std::int64_t size);
    // The same below the folder `base`: at the entry's place in the game folder with
    // `withDir`, else under its name, `extra` appended as a further part. A place leading
    // outside `base` is refused; folders are made one by one, and one that is a link
    // leading outside `base` is refused unless the package allows following links.
    bool WriteToDir(String& base, CBaseFile* package, bool withDir, String extra,
                    unsigned char* data, std::int64_t size);
    // Decompressing straight into a file: not available, always false.
    bool UncompressToFile(String dir, CBaseFile* package, bool withDir, CProgressInfo* progress);
    // WriteToFile to the source path.
    bool WriteFilePointer(unsigned char* data, std::int64_t size);

    // A package indexes its entries by type, name and folder; the entry raises the flag
    // it is given whenever one of those changes, so the index is rebuilt before use.
    void WatchKey(const std::shared_ptr<bool>& stale) { m_keyWatch = stale; }

  private:
    // The data block: the entry's own buffer or the bytes it borrows.
    unsigned char* Block() const { return m_borrowed ? m_borrowed : m_data.get(); }
    void SetBlock(std::unique_ptr<unsigned char[]> block) {
        m_data = std::move(block);
        m_borrowed = nullptr;
    }

    void KeyChanged() {
        if (auto stale = m_keyWatch.lock()) *stale = true;
    }

    // Path of the source file when the entry has one; empty otherwise.
    String SourcePath() const;
    // Records a failed ReadFromFile(): its code and why.
    bool LoadFailed(int code, std::string message);

    String m_sName;
    String m_sDir;
    String m_sFullDir;
    std::int64_t m_lFileSize = 0;
    int m_iVersion = 0;
    bool m_bShared = false;
    time_t m_tTime = 0;
    std::int64_t m_lDataSize = 0;
    std::int64_t m_lUncomprDataSize = 0;
    std::unique_ptr<unsigned char[]> m_data;
    unsigned char* m_borrowed = nullptr;  // set by BorrowData; then m_data is empty
    int m_iDataCompression = COMPRESS_NONE;
    int m_iFileType = FILETYPE_NONE;
    bool m_bCompressedToFile = false;
    int m_iLastError = 0;
    std::string m_sLastErrorMessage;
    bool m_bRefusedLink = false;
    bool m_bHasSource = false;
    std::int64_t m_lDataOffset = -1;
    // Compressing the current block failed; cleared whenever the block is replaced.
    bool m_bIncompressible = false;
    std::weak_ptr<bool> m_keyWatch;
};

#endif
