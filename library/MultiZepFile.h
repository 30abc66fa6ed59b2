#ifndef ZEP_MULTIZEPFILE_H
#define ZEP_MULTIZEPFILE_H

#include <string>

#include "OwningList.h"
#include "XString.h"
#include "ZepFile.h"
#include "lists.h"

namespace zep {
class Status;
}

// One package contained in a multi-package. Owns its Data buffer (new[]) and Package.
struct SMultiZepFile {
    SMultiZepFile() = default;
    ~SMultiZepFile();
    SMultiZepFile(const SMultiZepFile&) = delete;
    SMultiZepFile& operator=(const SMultiZepFile&) = delete;

    String FileName;
    unsigned char* Data = nullptr;
    long Size = 0;
    bool Selected = false;
    String PackageName;
    String Version;
    String Author;
    CZepFile* Package = nullptr;
    // Where the entry's bytes start in the multi-package file it was read from; -1 for an
    // entry that did not come from that file. Entries are found by this position, so
    // removing or reordering entries never points one at another's bytes.
    long Offset = -1;
};

// Several script packages offered together in one file: a header line, a values text
// listing the packages, then each package as a complete package file. It owns its
// entries. Each failure leaves a message naming what and where for GetLastErrorMessage().
class CMultiZepFile {
  public:
    CMultiZepFile();
    ~CMultiZepFile();
    CMultiZepFile(const CMultiZepFile&) = delete;
    CMultiZepFile& operator=(const CMultiZepFile&) = delete;

    CLinkList<SMultiZepFile>* GetFiles() { return &m_lFiles.list(); }
    String GetName() const { return m_sName; }
    String GetFileName() const { return m_sFileName; }
    float GetVersion() const { return m_fVersion; }
    int GetDataCompression() const { return m_iDataCompression; }
    long GetDataSize() const { return m_lDataSize; }
    long GetDataCompressedSize() const { return m_lDataCompressedSize; }
    bool GetAllowSelection() const { return m_bAllowSelection; }
    void SetName(String name) { m_sName = name; }
    void SetDataCompression(int c) { m_iDataCompression = c; }
    void SetAllowSelection(bool b) { m_bAllowSelection = b; }
    // Why the last operation failed, naming the file, entry or section; empty after one
    // that succeeded. ExtractAll and SplitMulti, which pass over a package they cannot
    // write, leave the first such failure here.
    const std::string& GetLastErrorMessage() const { return m_sLastErrorMessage; }
    // Whether writing the packages below a chosen folder (ExtractFile, ExtractAll,
    // SplitMulti) may follow a folder link that leads outside it. Off by default: such a
    // link is refused and named.
    void SetFollowLinks(bool follow) { m_bFollowLinks = follow; }

    // Writing.
    SMultiZepFile* AddFileEntry(String filename);
    String CreateData();
    bool WriteFile(String path);

    // Reading.
    bool ReadFile(String path, bool loadData);
    bool ParseHeader(String line);
    bool ParseValueLine(String line);
    void ReadValues(String text);
    bool ReadAllZep(int mode);
    bool ReadZep(SMultiZepFile* entry, int mode);
    bool ReadAllFilesToMemory();
    bool ReadFileToMemory(SMultiZepFile* entry);
    bool ExtractData(SMultiZepFile* target);
    bool ExtractFile(SMultiZepFile* entry, String dir);
    bool ExtractAll(String dir);
    bool SplitMulti(String path, String dir);
    bool AddFile(String path, bool selected);
    SMultiZepFile* FindFile(String filename);
    bool RemoveFile(int index);
    bool RemoveFile(SMultiZepFile* entry);
    void ClearFiles();

  private:
    zep::COwningList<SMultiZepFile> m_lFiles;
    String m_sName;
    String m_sFileName;
    float m_fVersion = 0;
    int m_iDataCompression = COMPRESS_ZLIB;
    long m_lDataSize = 0;
    long m_lDataCompressedSize = 0;
    bool m_bAllowSelection = false;
    std::string m_sLastErrorMessage;
    bool m_bFollowLinks = false;

    // Keeps the outcome's message for GetLastErrorMessage() and returns whether it is ok.
    bool Keep(const zep::Status& status);
    // "entry 2 'b.zep'": the entry by its place in the list and its name, for messages.
    std::string Describe(const SMultiZepFile* entry) const;
    bool Holds(const SMultiZepFile* entry) const;
    zep::Status Write(const String& path);
    zep::Status Read(String path, bool loadData);
    zep::Status ReadPackage(SMultiZepFile* entry, int mode);
    zep::Status LoadBytes(SMultiZepFile* entry);
    zep::Status CopyEntry(SMultiZepFile* target);
    zep::Status Extract(SMultiZepFile* entry, const String& dir);
    zep::Status Add(String path, bool selected);
    zep::Status AddPackageFile(String path, bool selected);
};

#endif
