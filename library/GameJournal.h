// One command on a game folder as a transaction: every change to the folder is written to
// a journal before it is made, so that a command stopped at any point is rolled back by the
// next one (Recover) and each file is as it was before the command. The rules below are
// numbered so that code and tests can name the rule they keep.
//
// FAILURES WE SURVIVE
//   F1 Kill: the process stops between any two system calls. What it handed the system is
//      on the file system; nothing of its memory is.
//   F2 Power cut: what was not synced may be lost. Bytes written to a file since its last
//      sync are lost, or kept up to any 4 KiB boundary; names made, renamed or removed in
//      a folder since that folder's last sync may be lost; unsynced changes reach the disk
//      in any order. A rename is whole or not at all. A file sync puts its bytes on the
//      disk, a folder sync its names, a file-system sync everything before it.
//   F3 A full disk or a refused call: the command fails, and rolls back what it did.
//
// A PLACE'S STACK (GameRecord.h)
//   S1 The top layer's copy is on disk at the place; every layer below it, and the
//      original, lies in .zeptool/kept/ under a name exactly one of them gives.
//   S2 Every layer is held by at least one package; a package holds one layer of a place.
//   S3 Nothing is renamed over a file: a move's target is free.
//   S4 A copy the player changed (its size or its check differ from what was written) is
//      never removed: it is moved beside as NAME.user-changed, then -2, -3, ...
//   S5 Folders and archives an install made go once nothing is left in them, folders
//      deepest first; the record then lists them no more.
//   S6 A kept copy that went missing does not hold its package in: the package goes, the
//      loss is told (GameChange::kLost) and, for an original, kept in the record for check.
//
// THE JOURNAL (GAME/.zeptool/journal), JSON lines
//   J1 The head names the command:
//        {"journal":1,"transaction":7,"command":"install alpha","madeRecordFolder":false,
//         "followLinks":false}
//   J2 Then one line per change, written before the change is made:
//        {"op":"move","from":"Scripts/a.xml","to":".zeptool/kept/7-1"}   a rename
//        {"op":"new","path":"Scripts/b.xml"}          a file that is new at a place
//        {"op":"folder","path":"Scripts"}             a folder made
//        {"op":"unfolder","path":"Scripts"}           an empty folder removed
//        {"op":"archive","path":"01.cat","index":".zeptool/trash/7-3",
//         "tail":".zeptool/trash/7-4","at":4096}      an archive about to change: its index
//                                                     and its data file from byte "at" on
//                                                     were copied before (a removal moves
//                                                     every later entry's bytes)
//        {"op":"entry","path":"01.cat::scripts/a.xml","to":".zeptool/kept/7-2",
//         "name":"scripts/a.pck"}                     an archive entry changed, as earlier
//                                                     versions journaled it (still undone)
//   J3 A last line without its end of line stands for a change never made; a journal
//      without a whole head is of a command that changed nothing, and is dropped.
//   J4 Any other line that is not a change this library makes is refused, and nothing is
//      touched until the player looks.
//   J5 Recover: when the record names the journal's transaction, the command committed
//      and only its trash is emptied; otherwise each change is undone, last first, as far
//      as the disk shows it was made, with the temporaries of dead writers beside a new
//      file; an archive gets its copied index and tail back, whatever state its data file
//      was left in; a record folder the command made goes with it.
//   J6 Moves are made in batches after their lines, so a "new" line may tell of a path
//      whose earlier move has not been made yet: its undo removes the file there only
//      when the move's target holds what the move took.
//
// THE ORDER OF SYNCS
//   O1 The head is synced, with the record folder, before the first change.
//   O2 A line is synced before the change it tells of, and lines share syncs: a command's
//      moves are journaled one after the other and made together after one sync (Settle);
//      a file's missing folders are journaled with the file and made after one sync.
//   O3 An install writes its files through temporaries and makes them final in batches:
//      the batch's lines are synced, its deferred moves made, then one file-system sync
//      puts the temporaries' bytes on the disk before they are renamed into place and
//      their folders synced. A temporary is only made in a folder that a synced "new"
//      line names a file in, so that an undo sweeps it whenever it was left.
//   O4 A copy that an undo reads (a kept entry, an archive's index and tail) is written
//      whole before the line that names it, whose sync keeps its name (names reach the
//      disk in order).
//   O5 Every change is on the disk before the record that names the transaction is
//      written (one file-system sync; each file on its own where that cannot be had).
//   O6 The record is written through a temporary, synced, renamed and its folder synced:
//      that rename is the commit.
//   O7 Only after the commit is the trash emptied and the journal removed; the record
//      folder's sync after that keeps both, names reaching the disk in order.
#ifndef ZEP_LIBRARY_GAMEJOURNAL_H
#define ZEP_LIBRARY_GAMEJOURNAL_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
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

// Reads all of an opened file (a failure when `in` is none); `path` names it in messages.
Status ReadWhole(FileHandle in, const std::string& path, std::string* text);

// Reads the whole file `name` of the record folder of `game`; NotFound when it is not there.
Status ReadRecordFile(const std::string& game, const char* name, std::string* text);

class GameTransaction {
  public:
    // The changes a journal line tells of, as the journal's format above names them.
    enum class OpKind { kMove, kNew, kFolder, kUnfolder, kEntry, kArchive };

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
    // The move is journaled now and made by the next Settle, so that many moves share one
    // sync; a failure of the rename comes back from Settle (Commit settles first). Every
    // read of a path a deferred move names, and every other kind of change, settles
    // first, so that the deferral shows nowhere but in the count of syncs.
    Status Move(const std::string& from, const std::string& to);
    // Syncs the lines written so far and makes the deferred moves, in order. What the
    // install writes through temporaries is made final only after this (O3).
    Status Settle() const;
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
    // Keeps what a change of the entry at the archive place `place` may alter (the index,
    // and the data file from the entry's first byte on) in the trash, and journals how to
    // put it back; nothing for an archive that is not there (its files are new).
    Status GuardArchive(const std::string& place);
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
    // Removes the record folder of `game` when it holds nothing of a record: what a first
    // command that stopped before its commit leaves (a dead writer's temporary, empty kept
    // and trash folders). Where the lock is a file in it (Windows), it stays.
    static void DropEmptyRecordFolder(const std::string& game);

  private:
    struct Op {
        OpKind kind;
        std::string from;  // the path (the place, for an entry)
        std::string to;
        std::string name;     // of an archive entry; the tail copy of an archive
        std::int64_t at = 0;  // where an archive's tail copy goes back
    };
    struct PlacedArchive;
    Status OpenArchive(const std::string& place, bool create, PlacedArchive* archive) const;
    // Sets an entry as ReplaceEntry does, without capturing it first.
    Status SetEntry(const std::string& place, const std::string& from,
                    const std::string& entry) const;
    // Appends a line for `op`; Durable syncs the lines appended since the last sync, and
    // comes before each change they tell of.
    Status Journal(const Op& op);
    Status RestoreArchive(const Op& op) const;
    // Writes `size` bytes as the new file `path` of the record folder (journaled first),
    // whole before the line that relies on it is written.
    Status WriteCopy(const std::string& path, const void* data, size_t size);
    // The bytes of the file at `path` from `at` to its end.
    Status ReadFrom(const std::string& path, std::int64_t at, std::string* bytes) const;
    Status Durable() const;
    // Whether a deferred move names `path`. (A move changes no folder's being there; what
    // removes or lists a folder settles first.)
    bool Deferred(const std::string& path) const { return deferredPaths_.count(path) != 0; }
    // Journals the missing folders of `path` (and the file itself when `willWrite`), syncs
    // the lines, then makes the folders.
    Status MakeFolders(const std::string& path, bool willWrite, std::vector<std::string>* made);
    // The folder that holds `path` below the game folder, opened (made when `make`; the
    // descriptor stays the transaction's), and the last part of the path.
    Status OpenParent(const std::string& path, bool make, platform::Native* folder,
                      std::string* name) const;
    // A folder removed: it and the folders below it are opened anew when asked for again.
    void ForgetFolder(const std::string& folder) const;
    bool Stat(const std::string& path, platform::EntryInfo* info) const;
    Status Rename(const std::string& from, const std::string& to, bool makeTo) const;
    // Undoes the changes, last first, each only as far as the disk shows it was made.
    Status Undo(const std::vector<Op>& ops) const;
    static Status EmptyTrash(const std::string& game);

    std::string game_;
    bool followLinks_;
    long long id_ = 0;
    int counter_ = 0;
    platform::File journal_;
    bool open_ = false;
    mutable bool unsynced_ = false;  // lines appended since the journal was last synced
    // Moves journaled and not made yet (from, to), in order, with the paths they name; the
    // first failure of making them.
    mutable std::vector<std::pair<std::string, std::string>> deferred_;
    mutable std::set<std::string> deferredPaths_;
    mutable Status settleFailure_;
    // The folders a durable "new" line names a file in: a dead writer's temporary there is
    // swept by an undo, so temporaries may be made there before later lines are synced.
    std::set<std::string> sweptFolders_;
    // The folders opened below the game folder, by their path ("" for the game folder).
    mutable std::map<std::string, platform::Folder> folders_;
};

}  // namespace zep

#endif  // ZEP_LIBRARY_GAMEJOURNAL_H
