#ifndef ZEP_MULTIZEPFILE_H
#define ZEP_MULTIZEPFILE_H

#include <cstdint>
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
    std::int64_t Size = 0;
    bool Selected = false;
    String PackageName;
    String Version;
    String Author;
    CZepFile* Package = nullptr;
    // Where the entry's bytes start in the multi-package file it was read from; -1 for an
    // entry that did not come from that file. Entries are found by this position, so
    // removing or reordering entries never points one at another's bytes.
    std::int64_t Offset = -1;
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
    std::int64_t GetDataSize() const { return m_lDataSize; }
    std::int64_t GetDataCompressedSize() const { return m_lDataCompressedSize; }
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
    // Appends a new selected entry named `filename`, with neither bytes nor package yet;
    // the multi-package owns it. Null when memory ran out.
    SMultiZepFile* AddFileEntry(String filename);
    // The values text: a "Name:" line when named, then one "ZepFile:" line per entry
    // (selection, Size, file name, and package name, author and version when known).
    String CreateData();
    // Writes the multi-package to `path` atomically (a temporary beside it, synced and
    // renamed only when whole): each entry as its Data bytes, or else its Package written
    // out, which must come out exactly Size bytes long. False, with `path` as it was, when
    // an entry holds neither, the values text is too long or writing fails.
    bool WriteFile(String path);

    // Reading.
    // Reads the header line and the values text of the file at `path`: the name, header
    // values and entries are replaced, each entry placed at its offset in the file, and
    // with `loadData` each entry's bytes are loaded. On success FileName becomes `path`;
    // on failure (a file that lies about its sizes, too) everything stays as it was, but
    // for the version a refused header line states.
    bool ReadFile(String path, bool loadData);
    // The header line into the header values; false for another magic, or for a format
    // version later than this library's, which is kept as the version (nothing else is).
    bool ParseHeader(String line);
    // A "Name:" line sets the name; a "ZepFile:" line appends an entry, without bytes.
    // False (nothing changed) for any other line, or when memory ran out.
    bool ParseValueLine(String line);
    // Each non-empty line of a values text through ParseValueLine.
    void ReadValues(String text);
    // ReadZep for every entry that has no Package yet; goes on past a failure and keeps the
    // first one's message. False also when no file was read.
    bool ReadAllZep(int mode);
    // Parses the entry's package at depth `mode` (ZEP_READ_) into its Package, made when
    // missing and owned by the entry: from its Data when held, else from the file read.
    // True, doing nothing, for an entry of another multi-package without Data.
    bool ReadZep(SMultiZepFile* entry, int mode);
    // ReadFileToMemory for every entry; goes on past a failure and keeps the first one's
    // message. False also when no file was read.
    bool ReadAllFilesToMemory();
    // Loads the entry's package bytes into its Data (owned by the entry) from the file
    // read; true at once when it holds them. False when it is no entry of this
    // multi-package or its bytes cannot be read.
    bool ReadFileToMemory(SMultiZepFile* entry);
    // Copies the bytes, Size, selection and listed package values of the first entry named
    // like target->FileName into `target`, which keeps owning them (its old Data is
    // released). False, `target` unchanged, when there is no such entry or its bytes
    // cannot be read.
    bool ExtractData(SMultiZepFile* target);
    // Writes the entry's package bytes (loaded first, and kept) to `dir`/FileName, whole
    // or not at all. Folders are not made; a name leading outside `dir`, and a folder link
    // that does (unless FollowLinks), is refused.
    bool ExtractFile(SMultiZepFile* entry, String dir);
    // Loads every entry's bytes (false, writing nothing, when one cannot be loaded), then
    // writes each as ExtractFile does. An entry that cannot be written is passed over: true
    // even then, with the first such failure in GetLastErrorMessage.
    bool ExtractAll(String dir);
    // ReadFile(path, true), then writes each package as ExtractFile does, passing over one
    // that cannot be written. True when at least one was written.
    bool SplitMulti(String path, String dir);
    // Adds packages: "multi::name" copies that one package of another multi-package; a
    // multi-package file adds each of its packages, passing over a name that leads outside
    // a folder (none is added when one cannot be read); a package file is added whole,
    // named by the last part of `path`, replacing an entry of that file name and one of the
    // same package name and author. False for anything else, or when reading fails.
    bool AddFile(String path, bool selected);
    // The first entry with that file name (A-Z ignoring case), owned by the multi-package;
    // null when there is none.
    SMultiZepFile* FindFile(String filename);
    // Remove the entry (at `index`, from 0, or the one given) and delete it; false when it
    // is not there.
    bool RemoveFile(int index);
    bool RemoveFile(SMultiZepFile* entry);
    // Deletes every entry.
    void ClearFiles();

  private:
    zep::COwningList<SMultiZepFile> m_lFiles;
    String m_sName;
    String m_sFileName;
    float m_fVersion = 0;
    int m_iDataCompression = COMPRESS_ZLIB;
    std::int64_t m_lDataSize = 0;
    std::int64_t m_lDataCompressedSize = 0;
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
