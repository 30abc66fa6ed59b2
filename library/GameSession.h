// The layers of a game folder while one command changes them: the record read under the
// folder's lock, and the operations on a place's stack that keep, take off and bring back
// copies, each through the command's transaction (or only told, in a dry run).
#ifndef ZEP_LIBRARY_GAMESESSION_H
#define ZEP_LIBRARY_GAMESESSION_H

#include <cstdint>
#include <string>
#include <vector>

#include "GameChange.h"
#include "GameJournal.h"
#include "GameRecord.h"
#include "IOUtil.h"
#include "Status.h"
#include "lists.h"

class CFile;

namespace zep {

bool InsideArchive(const std::string& place);
// A CRC-64 (LZMA's) in hex, as layers record it.
std::string CrcText(uint64_t crc);

// Holds the game folder locked for one command: the record read, an interrupted command
// finished or undone, the transaction of this one, and the changes it reports.
class GameSession {
  public:
    GameSession(std::string game, const GameOptions& options, std::vector<GameChange>* changes)
        : game_(std::move(game)),
          options_(options),
          txn_(game_, options.followLinks),
          changes_(changes) {}
    // Undoes a command that neither committed nor rolled back, then lets go of the lock.
    ~GameSession();
    GameSession(const GameSession&) = delete;
    GameSession& operator=(const GameSession&) = delete;

    // Locks the folder, rolls back or finishes an interrupted command and reads the record.
    // With `recover` false (a command that only reads) an interrupted command is left as
    // it is, and interrupted() tells that there is one.
    Status Open(bool recover = true);

    // Starts this command's transaction (nothing in a dry run); Commit writes the record
    // as the last committed one, Rollback undoes every change made since Begin.
    Status Begin(const std::string& command) {
        if (options_.dryRun) return Status::OK();
        return txn_.Begin(record_.transaction + 1, command);
    }

    Status Commit();

    void Rollback() {
        if (!options_.dryRun) (void)txn_.Rollback();
    }

    GameRecord& record() { return record_; }
    const std::string& game() const { return game_; }
    const std::string& recovered() const { return recovered_; }
    bool interrupted() const { return interrupted_; }
    GameTransaction& txn() { return txn_; }

    // Reports a change to the caller.
    void Tell(GameChange::Kind kind, const std::string& place, std::string note = "") {
        if (changes_) changes_->push_back({kind, place, std::move(note)});
    }

    std::string NameOf(int id) const {
        const RecordedPackage* p = record_.FindId(id);
        return p ? p->name : "package " + std::to_string(id);
    }
    std::string NamesOf(const Layer& layer) const;

    bool Exists(const std::string& place) const { return txn_.Exists(place); }
    bool IsFolder(const std::string& place) const { return txn_.IsFolder(place); }

    // Whether the file at a place holds other bytes than its top layer says were written.
    bool ChangedOnDisk(const std::string& place, const Layer& layer) const;

    Status Move(const std::string& from, const std::string& to) {
        return options_.dryRun ? Status::OK() : txn_.Move(from, to);
    }
    Status Keep(const std::string& place, std::string* kept);
    Status Trash(const std::string& path) {
        return options_.dryRun ? Status::OK() : txn_.Trash(path);
    }

    // A free name beside `place` for a copy the user changed.
    std::string UserChangedName(const std::string& place) const;

    // Takes the file on disk at `place` away (the top layer's copy, whose layer is
    // dropped by the caller): into the trash, or beside as NAME.user-changed when the user
    // changed it.
    Status TakeTop(const std::string& place, const Layer& top, GameChange::Kind told);

    // Takes what is at `place` off into the record folder (a file moved, an archive entry
    // copied out), naming where in `kept` and, for an entry, the name it is stored under.
    Status KeepOff(const std::string& place, std::string* kept, std::string* entry);
    // Puts a kept copy back at `place` (an entry under its stored name `entry`).
    Status PutBack(const std::string& kept, const std::string& entry, const std::string& place);

    // Brings up what lies below a place's removed top: the next layer or the original.
    Status Uncover(const std::string& place);

    // Keeps what is at `place` before package `id` writes there: the top layer is covered
    // (its copy moved into the record folder), or the file nobody installed becomes the
    // original. The package's own copy is replaced instead.
    Status Cover(const std::string& place, int id);

    // Puts a layer on top of a place (its copy is on disk now) held by `id`; an older layer
    // of the same package below it goes.
    void Push(const std::string& place, Layer layer, int id);

    // Package `id` lets go of every layer it holds at `place`; a layer nobody holds then
    // goes, and what lay below it comes back when it was on top.
    Status Release(const std::string& place, int id);

    // Removes the archives and folders installs made that are empty now, folders deepest
    // first.
    Status CleanFolders();

    // Moves a package's layer at `from` to the place `to` (into or out of a Disabled
    // folder), keeping what lies at `to`.
    Status MoveLayer(const std::string& from, size_t index, const std::string& to, int id);

    // The size and check of the file at a place; false when it cannot be read.
    bool CrcOf(const std::string& place, uint64_t* size, std::string* crc) const;

  private:
    Status Load();

    std::string game_;
    GameOptions options_;
    // The lock outlives the transaction, whose end may still undo changes.
    platform::Folder gameFd_;
    // Where a folder cannot be locked itself (Windows), the lock is held on this file of the
    // record folder.
    platform::File lockFile_;
    GameTransaction txn_;
    std::vector<GameChange>* changes_;
    GameRecord record_;
    std::string recovered_;
    bool interrupted_ = false;
};

// The installed-files list of the library: one entry per place, as its top layer says.
// The list owns the entries: release them with ReleaseEntries.
void BuildInstalledList(const std::string& game, const GameRecord& record, CLinkList<CFile>* list);
void ReleaseEntries(CLinkList<CFile>* list);

}  // namespace zep

#endif  // ZEP_LIBRARY_GAMESESSION_H
