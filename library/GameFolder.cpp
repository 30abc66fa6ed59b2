// Installing into a game folder as layers: the commands, each one transaction.

#include "GameFolder.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "File.h"
#include "GameJournal.h"
#include "GameRecord.h"
#include "IOUtil.h"
#include "InstallObserver.h"
#include "SafeWrite.h"
#include "TextUtil.h"
#include "ZepFile.h"

namespace zep {

namespace {

constexpr const char kUserChangedSuffix[] = ".user-changed";

bool InsideArchive(const std::string& place) {
    return place.find("::") != std::string::npos;
}

std::string Hex(uint64_t crc) {
    char text[17];
    snprintf(text, sizeof text, "%016" PRIx64, crc);
    return text;
}

std::string Crc(const unsigned char* data, size_t size) {
    return Hex(lzma_crc64(data, size, 0));
}

// The size and check of the file at `place`; false when it cannot be read.
bool CrcOfFile(const std::string& game, const std::string& place, bool followLinks, uint64_t* size,
               std::string* crc) {
    const size_t slash = place.rfind('/');
    UniqueFd folder;
    if (!OpenFolderBeneath(game, slash == std::string::npos ? "" : place.substr(0, slash),
                           followLinks, &folder, false)
             .ok())
        return false;
    FileHandle in = FileHandle::OpenForReadingAt(
        folder.get(), slash == std::string::npos ? place : place.substr(slash + 1));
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
    *crc = Hex(value);
    return true;
}

// Holds the game folder locked for one command: the record read, an interrupted command
// finished or undone, the transaction of this one, and the changes it reports.
class Session {
  public:
    Session(std::string game, const GameOptions& options, std::vector<GameChange>* changes)
        : game_(std::move(game)),
          options_(options),
          txn_(game_, options.followLinks),
          changes_(changes) {}

    // Locks the folder, rolls back or finishes an interrupted command and reads the record.
    Status Open() {
        gameFd_.Reset(open(game_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!gameFd_) return Status::NotFound(game_ + ": no such game folder");
        while (flock(gameFd_.get(), LOCK_EX) != 0)
            if (errno != EINTR)
                return Status::IOError(game_ + ": cannot be locked: " + std::strerror(errno));
        struct stat info;
        const std::string folder = game_ + "/" + kRecordFolder;
        if (fstatat(gameFd_.get(), kRecordFolder, &info, AT_SYMLINK_NOFOLLOW) != 0)
            return Status::OK();  // nothing installed yet
        if (!S_ISDIR(info.st_mode)) return Status::IOError(folder + " is not a folder");
        if (Status read = Load(); !read.ok()) return read;
        std::string what;
        if (Status recovered = GameTransaction::Recover(game_, record_.transaction, &what);
            !recovered.ok())
            return recovered;
        recovered_ = what;
        return what.empty() ? Status::OK() : Load();
    }

    Status Begin(const std::string& command) {
        if (options_.dryRun) return Status::OK();
        return txn_.Begin(record_.transaction + 1, command);
    }

    Status Commit() {
        if (options_.dryRun) return Status::OK();
        record_.transaction = txn_.id();
        return txn_.Commit(RecordToJson(record_));
    }

    void Rollback() {
        if (!options_.dryRun) (void)txn_.Rollback();
    }

    GameRecord& record() { return record_; }
    const std::string& game() const { return game_; }
    const std::string& recovered() const { return recovered_; }
    GameTransaction& txn() { return txn_; }
    bool dry() const { return options_.dryRun; }

    void Tell(GameChange::Kind kind, const std::string& place, std::string note = "") {
        if (changes_) changes_->push_back({kind, place, std::move(note)});
    }

    std::string NameOf(int id) const {
        const RecordedPackage* p = record_.FindId(id);
        return p ? p->name : "package " + std::to_string(id);
    }
    std::string NamesOf(const Layer& layer) const {
        std::string names;
        for (int id : layer.holders) names += (names.empty() ? "" : ", ") + NameOf(id);
        return names;
    }

    bool Exists(const std::string& place) const { return txn_.Exists(place); }
    bool IsFolder(const std::string& place) const {
        struct stat info;
        return fstatat(gameFd_.get(), place.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(info.st_mode);
    }

    // Whether the file at a place holds other bytes than its top layer says were written.
    bool ChangedOnDisk(const std::string& place, const Layer& layer) const {
        if (layer.crc.empty() || InsideArchive(place)) return false;
        uint64_t size = 0;
        std::string crc;
        if (!CrcOfFile(game_, place, options_.followLinks, &size, &crc)) return false;
        return size != layer.size || crc != layer.crc;
    }

    Status Move(const std::string& from, const std::string& to) {
        return options_.dryRun ? Status::OK() : txn_.Move(from, to);
    }
    Status Keep(const std::string& place, std::string* kept) {
        if (options_.dryRun) {
            *kept = std::string(kKeptFolder) + "/dry-run";
            return Status::OK();
        }
        return txn_.Keep(place, kept);
    }
    Status Trash(const std::string& path) {
        return options_.dryRun ? Status::OK() : txn_.Trash(path);
    }

    // A free name beside `place` for a copy the user changed.
    std::string UserChangedName(const std::string& place) const {
        std::string name = place + kUserChangedSuffix;
        for (int n = 2; Exists(name); ++n)
            name = place + kUserChangedSuffix + "-" + std::to_string(n);
        return name;
    }

    // Takes the file on disk at `place` away (the top layer's copy, whose layer is
    // dropped by the caller): into the trash, or beside as NAME.user-changed when the user
    // changed it.
    Status TakeTop(const std::string& place, const Layer& top, GameChange::Kind told) {
        if (!Exists(place)) return Status::OK();
        if (ChangedOnDisk(place, top)) {
            const std::string aside = UserChangedName(place);
            Tell(GameChange::Kind::kUserChanged, place, aside);
            return Move(place, aside);
        }
        Tell(told, place);
        return Trash(place);
    }

    // Brings up what lies below a place's removed top: the next layer or the original.
    Status Uncover(const std::string& place) {
        auto it = record_.places.find(place);
        if (it == record_.places.end()) return Status::OK();
        PlaceStack& stack = it->second;
        if (!stack.layers.empty()) {
            Layer& next = stack.layers.back();
            if (next.kept.empty()) return Status::OK();
            Tell(GameChange::Kind::kRestored, place, NamesOf(next));
            const std::string kept = next.kept;
            next.kept.clear();
            return Move(kept, place);
        }
        const std::string original = stack.original;
        record_.places.erase(it);
        if (original.empty()) return Status::OK();
        Tell(GameChange::Kind::kRestored, place, "the original");
        return Move(original, place);
    }

    // Keeps what is at `place` before package `id` writes there: the top layer is covered
    // (its copy moved into the record folder), or the file nobody installed becomes the
    // original. The package's own copy is replaced instead.
    Status Cover(const std::string& place, int id) {
        PlaceStack* stack = nullptr;
        if (auto it = record_.places.find(place); it != record_.places.end()) stack = &it->second;
        if (!Exists(place)) {
            // The top copy went from disk (removed by hand): its layer goes with it.
            if (stack && !stack->layers.empty() && stack->layers.back().kept.empty())
                stack->layers.pop_back();
            return Status::OK();
        }
        if (IsFolder(place)) return Status::OK();  // in the way: the write fails and says so
        if (!stack || stack->layers.empty()) {
            std::string kept;
            if (Status s = Keep(place, &kept); !s.ok()) return s;
            record_.places[place].original = kept;
            Tell(GameChange::Kind::kCovered, place, "the original");
            return Status::OK();
        }
        Layer& top = stack->layers.back();
        if (top.holders == std::vector<int>{id}) {
            // Its own older copy: replaced (unless the user changed it: then kept beside).
            const Layer old = top;
            stack->layers.pop_back();
            return TakeTop(place, old, GameChange::Kind::kRemoved);
        }
        top.holders.erase(std::remove(top.holders.begin(), top.holders.end(), id),
                          top.holders.end());
        Tell(GameChange::Kind::kCovered, place, NamesOf(top));
        return Keep(place, &top.kept);
    }

    // Puts a layer on top of a place (its copy is on disk now) held by `id`; an older layer
    // of the same package below it goes.
    void Push(const std::string& place, Layer layer, int id) {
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

    // Package `id` lets go of every layer it holds at `place`; a layer nobody holds then
    // goes, and what lay below it comes back when it was on top.
    Status Release(const std::string& place, int id) {
        auto it = record_.places.find(place);
        if (it == record_.places.end()) return Status::OK();
        std::vector<Layer>& layers = it->second.layers;
        for (size_t i = layers.size(); i-- > 0;) {
            Layer& layer = layers[i];
            if (!layer.HeldBy(id)) continue;
            layer.holders.erase(std::remove(layer.holders.begin(), layer.holders.end(), id),
                                layer.holders.end());
            if (!layer.holders.empty()) {
                if (i + 1 == layers.size()) Tell(GameChange::Kind::kShared, place, NamesOf(layer));
                continue;
            }
            if (InsideArchive(place)) {
                // Entries inside archives are not taken out: recorded only.
                Tell(GameChange::Kind::kLeftInArchive, place);
                layers.erase(layers.begin() + static_cast<long>(i));
                if (layers.empty()) record_.places.erase(it);
                return Status::OK();
            }
            if (i + 1 == layers.size()) {
                const Layer top = layer;
                layers.pop_back();
                if (Status s = TakeTop(place, top, GameChange::Kind::kRemoved); !s.ok()) return s;
                return Uncover(place);
            }
            // A covered copy: it lies in the record folder, nothing on disk changes.
            if (!layer.kept.empty())
                if (Status s = Trash(layer.kept); !s.ok()) return s;
            layers.erase(layers.begin() + static_cast<long>(i));
        }
        return Status::OK();
    }

    // Removes the folders installs made that are empty now, deepest first.
    Status CleanFolders() {
        std::vector<std::string> folders(record_.folders.begin(), record_.folders.end());
        std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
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
            if (removed) record_.folders.erase(folder);
        }
        return Status::OK();
    }

    // Moves a package's layer at `from` to the place `to` (into or out of a Disabled
    // folder), keeping what lies at `to`.
    Status MoveLayer(const std::string& from, size_t index, const std::string& to, int id) {
        PlaceStack& source = record_.places[from];
        Layer layer = source.layers[index];
        const bool top = index + 1 == source.layers.size();
        if (Status s = Cover(to, id); !s.ok()) return s;
        std::vector<std::string> made;
        if (!options_.dryRun)
            if (Status s = txn_.MakeFoldersOf(to, &made); !s.ok()) return s;
        record_.folders.insert(made.begin(), made.end());
        const std::string bytes = top ? from : layer.kept;
        if (Status s = Move(bytes, to); !s.ok()) return s;
        Tell(GameChange::Kind::kMoved, from, to);
        source.layers.erase(source.layers.begin() + static_cast<long>(index));
        layer.kept.clear();
        record_.places[to].layers.push_back(layer);
        if (top) return Uncover(from);
        if (source.layers.empty() && source.original.empty()) record_.places.erase(from);
        return Status::OK();
    }

  private:
    Status Load() {
        UniqueFd folder;
        if (Status s = OpenFolderBeneath(game_, kRecordFolder, false, &folder, false); !s.ok())
            return s;
        const std::string path = game_ + "/" + kRecordFolder + "/" + kRecordFile;
        FileHandle in = FileHandle::OpenForReadingAt(folder.get(), kRecordFile);
        if (!in) {
            if (errno == ENOENT) {
                record_ = GameRecord();
                return Status::OK();
            }
            return Status::IOError(path + ": cannot read it: " + std::strerror(errno));
        }
        size_t size = 0;
        std::unique_ptr<unsigned char[]> bytes = ReadRest(in.get(), &size);
        if (!bytes && size != 0) return Status::IOError(path + ": cannot read it");
        return ParseRecord(std::string(reinterpret_cast<const char*>(bytes.get()), size), path,
                           &record_);
    }

    std::string game_;
    GameOptions options_;
    GameTransaction txn_;
    std::vector<GameChange>* changes_;
    UniqueFd gameFd_;
    GameRecord record_;
    std::string recovered_;
};

// The installed-files list of the library: one entry per place, as its top layer says.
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
        file->SetShared(top.holders.size() > 1);
        list->push_back(file);
    }
}

void ReleaseEntries(CLinkList<CFile>* list) {
    // An entry may sit at several nodes; each is released once.
    std::vector<CFile*> entries;
    for (CListNode<CFile>* node = list->Front(); node; node = node->next)
        entries.push_back(node->data);
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    while (list->Front()) list->remove(list->Front(), true);
    for (CFile* file : entries) delete file;
}

// Keeps and records every change an installation makes.
class LayerObserver : public InstallObserver {
  public:
    LayerObserver(Session& session, int id) : s_(session), id_(id) {}

    std::string PlaceOf(const String& path) const {
        const std::string prefix = s_.game() + "/";
        return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size())
                                                           : std::string(path);
    }

    Status BeforeWrite(const CFile*, const String& path) override {
        const std::string place = PlaceOf(path);
        if (InsideArchive(place)) return NewArchive(place.substr(0, place.find("::")));
        if (Status s = s_.Cover(place, id_); !s.ok()) return s;
        std::vector<std::string> made;
        if (Status s = s_.txn().WillWrite(place, &made); !s.ok()) return s;
        s_.record().folders.insert(made.begin(), made.end());
        return Status::OK();
    }

    Status Move(const String& from, const String& to) override {
        const std::string fromPlace = PlaceOf(from);
        auto it = s_.record().places.find(fromPlace);
        if (it == s_.record().places.end() || it->second.layers.empty())
            return Status::NotFound(from + ": not recorded");
        return s_.MoveLayer(fromPlace, it->second.layers.size() - 1, PlaceOf(to), id_);
    }

    void Written(const CFile* entry, const String& path, const unsigned char* data,
                 size_t size) override {
        const std::string place = PlaceOf(path);
        Layer layer;
        layer.type = entry->GetFileType();
        layer.dir = entry->GetDir();
        layer.name = entry->GetName();
        layer.scriptVersion = entry->GetScriptVersion();
        layer.time = static_cast<long long>(entry->GetCreationTime());
        if (data) {
            layer.size = size;
            layer.crc = Crc(data, size);
        } else if (!InsideArchive(place)) {
            CrcOfFile(s_.game(), place, true, &layer.size, &layer.crc);
        }
        s_.Push(place, std::move(layer), id_);
        s_.Tell(GameChange::Kind::kInstalled, place);
        s_.txn().Wrote();
    }

  private:
    // An archive the write is about to make: both its files are new, so that a command
    // that fails takes them out again, and the record knows an install made it.
    Status NewArchive(const std::string& cat) {
        if (s_.Exists(cat) || s_.record().archives.count(cat)) return Status::OK();
        const std::string dat = String(cat).substr(0, cat.rfind('.')) + ".dat";
        std::vector<std::string> made;
        if (Status s = s_.txn().WillWrite(cat, &made); !s.ok()) return s;
        if (!s_.Exists(dat))
            if (Status s = s_.txn().WillWrite(dat, nullptr); !s.ok()) return s;
        s_.record().folders.insert(made.begin(), made.end());
        s_.record().archives.insert(cat);
        return Status::OK();
    }

    Session& s_;
    int id_;
};

std::string GameOf(std::string game) {
    std::replace(game.begin(), game.end(), '\\', '/');
    while (game.size() > 1 && game.back() == '/') game.pop_back();
    return game;
}

}  // namespace

GameFolder::GameFolder(std::string game) : m_game(GameOf(std::move(game))) {}

bool GameFolder::Install(CBaseFile* package, const GameOptions& options, CProgressInfo* progress,
                         std::vector<GameChange>* changes) {
    m_installError = 0;
    m_message.clear();
    for (CListNode<CFile>* n = package->GetFiles()->Front(); n; n = n->next)
        if (!IsSafeTarget(n->data->GetNameDirectory(package))) {
            m_message = "refusing to install '" + Escaped(n->data->GetNameDirectory(package)) +
                        "': it would lie outside the game folder; nothing was written";
            return false;
        }
    Session s(m_game, options, changes);
    if (Status opened = s.Open(); !opened.ok()) {
        m_message = opened.message();
        return false;
    }
    GameRecord& record = s.record();
    RecordedPackage* known = record.Find(package->GetName());
    if (known && known->author != package->GetAuthor()) {
        m_message = "a package named '" + known->name + "' by " + known->author +
                    " is installed already; uninstall it first";
        return false;
    }
    const int id = known ? known->id : record.nextId++;
    if (!known) record.packages.push_back({id, package->GetName(), package->GetAuthor(), "", true});
    const std::vector<std::string> before = record.PlacesOf(id);

    auto fail = [&](const std::string& why) {
        s.Rollback();
        m_message = why + "; nothing was changed";
        return false;
    };
    if (Status begun = s.Begin("install " + package->GetName()); !begun.ok())
        return fail(begun.message());

    CLinkList<CFile> installed;
    BuildInstalledList(m_game, record, &installed);
    LayerObserver observer(s, id);
    std::vector<SInstallOutcome> outcomes;
    int error = 0;
    std::string why;
    bool ok = true;
    if (!options.dryRun) {
        package->SetFollowLinks(options.followLinks);
        ok = InstallObserved(package, String(m_game), progress, &installed, options.enabled,
                             &outcomes, &observer, &error, &why);
    }
    ReleaseEntries(&installed);
    if (!ok) {
        m_installError = error;
        return fail(why);
    }

    std::vector<std::string> touched;
    for (const SInstallOutcome& o : outcomes) {
        const std::string place = observer.PlaceOf(o.Path);
        touched.push_back(place);
        if (o.Action == INSTALL_WRITTEN) continue;
        s.Tell(o.Action == INSTALL_MOVED_FROM_DISABLED ? GameChange::Kind::kEnabledNewer
                                                       : GameChange::Kind::kKeptNewer,
               place);
        // A newer copy a recorded package installed is shared; one nobody installed stays
        // the user's.
        auto it = record.places.find(place);
        if (it != record.places.end() && !it->second.layers.empty() &&
            !it->second.layers.back().HeldBy(id))
            it->second.layers.back().holders.push_back(id);
    }
    // What an earlier install of the package wrote and this one no longer brings goes.
    for (const std::string& place : before)
        if (std::find(touched.begin(), touched.end(), place) == touched.end())
            if (Status s2 = s.Release(place, id); !s2.ok()) return fail(s2.message());
    RecordedPackage* entry = record.FindId(id);
    entry->version = package->GetVersion();
    entry->enabled = options.enabled;
    if (Status cleaned = s.CleanFolders(); !cleaned.ok()) return fail(cleaned.message());
    if (Status committed = s.Commit(); !committed.ok()) return fail(committed.message());
    return true;
}

namespace {

// Opens the session and finds the package of a name in it.
Status OpenWithPackage(Session& s, const std::string& name, int* id) {
    if (Status opened = s.Open(); !opened.ok()) return opened;
    const RecordedPackage* p = s.record().Find(name);
    if (!p) return Status::NotFound(s.game() + ": no installed package is named '" + name + "'");
    *id = p->id;
    return Status::OK();
}

Status UninstallIn(Session& s, int id) {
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
    Session s(m_game, options, changes);
    int id = 0;
    Status done = OpenWithPackage(s, name, &id);
    if (done.ok()) done = s.Begin("uninstall " + name);
    if (done.ok()) done = UninstallIn(s, id);
    if (done.ok()) done = s.CleanFolders();
    if (done.ok()) done = s.Commit();
    if (done.ok()) return true;
    s.Rollback();
    m_message = done.message();
    return false;
}

bool GameFolder::Restore(const GameOptions& options, std::vector<GameChange>* changes) {
    m_message.clear();
    Session s(m_game, options, changes);
    Status done = s.Open();
    if (done.ok()) done = s.Begin("restore");
    std::vector<int> ids;
    for (const RecordedPackage& p : s.record().packages) ids.push_back(p.id);
    for (auto id = ids.rbegin(); done.ok() && id != ids.rend(); ++id) done = UninstallIn(s, *id);
    if (done.ok()) done = s.CleanFolders();
    if (done.ok()) done = s.Commit();
    if (done.ok()) return true;
    s.Rollback();
    m_message = done.message();
    return false;
}

bool GameFolder::Enable(const std::string& name, bool enable, const GameOptions& options,
                        std::vector<GameChange>* changes) {
    m_message.clear();
    Session s(m_game, options, changes);
    int id = 0;
    Status done = OpenWithPackage(s, name, &id);
    if (done.ok()) done = s.Begin((enable ? "enable " : "disable ") + name);
    GameRecord& record = s.record();
    for (const std::string& place : done.ok() ? record.PlacesOf(id) : std::vector<std::string>()) {
        if (InsideArchive(place) || InDisabledFolder(place) != enable) continue;
        std::vector<Layer>& layers = record.places[place].layers;
        size_t index = layers.size();
        while (index-- > 0 && !layers[index].HeldBy(id)) {
        }
        const Layer& layer = layers[index];
        if (!enable && StaysEnabled(layer, place)) continue;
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
    if (done.ok()) record.Find(name)->enabled = enable;
    if (done.ok()) done = s.CleanFolders();
    if (done.ok()) done = s.Commit();
    if (done.ok()) return true;
    s.Rollback();
    m_message = done.message();
    return false;
}

bool GameFolder::Repair(std::string* what) {
    m_message.clear();
    Session s(m_game, GameOptions(), nullptr);
    if (Status opened = s.Open(); !opened.ok()) {
        m_message = opened.message();
        return false;
    }
    *what = s.recovered();
    return true;
}

bool GameFolder::Installed(std::vector<InstalledPackage>* packages) {
    m_message.clear();
    Session s(m_game, GameOptions(), nullptr);
    if (Status opened = s.Open(); !opened.ok()) {
        m_message = opened.message();
        return false;
    }
    const GameRecord& record = s.record();
    for (const RecordedPackage& p : record.packages) {
        InstalledPackage out{p.name, p.author, p.version, p.enabled, {}};
        for (const std::string& place : record.PlacesOf(p.id)) {
            const std::vector<Layer>& layers = record.places.at(place).layers;
            size_t index = layers.size();
            while (index-- > 0 && !layers[index].HeldBy(p.id)) {
            }
            const Layer& layer = layers[index];
            InstalledPackage::File file;
            file.place = place;
            file.shared = layer.holders.size() > 1;
            file.onTop = index + 1 == layers.size();
            for (size_t below = index; below-- > 0;)
                file.covers.push_back(s.NamesOf(layers[below]));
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
    Session s(m_game, GameOptions(), nullptr);
    if (Status opened = s.Open(); !opened.ok()) {
        m_message = opened.message();
        return false;
    }
    for (const auto& [place, stack] : s.record().places) {
        const size_t count = stack.layers.size() + (stack.original.empty() ? 0 : 1);
        if (count < 2) continue;
        GameConflict c{place, {}, !stack.original.empty()};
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
    Session s(m_game, GameOptions(), nullptr);
    if (Status opened = s.Open(); !opened.ok()) {
        m_message = opened.message();
        return false;
    }
    if (!s.recovered().empty())
        findings->push_back({GameFinding::Kind::kInterrupted, "", s.recovered()});
    for (const auto& [place, stack] : s.record().places) {
        if (!stack.original.empty() && !s.Exists(stack.original))
            findings->push_back({GameFinding::Kind::kKeptMissing, place, "the original"});
        for (size_t i = 0; i < stack.layers.size(); ++i) {
            const Layer& layer = stack.layers[i];
            if (i + 1 < stack.layers.size()) {
                if (!layer.kept.empty() && !s.Exists(layer.kept))
                    findings->push_back({GameFinding::Kind::kKeptMissing, place, s.NamesOf(layer)});
                continue;
            }
            if (InsideArchive(place)) continue;
            if (!s.Exists(place))
                findings->push_back({GameFinding::Kind::kMissing, place, s.NamesOf(layer)});
            else if (s.ChangedOnDisk(place, layer))
                findings->push_back({GameFinding::Kind::kChanged, place, s.NamesOf(layer)});
        }
    }
    return true;
}

}  // namespace zep
