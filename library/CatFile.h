#ifndef ZEP_CATFILE_H
#define ZEP_CATFILE_H

#include <memory>

#include "File_IO.h"
#include "KeyIndex.h"
#include "XString.h"
#include "lists.h"

// PCK writers. Both return a new[] buffer (caller delete[]s) and its length; null on
// failure. CompressPCKData makes a plain gzip member with `mtime` as its time stamp;
// PCKData scrambles such a member (made with the current time) with a one-byte key.
unsigned char* CompressPCKData(unsigned char* data, unsigned long size, unsigned long* outSize,
                               unsigned long mtime);
unsigned char* PCKData(unsigned char* data, unsigned long size, unsigned long* outSize);

// Codes of CCatFile::Open and CCatFile::Error.
constexpr int CATERR_NONE = 0;
constexpr int CATERR_NODATFILE = 1;
constexpr int CATERR_NOCATFILE = 2;
constexpr int CATERR_FILEEMPTY = 3;
constexpr int CATERR_READCAT = 4;
constexpr int CATERR_DECRYPT = 5;
constexpr int CATERR_MISMATCH = 6;
constexpr int CATERR_NOFILE = 7;
constexpr int CATERR_CANTREAD = 8;
constexpr int CATERR_CANTCREATEDIR = 9;
constexpr int CATERR_CANTWRITE = 10;
constexpr int CATERR_CREATED = 11;

// One entry of a cat/dat archive. Owns Data (new[]).
struct SInCatFile {
    SInCatFile() = default;
    ~SInCatFile();
    SInCatFile(const SInCatFile&) = delete;
    SInCatFile& operator=(const SInCatFile&) = delete;

    String FileName;
    long Size = 0;
    unsigned char* Data = nullptr;
    long Offset = 0;
};

// The name an entry is found by: its stored name with every "\\" turned into "/".
inline String CatEntryKey(const SInCatFile* entry) {
    String key = entry->FileName;
    for (char& c : key)
        if (c == '\\') c = '/';
    return key;
}

// A cat/dat archive: a scrambled ".cat" index of names and sizes and a ".dat" file
// holding the entries' bytes back to back in index order.
class CCatFile {
  public:
    CCatFile();
    ~CCatFile();
    CCatFile(const CCatFile&) = delete;
    CCatFile& operator=(const CCatFile&) = delete;

    int Open(String path, int level, bool create);
    bool ReadFiles();
    bool DecryptData(unsigned char* data, unsigned long size);
    bool DecryptData();
    void RemoveData();
    // Loads every entry's bytes into its Data; false when an entry could not be loaded
    // (its Data stays null).
    bool LoadDatFile();

    SInCatFile* FindData(String name);
    // New[] buffer with the entry's stored bytes (caller delete[]s).
    unsigned char* ReadData(SInCatFile* entry, unsigned long* size);
    unsigned char* ReadData(String name, unsigned long* size);
    bool ReadFileToData(SInCatFile* entry);
    bool ReadFileToData(String name);
    // The entry's bytes in plain form: a new[] buffer for a packed entry, else the
    // entry's own Data (not a copy).
    unsigned char* UnpackFile(SInCatFile* entry, unsigned long* size);
    bool ExtractFile(String name, String dir);
    String GetErrorString() const;

    bool WriteCatFile();
    bool RemoveFile(SInCatFile* entry);
    bool RemoveFile(String name);
    bool AppendData(unsigned char* data, unsigned long size, String name, bool pack);
    bool AddData(String catPath, unsigned char* data, unsigned long size, String name, bool pack,
                 bool create);
    bool AppendFile(String source, String name, bool pack);
    bool WriteFromCat(String catPath, String name);

    bool CheckPackedExtension(String name);
    bool CheckExtensionPck(String name);
    String PckChangeExtension(String name);

    CFileIO* GetCatFile() { return &m_fCatFile; }
    CFileIO* GetDatFile() { return &m_fDatFile; }
    unsigned char* GetCatData() const { return m_sData.get(); }
    long GetCatDataSize() const { return m_lSize; }
    CLinkList<SInCatFile>* GetFiles() { return &m_lFiles; }
    int GetError() const { return m_iError; }
    void SetError(int error) { m_iError = error; }
    bool GetIsNew() const { return m_bCreate; }

  private:
    CFileIO m_fCatFile;
    CFileIO m_fDatFile;
    std::unique_ptr<unsigned char[]> m_sData;
    long m_lSize = 0;
    CLinkList<SInCatFile> m_lFiles;
    int m_iError = CATERR_NONE;
    bool m_bCreate = false;
    // Entries by name: extracting every entry of a large index by name stays linear.
    CKeyIndex<SInCatFile, CatEntryKey> m_index;

    // Rewrites the index; with allowEmpty an archive without entries is recorded by
    // the first line alone.
    bool WriteIndex(bool allowEmpty);
    // Offset behind the last entry (0 with no entries).
    long EndOffset();
    // Empties a data file left behind without an index before the first append to
    // an archive that Open just created.
    bool PrepareNewData();
    // Records a new entry whose bytes were just appended and rewrites the index.
    bool AddEntry(const String& name, long size, long offset);
};

#endif
