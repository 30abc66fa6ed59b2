// Installing into a game folder as layers: the commands, each one transaction.

#include "GameFolder.h"

#include <algorithm>
#include <unordered_set>

#include "File.h"
#include "GameSession.h"
#include "InstallObserver.h"
#include "ZepFile.h"

namespace zep {

namespace {

// Keeps and records every change an installation makes, and the places it touched.
class LayerObserver : public InstallObserver {
  public:
    LayerObserver(GameSession& session, int id) : s_(session), id_(id) {}

    // Whatever lies at the place is put on its stack by Cover before the transaction hears of the
    // new write. A failure at any step is returned at once, with the later steps not begun.
    Status BeforeWrite(const CFile*, const std::string& place) override {
        // "01.cat::scripts/a.xml" is split at the first "::", so NewArchive gets "01.cat", while
        // Cover and GuardArchive get the whole place.
        if (InsideArchive(place)) {
            // What the entry replaces is copied out; the archive itself may be new.
            if (Status s = NewArchive(place.substr(0, place.find("::"))); !s.ok()) return s;
            if (Status s = s_.Cover(place, id_); !s.ok()) return s;
            // Whatever the write does to the archive can be undone; an archive is written
            // in place, so every line is on the disk first.
            if (Status s = s_.txn().GuardArchive(place); !s.ok()) return s;
            return s_.txn().Settle();
        }
        if (Status s = s_.Cover(place, id_); !s.ok()) return s;
        std::vector<std::string> made;
        if (Status s = s_.txn().WillWrite(place, &made); !s.ok()) return s;
        // Folders the write has to make are noted in the record, which is how a later command
        // knows that they may go once they are empty.
        s_.record().folders.insert(made.begin(), made.end());
        return Status::OK();
    }

    Status Move(const std::string& from, const std::string& to) override {
        // Only the top layer is on disk, so that is the one moved, hence size() - 1. Without a
        // recorded layer there is nothing to carry to the new place, and the empty check also
        // keeps that subtraction from wrapping.
        auto it = s_.record().places.find(from);
        if (it == s_.record().places.end() || it->second.layers.empty())
            return Status::NotFound(s_.game() + "/" + from + ": not recorded");
        return s_.MoveLayer(from, it->second.layers.size() - 1, to, id_);
    }

    void Written(const CFile* entry, const std::string& place, uint64_t size,
                 uint64_t crc) override {
        // Type, folder, name, script version and time are what a later install compares against;
        // size and checksum describe the bytes as written. `entry` must not be null here, while
        // BeforeWrite ignores its own.
        Layer layer;
        layer.type = entry->GetFileType();
        layer.dir = entry->GetDir();
        layer.name = entry->GetName();
        layer.scriptVersion = entry->GetScriptVersion();
        layer.time = static_cast<long long>(entry->GetCreationTime());
        layer.size = size;
        layer.crc = CrcText(crc);
        s_.Push(place, std::move(layer), id_);
        s_.Tell(GameChange::Kind::kInstalled, place);
        touched_.push_back(place);
    }

    void Kept(const std::string& place, int action) override {
        s_.Tell(action == INSTALL_MOVED_FROM_DISABLED ? GameChange::Kind::kEnabledNewer
                                                      : GameChange::Kind::kKeptNewer,
                place);
        // A newer copy a recorded package installed is shared; one nobody installed stays
        // the user's.
        auto it = s_.record().places.find(place);
        // HeldBy keeps a package that is installed again from being listed twice, which would make
        // its copy look shared: Installed() takes more than one holder as the sign of that.
        if (it != s_.record().places.end() && !it->second.layers.empty() &&
            !it->second.layers.back().HeldBy(id_))
            it->second.layers.back().holders.push_back(id_);
        // A kept place counts as touched although nothing was written; otherwise Install would
        // take it for one the package no longer brings and release it.
        touched_.push_back(place);
    }

    Status Settle() override { return s_.txn().Settle(); }

    // The places the installation wrote or kept, in order.
    const std::vector<std::string>& touched() const { return touched_; }

  private:
    // An archive the write is about to make: both its files are new, so that a command
    // that fails takes them out again, and the record knows an install made it.
    Status NewArchive(const std::string& cat) {
        // This also lets the second and later entries of a new archive pass, since the first one
        // put the archive into the record.
        if (s_.Exists(cat) || s_.record().archives.count(cat)) return Status::OK();
        // "mods/01.cat" gives "mods/01.dat". A dat that already lies there is not announced as
        // new, and it needs no folder list of its own because it shares the folder of its cat.
        const std::string dat = String(cat).substr(0, cat.rfind('.')) + ".dat";
        std::vector<std::string> made;
        if (Status s = s_.txn().WillWrite(cat, &made); !s.ok()) return s;
        if (!s_.Exists(dat))
            if (Status s = s_.txn().WillWrite(dat, nullptr); !s.ok()) return s;
        s_.record().folders.insert(made.begin(), made.end());
        s_.record().archives.insert(cat);
        return Status::OK();
    }

    GameSession& s_;
    int id_;
    std::vector<std::string> touched_;
};

std::string GameOf(std::string game) {
    // "C:\Games\X\" becomes "C:/Games/X". The size test in the loop keeps a lone "/" from becoming
    // an empty path.
    std::replace(game.begin(), game.end(), '\\', '/');
    while (game.size() > 1 && game.back() == '/') game.pop_back();
    return game;
}

// Makes a command's changes final: the folders installs made that are empty now go, and
// the record is written. When `done` or that fails, every change is undone and `message`
// says why, followed by `after`.
bool Finish(GameSession& s, Status done, std::string* message, const char* after = "") {
    // Both steps run before the changes are final, so a failure in either can still be undone.
    // Rollback is also reached when the session did not open or Begin failed, because Uninstall,
    // Enable and Restore pass their first failure straight here; it has to cope with a transaction
    // that never began.
    if (done.ok()) done = s.CleanFolders();
    if (done.ok()) done = s.Commit();
    if (done.ok()) return true;
    s.Rollback();
    *message = done.message() + after;
    return false;
}

// Opens the session of a command; false with the message kept. A command that only reads
// opens without `recover`, and leaves an interrupted command as it is.
bool OpenToRead(GameSession& s, std::string* message, bool recover = true) {
    const Status opened = s.Open(recover);
    if (!opened.ok()) *message = opened.message();
    return opened.ok();
}

}  // namespace

GameFolder::GameFolder(std::string game) : m_game(GameOf(std::move(game))) {}

// Finds or deals the package's id, lets InstallObserved write through a LayerObserver, then
// releases the places an earlier install held and this one did not touch. Refusals before Begin
// return directly; from Begin on, every way out goes through Finish, which commits or undoes the
// whole.
bool GameFolder::Install(CBaseFile* package, const GameOptions& options, CProgressInfo* progress,
                         std::vector<GameChange>* changes) {
    m_installError = 0;
    m_message.clear();
    GameSession s(m_game, options, changes);
    if (!OpenToRead(s, &m_message)) return false;
    GameRecord& record = s.record();
    RecordedPackage* known = record.Find(package->GetName());
    // Find goes by the name alone, so the author tells an update from a different package that
    // happens to have the same name.
    if (known && known->author != package->GetAuthor()) {
        m_message = "a package named '" + known->name + "' by " + known->author +
                    " is installed already; uninstall it first";
        return false;
    }
    // A package installed again keeps its id, so the layers it already holds are still recognised
    // as its own; a new one takes the next number.
    const int id = known ? known->id : record.nextId++;
    if (!known) record.packages.push_back({id, package->GetName(), package->GetAuthor(), "", true});
    // Taken before anything is written, to be compared with the touched places at the end. If the
    // earlier install wrote a and b and this one writes a and c, b is released.
    const std::vector<std::string> before = record.PlacesOf(id);

    constexpr const char* kUndone = "; nothing was changed";
    if (Status begun = s.Begin("install " + package->GetName()); !begun.ok())
        return Finish(s, begun, &m_message, kUndone);

    CLinkList<CFile> installed;
    BuildInstalledList(m_game, record, &installed);
    LayerObserver observer(s, id);
    int error = 0;
    std::string why;
    bool ok = true;
    if (!options.dryRun) {
        package->SetFollowLinks(options.followLinks);
        ok = InstallObserved(package, String(m_game), progress, &installed, options.enabled,
                             &observer, &error, &why);
    }
    // Released on success and failure alike, so this has to stay ahead of the return below.
    ReleaseEntries(&installed);
    if (!ok) {
        // Set only when the installation itself fails. A refusal by the record, or a failure while
        // releasing old places, leaves the 0 from the start.
        m_installError = error;
        return Finish(s, Status::IOError(why), &m_message, kUndone);
    }

    const std::unordered_set<std::string> touched(observer.touched().begin(),
                                                  observer.touched().end());
    // What an earlier install of the package wrote and this one no longer brings goes.
    for (const std::string& place : before)
        if (touched.count(place) == 0)
            if (Status released = s.Release(place, id); !released.ok())
                return Finish(s, released, &m_message, kUndone);
    // Looked up by id because `known` is null on a first install. Version and state change only
    // once everything before has succeeded.
    RecordedPackage* entry = record.FindId(id);
    entry->version = package->GetVersion();
    entry->enabled = options.enabled;
    return Finish(s, Status::OK(), &m_message, kUndone);
}

namespace {

// Opens the session and finds the package of a name in it.
Status OpenWithPackage(GameSession& s, const std::string& name, int* id) {
    // Runs before Begin, so an unknown name ends the command before its transaction starts. The id
    // is handed back, not the pointer, which would not survive UninstallIn erasing from the
    // package list.
    if (Status opened = s.Open(); !opened.ok()) return opened;
    const RecordedPackage* p = s.record().Find(name);
    if (!p) return Status::NotFound(s.game() + ": no installed package is named '" + name + "'");
    *id = p->id;
    return Status::OK();
}

// The package leaves the list only after each of its places was released. A failure returns
// halfway, with some layers already gone, so the caller must pass the status to Finish to have
// them put back.
Status UninstallIn(GameSession& s, int id) {
    for (const std::string& place : s.record().PlacesOf(id))
        if (Status released = s.Release(place, id); !released.ok()) return released;
    auto& packages = s.record().packages;
    packages.erase(std::remove_if(packages.begin(), packages.end(),
                                  [id](const RecordedPackage& p) { return p.id == id; }),
                   packages.end());
    return Status::OK();
}

}  // namespace

bool GameFolder::Uninstall(const std::string& name, const GameOptions& options,
                           std::vector<GameChange>* changes) {
    m_message.clear();
    GameSession s(m_game, options, changes);
    int id = 0;
    // Each step runs only when the one before succeeded, and Finish gets the first failure as it
    // was.
    Status done = OpenWithPackage(s, name, &id);
    if (done.ok()) done = s.Begin("uninstall " + name);
    if (done.ok()) done = UninstallIn(s, id);
    return Finish(s, done, &m_message);
}

bool GameFolder::Restore(const GameOptions& options, std::vector<GameChange>* changes) {
    m_message.clear();
    GameSession s(m_game, options, changes);
    Status done = s.Open();
    if (done.ok()) done = s.Begin("restore");
    std::vector<int> ids;
    // The ids are copied first because UninstallIn erases from the list being walked here.
    for (const RecordedPackage& p : s.record().packages) ids.push_back(p.id);
    // New packages are added at the end of the list, so walking backwards takes ids 1, 2, 3 out as
    // 3, 2, 1. The first failure stops the loop.
    for (auto id = ids.rbegin(); done.ok() && id != ids.rend(); ++id) done = UninstallIn(s, *id);
    return Finish(s, done, &m_message);
}

bool GameFolder::Enable(const std::string& name, bool enable, const GameOptions& options,
                        std::vector<GameChange>* changes) {
    m_message.clear();
    GameSession s(m_game, options, changes);
    int id = 0;
    Status done = OpenWithPackage(s, name, &id);
    if (done.ok()) done = s.Begin((enable ? "enable " : "disable ") + name);
    GameRecord& record = s.record();
    // The list is empty when opening or Begin failed, so nothing is moved and Finish receives that
    // failure.
    for (const std::string& place : done.ok() ? record.PlacesOf(id) : std::vector<std::string>()) {
        // Enabling takes only places inside a Disabled folder and disabling only those outside, so
        // files already where they should be are passed over. Archive entries are not moved either
        // way.
        if (InsideArchive(place) || InDisabledFolder(place) != enable) continue;
        // The package's layer need not be the top one, so its index goes along to MoveLayer.
        // `layer` refers into the record and must not be used after that move, which may change
        // the stack.
        const size_t index = record.places[place].LayerOf(id);
        const Layer& layer = record.places[place].layers[index];
        if (!enable && StaysEnabled(layer, place)) continue;
        // A holder that is itself disabled does not count. When A and B share a file, disabling A
        // leaves it for B; disabling B afterwards finds no enabled holder left and moves it.
        if (!enable && std::any_of(layer.holders.begin(), layer.holders.end(), [&](int other) {
                const RecordedPackage* p = record.FindId(other);
                return other != id && p && p->enabled;
            })) {
            s.Tell(GameChange::Kind::kShared, place, s.NamesOf(layer));
            continue;
        }
        const std::string to = enable ? EnabledPlace(place) : DisabledPlace(place);
        done = s.MoveLayer(place, index, to, id);
        if (!done.ok()) break;
    }
    // The flag changes only after every move succeeded. Find cannot give null here, since
    // OpenWithPackage has already found the name.
    if (done.ok()) record.Find(name)->enabled = enable;
    return Finish(s, done, &m_message);
}

bool GameFolder::Repair(std::string* what) {
    m_message.clear();
    GameSession s(m_game, GameOptions(), nullptr);
    // Opening with recovery on is the whole repair; afterwards the session only has to tell what
    // it undid.
    if (!OpenToRead(s, &m_message)) return false;
    *what = s.recovered();
    return true;
}

bool GameFolder::Installed(std::vector<InstalledPackage>* packages) {
    m_message.clear();
    GameSession s(m_game, GameOptions(), nullptr);
    if (!OpenToRead(s, &m_message, false)) return false;
    m_interrupted = s.interrupted();
    const GameRecord& record = s.record();
    for (const RecordedPackage& p : record.packages) {
        InstalledPackage out{p.name, p.author, p.version, p.enabled, {}};
        for (const std::string& place : record.PlacesOf(p.id)) {
            const std::vector<Layer>& layers = record.places.at(place).layers;
            const size_t index = record.places.at(place).LayerOf(p.id);
            const Layer& layer = layers[index];
            InstalledPackage::File file;
            file.place = place;
            file.shared = layer.holders.size() > 1;
            file.onTop = index + 1 == layers.size();
            // Layers are stored from the bottom up. With four layers and index 2 this names 1,
            // then 0, and the later loop names 3, so both lists start with the nearest. Testing
            // before the decrement makes index 0 name nothing.
            for (size_t below = index; below-- > 0;)
                file.covers.push_back(s.NamesOf(layers[below]));
            // The original lies below every layer, so it comes last.
            if (!record.places.at(place).original.empty()) file.covers.push_back("original");
            for (size_t above = index + 1; above < layers.size(); ++above)
                file.coveredBy.push_back(s.NamesOf(layers[above]));
            file.type = layer.type;
            file.dir = layer.dir;
            file.name = layer.name;
            file.scriptVersion = layer.scriptVersion;
            file.time = layer.time;
            out.files.push_back(std::move(file));
        }
        packages->push_back(std::move(out));
    }
    return true;
}

bool GameFolder::Conflicts(std::vector<GameConflict>* conflicts) {
    m_message.clear();
    GameSession s(m_game, GameOptions(), nullptr);
    if (!OpenToRead(s, &m_message, false)) return false;
    m_interrupted = s.interrupted();
    for (const auto& [place, stack] : s.record().places) {
        // The original counts as one: a single package over an original makes 2 and is listed, as
        // are two packages over nothing. Two packages sharing one copy are a single layer and are
        // not.
        const size_t count = stack.layers.size() + (stack.original.empty() ? 0 : 1);
        if (count < 2) continue;
        GameConflict c{place, {}, !stack.original.empty()};
        // Walked backwards because the stack is stored bottom first and the result is top first.
        // The original appears only as the flag, not among the names.
        for (auto layer = stack.layers.rbegin(); layer != stack.layers.rend(); ++layer) {
            std::vector<std::string> names;
            for (int id : layer->holders) names.push_back(s.NameOf(id));
            c.layers.push_back(std::move(names));
        }
        conflicts->push_back(std::move(c));
    }
    return true;
}

bool GameFolder::Check(std::vector<GameFinding>* findings) {
    m_message.clear();
    GameSession s(m_game, GameOptions(), nullptr);
    if (!OpenToRead(s, &m_message, false)) return false;
    m_interrupted = s.interrupted();
    if (m_interrupted) {
        findings->push_back({GameFinding::Kind::kInterrupted, "", kInterruptedNote});
        return true;
    }
    // These losses are already noted in the record, so they are reported without looking at the
    // disk.
    for (const auto& [place, what] : s.record().lost)
        findings->push_back({GameFinding::Kind::kKeptMissing, place, what});
    for (const auto& [place, stack] : s.record().places) {
        if (!stack.original.empty() && !s.Exists(stack.original))
            findings->push_back({GameFinding::Kind::kKeptMissing, place, "the original"});
        for (size_t i = 0; i < stack.layers.size(); ++i) {
            const Layer& layer = stack.layers[i];
            // A covered layer is not at its place, so only its kept copy is looked for, and its
            // bytes are not compared. Everything after this block concerns the top layer alone.
            if (i + 1 < stack.layers.size()) {
                if (!layer.kept.empty() && !s.Exists(layer.kept))
                    findings->push_back({GameFinding::Kind::kKeptMissing, place, s.NamesOf(layer)});
                continue;
            }
            // The place may be an entry inside an archive as well as a file. The bytes are
            // compared only when something is there, so a missing copy gives one finding, not two.
            if (!s.txn().Holds(place))
                findings->push_back({GameFinding::Kind::kMissing, place, s.NamesOf(layer)});
            else if (s.ChangedOnDisk(place, layer))
                findings->push_back({GameFinding::Kind::kChanged, place, s.NamesOf(layer)});
        }
    }
    return true;
}

}  // namespace zep
