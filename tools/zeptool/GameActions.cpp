/*
 * Runs the commands on a game folder through zep::GameFolder and turns their results into JSON or
 * lines of text. The reading calls and RunGameAction first make sure the folder exists, then build
 * a GameFolder for that one call; a failure is added to problems and gives false. An install takes
 * two calls in order: OpenForInstall reads and checks the package, and InstallOpened writes it
 * from the same CZepFile. The lists of packages, conflicts, findings and changes then go to the
 * line and JSON builders, which work on the data alone.
 */
#include "GameActions.h"

#include <cstdio>
#include <map>

#include "Commands.h"
#include "Platform.h"
#include "SafeWrite.h"
#include "Verify.h"
#include "ZepFile.h"

namespace zeptool {

namespace {

using Kind = zep::GameChange::Kind;

// A failed call on the game folder: its message, naming the folder.
bool Failed(const std::string& gameDir, const zep::GameFolder& game, Problems* problems) {
    // The message is read from the same GameFolder object whose call failed, so this has to run
    // before that object goes away. The constant false lets callers end with `return ok ||
    // Failed(...)`.
    problems->push_back({gameDir, game.GetLastErrorMessage()});
    return false;
}

// Formats up to three strings, whatever their length: the first snprintf only measures, the second
// writes. The format may use nothing but %s, at most three times; arguments it does not use are
// ignored. "enabled %s" with "abc" measures 11, so text gets 11 characters, and the size + 1 of
// the second call leaves room for the closing null.
std::string Printed(const char* format, const std::string& a, const std::string& b = "",
                    const std::string& c = "") {
    const int size = snprintf(nullptr, 0, format, a.c_str(), b.c_str(), c.c_str());
    std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    snprintf(text.data(), text.size() + 1, format, a.c_str(), b.c_str(), c.c_str());
    return text;
}

// The value of "kind" in ChangesJson, so a reader of that JSON depends on these spellings. There
// is no default label, which lets a compiler that checks enum switches point out a kind added
// later; at run time such a kind would give an empty string.
const char* ChangeKindName(Kind kind) {
    switch (kind) {
        case Kind::kInstalled:
            return "installed";
        case Kind::kKeptNewer:
            return "keptNewer";
        case Kind::kEnabledNewer:
            return "enabledNewer";
        case Kind::kCovered:
            return "covered";
        case Kind::kRemoved:
            return "removed";
        case Kind::kRestored:
            return "restored";
        case Kind::kShared:
            return "shared";
        case Kind::kMoved:
            return "moved";
        case Kind::kUserChanged:
            return "userChanged";
        case Kind::kLost:
            return "lost";
    }
    return "";
}

// The value of "kind" in FindingsJson. kKeptMissing becomes "lost", the word FindingLine prints
// for it and ChangeKindName uses for kLost.
const char* FindingKindName(zep::GameFinding::Kind kind) {
    using FK = zep::GameFinding::Kind;
    switch (kind) {
        case FK::kMissing:
            return "missing";
        case FK::kChanged:
            return "changed";
        case FK::kKeptMissing:
            return "lost";
        case FK::kInterrupted:
            return "interrupted";
    }
    return "";
}

}  // namespace

bool GameExists(const std::string& gameDir, Problems* problems) {
    zep::platform::EntryInfo info;
    // A path that exists but is not a folder gets the same message as a missing one.
    if (zep::platform::PathInfo(gameDir, &info).ok() &&
        info.kind == zep::platform::EntryKind::kFolder)
        return true;
    problems->push_back({gameDir, "no such game folder"});
    return false;
}

bool GameInstalled(const std::string& gameDir, std::vector<zep::InstalledPackage>* packages,
                   Problems* problems, bool* interrupted) {
    if (!GameExists(gameDir, problems)) return false;
    zep::GameFolder game(gameDir);
    if (!game.Installed(packages)) return Failed(gameDir, game, problems);
    // Set only after the record was read: on failure the caller's flag keeps its old value, so it
    // should be initialised before the call.
    if (interrupted) *interrupted = game.Interrupted();
    return true;
}

// Builds two views of the same record: each package lists just the places it holds, while the
// details of a place stand once under "files", however many packages hold it.
json InstalledJson(const std::vector<zep::InstalledPackage>& packages) {
    json out;
    json list = json::array();
    // Keyed by place, which removes duplicates and puts "files" in sorted order, unlike
    // "packages", which keeps the order of the input.
    std::map<std::string, json> files;
    for (const zep::InstalledPackage& p : packages) {
        json held = json::array();
        for (const zep::InstalledPackage::File& f : p.files) {
            held.push_back(f.place);
            json& file = files[f.place];
            // The first copy seen fills the entry and a copy on top replaces it. If A and B both
            // hold a place and B is on top, B's details win whether A or B comes first; if neither
            // is on top, the first one stays.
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
    out["files"] = json::array();
    for (auto& [place, file] : files) out["files"].push_back(std::move(file));
    return out;
}

bool GameConflicts(const std::string& gameDir, std::vector<zep::GameConflict>* conflicts,
                   Problems* problems, bool* interrupted) {
    if (!GameExists(gameDir, problems)) return false;
    zep::GameFolder game(gameDir);
    if (!game.Conflicts(conflicts)) return Failed(gameDir, game, problems);
    if (interrupted) *interrupted = game.Interrupted();
    return true;
}

json ConflictsJson(const std::vector<zep::GameConflict>& conflicts) {
    // Made an array from the start, so that no conflicts gives [] and not null.
    json out = json::array();
    for (const zep::GameConflict& c : conflicts)
        out.push_back({{"place", c.place}, {"layers", c.layers}, {"original", c.original}});
    return out;
}

bool GameCheck(const std::string& gameDir, std::vector<zep::GameFinding>* findings,
               Problems* problems) {
    if (!GameExists(gameDir, problems)) return false;
    zep::GameFolder game(gameDir);
    // Differences are results, not failures: Failed runs only when Check itself returns false.
    return game.Check(findings) || Failed(gameDir, game, problems);
}

// The kind decides how note is worded into the line; for kInterrupted the note is the whole text
// and place is left out. The leading words are padded to one width so that the places line up.
std::string FindingLine(const zep::GameFinding& f) {
    using FK = zep::GameFinding::Kind;
    switch (f.kind) {
        case FK::kMissing:
            return Printed("missing %s (%s)", f.place, f.note);
        case FK::kChanged:
            return Printed("changed %s (%s; changed since it was installed)", f.place, f.note);
        case FK::kKeptMissing:
            return Printed("lost    %s (the kept copy of %s is gone)", f.place, f.note);
        case FK::kInterrupted:
            return Printed("repair  %s", f.note);
    }
    return "";
}

json FindingsJson(const std::vector<zep::GameFinding>& findings) {
    json out = json::array();
    // Carries the finished line beside the raw fields, so whoever shows the JSON has the same
    // wording as the command.
    for (const zep::GameFinding& f : findings)
        out.push_back({{"kind", FindingKindName(f.kind)},
                       {"place", f.place},
                       {"note", f.note},
                       {"line", FindingLine(f)}});
    return out;
}

bool RunGameAction(const std::string& gameDir, GameAction action, const std::string& name,
                   bool dryRun, std::vector<zep::GameChange>* changes, Problems* problems) {
    if (!GameExists(gameDir, problems)) return false;
    zep::GameFolder game(gameDir);
    zep::GameOptions options;
    // Enable and disable drop the request, so they move files even when dryRun is true; a caller
    // must not count on a preview from them.
    options.dryRun = dryRun && (action == GameAction::kUninstall || action == GameAction::kRestore);
    bool ok = false;
    switch (action) {
        case GameAction::kUninstall:
            ok = game.Uninstall(name, options, changes);
            break;
        // Both actions share one library call; the flag alone tells them apart.
        case GameAction::kEnable:
        case GameAction::kDisable:
            ok = game.Enable(name, action == GameAction::kEnable, options, changes);
            break;
        case GameAction::kRestore:
            ok = game.Restore(options, changes);
            break;
    }
    return ok || Failed(gameDir, game, problems);
}

// Worded as done, so it suits only a real change that succeeded, not a dry run. Restore takes no
// package, and name is ignored for it.
std::string ActionDoneLine(GameAction action, const std::string& gameDir, const std::string& name) {
    switch (action) {
        case GameAction::kUninstall:
            return Printed("uninstalled %s from %s", name, gameDir);
        case GameAction::kEnable:
            return Printed("enabled %s", name);
        case GameAction::kDisable:
            return Printed("disabled %s", name);
        case GameAction::kRestore:
            return Printed("restored %s: no package is installed", gameDir);
    }
    return "";
}

std::string ChangeLine(const zep::GameChange& c, bool dryRun) {
    // Goes in front of the verb: a kMoved change from a to b reads "move   a -> b", and "would
    // move   a -> b" in a dry run. The three kinds that InstallDoneLine counts are worded without
    // it.
    const std::string would = dryRun ? "would " : "";
    switch (c.kind) {
        case Kind::kInstalled:
            return Printed("installed %s", c.place);
        case Kind::kKeptNewer:
            return Printed("kept      %s (the installed copy is newer)", c.place);
        case Kind::kEnabledNewer:
            return Printed("enabled   %s (the installed copy is newer)", c.place);
        case Kind::kCovered:
            return Printed("%scover   %s (%s kept below)", would, c.place, c.note);
        case Kind::kRemoved:
            return Printed("%sremove %s", would, c.place);
        case Kind::kRestored:
            return Printed("%srestore %s (%s)", would, c.place, c.note);
        case Kind::kShared:
            return Printed("%skeep   %s (another package holds it: %s)", would, c.place, c.note);
        case Kind::kMoved:
            return Printed("%smove   %s -> %s", would, c.place, c.note);
        case Kind::kUserChanged:
            return Printed("%skeep   %s as %s (changed since it was installed)", would, c.place,
                           c.note);
        case Kind::kLost:
            return Printed("%slose   %s (%s cannot come back: its kept copy is gone)", would,
                           c.place, c.note);
    }
    return "";
}

json ChangesJson(const std::vector<zep::GameChange>& changes, bool dryRun) {
    json out = json::array();
    for (const zep::GameChange& c : changes)
        out.push_back({{"kind", ChangeKindName(c.kind)},
                       {"place", c.place},
                       {"note", c.note},
                       {"line", ChangeLine(c, dryRun)}});
    return out;
}

// Makes its checks from the outside in: kind of file, game folder, intact data, then the place of
// each entry. The first failure ends it. The package may already be filled when a place is
// refused, so use it only after true.
bool OpenForInstall(const std::string& path, const std::string& gameDir, CZepFile* package,
                    Problems* problems) {
    FileKind kind;
    if (!ClassifyFile(path, &kind, problems)) return false;
    if (kind == FileKind::kMulti) {
        problems->push_back(
            {path, "is a multi-package; 'zeptool split' it and install the packages you want"});
        return false;
    }
    if (!GameExists(gameDir, problems)) return false;
    // Damage is found here, while the game folder is still untouched, and not halfway through
    // writing. As the data blocks are read later, the package file has to stay in place and
    // unchanged until InstallOpened is done.
    if (!CheckIntact(path, kind, problems)) return false;
    // The data blocks are read one at a time while they are installed.
    if (!ReadPackage(path, ZEP_READ_FILES, package, problems)) return false;
    // A place outside the game folder refuses the package with the entry's name, shown as
    // it is held (control bytes escaped), before anything is written.
    for (CListNode<CFile>* n = package->GetFiles()->Front(); n; n = n->next)
        if (const String place = n->data->GetNameDirectory(package); !zep::IsSafeTarget(place)) {
            // Ends at the first refused place, so a package with several still gives one problem.
            problems->push_back({path, "refusing to install '" + Shown(place) +
                                           "': " + WhyRefused(place, "the game folder") +
                                           "; nothing was written"});
            return false;
        }
    return true;
}

// Makes none of the checks of OpenForInstall again, so that call must have returned true for the
// same package and game folder. A failure is reported under the package's path, where the other
// actions name the game folder.
bool InstallOpened(CZepFile* package, const std::string& path, const std::string& gameDir,
                   const zep::GameOptions& options, CProgressInfo* progress,
                   std::vector<zep::GameChange>* changes, Problems* problems) {
    zep::GameFolder game(gameDir);
    if (game.Install(package, options, progress, changes)) return true;
    // A failed install takes out again what it wrote: the message ends saying so.
    problems->push_back({path, game.GetLastErrorMessage()});
    return false;
}

std::string InstallDoneLine(const std::vector<zep::GameChange>& changes, const std::string& gameDir,
                            bool disabled) {
    int written = 0, files = 0;
    for (const zep::GameChange& c : changes) {
        // Each comparison adds 1 or 0. With two kInstalled changes, one kKeptNewer and one
        // kCovered the line says "2 of 3 files": newer copies left in place count as files but not
        // as written, and kinds such as kCovered count as neither.
        written += c.kind == Kind::kInstalled;
        files += c.kind == Kind::kInstalled || c.kind == Kind::kKeptNewer ||
                 c.kind == Kind::kEnabledNewer;
    }
    return std::to_string(written) + " of " + std::to_string(files) + " files installed into " +
           gameDir + (disabled ? " (disabled)" : "");
}

}  // namespace zeptool
