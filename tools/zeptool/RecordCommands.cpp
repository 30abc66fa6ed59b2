// The commands on the install record of a game folder: keeping it up to date after an
// install, listing what is installed, and uninstalling, disabling and enabling packages.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "Commands.h"
#include "Console.h"
#include "File.h"
#include "InstallRecord.h"
#include "Json.h"
#include "ZepFile.h"

namespace zeptool {

namespace {

namespace fs = std::filesystem;

std::string Relative(const std::string& game, const std::string& path) {
    const std::string prefix = game + "/";
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

bool InsideArchive(const std::string& path) {
    return path.find("::") != std::string::npos;
}

bool Exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Every path that names `from` names `to` from now on.
void RenamePath(InstallRecord* record, const std::string& from, const std::string& to) {
    auto it = record->files.find(from);
    if (it != record->files.end()) {
        RecordedFile file = it->second;
        record->files.erase(it);
        file.path = to;
        record->files[to] = file;
    }
    for (RecordedPackage& p : record->packages) {
        const bool hadTo = std::find(p.files.begin(), p.files.end(), to) != p.files.end();
        if (hadTo)
            p.files.erase(std::remove(p.files.begin(), p.files.end(), from), p.files.end());
        else
            std::replace(p.files.begin(), p.files.end(), from, to);
    }
}

// Removes, deepest first, the folders installs made that are empty now. A folder that
// still holds something stays, and stays in the record.
void RemoveEmptyFolders(const std::string& game, InstallRecord* record) {
    std::vector<std::string> folders(record->folders.begin(), record->folders.end());
    std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const std::string& folder : folders) {
        const std::string path = game + "/" + folder;
        if (rmdir(path.c_str()) == 0 || errno == ENOENT) record->folders.erase(folder);
    }
}

// Makes the folder that holds `path` (below the game folder), recording the folders made.
bool MakeFolderOf(const std::string& game, const std::string& path, InstallRecord* record) {
    size_t slash = path.find('/');
    while (slash != std::string::npos) {
        const std::string folder = path.substr(0, slash);
        const std::string full = game + "/" + folder;
        if (mkdir(full.c_str(), 0755) == 0)
            record->folders.insert(folder);
        else if (errno != EEXIST)
            return false;
        slash = path.find('/', slash + 1);
    }
    return true;
}

// Takes the lock and reads the record; reports on failure. `create` makes the record
// folder when there is none yet.
bool OpenRecord(const std::string& game, bool create, RecordLock* lock, InstallRecord* record) {
    std::string why;
    if (!lock->Acquire(game, create, &why)) {
        Fail(game, why);
        return false;
    }
    if (!LoadRecord(game, record, &why)) {
        Fail(RecordPath(game), why + "; nothing was changed");
        return false;
    }
    return true;
}

bool WriteRecord(const std::string& game, const InstallRecord& record) {
    std::string why;
    if (SaveRecord(game, record, &why)) return true;
    Fail(RecordPath(game), why);
    return false;
}

std::string GameFolder(const std::string& gameDir) {
    std::string game = gameDir;
    std::replace(game.begin(), game.end(), '\\', '/');
    while (game.size() > 1 && game.back() == '/') game.pop_back();
    return game;
}

// The package named NAME in the record; reports when there is none or more than one.
RecordedPackage* FindByName(InstallRecord* record, const std::string& game,
                            const std::string& name) {
    RecordedPackage* found = nullptr;
    for (RecordedPackage& p : record->packages) {
        if (p.name != name) continue;
        if (found) {
            Fail(game, "more than one installed package is named '" + name + "'");
            return nullptr;
        }
        found = &p;
    }
    if (!found) Fail(game, "no installed package is named '" + name + "'");
    return found;
}

// Whether a file stays where it is when its package is disabled, as a package installed
// disabled leaves it: readmes, uninstall scripts, extras in Extras/, and the mods a patch
// package places in Mods/Patch.
bool StaysEnabled(const RecordedFile& file) {
    switch (file.type) {
        case FILETYPE_README:
        case FILETYPE_UNINSTALL:
            return true;
        case FILETYPE_EXTRA:
            return String(file.dir).FindReplace("\\", "/").lower().rfind("extras/", 0) == 0;
        case FILETYPE_MOD:
            return String(file.path).lower().rfind("mods/patch/", 0) == 0;
        default:
            return false;
    }
}

bool GameExists(const std::string& gameDir) {
    struct stat info;
    if (stat(gameDir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
    Fail(gameDir, "no such game folder");
    return false;
}

}  // namespace

std::set<std::string> GameFolders(const std::string& game) {
    std::set<std::string> folders;
    std::error_code ec;
    fs::recursive_directory_iterator it(game, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        const std::string rel = it->path().lexically_relative(game).generic_string();
        if (rel == ".zeptool") {
            it.disable_recursion_pending();
            continue;
        }
        folders.insert(rel);
    }
    return folders;
}

void UpdateRecord(const std::string& game, CBaseFile* package, bool enabled,
                  const std::vector<SInstallOutcome>& outcomes, CLinkList<CFile>* installed,
                  const std::set<std::string>& foldersBefore, InstallRecord* record) {
    // Copies that came out of their Disabled folder (an enabled install moves them up,
    // also before it writes over them) are found at their new place.
    for (const SInstallOutcome& o : outcomes) {
        if (o.Action == INSTALL_FAILED) continue;
        const std::string to = Relative(game, o.Path);
        std::vector<std::string> moved;
        for (const auto& [path, file] : record->files)
            if (path != to && InDisabledFolder(path) && EnabledPlace(path) == to)
                moved.push_back(path);
        for (const std::string& from : moved)
            if (!Exists(game + "/" + from)) RenamePath(record, from, to);
    }

    // The files this package holds: those it wrote, and installed copies it shares. A
    // newer copy that no recorded package installed stays someone else's.
    std::vector<std::string> held;
    for (const SInstallOutcome& o : outcomes) {
        if (o.Action == INSTALL_FAILED) continue;
        const std::string path = Relative(game, o.Path);
        if (o.Action == INSTALL_KEPT_NEWER && !record->files.count(path)) continue;
        if (std::find(held.begin(), held.end(), path) == held.end()) held.push_back(path);
    }

    RecordedPackage* entry = record->Find(package->GetName(), package->GetAuthor());
    if (!entry) {
        record->packages.push_back({package->GetName(), package->GetAuthor(), "", true, {}});
        entry = &record->packages.back();
    }
    const std::vector<std::string> before = std::move(entry->files);
    entry->files = held;
    entry->version = package->GetVersion();
    entry->enabled = enabled;

    // What the list says of each file, the last entry of a place winning.
    for (CListNode<CFile>* node = installed->Front(); node; node = node->next) {
        const CFile* f = node->data;
        const std::string path = Relative(game, f->GetFilePointer());
        if (std::find(held.begin(), held.end(), path) == held.end() && !record->files.count(path))
            continue;
        RecordedFile& file = record->files[path];
        file.path = path;
        file.type = f->GetFileType();
        file.dir = f->GetDir();
        file.name = f->GetName();
        file.scriptVersion = f->GetScriptVersion();
        file.time = static_cast<long long>(f->GetCreationTime());
    }

    // A file an earlier install of this package wrote, that it no longer brings and no
    // other package holds, goes.
    for (const std::string& path : before)
        if (record->Holders(path) == 0 && !InsideArchive(path)) unlink((game + "/" + path).c_str());

    for (const std::string& path : held) {
        for (size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            const std::string folder = path.substr(0, slash);
            if (InsideArchive(folder)) break;
            if (!foldersBefore.count(folder)) record->folders.insert(folder);
        }
    }
    record->Settle();
    RemoveEmptyFolders(game, record);
}

int RunInstalled(const std::string& gameDir, bool json) {
    if (!GameExists(gameDir)) return kExitFailure;
    const std::string game = GameFolder(gameDir);
    InstallRecord record;
    RecordLock lock;
    if (Exists(RecordFolder(game)) && !OpenRecord(game, false, &lock, &record)) return kExitFailure;
    if (json) {
        PrintJson(nlohmann::ordered_json::parse(RecordText(record)));
        return kExitOk;
    }
    if (record.packages.empty()) printf("no packages installed in %s\n", gameDir.c_str());
    for (const RecordedPackage& p : record.packages) {
        printf("%s by %s, version %s%s\n", p.name.c_str(), p.author.c_str(), p.version.c_str(),
               p.enabled ? "" : " (disabled)");
        for (const std::string& path : p.files) {
            const RecordedFile& f = record.files.at(path);
            printf("  %s%s\n", path.c_str(), f.shared ? " (shared)" : "");
        }
    }
    return kExitOk;
}

// The record of a game folder, locked, and the package of a name in it.
struct PackageInRecord {
    std::string game;
    InstallRecord record;
    RecordLock lock;
    RecordedPackage* package = nullptr;
};

// Opens the record for a change to one package; reports why not and returns false.
bool OpenPackageInRecord(const std::string& gameDir, const std::string& name,
                         PackageInRecord* opened) {
    if (!GameExists(gameDir)) return false;
    opened->game = GameFolder(gameDir);
    if (!Exists(RecordFolder(opened->game))) {
        Fail(gameDir, "no packages installed here");
        return false;
    }
    if (!OpenRecord(opened->game, false, &opened->lock, &opened->record)) return false;
    opened->package = FindByName(&opened->record, opened->game, name);
    return opened->package != nullptr;
}

int RunUninstall(const std::string& gameDir, const std::string& name, bool dryRun) {
    PackageInRecord opened;
    if (!OpenPackageInRecord(gameDir, name, &opened)) return kExitFailure;
    const std::string& game = opened.game;
    InstallRecord& record = opened.record;
    RecordedPackage* package = opened.package;

    const char* would = dryRun ? "would " : "";
    int failures = 0;
    for (const std::string& path : package->files) {
        if (record.Holders(path, package) > 0) {
            printf("%skeep   %s (another package holds it)\n", would, path.c_str());
        } else if (InsideArchive(path)) {
            printf("%sleave  %s (inside an archive)\n", would, path.c_str());
        } else {
            printf("%sremove %s\n", would, path.c_str());
            const std::string full = game + "/" + path;
            if (!dryRun && unlink(full.c_str()) != 0 && errno != ENOENT) {
                Report(full, std::string("cannot remove it: ") + std::strerror(errno));
                ++failures;
            }
        }
    }
    if (dryRun) return kExitOk;
    if (failures) return Fail(gameDir, "the package stays installed");
    const std::string removed = package->name;
    record.packages.erase(record.packages.begin() + (package - record.packages.data()));
    record.Settle();
    RemoveEmptyFolders(game, &record);
    if (!WriteRecord(game, record)) return kExitFailure;
    printf("uninstalled %s from %s\n", removed.c_str(), gameDir.c_str());
    return kExitOk;
}

// Moves the package's files into (disable) or out of (enable) their Disabled folders.
int RunEnable(const std::string& gameDir, const std::string& name, bool enable) {
    PackageInRecord opened;
    if (!OpenPackageInRecord(gameDir, name, &opened)) return kExitFailure;
    const std::string& game = opened.game;
    InstallRecord& record = opened.record;
    RecordedPackage* package = opened.package;

    int failures = 0;
    const std::vector<std::string> paths = package->files;
    for (const std::string& from : paths) {
        if (InsideArchive(from) || InDisabledFolder(from) != enable) continue;
        if (!enable && StaysEnabled(record.files.at(from))) continue;
        if (!enable && record.HeldByOtherEnabled(from, package)) {
            printf("keep    %s (another enabled package holds it)\n", from.c_str());
            continue;
        }
        const std::string to = enable ? EnabledPlace(from) : DisabledPlace(from);
        if (record.files.count(to)) {
            // Another package holds the file at that place: this one holds that copy now.
            std::replace(package->files.begin(), package->files.end(), from, to);
            if (record.Holders(from) == 0) unlink((game + "/" + from).c_str());
            printf("share   %s\n", to.c_str());
            continue;
        }
        if (Exists(game + "/" + to)) {
            Report(game + "/" + to, "is in the way; " + from + " stays where it is");
            ++failures;
            continue;
        }
        if (!MakeFolderOf(game, to, &record) ||
            rename((game + "/" + from).c_str(), (game + "/" + to).c_str()) != 0) {
            Report(game + "/" + from, std::string("cannot move it: ") + std::strerror(errno));
            ++failures;
            continue;
        }
        printf("moved   %s -> %s\n", from.c_str(), to.c_str());
        RenamePath(&record, from, to);
    }
    package->enabled = enable;
    record.Settle();
    RemoveEmptyFolders(game, &record);
    if (!WriteRecord(game, record)) return kExitFailure;
    if (failures) return Fail(gameDir, "some files of " + name + " were not moved");
    printf("%s %s\n", enable ? "enabled" : "disabled", name.c_str());
    return kExitOk;
}

}  // namespace zeptool
