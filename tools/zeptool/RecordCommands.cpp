// The commands on the packages installed into a game folder: listing them and their
// stacks, uninstalling, disabling, enabling, restoring the game, checking and repairing.
// Every rule lives in the library's GameFolder; these print what it did.

#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "Console.h"
#include "GameActions.h"
#include "GameFolder.h"
#include "Json.h"

namespace zeptool {

namespace {

// Carries out the commands on a game folder: a function takes the folder, has a Game helper or
// GameFolder do the work, prints the outcome and returns the exit status. Uninstall, enable,
// disable and restore share RunAction, which prints the changes; the listing commands fill a
// vector of records and print it as JSON or text. Problems gather in a local list that ReportAll
// prints and turns into the status. No state is kept from one call to the next.
std::string Join(const std::vector<std::string>& names) {
    std::string text;
    // The separator depends on text already holding something: "a" and "b" give "a, b", and an
    // empty list gives an empty text.
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
}

// A change made (or, with `dryRun`, shown) by one of the game-folder actions.
int RunAction(const std::string& gameDir, GameAction action, const std::string& name, bool dryRun) {
    std::vector<zep::GameChange> changes;
    Problems problems;
    // On failure only the problems are printed; changes collected before it are dropped.
    if (!RunGameAction(gameDir, action, name, dryRun, &changes, &problems))
        return ReportAll(problems);
    PrintChanges(changes, dryRun);
    // The closing line speaks of an action carried out, so a dry run ends after the list of
    // changes.
    if (!dryRun) printf("%s\n", ActionDoneLine(action, gameDir, name).c_str());
    return kExitOk;
}

}  // namespace

// Calls the overload that takes a problem list, so this is no recursion. The problems are reported
// here, and a caller needs only the bool.
bool GameExists(const std::string& gameDir) {
    Problems problems;
    if (GameExists(gameDir, &problems)) return true;
    ReportAll(problems);
    return false;
}

void PrintChanges(const std::vector<zep::GameChange>& changes, bool dryRun) {
    for (const zep::GameChange& c : changes) printf("%s\n", ChangeLine(c, dryRun).c_str());
}

int RunInstalled(const std::string& gameDir, bool json) {
    std::vector<zep::InstalledPackage> packages;
    Problems problems;
    bool interrupted = false;
    if (!GameInstalled(gameDir, &packages, &problems, &interrupted)) return ReportAll(problems);
    // An interrupted command is a note, not a failure: the listing still follows and the status
    // stays kExitOk.
    if (interrupted) Report(gameDir, zep::kInterruptedNote);
    if (json) {
        PrintJson(InstalledJson(packages));
        return kExitOk;
    }
    if (packages.empty()) printf("no packages installed in %s\n", gameDir.c_str());
    for (const zep::InstalledPackage& p : packages) {
        printf("%s by %s, version %s%s\n", p.name.c_str(), p.author.c_str(), p.version.c_str(),
               p.enabled ? "" : " (disabled)");
        for (const zep::InstalledPackage::File& f : p.files) {
            // The marks add up: a shared file covered by B is printed as its place followed by "
            // (shared) (covered by B)".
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
    return RunAction(gameDir, GameAction::kUninstall, name, dryRun);
}

int RunEnable(const std::string& gameDir, const std::string& name, bool enable) {
    return RunAction(gameDir, enable ? GameAction::kEnable : GameAction::kDisable, name, false);
}

int RunRestore(const std::string& gameDir, bool dryRun) {
    return RunAction(gameDir, GameAction::kRestore, "", dryRun);
}

int RunConflicts(const std::string& gameDir, bool json) {
    std::vector<zep::GameConflict> conflicts;
    Problems problems;
    bool interrupted = false;
    if (!GameConflicts(gameDir, &conflicts, &problems, &interrupted)) return ReportAll(problems);
    if (interrupted) Report(gameDir, zep::kInterruptedNote);
    if (json) {
        PrintJson(ConflictsJson(conflicts));
        return kExitOk;
    }
    if (conflicts.empty()) printf("no place in %s holds more than one layer\n", gameDir.c_str());
    for (const zep::GameConflict& c : conflicts) {
        printf("%s\n", c.place.c_str());
        // One layer can have several names: layers {A, B} and {C} print as "A, B" and then "C",
        // with "(original)" after them if there is one.
        for (const std::vector<std::string>& layer : c.layers)
            printf("  %s\n", Join(layer).c_str());
        if (c.original) printf("  (original)\n");
    }
    return kExitOk;
}

int RunCheck(const std::string& gameDir) {
    std::vector<zep::GameFinding> findings;
    Problems problems;
    if (!GameCheck(gameDir, &findings, &problems)) return ReportAll(problems);
    for (const zep::GameFinding& f : findings) printf("%s\n", FindingLine(f).c_str());
    if (findings.empty()) {
        printf("%s agrees with its record\n", gameDir.c_str());
        return kExitOk;
    }
    // The check itself worked, but a difference must show in the exit status for scripts.
    return kExitFailure;
}

int RunRepair(const std::string& gameDir) {
    if (!GameExists(gameDir)) return kExitFailure;
    zep::GameFolder game(gameDir);
    std::string what;
    // An empty text after success means there was nothing to repair.
    if (!game.Repair(&what)) return Fail(gameDir, game.GetLastErrorMessage());
    printf("%s\n", what.empty() ? "nothing to repair" : what.c_str());
    return kExitOk;
}

}  // namespace zeptool
