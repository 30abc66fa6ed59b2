// The journal of a command on a game folder, and undoing what it did.

#include "GameJournal.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "GameRecord.h"
#include "JsonReader.h"
#include "SafeWrite.h"

namespace zep {

namespace {

using nlohmann::json;

std::string Errno() {
    return std::strerror(errno);
}

bool IsRecordFolderPath(const std::string& path) {
    return path.rfind(std::string(kRecordFolder) + "/", 0) == 0;
}

// The journal's names of the changes, in the order of OpKind.
constexpr const char* kOpNames[] = {"move", "new", "folder", "unfolder", "entry", "archive"};

const char* OpName(GameTransaction::OpKind kind) {
    return kOpNames[static_cast<int>(kind)];
}

bool OpOfName(const std::string& name, GameTransaction::OpKind* kind) {
    for (size_t i = 0; i < std::size(kOpNames); ++i)
        if (name == kOpNames[i]) {
            *kind = static_cast<GameTransaction::OpKind>(i);
            return true;
        }
    return false;
}

Status OpenRecordFolder(const std::string& game, bool make, platform::Folder* fd) {
    return OpenFolderBeneath(game, kRecordFolder, false, fd, make);
}

}  // namespace

Status ReadWhole(FileHandle in, const std::string& path, std::string* text) {
    if (!in) return Status::IOError(path + ": cannot read it: " + Errno());
    return ReadAll(in.get(), path, text);
}

Status ReadRecordFile(const std::string& game, const char* name, std::string* text) {
    const std::string path = game + "/" + kRecordFolder + "/" + name;
    platform::Folder folder;
    if (!OpenRecordFolder(game, false, &folder).ok()) return Status::NotFound(path + ": none");
    Status opened;
    FileHandle in = FileHandle::OpenForReadingAt(folder.get(), name, &opened);
    if (!in && opened.code() == Status::Code::kNotFound) return Status::NotFound(path + ": none");
    if (!in) return Status::IOError(path + ": cannot read it: " + opened.message());
    return ReadWhole(std::move(in), path, text);
}

GameTransaction::GameTransaction(std::string game, bool followLinks)
    : game_(std::move(game)), followLinks_(followLinks) {}

GameTransaction::~GameTransaction() {
    if (open_) (void)Rollback();
}

Status GameTransaction::Begin(long long id, const std::string& command) {
    id_ = id;
    platform::Folder folder;
    // Made by this command when it was missing or held only the lock of this command.
    bool madeFolder = !Exists(kRecordFolder);
    if (platform::Folder record; !madeFolder && OpenRecordFolder(game_, false, &record).ok()) {
        std::vector<std::string> names;
        madeFolder = platform::ListFolder(record.get(), &names).ok() && names.size() == 1 &&
                     names[0] == kLockFile;
    }
    if (Status opened = OpenRecordFolder(game_, true, &folder); !opened.ok()) return opened;
    if (Status made =
            platform::OpenFileAt(folder.get(), kJournalFile, platform::OpenMode::kAppendNew,
                                 platform::Links::kRefuse, &journal_);
        !made.ok())
        return Status::IOError(game_ + "/" + kRecordFolder + "/" + kJournalFile +
                               ": cannot be made: " + made.message());
    open_ = true;
    const std::string head = json({{"journal", 1},
                                   {"transaction", id},
                                   {"command", command},
                                   {"madeRecordFolder", madeFolder},
                                   {"followLinks", followLinks_}})
                                 .dump(-1, ' ', false, json::error_handler_t::replace) +
                             "\n";
    Status written = platform::Write(journal_.get(), head.data(), head.size());
    if (written.ok()) written = platform::SyncData(journal_.get());
    if (written.ok()) written = platform::SyncFolder(folder.get());
    if (!written.ok())
        return Status::IOError(game_ + "/" + kRecordFolder + "/" + kJournalFile +
                               ": cannot be written: " + written.message());
    return Status::OK();
}

Status GameTransaction::Journal(const Op& op) {
    json line = {{"op", OpName(op.kind)}};
    if (op.kind == OpKind::kMove) {
        line["from"] = JsonTextOf(op.from);
        line["to"] = JsonTextOf(op.to);
    } else {
        line["path"] = JsonTextOf(op.from);
    }
    if (op.kind == OpKind::kEntry) {
        line["to"] = JsonTextOf(op.to);
        line["name"] = JsonTextOf(op.name);
    }
    if (op.kind == OpKind::kArchive) {
        line["index"] = JsonTextOf(op.to);
        line["tail"] = JsonTextOf(op.name);
        line["at"] = op.at;
    }
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // Appended (O_APPEND); a kill leaves the line whole or cut, and a cut line counts as
    // a change never made, which it is: the change comes after the line.
    if (Status s = platform::Write(journal_.get(), text.data(), text.size()); !s.ok())
        return Status::IOError(game_ + "/" + kRecordFolder + "/" + kJournalFile +
                               ": cannot be written: " + s.message());
    unsynced_ = true;
    return Status::OK();
}

Status GameTransaction::Durable() const {
    if (!unsynced_) return Status::OK();
    if (Status s = platform::SyncData(journal_.get()); !s.ok())
        return Status::IOError(game_ + "/" + kRecordFolder + "/" + kJournalFile +
                               ": cannot be synced: " + s.message());
    unsynced_ = false;
    return Status::OK();
}

Status GameTransaction::OpenParent(const std::string& path, bool make, platform::Native* folder,
                                   std::string* name) const {
    const size_t slash = path.rfind('/');
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    // Each folder is opened (and checked) once per command, then used through what was
    // opened; a folder the command removes leaves the cache with everything below it.
    auto cached = folders_.find(parent);
    if (cached == folders_.end()) {
        platform::Folder opened;
        if (Status s = OpenFolderBeneath(game_, parent, followLinks_, &opened, make); !s.ok())
            return s;
        cached = folders_.emplace(parent, std::move(opened)).first;
    }
    *folder = cached->second.get();
    return Status::OK();
}

void GameTransaction::ForgetFolder(const std::string& folder) const {
    for (auto it = folders_.begin(); it != folders_.end();) {
        const bool below = it->first == folder || it->first.rfind(folder + "/", 0) == 0;
        it = below ? folders_.erase(it) : std::next(it);
    }
}

Status GameTransaction::Settle() const {
    if (Status s = Durable(); !s.ok()) return s;
    // A failed move stops the batch; the moves after it are not made, and the command
    // fails with the first failure (Commit settles first) and rolls back.
    for (size_t i = 0; i < deferred_.size() && settleFailure_.ok(); ++i)
        settleFailure_ = Rename(deferred_[i].first, deferred_[i].second,
                                IsRecordFolderPath(deferred_[i].second));
    deferred_.clear();
    deferredPaths_.clear();
    return settleFailure_;
}

bool GameTransaction::Stat(const std::string& path, platform::EntryInfo* info) const {
    if (Deferred(path)) (void)Settle();
    platform::Native folder = platform::kNone;
    std::string name;
    return OpenParent(path, false, &folder, &name).ok() &&
           platform::InfoAt(folder, name, info).ok();
}

FileHandle GameTransaction::OpenForReading(const std::string& path) const {
    if (Deferred(path)) (void)Settle();
    platform::Native folder = platform::kNone;
    std::string name;
    if (!OpenParent(path, false, &folder, &name).ok()) return FileHandle();
    return FileHandle::OpenForReadingAt(folder, name);
}

bool GameTransaction::Exists(const std::string& path) const {
    platform::EntryInfo info;
    return Stat(path, &info);
}

bool GameTransaction::IsFolder(const std::string& path) const {
    platform::EntryInfo info;
    return Stat(path, &info) && info.kind == platform::EntryKind::kFolder;
}

Status GameTransaction::Rename(const std::string& from, const std::string& to, bool makeTo) const {
    platform::Native src = platform::kNone, dst = platform::kNone;
    std::string fromName, toName;
    if (Status s = OpenParent(from, false, &src, &fromName); !s.ok()) return s;
    if (Status s = OpenParent(to, makeTo, &dst, &toName); !s.ok()) return s;
    // Nothing is ever moved over a file: the target must be free.
    platform::EntryInfo info;
    if (platform::InfoAt(dst, toName, &info).ok())
        return Status::IOError(game_ + "/" + to + ": is in the way");
    if (Status moved = platform::ReplaceAt(src, fromName, dst, toName); !moved.ok()) {
        if (moved.code() == Status::Code::kNotSupported)
            return Status::IOError(game_ + "/" + from +
                                   ": lies on another file system than the record folder, so it "
                                   "cannot be kept without a copy");
        return Status::IOError(game_ + "/" + from + ": cannot be moved to " + to + ": " +
                               moved.message());
    }
    return Status::OK();
}

Status GameTransaction::Move(const std::string& from, const std::string& to) {
    if (Status s = Journal({OpKind::kMove, from, to, ""}); !s.ok()) return s;
    deferred_.emplace_back(from, to);
    deferredPaths_.insert(from);
    deferredPaths_.insert(to);
    return Status::OK();
}

std::string GameTransaction::NewKeptName() {
    return std::string(kKeptFolder) + "/" + std::to_string(id_) + "-" + std::to_string(++counter_);
}

std::string GameTransaction::NewTrashName() {
    return std::string(kTrashFolder) + "/" + std::to_string(id_) + "-" + std::to_string(++counter_);
}

Status GameTransaction::Keep(const std::string& path, std::string* kept) {
    *kept = NewKeptName();
    return Move(path, *kept);
}

Status GameTransaction::Trash(const std::string& path) {
    return Move(path, NewTrashName());
}

Status GameTransaction::MakeFolders(const std::string& path, bool willWrite,
                                    std::vector<std::string>* made) {
    // The folders that are missing, outermost first, and the file when one follows, are
    // journaled and synced together before any of them is made.
    std::vector<std::string> missing;
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (!missing.empty() || !Exists(folder)) missing.push_back(folder);
    }
    for (const std::string& folder : missing)
        if (Status s = Journal({OpKind::kFolder, folder, "", ""}); !s.ok()) return s;
    if (willWrite)
        if (Status s = Journal({OpKind::kNew, path, "", ""}); !s.ok()) return s;
    // The line of a file written through a temporary is synced before the temporary is
    // renamed into place (Settle); only the first in a folder is synced now, so that an
    // undo sweeps the folder of temporaries made before the others are (O3).
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    if (!missing.empty() || !willWrite || sweptFolders_.count(folder) == 0) {
        if (Status s = Settle(); !s.ok()) return s;
        if (willWrite) sweptFolders_.insert(folder);
    }
    for (const std::string& folder : missing) {
        platform::Native parent = platform::kNone;
        std::string name;
        if (Status s = OpenParent(folder, false, &parent, &name); !s.ok()) return s;
        if (Status s = platform::MakeFolderAt(parent, name); !s.ok())
            return Status::IOError(game_ + "/" + folder +
                                   ": the folder cannot be made: " + s.message());
        if (made) made->push_back(folder);
    }
    return Status::OK();
}

Status GameTransaction::MakeFoldersOf(const std::string& path, std::vector<std::string>* made) {
    return MakeFolders(path, false, made);
}

Status GameTransaction::WillWrite(const std::string& path, std::vector<std::string>* made) {
    return MakeFolders(path, true, made);
}

Status GameTransaction::RemoveFolder(const std::string& folder, bool* removed) {
    *removed = false;
    if (Status s = Settle(); !s.ok()) return s;
    if (!IsFolder(folder)) return Status::OK();
    if (Status s = Journal({OpKind::kUnfolder, folder, "", ""}); !s.ok()) return s;
    if (Status s = Durable(); !s.ok()) return s;
    platform::Native parent = platform::kNone;
    std::string name;
    // Only an empty folder goes; one that holds something stays, which is no failure.
    *removed = OpenParent(folder, false, &parent, &name).ok() &&
               platform::RemoveAt(parent, name, true).ok();
    if (*removed) ForgetFolder(folder);
    return Status::OK();
}

Status GameTransaction::Undo(const std::vector<Op>& ops) const {
    Status first;
    std::set<std::string> swept;  // folders cleared of dead writers' temporaries
    // For a new file, the move that took what was at its path away before it (moves are
    // made in batches after their lines, so the file there may still be the one the move
    // never took).
    std::map<std::string, size_t> lastMoveFrom;
    std::vector<const Op*> movedAway(ops.size(), nullptr);
    for (size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].kind == OpKind::kMove) lastMoveFrom[ops[i].from] = i;
        if (auto it = lastMoveFrom.find(ops[i].from);
            ops[i].kind == OpKind::kNew && it != lastMoveFrom.end())
            movedAway[i] = &ops[it->second];
    }
    for (auto op = ops.rbegin(); op != ops.rend(); ++op) {
        Status s;
        platform::Native parent = platform::kNone;
        std::string name;
        platform::EntryInfo info;
        if (op->kind == OpKind::kMove) {
            // Moved back only when it was moved: the target holds it and its place is free.
            if (Exists(op->to) && !Exists(op->from)) s = Rename(op->to, op->from, true);
        } else if (op->kind == OpKind::kNew) {
            // The file written there goes; a folder in the way was never written over, nor
            // a file the move before it did not take away yet (J6). A temporary it was
            // being written through goes too, once its writer is dead.
            const Op* away = movedAway[static_cast<size_t>(ops.rend() - op - 1)];
            const bool taken = !away || Exists(away->to);
            if (taken && Stat(op->from, &info) && info.kind != platform::EntryKind::kFolder) {
                Status removed = OpenParent(op->from, false, &parent, &name);
                if (removed.ok()) removed = platform::RemoveAt(parent, name, false);
                if (!removed.ok())
                    s = Status::IOError(game_ + "/" + op->from +
                                        ": cannot be removed: " + removed.message());
            }
            const std::string folder = op->from.substr(0, op->from.rfind('/') + 1);
            if (swept.insert(folder).second && OpenParent(op->from, false, &parent, &name).ok())
                RemoveStaleTemporaries(parent);
        } else if (op->kind == OpKind::kFolder) {
            // A folder that holds something now stays.
            if (OpenParent(op->from, false, &parent, &name).ok() &&
                platform::RemoveAt(parent, name, true).ok())
                ForgetFolder(op->from);
        } else if (op->kind == OpKind::kArchive) {
            s = RestoreArchive(*op);
        } else if (op->kind == OpKind::kEntry) {
            s = SetEntry(op->from, op->to, op->name);
        } else if (op->kind == OpKind::kUnfolder) {
            s = OpenParent(op->from, true, &parent, &name);
            if (s.ok() && !platform::MakeFolderAt(parent, name).ok())
                s = Status::IOError(game_ + "/" + op->from + ": cannot be made again");
        }
        if (!s.ok() && first.ok()) first = s;
    }
    return first;
}

Status GameTransaction::EmptyTrash(const std::string& game) {
    platform::Folder trash;
    if (!OpenFolderBeneath(game, kTrashFolder, false, &trash, false).ok()) return Status::OK();
    std::vector<std::string> names;
    if (!platform::ListFolder(trash.get(), &names).ok())
        return Status::IOError(game + "/" + kTrashFolder + ": cannot be read");
    for (const std::string& name : names)
        if (Status s = platform::RemoveAt(trash.get(), name, false);
            !s.ok() && s.code() != Status::Code::kNotFound)
            return Status::IOError(game + "/" + kTrashFolder + "/" + name +
                                   ": cannot be removed: " + s.message());
    // No sync of its own: names reach the disk in order (M1 of the crash model), so the
    // sync after the journal goes keeps these removals too.
    return Status::OK();
}

Status GameTransaction::Commit(const std::string& recordText) {
    if (Status s = Settle(); !s.ok()) return s;
    platform::Folder folder;
    if (Status s = OpenRecordFolder(game_, false, &folder); !s.ok()) return s;
    // The changes reach the disk before the record that says they were made.
    platform::Folder game;
    Status synced = platform::OpenFolder(game_, &game);
    if (synced.ok()) synced = platform::SyncFileSystemOf(game.get());
    if (!synced.ok()) return Status::IOError(game_ + ": cannot be synced: " + synced.message());
    if (Status s = WriteWholeFileAt(folder.get(), kRecordFile,
                                    game_ + "/" + kRecordFolder + "/" + kRecordFile,
                                    recordText.data(), recordText.size());
        !s.ok())
        return s;
    if (Status s = platform::SyncFolder(folder.get()); !s.ok())
        return Status::IOError(game_ + "/" + kRecordFolder + ": cannot be synced: " + s.message());
    // Committed: from here on the command is done, whatever stops it.
    open_ = false;
    Status emptied = EmptyTrash(game_);
    (void)platform::RemoveAt(folder.get(), kJournalFile, false);
    (void)platform::SyncFolder(folder.get());
    journal_.Reset();
    return emptied;
}

Status GameTransaction::Rollback() {
    if (!open_) return Status::OK();
    open_ = false;
    // Moves not made yet need no undo: the journal's lines tell of them, and an undo
    // makes only what the disk shows was made.
    deferred_.clear();
    deferredPaths_.clear();
    journal_.Reset();
    std::string what;
    // The journal on disk is what was done; undoing from it is what Recover does.
    return Recover(game_, -1, &what);
}

Status GameTransaction::Recover(const std::string& game, long long committed, std::string* what) {
    std::string text;
    const std::string where = game + "/" + kRecordFolder + "/" + kJournalFile;
    if (Status read = ReadRecordFile(game, kJournalFile, &text); !read.ok())
        return read.code() == Status::Code::kNotFound ? Status::OK() : read;
    std::vector<Op> ops;
    long long id = 0;
    bool madeRecordFolder = false;
    bool followLinks = false;
    std::string command;
    size_t start = 0;
    for (int line = 1; start < text.size(); ++line) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // cut short by a kill: never acted on
        const json value = json::parse(text.substr(start, end - start), nullptr, false);
        start = end + 1;
        const std::string at = where + ", line " + std::to_string(line);
        if (!value.is_object())
            return Status::Corruption(at + ": not a JSON object; nothing was changed");
        if (line == 1) {
            if (!value.value("transaction", json()).is_number_integer() ||
                value.value("journal", 0) != 1)
                return Status::Corruption(at + ": not the head of a journal; nothing was changed");
            id = value["transaction"].get<long long>();
            command = value.value("command", std::string());
            madeRecordFolder = value.value("madeRecordFolder", false);
            followLinks = value.value("followLinks", false);
            continue;
        }
        Op op{};
        const bool known = OpOfName(value.value("op", std::string()), &op.kind);
        const bool move = op.kind == OpKind::kMove, entry = op.kind == OpKind::kEntry;
        op.from = BytesOfJsonText(value.value(move ? "from" : "path", std::string()));
        const bool archive = op.kind == OpKind::kArchive;
        op.to = BytesOfJsonText(value.value(archive ? "index" : "to", std::string()));
        op.name = BytesOfJsonText(value.value(archive ? "tail" : "name", std::string()));
        op.at = value.value("at", std::int64_t{0});
        const bool paths =
            entry ? IsRecordPlace(op.from) && op.from.find("::") != std::string::npos &&
                        (op.to.empty() || (IsRecordPath(op.to) && IsRecordPlace(op.name)))
            : archive ? IsRecordPath(op.from) && IsRecordFolderPath(op.to) && IsRecordPath(op.to) &&
                            IsRecordFolderPath(op.name) && IsRecordPath(op.name) && op.at >= 0
                      : IsRecordPath(op.from) && (!move || IsRecordPath(op.to));
        if (!known || !paths)
            return Status::Corruption(at +
                                      ": not a change this library makes; nothing was changed");
        ops.push_back(op);
    }
    if (id == 0) {
        // Not even the head is whole: the command stopped before its first change, which
        // waits for the head to be on the disk.
        platform::Folder folder;
        if (Status s = OpenRecordFolder(game, false, &folder); !s.ok()) return s;
        if (Status s = platform::RemoveAt(folder.get(), kJournalFile, false); !s.ok())
            return Status::IOError(where + ": cannot be removed: " + s.message());
        (void)platform::SyncFolder(folder.get());
        folder.Reset();
        DropEmptyRecordFolder(game);
        *what = "dropped the journal of a command stopped before its first change";
        return Status::OK();
    }

    // Undone through the folder links the command was allowed to follow.
    GameTransaction self(game, followLinks);
    Status done;
    if (id == committed) {
        *what = "finished '" + command + "', which had committed";
        done = EmptyTrash(game);
    } else {
        *what = "rolled back '" + command + "', which did not finish";
        done = self.Undo(ops);
        if (done.ok()) done = EmptyTrash(game);
    }
    if (!done.ok()) return done;
    platform::Folder folder;
    if (OpenRecordFolder(game, false, &folder).ok()) {
        (void)platform::RemoveAt(folder.get(), kJournalFile, false);
        (void)platform::SyncFolder(folder.get());
        // The command made the record folder: it goes again with what it held.
        if (madeRecordFolder && id != committed) DropEmptyRecordFolder(game);
    }
    return Status::OK();
}

void GameTransaction::DropEmptyRecordFolder(const std::string& game) {
    platform::Folder folder;
    if (!OpenRecordFolder(game, false, &folder).ok()) return;
    // A temporary of the record that a dead command was writing goes first.
    RemoveStaleTemporaries(folder.get());
    (void)platform::RemoveAt(folder.get(), "kept", true);
    (void)platform::RemoveAt(folder.get(), "trash", true);
    std::vector<std::string> names;
    if (!platform::ListFolder(folder.get(), &names).ok() || !names.empty()) return;
    folder.Reset();
    platform::Folder gameFd;
    if (platform::OpenFolder(game, &gameFd).ok() &&
        platform::RemoveAt(gameFd.get(), kRecordFolder, true).ok())
        (void)platform::SyncFolder(gameFd.get());
}

}  // namespace zep
