// The record zeptool keeps in a game folder of the packages it installed there: which
// package holds which file, so that a later install sees the files of the others (shared
// files, newer scripts), and so that a package can be listed, disabled, enabled and
// uninstalled. It lives in GAME/.zeptool/installed.json, is replaced whole through a
// temporary file, and is read and written under a lock on GAME/.zeptool/lock.
#ifndef ZEPTOOL_INSTALL_RECORD_H
#define ZEPTOOL_INSTALL_RECORD_H

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lists.h"

class CBaseFile;
class CFile;
struct SInstallOutcome;

namespace zeptool {

// One installed file, by its path below the game folder.
struct RecordedFile {
    std::string path;  // below the game folder, "/"-separated (in a Disabled folder when off)
    int type = 0;      // FILETYPE_*
    std::string dir;   // the entry's Dir, as the package gave it
    std::string name;
    int scriptVersion = 0;
    long long time = 0;   // the entry's creation time
    bool shared = false;  // more than one installed package holds it
    bool enabled = true;  // not in a Disabled folder
};

struct RecordedPackage {
    std::string name;
    std::string author;
    std::string version;
    bool enabled = true;
    std::vector<std::string> files;  // paths of the files it holds, as in RecordedFile::path
};

struct InstallRecord {
    std::vector<RecordedPackage> packages;
    std::map<std::string, RecordedFile> files;  // by path
    std::set<std::string> folders;              // folders below the game folder that installs made

    RecordedPackage* Find(const std::string& name, const std::string& author);
    // How many packages hold `path`; `except` (may be null) is not counted.
    int Holders(const std::string& path, const RecordedPackage* except = nullptr) const;
    // Whether a package other than `except` that is enabled holds `path`.
    bool HeldByOtherEnabled(const std::string& path, const RecordedPackage* except) const;
    // Drops the files nobody holds any more and sets every file's shared flag.
    void Settle();
};

// The record folder of a game folder and the lock held on it while a command reads,
// changes and writes the record. Releases the lock when it goes.
class RecordLock {
  public:
    RecordLock() = default;
    ~RecordLock();
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

    // Makes the record folder when `create` is set, then waits for the lock. False with
    // `why` set when the folder or lock file cannot be made or opened.
    bool Acquire(const std::string& game, bool create, std::string* why);

  private:
    int fd_ = -1;
};

std::string RecordFolder(const std::string& game);
std::string RecordPath(const std::string& game);

// Reads the record of `game` (an empty one when there is none yet). False with `why`
// naming what is wrong when it cannot be read or is not a record zeptool wrote.
bool LoadRecord(const std::string& game, InstallRecord* record, std::string* why);
// Writes the record: a temporary in the record folder, flushed to disk, renamed over it.
bool SaveRecord(const std::string& game, const InstallRecord& record, std::string* why);

// The record as JSON, as `installed --json` prints it and the record file holds it.
std::string RecordText(const InstallRecord& record);

// The installed-files list of the library, one entry per recorded file, with its place in
// `game` (which ends without "/"). The list owns the entries: release them with
// ReleaseEntries.
void BuildInstalledList(const std::string& game, const InstallRecord& record,
                        CLinkList<CFile>* list);
void ReleaseEntries(CLinkList<CFile>* list);

// Whether a path lies in a Disabled folder, and the path of the same file one folder up.
bool InDisabledFolder(const std::string& path);
std::string EnabledPlace(const std::string& path);
// The path of a file in the Disabled folder of its folder.
std::string DisabledPlace(const std::string& path);

// The folders below the game folder (the record folder aside), before an install.
std::set<std::string> GameFolders(const std::string& game);
// Records what an install of `package` did: the files it holds now (from the outcomes),
// what the installed list says of them, copies that came out of a Disabled folder, and
// the folders the install made. Removes the files an earlier install of the package
// wrote that it no longer brings and nobody else holds.
void UpdateRecord(const std::string& game, CBaseFile* package, bool enabled,
                  const std::vector<SInstallOutcome>& outcomes, CLinkList<CFile>* installed,
                  const std::set<std::string>& foldersBefore, InstallRecord* record);

}  // namespace zeptool

#endif
