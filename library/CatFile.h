#ifndef ZEP_CATFILE_H
#define ZEP_CATFILE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "File_IO.h"
#include "OwningList.h"
#include "Pck.h"
#include "XString.h"
#include "lists.h"

namespace zep {
class Status;
struct CatIndex;
namespace cat {
class ArchiveLock;
}
}  // namespace zep

// Read levels of CCatFile::Open.
constexpr int CATREAD_RAW = 0;    // the index bytes as stored (scrambled); no entries
constexpr int CATREAD_INDEX = 1;  // the index unscrambled and parsed into entries
constexpr int CATREAD_DATA = 2;   // and every entry's bytes loaded (any level from 2 on)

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
    std::int64_t Size = 0;
    unsigned char* Data = nullptr;
    std::int64_t Offset = 0;
};

// A cat/dat archive: a scrambled ".cat" index of names and sizes and a ".dat" file
// holding the entries' bytes back to back in index order. The operations keep data file,
// entries and index file in step; each failure leaves a message naming what and where
// for GetLastErrorMessage().
//
// Open refuses (CATERR_MISMATCH) an index that needs more bytes than the data file holds.
// Every change holds an exclusive lock on the data file, reads the index again when
// another program changed it since, and first cuts off bytes behind the last entry that
// an interrupted append left; reads hold a shared lock. Neither the data file nor the
// index is written through a symbolic link, and extraction follows no folder link that
// leads outside the chosen folder, unless SetFollowLinks(true) allows it.
class CCatFile {
  public:
    CCatFile();
    ~CCatFile();
    CCatFile(const CCatFile&) = delete;
    CCatFile& operator=(const CCatFile&) = delete;

    // Opens (or, with `create`, prepares to create) the archive named by the path, reading
    // as far as `level` (CATREAD_*) asks. Returns CATERR_NONE, CATERR_CREATED, or the code
    // of what failed. The archive's folder is opened once, here: every later open of its
    // index or data file goes through that folder, never by the path again.
    int Open(String path, int level, bool create);
    // The same for an archive in the open folder `folder` (a descriptor, on Windows a
    // HANDLE, the archive keeps a copy of): the last part of `path` is its name there, and
    // `path` names it in messages.
    int OpenIn(std::intptr_t folder, String path, int level, bool create);
    bool ReadFiles();
    bool DecryptData(unsigned char* data, std::uint64_t size);
    bool DecryptData();
    void RemoveData();
    // Loads every entry's bytes into its Data; false when an entry could not be loaded
    // (its Data stays null).
    bool LoadDatFile();

    SInCatFile* FindData(String name);
    // New[] buffer with the entry's stored bytes (caller delete[]s).
    unsigned char* ReadData(SInCatFile* entry, std::uint64_t* size);
    unsigned char* ReadData(String name, std::uint64_t* size);
    bool ReadFileToData(SInCatFile* entry);
    bool ReadFileToData(String name);
    // The entry's bytes in plain form: a new[] buffer for a packed entry, else the
    // entry's own Data (not a copy).
    unsigned char* UnpackFile(SInCatFile* entry, std::uint64_t* size);
    // Writes the entry, unpacked, under `dir`: the whole file appears under its name or
    // nothing does.
    bool ExtractFile(String name, String dir);
    // Writes the named entries under `dir` in order, as ExtractFile does each, going on past
    // a failure. The files are made final a few hundred at a time, which spares a disk sync
    // per file. `done` hears of each entry once it is written or has failed (the reason in
    // GetErrorString() and GetLastErrorMessage() during the call). Bytes loaded for an
    // entry are let go again. Returns how many entries failed; when the files could not be
    // made final at the end, all of them.
    int ExtractFiles(const std::vector<String>& names, String dir,
                     const std::function<void(const String& name, bool ok)>& done);
    String GetErrorString() const;
    // Why the last operation failed, naming the file, index line or entry; empty after
    // one that succeeded.
    const std::string& GetLastErrorMessage() const { return m_sLastErrorMessage; }

    // Changes. Each holds the exclusive lock, reads the index again first when another
    // program changed it, and writes the index whole through a temporary. A failed change
    // leaves data file and index as they were; GetLastErrorMessage says why and RefusedLink
    // tells a refused link.

    // Writes the index again from the entries as held, without reading it again first.
    // False for a new archive (its index comes with the first entry) and for one without
    // entries.
    bool WriteCatFile();
    // Cuts the entry's bytes out of the data file, moves the later entries down and
    // deletes the entry. False when it is no entry of this archive (for a name, with
    // CATERR_NOFILE in Error).
    bool RemoveFile(SInCatFile* entry);
    bool RemoveFile(String name);
    // Appends `size` bytes (still the caller's) as the entry `name`, last. They are packed
    // as PCK data under the name with a .pck extension when `pack` asks and the extension
    // is one packed on request, or the extension is always packed, unless they are PCK data
    // already. Entries of the name and of the packed name are replaced only once the new
    // bytes are all in. False for no bytes, a name the path rule refuses, a gone index.
    bool AppendData(unsigned char* data, std::uint64_t size, String name, bool pack);
    // Open(catPath, CATREAD_INDEX, create), then AppendData.
    bool AddData(String catPath, unsigned char* data, std::uint64_t size, String name, bool pack,
                 bool create);
    // AppendData with the bytes of the regular file `source` (packed on request by the
    // extension of `source`), copied onto the data file without holding them whole unless
    // packed. A source "archive::entry" is WriteFromCat(archive, entry): `name` is unused.
    bool AppendFile(String source, String name, bool pack);
    // Takes the next `n` bytes of an entry, all or none; false refuses them.
    using PutBytes = std::function<bool(const unsigned char* data, size_t n)>;
    // Appends an entry of `size` bytes that `write` hands, piece by piece, to the function
    // it is given, so that they are never held whole; packed on the way as AppendData packs
    // (their first bytes tell whether they are PCK data already). The archive stays locked
    // throughout, and an entry of the name (or of the packed name) is replaced only once
    // all the bytes are in: when `write` fails or writes other than `size` bytes, or the
    // data file refuses them, the data file is cut back to its old length, the index stays
    // as it was and the message names the entry.
    bool AppendStream(String name, std::uint64_t size,
                      const std::function<bool(const PutBytes& put)>& write, bool pack);
    // Copies the entry `name` of the archive at `catPath` (which may be this one) as it is
    // stored, neither unpacked nor packed, into this archive as the last entry of that
    // name, replacing one of the name (Error is CATERR_NOFILE when there was none).
    bool WriteFromCat(String catPath, String name);

    bool CheckPackedExtension(String name);
    bool CheckExtensionPck(String name);
    String PckChangeExtension(String name);

    CFileIO* GetCatFile() { return &m_fCatFile; }
    CFileIO* GetDatFile() { return &m_fDatFile; }
    unsigned char* GetCatData() const { return m_sData.get(); }
    std::int64_t GetCatDataSize() const { return m_lSize; }
    CLinkList<SInCatFile>* GetFiles() { return &m_lFiles.list(); }
    int GetError() const { return m_iError; }
    void SetError(int error) { m_iError = error; }
    bool GetIsNew() const { return m_bCreate; }
    // Whether extraction may follow a folder link out of the chosen folder and changes may
    // append to a data file reached through a link. Off by default.
    void SetFollowLinks(bool follow) { m_bFollowLinks = follow; }
    bool GetFollowLinks() const { return m_bFollowLinks; }
    // Whether the last operation failed because it refused a symbolic link (the message
    // names it).
    bool RefusedLink() const { return m_bRefusedLink; }

  private:
    CFileIO m_fCatFile;
    CFileIO m_fDatFile;
    std::unique_ptr<unsigned char[]> m_sData;
    std::int64_t m_lSize = 0;
    zep::COwningList<SInCatFile> m_lFiles;
    int m_iError = CATERR_NONE;
    bool m_bCreate = false;
    // Finds entries by name and remembers the index line each was read from.
    std::unique_ptr<zep::CatIndex> m_index;
    std::string m_sLastErrorMessage;
    bool m_bFollowLinks = false;
    bool m_bRefusedLink = false;
    // The index file's bytes as last read or written: a change to it by another program
    // shows as other bytes (its inode may be one reused after our own last write).
    bool m_bIndexKnown = false;
    std::string m_indexBytes;
    // The data file, open and locked, while a change runs (-1 otherwise).
    std::intptr_t m_datFd = -1;
    // The folder that holds index and data file, open from Open on (-1 before).
    std::intptr_t m_folderFd = -1;

    // Keeps the outcome's message for GetLastErrorMessage() and returns whether it is ok.
    bool Keep(const zep::Status& status);
    // Where an entry stands, for messages: the index file and line, and its name.
    std::string Where(const SInCatFile* entry) const;
    zep::Status ReadEntry(const SInCatFile* entry, std::unique_ptr<unsigned char[]>* data);
    zep::Status Extract(const String& name, const String& dir);
    zep::Status Remove(SInCatFile* entry);
    zep::Status Append(const unsigned char* data, std::uint64_t size, String name, bool pack);
    zep::Status AppendFromDisk(const String& source, String name, bool pack);
    zep::Status AppendFromStream(const String& name, std::uint64_t size,
                                 const std::function<bool(const PutBytes& put)>& write, bool pack);
    zep::Status CopyFromCat(const String& catPath, const String& name);
    // Runs one change under the lock (BeginChange first).
    template <class F>
    bool Change(F change);
    // Removes an entry of that name, if there is one, before its replacement goes in.
    zep::Status RemoveExisting(const String& name);
    // Rewrites the index; with allowEmpty an archive without entries is recorded by
    // the first line alone.
    zep::Status WriteIndex(bool allowEmpty);
    // Offset behind the last entry (0 with no entries).
    std::int64_t EndOffset();
    // Reads the index from the open stream after checking it against the data file's
    // length; with `replace` the entries held are dropped first. Nothing changes when it
    // fails; `code` gets the Open code of the failure.
    zep::Status LoadIndex(FILE* cat, const std::string& catPath, long long datLength, int level,
                          bool replace, int* code);
    void RememberIndex(std::string bytes);
    // Takes the lock on the data file, opened in the archive's folder.
    zep::Status Lock(zep::cat::ArchiveLock* lock, bool exclusive, bool followLinks);
    // Whether the index file can be opened for reading.
    bool IndexExists() const;
    // Starts a change: takes the exclusive lock, reads the index again when another program
    // changed it, and brings the data file to the length the index covers (emptying a data
    // file left without an index for an archive Open just created). `reloaded` tells
    // whether the entries were read anew.
    zep::Status BeginChange(zep::cat::ArchiveLock* lock, bool* reloaded = nullptr);
    // Appends bytes to the locked data file, then records them as the entry `name` in
    // place of the entries named `replaced` and `name` (ReplaceWithAppended).
    zep::Status AppendEntry(const String& replaced, const String& name, const unsigned char* data,
                            std::uint64_t size);
    // Records the `written` bytes just put behind the last entry as the entry `stored`,
    // once the entries they replace (named `replaced` or `stored`) are cut out: an entry is
    // replaced only when its successor's bytes are all in. When one cannot be cut out, the
    // new bytes are cut off again.
    zep::Status ReplaceWithAppended(const String& replaced, const String& stored,
                                    std::int64_t written);
    // Writes bytes onto the end of the locked data file: `put` gets the data file and the
    // offset to write at and says how many bytes it wrote. When it fails, or they are more
    // than an entry holds, the data file is cut back to where it ended. `offset` and
    // `written` tell where the bytes lie.
    zep::Status PutAtEnd(const std::function<zep::Status(std::intptr_t fd, std::int64_t offset,
                                                         long long* written)>& put,
                         std::int64_t* offset, std::int64_t* written);
    // Records a new entry whose bytes were just appended and rewrites the index.
    zep::Status AddEntry(const String& name, std::int64_t size, std::int64_t offset);
};

#endif
