// The operations on the stacks of a game folder's places during one command.

#include "GameSession.h"

#include <lzma.h>

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "File.h"

namespace zep {

namespace {

constexpr const char kUserChangedSuffix[] = ".user-changed";

}  // namespace

// Pads to sixteen digits, so equal checks are equal strings, which ChangedOnDisk relies on: 0x1f
// becomes "000000000000001f". The seventeenth char holds the terminator.
std::string CrcText(uint64_t crc) {
    char text[17];
    snprintf(text, sizeof text, "%016" PRIx64, crc);
    return text;
}

bool InsideArchive(const std::string& place) {
    return place.find("::") != std::string::npos;
}

// Feeds the file through a running CRC in 64 KiB pieces. The outputs are set only after the whole
// file was read, so on false the caller's values are as they were.
bool GameSession::CrcOf(const std::string& place, uint64_t* size, std::string* crc) const {
    FileHandle in = txn_.OpenForReading(place);
    if (!in) return false;
    uint64_t value = 0, count = 0;
    std::vector<unsigned char> buffer(size_t{1} << 16);
    size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), in.get())) > 0) {
        value = lzma_crc64(buffer.data(), got, value);
        count += got;
    }
    if (ferror(in.get())) return false;
    *size = count;
    *crc = CrcText(value);
    return true;
}

GameSession::~GameSession() {
    // Undone while the lock is still held: letting go first would let another command in among
    // half-undone changes.
    Rollback();
    // A command that leaves no record leaves no lock file either (Windows).
    if (gameFd_.get() != platform::kNone)
        platform::ReleaseFolderLock(gameFd_.get(), kRecordFolder, kLockFile, &lockFile_);
}

// The order matters: the lock comes first, then the record is read, then recovery runs, because it
// needs the record's transaction number.
Status GameSession::Open(bool recover) {
    if (!platform::OpenFolder(game_, &gameFd_).ok())
        return Status::NotFound(game_ + ": no such game folder");
    // A record folder that is no folder (a link elsewhere) is told as such, also before
    // Windows takes its lock in there.
    platform::EntryInfo info;
    const std::string folder = game_ + "/" + kRecordFolder;
    if (platform::InfoAt(gameFd_.get(), kRecordFolder, &info).ok() &&
        info.kind != platform::EntryKind::kFolder)
        return Status::IOError(folder + " is not a folder");
    if (Status locked = platform::LockFolder(gameFd_.get(), kRecordFolder, kLockFile, &lockFile_);
        !locked.ok())
        return Status::IOError(game_ + ": cannot be locked: " + locked.message());
    // Asked again under the lock, since another command may have made or removed the folder after
    // the first look.
    if (!platform::InfoAt(gameFd_.get(), kRecordFolder, &info).ok())
        return Status::OK();  // nothing installed yet
    if (info.kind != platform::EntryKind::kFolder)
        return Status::IOError(folder + " is not a folder");
    if (Status read = Load(); !read.ok()) return read;
    // A reading command leaves the journal alone. Any answer but "not found" counts as
    // interrupted, so a journal that is there but cannot be read is reported too.
    if (!recover) {
        std::string journal;
        interrupted_ =
            ReadRecordFile(game_, kJournalFile, &journal).code() != Status::Code::kNotFound;
        return Status::OK();
    }
    std::string what;
    if (Status recovered = GameTransaction::Recover(game_, record_.transaction, &what);
        !recovered.ok())
        return recovered;
    recovered_ = what;
    // Recovery that did something may have changed the record on disk, so the copy read before it
    // is stale and is read again.
    if (Status read = what.empty() ? Status::OK() : Load(); !read.ok()) return read;
    // A first command stopped before its journal began leaves a record folder with no
    // record in it: it goes.
    if (record_.transaction == 0) GameTransaction::DropEmptyRecordFolder(game_);
    return Status::OK();
}

// A dry run leaves before the assert: its kept copies share one placeholder name, which
// HoldsTogether would refuse. Otherwise the transaction number is set before the record becomes
// text, since a later Open hands that number to Recover.
Status GameSession::Commit() {
    if (options_.dryRun) return Status::OK();
    assert(record_.HoldsTogether());
    record_.transaction = txn_.id();
    return txn_.Commit(RecordToJson(record_));
}

std::string GameSession::NamesOf(const Layer& layer) const {
    std::string names;
    for (int id : layer.holders) names += (names.empty() ? "" : ", ") + NameOf(id);
    return names;
}

// False also means "cannot tell": the layer has no check (format 1), the place is an archive
// entry, or the file cannot be read. TakeTop then treats the copy as the package's own.
bool GameSession::ChangedOnDisk(const std::string& place, const Layer& layer) const {
    if (layer.crc.empty() || InsideArchive(place)) return false;
    uint64_t size = 0;
    std::string crc;
    if (!CrcOf(place, &size, &crc)) return false;
    return size != layer.size || crc != layer.crc;
}

Status GameSession::Keep(const std::string& place, std::string* kept) {
    if (options_.dryRun) {
        *kept = std::string(kKeptFolder) + "/dry-run";
        return Status::OK();
    }
    return txn_.Keep(place, kept);
}

std::string GameSession::UserChangedName(const std::string& place) const {
    std::string name = place + kUserChangedSuffix;
    // For "a.txt" it tries "a.txt.user-changed", then "a.txt.user-changed-2", "-3" and so on until
    // a name is free, so an earlier copy set aside is not overwritten.
    for (int n = 2; Exists(name); ++n) name = place + kUserChangedSuffix + "-" + std::to_string(n);
    return name;
}

Status GameSession::TakeTop(const std::string& place, const Layer& top, GameChange::Kind told) {
    // Nothing there, for instance because the user deleted the file: that is no error, and no
    // change is told.
    if (!txn_.Holds(place)) return Status::OK();
    if (InsideArchive(place)) {
        Tell(told, place);
        return options_.dryRun ? Status::OK() : txn_.ReplaceEntry(place, "", "");
    }
    if (ChangedOnDisk(place, top)) {
        const std::string aside = UserChangedName(place);
        // Told before the move, here as in the other steps, so that a dry run reports the same
        // change without making it. The copy set aside gets no layer: from here on it belongs to
        // no package.
        Tell(GameChange::Kind::kUserChanged, place, aside);
        return Move(place, aside);
    }
    Tell(told, place);
    return Trash(place);
}

Status GameSession::KeepOff(const std::string& place, std::string* kept, std::string* entry) {
    if (!InsideArchive(place)) return Keep(place, kept);
    // An entry in a dry run needs just the placeholder name; `entry` stays as it was.
    if (options_.dryRun) return Keep(place, kept);
    // An entry is copied out: the write that follows replaces it in the archive.
    bool found = false;
    *kept = txn_.NewKeptName();
    // `found` is not looked at: Cover gets here only after Holds said that something is at the
    // place.
    return txn_.CaptureEntry(place, *kept, entry, &found);
}

Status GameSession::PutBack(const std::string& kept, const std::string& entry,
                            const std::string& place) {
    if (!InsideArchive(place)) return Move(kept, place);
    if (options_.dryRun) return Status::OK();
    // The kept copy is trashed only once the entry is in the archive, so a failed replace leaves
    // it in the record folder. A plain file needs no such step, as the move itself takes it out of
    // there.
    if (Status s = txn_.ReplaceEntry(place, kept, entry); !s.ok()) return s;
    return Trash(kept);
}

// The caller has already dropped the removed layer. With an original and layers A (kept) and B on
// top: after B is popped, A's copy moves back and A becomes the top; after A is popped too, the
// original moves back and the place leaves the record.
Status GameSession::Uncover(const std::string& place) {
    auto it = record_.places.find(place);
    if (it == record_.places.end()) return Status::OK();
    PlaceStack& stack = it->second;
    if (!stack.layers.empty()) {
        Layer& next = stack.layers.back();
        // An empty `kept` means this layer's bytes are already on disk, so there is nothing to
        // bring up.
        if (next.kept.empty()) return Status::OK();
        // Copied before the fields are cleared, because `next` refers to the layer in the record.
        // They are cleared since a top layer must name no kept copy.
        const std::string kept = next.kept, entry = next.entry;
        next.kept.clear();
        next.entry.clear();
        // A copy gone from the record folder cannot come back; its layer stays on top, and
        // check tells that it is missing.
        if (!Exists(kept)) {
            Tell(GameChange::Kind::kLost, place, NamesOf(next));
            return Status::OK();
        }
        Tell(GameChange::Kind::kRestored, place, NamesOf(next));
        return PutBack(kept, entry, place);
    }
    // Copied because the erase below destroys the stack that `stack` refers to, while the
    // original's names are still needed.
    const PlaceStack below = stack;
    record_.places.erase(it);
    if (below.original.empty()) return Status::OK();
    if (!Exists(below.original)) {
        // The place goes with its package all the same; the record keeps the loss for check.
        Tell(GameChange::Kind::kLost, place, "the original");
        record_.lost[place] = "the original";
        return Status::OK();
    }
    Tell(GameChange::Kind::kRestored, place, "the original");
    return PutBack(below.original, below.originalEntry, place);
}

// Runs before package `id` writes at the place; Push adds the new layer afterwards. In between a
// stack may have no layers, which a saved record must not have, so each successful write needs its
// Push before Commit.
Status GameSession::Cover(const std::string& place, int id) {
    record_.lost.erase(place);  // a package writes there again: the loss is behind it
    PlaceStack* stack = nullptr;
    if (auto it = record_.places.find(place); it != record_.places.end()) stack = &it->second;
    if (!txn_.Holds(place)) {
        // The top copy went (removed by hand): its layer goes with it.
        if (stack && !stack->layers.empty() && stack->layers.back().kept.empty())
            stack->layers.pop_back();
        return Status::OK();
    }
    if (IsFolder(place)) return Status::OK();  // in the way: the write fails and says so
    // A file is here but no layer accounts for it, so no package put it there: it becomes the
    // original, to return when the last layer goes.
    if (!stack || stack->layers.empty()) {
        PlaceStack& fresh = record_.places[place];
        Tell(GameChange::Kind::kCovered, place, "the original");
        return KeepOff(place, &fresh.original, &fresh.originalEntry);
    }
    Layer& top = stack->layers.back();
    // Only when `id` is the sole holder. With holders {1, 2} and id 2, package 1 still needs the
    // copy, so 2 is taken off the list and the layer is covered instead.
    if (top.holders == std::vector<int>{id}) {
        // Its own older copy: replaced (unless the user changed it: then kept beside).
        const Layer old = top;
        // Dropped from the stack before the file goes; `old` is a copy because `top` refers to the
        // element destroyed here.
        stack->layers.pop_back();
        return TakeTop(place, old, GameChange::Kind::kRemoved);
    }
    top.holders.erase(std::remove(top.holders.begin(), top.holders.end(), id), top.holders.end());
    Tell(GameChange::Kind::kCovered, place, NamesOf(top));
    return KeepOff(place, &top.kept, &top.entry);
}

// Sweeps `id` out of the older layers, then puts the new one on top. With layers A {1} and B {2},
// a push for package 1 leaves A without holders: its kept copy is trashed and the stack becomes B,
// new.
void GameSession::Push(const std::string& place, Layer layer, int id) {
    // Put in front because the first holder is the one that wrote the copy.
    if (!layer.HeldBy(id)) layer.holders.insert(layer.holders.begin(), id);
    layer.kept.clear();
    PlaceStack& stack = record_.places[place];
    for (auto it = stack.layers.begin(); it != stack.layers.end();) {
        it->holders.erase(std::remove(it->holders.begin(), it->holders.end(), id),
                          it->holders.end());
        if (it->holders.empty()) {
            if (!it->kept.empty()) (void)Trash(it->kept);
            it = stack.layers.erase(it);
        } else {
            ++it;
        }
    }
    stack.layers.push_back(std::move(layer));
}

Status GameSession::Release(const std::string& place, int id) {
    auto it = record_.places.find(place);
    if (it == record_.places.end()) return Status::OK();
    std::vector<Layer>& layers = it->second.layers;
    // Walks from the top down, so erasing layer i does not shift the lower layers still to be
    // visited.
    for (size_t i = layers.size(); i-- > 0;) {
        Layer& layer = layers[i];
        if (!layer.HeldBy(id)) continue;
        layer.holders.erase(std::remove(layer.holders.begin(), layer.holders.end(), id),
                            layer.holders.end());
        if (!layer.holders.empty()) {
            // Other packages still hold the top copy, so the file stays on disk and only the
            // sharing is told. For a covered layer nothing is told.
            if (i + 1 == layers.size()) Tell(GameChange::Kind::kShared, place, NamesOf(layer));
            continue;
        }
        if (i + 1 == layers.size()) {
            // A copy, since `layer` refers to the element that pop_back destroys.
            const Layer top = layer;
            layers.pop_back();
            if (Status s = TakeTop(place, top, GameChange::Kind::kRemoved); !s.ok()) return s;
            // Uncover may erase the place and `layers` with it, so nothing may touch the stack
            // after this call.
            return Uncover(place);
        }
        // A covered copy: it lies in the record folder, nothing on disk changes.
        if (!layer.kept.empty())
            if (Status s = Trash(layer.kept); !s.ok()) return s;
        // This layer was not the top, so at least one remains above it and the stack does not
        // become empty.
        layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return Status::OK();
}

Status GameSession::CleanFolders() {
    // An archive an install made goes again once no place in it is recorded and it holds
    // no entries.
    for (auto it = record_.archives.begin(); it != record_.archives.end();) {
        const std::string& cat = *it;
        const bool used = std::any_of(record_.places.begin(), record_.places.end(), [&](auto& p) {
            // Compares the archive's path and the "::" after it: for "Mods/a.cat" the first 12
            // characters, so "Mods/a.cat::x" counts and "Mods/a.category" does not.
            return p.first.compare(0, cat.size() + 2, cat + "::") == 0;
        });
        if (used || !txn_.ArchiveIsEmpty(cat)) {
            ++it;
            continue;
        }
        // The archive is a pair of files: "Mods/a.cat" has its data in "Mods/a.dat", and both go.
        const std::string dat = cat.substr(0, cat.rfind('.')) + ".dat";
        for (const std::string& file : {cat, dat})
            if (Exists(file))
                if (Status s = Trash(file); !s.ok()) return s;
        // Erased last, because `cat` refers to the element in the set.
        it = record_.archives.erase(it);
    }
    // A copy of the set, since the loop below erases from it.
    std::vector<std::string> folders(record_.folders.begin(), record_.folders.end());
    std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
        // More slashes come first: "a/b/c" goes before "a/b", which can be empty only after that.
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const std::string& folder : folders) {
        if (!Exists(folder)) {
            record_.folders.erase(folder);
            continue;
        }
        bool removed = false;
        if (Status s = options_.dryRun ? Status::OK() : txn_.RemoveFolder(folder, &removed);
            !s.ok())
            return s;
        // A folder that was not removed stays recorded, so a later command tries again.
        if (removed) record_.folders.erase(folder);
    }
    return Status::OK();
}

Status GameSession::MoveLayer(const std::string& from, size_t index, const std::string& to,
                              int id) {
    // The reference outlives the new place Cover may add, as inserting into a std::map moves no
    // elements. `from` must be recorded and `index` valid.
    PlaceStack& source = record_.places[from];
    Layer layer = source.layers[index];
    const bool top = index + 1 == source.layers.size();
    if (Status s = Cover(to, id); !s.ok()) return s;
    std::vector<std::string> made;
    if (!options_.dryRun)
        if (Status s = txn_.MakeFoldersOf(to, &made); !s.ok()) return s;
    record_.folders.insert(made.begin(), made.end());
    // The top layer's bytes are on disk at `from`; those of a covered layer are in its kept copy.
    const std::string bytes = top ? from : layer.kept;
    if (Status s = Move(bytes, to); !s.ok()) return s;
    Tell(GameChange::Kind::kMoved, from, to);
    source.layers.erase(source.layers.begin() + static_cast<std::ptrdiff_t>(index));
    layer.kept.clear();
    record_.places[to].layers.push_back(layer);
    // Taking the top away leaves `from` bare, so the next layer or the original comes up there.
    if (top) return Uncover(from);
    if (source.layers.empty() && source.original.empty()) record_.places.erase(from);
    return Status::OK();
}

Status GameSession::Load() {
    std::string text;
    // Emptied first, so a folder without a record file gives a fresh record with transaction 0,
    // also on the second read after a recovery.
    record_ = GameRecord();
    const Status read = ReadRecordFile(game_, kRecordFile, &text);
    if (read.code() == Status::Code::kNotFound) return Status::OK();
    if (!read.ok()) return read;
    return ParseRecord(text, game_ + "/" + kRecordFolder + "/" + kRecordFile, &record_);
}

void BuildInstalledList(const std::string& game, const GameRecord& record, CLinkList<CFile>* list) {
    for (const auto& [place, stack] : record.places) {
        if (stack.layers.empty()) continue;
        const Layer& top = stack.layers.back();
        auto* file = new CFile();
        file->SetFileType(top.type);
        file->SetFilename(String(game + "/" + place));
        file->SetName(String(top.name));
        file->SetDir(String(top.dir));
        file->SetScriptVersion(top.scriptVersion);
        file->SetCreationTime(static_cast<time_t>(top.time));
        // Shared means more than one package holds the top copy: holders {1, 3} give true, {1}
        // gives false.
        file->SetShared(top.holders.size() > 1);
        list->push_back(file);
    }
}

void ReleaseEntries(CLinkList<CFile>* list) {
    // An entry may sit at several nodes; each is released once.
    std::vector<CFile*> entries;
    // The pointers are gathered before the nodes go, since the list is the only way to reach them.
    for (CListNode<CFile>* node = list->Front(); node; node = node->next)
        entries.push_back(node->data);
    std::sort(entries.begin(), entries.end());
    // unique drops only equal neighbours, hence the sort before it; without both, an entry at two
    // nodes would be deleted twice.
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    while (list->Front()) list->remove(list->Front(), true);
    for (CFile* file : entries) delete file;
}

}  // namespace zep
