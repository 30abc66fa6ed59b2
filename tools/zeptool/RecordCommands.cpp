// The commands on the packages installed into a game folder: listing them and their
// stacks, uninstalling, disabling, enabling, restoring the game, checking and repairing.
// Every rule lives in the library's GameFolder; these print what it did.

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Commands.h"
#include "Console.h"
#include "GameFolder.h"
#include "Json.h"
#include "Platform.h"

namespace zeptool {

namespace {

using Kind = zep::GameChange::Kind;

std::string Join(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
}

}  // namespace

bool GameExists(const std::string& gameDir) {
    zep::platform::EntryInfo info;
    if (zep::platform::PathInfo(gameDir, &info).ok() &&
        info.kind == zep::platform::EntryKind::kFolder)
        return true;
    Fail(gameDir, "no such game folder");
    return false;
}

void PrintChanges(const std::vector<zep::GameChange>& changes, bool dryRun) {
    const char* would = dryRun ? "would " : "";
    for (const zep::GameChange& c : changes) {
        const char* place = c.place.c_str();
        const char* note = c.note.c_str();
        switch (c.kind) {
            case Kind::kInstalled:
                printf("installed %s\n", place);
                break;
            case Kind::kKeptNewer:
                printf("kept      %s (the installed copy is newer)\n", place);
                break;
            case Kind::kEnabledNewer:
                printf("enabled   %s (the installed copy is newer)\n", place);
                break;
            case Kind::kCovered:
                printf("%scover   %s (%s kept below)\n", would, place, note);
                break;
            case Kind::kRemoved:
                printf("%sremove %s\n", would, place);
                break;
            case Kind::kRestored:
                printf("%srestore %s (%s)\n", would, place, note);
                break;
            case Kind::kShared:
                printf("%skeep   %s (another package holds it: %s)\n", would, place, note);
                break;
            case Kind::kMoved:
                printf("%smove   %s -> %s\n", would, place, note);
                break;
            case Kind::kUserChanged:
                printf("%skeep   %s as %s (changed since it was installed)\n", would, place, note);
                break;
        }
    }
}

int RunInstalled(const std::string& gameDir, bool json) {
    if (!GameExists(gameDir)) return kExitFailure;
    zep::GameFolder game(gameDir);
    std::vector<zep::InstalledPackage> packages;
    if (!game.Installed(&packages)) return Fail(gameDir, game.GetLastErrorMessage());
    if (json) {
        nlohmann::ordered_json out;
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        std::map<std::string, nlohmann::ordered_json> files;
        for (const zep::InstalledPackage& p : packages) {
            nlohmann::ordered_json held = nlohmann::ordered_json::array();
            for (const zep::InstalledPackage::File& f : p.files) {
                held.push_back(f.place);
                nlohmann::ordered_json& file = files[f.place];
                if (file.is_null() || f.onTop)
                    file = {{"path", f.place},
                            {"type", f.type},
                            {"dir", f.dir},
                            {"name", f.name},
                            {"scriptVersion", f.scriptVersion},
                            {"time", f.time},
                            {"shared", f.shared},
                            {"onTop", f.onTop},
                            {"covers", f.covers},
                            {"coveredBy", f.coveredBy}};
            }
            list.push_back({{"name", p.name},
                            {"author", p.author},
                            {"version", p.version},
                            {"enabled", p.enabled},
                            {"files", held}});
        }
        out["packages"] = std::move(list);
        out["files"] = nlohmann::ordered_json::array();
        for (auto& [place, file] : files) out["files"].push_back(std::move(file));
        PrintJson(out);
        return kExitOk;
    }
    if (packages.empty()) printf("no packages installed in %s\n", gameDir.c_str());
    for (const zep::InstalledPackage& p : packages) {
        printf("%s by %s, version %s%s\n", p.name.c_str(), p.author.c_str(), p.version.c_str(),
               p.enabled ? "" : " (disabled)");
        for (const zep::InstalledPackage::File& f : p.files) {
            std::string marks;
            if (f.shared) marks += " (shared)";
            if (!f.coveredBy.empty()) marks += " (covered by " + Join(f.coveredBy) + ")";
            if (!f.covers.empty()) marks += " (covers " + Join(f.covers) + ")";
            printf("  %s%s\n", f.place.c_str(), marks.c_str());
        }
    }
    return kExitOk;
}

int RunUninstall(const std::string& gameDir, const std::string& name, bool dryRun) {
    if (!GameExists(gameDir)) return kExitFailure;
    zep::GameFolder game(gameDir);
    zep::GameOptions options;
    options.dryRun = dryRun;
    std::vector<zep::GameChange> changes;
    const bool ok = game.Uninstall(name, options, &changes);
    if (!ok) return Fail(gameDir, game.GetLastErrorMessage());
    PrintChanges(changes, dryRun);
    if (!dryRun) printf("uninstalled %s from %s\n", name.c_str(), gameDir.c_str());
    return kExitOk;
}

int RunEnable(const std::string& gameDir, const std::string& name, bool enable) {
    if (!GameExists(gameDir)) return kExitFailure;
    zep::GameFolder game(gameDir);
    std::vector<zep::GameChange> changes;
    if (!game.Enable(name, enable, zep::GameOptions(), &changes))
        return Fail(gameDir, game.GetLastErrorMessage());
    PrintChanges(changes, false);
    printf("%s %s\n", enable ? "enabled" : "disabled", name.c_str());
    return kExitOk;
}

int RunRestore(const std::string& gameDir, bool dryRun) {
    if (!GameExists(gameDir)) return kExitFailure;
    zep::GameFolder game(gameDir);
    zep::GameOptions options;
    options.dryRun = dryRun;
    std::vector<zep::GameChange> changes;
    if (!game.Restore(options, &changes)) return Fail(gameDir, game.GetLastErrorMessage());
    PrintChanges(changes, dryRun);
    if (!dryRun) printf("restored %s: no package is installed\n", gameDir.c_str());
    return kExitOk;
}

int RunConflicts(const std::string& gameDir, bool json) {
    if (!GameExists(gameDir)) return kExitFailure;
    zep::GameFolder game(gameDir);
    std::vector<zep::GameConflict> conflicts;
    if (!game.Conflicts(&conflicts)) return Fail(gameDir, game.GetLastErrorMessage());
    if (json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const zep::GameConflict& c : conflicts)
            out.push_back({{"place", c.place}, {"layers", c.layers}, {"original", c.original}});
        PrintJson(out);
        return kExitOk;
    }
    if (conflicts.empty()) printf("no place in %s holds more than one layer\n", gameDir.c_str());
    for (const zep::GameConflict& c : conflicts) {
        printf("%s\n", c.place.c_str());
        for (const std::vector<std::string>& layer : c.layers)
            printf("  %s\n", Join(layer).c_str());
        if (c.original) printf("  (original)\n");
    }
    return kExitOk;
}

int RunCheck(const std::string& gameDir) {
    if (!GameExists(gameDir)) return kExitFailure;
    zep::GameFolder game(gameDir);
    std::vector<zep::GameFinding> findings;
    if (!game.Check(&findings)) return Fail(gameDir, game.GetLastErrorMessage());
    using FK = zep::GameFinding::Kind;
    for (const zep::GameFinding& f : findings) {
        switch (f.kind) {
            case FK::kMissing:
                printf("missing %s (%s)\n", f.place.c_str(), f.note.c_str());
                break;
            case FK::kChanged:
                printf("changed %s (%s; changed since it was installed)\n", f.place.c_str(),
                       f.note.c_str());
                break;
            case FK::kKeptMissing:
                printf("lost    %s (the kept copy of %s is gone)\n", f.place.c_str(),
                       f.note.c_str());
                break;
            case FK::kInterrupted:
                printf("repair  %s\n", f.note.c_str());
                break;
        }
    }
    if (findings.empty()) {
        printf("%s agrees with its record\n", gameDir.c_str());
        return kExitOk;
    }
    return kExitFailure;
}

int RunRepair(const std::string& gameDir) {
    if (!GameExists(gameDir)) return kExitFailure;
    zep::GameFolder game(gameDir);
    std::string what;
    if (!game.Repair(&what)) return Fail(gameDir, game.GetLastErrorMessage());
    printf("%s\n", what.empty() ? "nothing to repair" : what.c_str());
    return kExitOk;
}

}  // namespace zeptool
