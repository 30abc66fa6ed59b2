// One command on a game folder as a transaction: every change to the folder is written to
// a journal before it is made, so that a command killed at any point is rolled back by the
// next one (Recover) and each file is as it was before the command.
//
// Changes are renames (a file moved into the record folder to be kept, out of it to be
// put back, or into the trash to go away), files that are new at a place, and folders
// made. The trash is emptied only once the record of the command has been written; the
// record names the last command that committed, which tells Recover whether the journal
// it finds belongs to a command that committed (the trash is emptied, nothing undone) or
// to one that did not (each change is undone, last first).
//
// Journal (GAME/.zeptool/journal): JSON lines. The first names the command,
//   {"journal":1,"transaction":7,"command":"install alpha","madeRecordFolder":false,
//    "followLinks":false}
// then one line per change, written before the change is made:
//   {"op":"move","from":"Scripts/a.xml","to":".zeptool/kept/7-1"}
//   {"op":"new","path":"Scripts/b.xml"}
//   {"op":"folder","path":"Scripts"}
//   {"op":"entry","path":"01.cat::scripts/a.xml","to":".zeptool/kept/7-2","name":"scripts/a.pck"}
// (an archive entry whose stored bytes were copied to "to" before it changed; "to" empty
// when there was none)
// A last line cut short (killed while writing it) stands for a change never made.
#ifndef ZEP_LIBRARY_GAMEJOURNAL_H
#define ZEP_LIBRARY_GAMEJOURNAL_H

#include <map>
#include <string>
#include <vector>

#include "IOUtil.h"
#include "Platform.h"
#include "Status.h"

namespace zep {

// Paths below the game folder of the record folder and what it holds.
constexpr const char kRecordFolder[] = ".zeptool";
constexpr const char kRecordFile[] = "installed.json";
constexpr const char kJournalFile[] = "journal";
constexpr const char kKeptFolder[] = ".zeptool/kept";
constexpr const char kTrashFolder[] = ".zeptool/trash";
// Windows' lock of the game folder, a file in the record folder (POSIX locks the folder).
constexpr const char kLockFile[] = "lock";

// A test hook: with ZEP_TEST_KILL_AFTER=k in the environment, the process kills itself
// (SIGKILL) after the k-th step of a transaction (a journal line, a change, the commit),
// so that tests can stop a command at every point.
constexpr const char kKillAfterVariable[] = "ZEP_TEST_KILL_AFTER";

// Reads the whole file `name` of the record folder of `game`; NotFound when it is not there.
Status ReadRecordFile(const std::string& game, const char* name, std::string* text);

class GameTransaction {
  public:
    // The game folder by its path; `followLinks` lets moves go through folder links that
    // lead outside it, as the install was allowed to.
    GameTransaction(std::string game, bool followLinks);
    ~GameTransaction();
    GameTransaction(const GameTransaction&) = delete;
    GameTransaction& operator=(const GameTransaction&) = delete;

    // Writes the journal's first line and syncs it: nothing changes before that.
    Status Begin(long long id, const std::string& command);
    long long id() const { return id_; }

    // Moves the file at `path` (below the game folder) into the record folder and gives
    // its name there (relative to the game folder) in `kept`.
    Status Keep(const std::string& path, std::string* kept);
    // Moves it into the trash: it goes for good when the command commits.
    Status Trash(const std::string& path);
    // Moves a file from `from` to `to` (both below the game folder; `to` is not there).
    Status Move(const std::string& from, const std::string& to);
    // Names for a new file in the record folder: one to keep, one that goes at commit.
    std::string NewKeptName();
    std::string NewTrashName();

    // Entries inside archives, by their place "archive.cat::name" (the entry may be stored
    // under the packed name, as installs pack it). CaptureEntry copies the stored bytes of
    // the entry into the new file `into` and journals how to set the entry back, so that
    // an undo does; `found` tells whether there was one (nothing is copied when not),
    // `entry` the name it is stored under. ReplaceEntry captures the entry into the trash,
    // then stores the bytes of the file `from` (stored bytes, as captured) under `entry`,
    // or leaves no entry when `from` is empty.
    Status CaptureEntry(const std::string& place, const std::string& into, std::string* entry,
                        bool* found);
    Status ReplaceEntry(const std::string& place, const std::string& from,
                        const std::string& entry);
    // Whether a place holds something: a file, or an entry of its archive.
    bool Holds(const std::string& place) const;
    // Whether an archive holds no entries (true also when it cannot be opened).
    bool ArchiveIsEmpty(const std::string& cat) const;

    // Makes the missing folders of `path` (each journaled first); `made` gets them,
    // outermost first.
    Status MakeFoldersOf(const std::string& path, std::vector<std::string>* made);
    // Tells that a file will be written where none is, after making its folders.
    Status WillWrite(const std::string& path, std::vector<std::string>* made);
    // Removes an empty folder; `removed` tells whether it was empty and went.
    Status RemoveFolder(const std::string& folder, bool* removed);
    // Counts a change made by someone else after WillWrite (the kill hook's step).
    void Wrote();

    // Whether a file (or anything else) is at `path` below the game folder; whether it is a
    // folder.
    bool Exists(const std::string& path) const;
    bool IsFolder(const std::string& path) const;
    // The file at `path` below the game folder, opened for reading (empty when it cannot be).
    FileHandle OpenForReading(const std::string& path) const;

    // Writes the record text (which names this transaction as the last one) in place of
    // the old one, then empties the trash and removes the journal.
    Status Commit(const std::string& recordText);
    // Undoes every change made so far, last first, and removes the journal.
    Status Rollback();

    // Finishes or undoes the command whose journal lies in the record folder of `game`:
    // `committed` is the transaction the record names. `what` says which was done. OK and
    // nothing done when there is no journal; a damaged journal is refused and left alone.
    static Status Recover(const std::string& game, long long committed, std::string* what);

  private:
    struct Op {
        std::string op;
        std::string from;
        std::string to;
        std::string name;  // of an archive entry
    };
    struct PlacedArchive;
    Status OpenArchive(const std::string& place, bool create, PlacedArchive* archive) const;
    // Sets an entry as ReplaceEntry does, without capturing it first.
    Status SetEntry(const std::string& place, const std::string& from,
                    const std::string& entry) const;
    Status Journal(const Op& op);
    // The folder that holds `path` below the game folder, opened (made when `make`; the
    // descriptor stays the transaction's), and the last part of the path.
    Status OpenParent(const std::string& path, bool make, platform::Native* folder,
                      std::string* name) const;
    // A folder removed: it and the folders below it are opened anew when asked for again.
    void ForgetFolder(const std::string& folder) const;
    bool Stat(const std::string& path, platform::EntryInfo* info) const;
    Status Rename(const std::string& from, const std::string& to, bool makeTo) const;
    void Step();
    // Undoes the changes, last first, each only as far as the disk shows it was made.
    Status Undo(const std::vector<Op>& ops) const;
    static Status EmptyTrash(const std::string& game);

    std::string game_;
    bool followLinks_;
    long long id_ = 0;
    int counter_ = 0;
    platform::File journal_;
    long long steps_ = 0;
    long long killAfter_ = 0;
    bool open_ = false;
    // The folders opened below the game folder, by their path ("" for the game folder).
    mutable std::map<std::string, platform::Folder> folders_;
};

}  // namespace zep

#endif  // ZEP_LIBRARY_GAMEJOURNAL_H
