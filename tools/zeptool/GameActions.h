// The game-folder commands as data, for both faces of zeptool: the commands print what
// these return, the page sends it as JSON. Each call does what its command does through
// the library's GameFolder (its lock, its record, its messages); a failure comes back as
// the problems the command reports.
#ifndef ZEPTOOL_GAMEACTIONS_H
#define ZEPTOOL_GAMEACTIONS_H

#include <string>
#include <vector>

#include "Console.h"
#include "GameFolder.h"
#include "PackageJson.h"

class CZepFile;

namespace zeptool {

// The record of the game folder: its packages, in the order they were installed. The
// reads change nothing: `interrupted` tells that a command was interrupted (the next
// change rolls it back).
bool GameInstalled(const std::string& gameDir, std::vector<zep::InstalledPackage>* packages,
                   Problems* problems, bool* interrupted = nullptr);
// `installed --json`: the packages, and every place once with its top copy.
json InstalledJson(const std::vector<zep::InstalledPackage>& packages);

bool GameConflicts(const std::string& gameDir, std::vector<zep::GameConflict>* conflicts,
                   Problems* problems, bool* interrupted = nullptr);
// `conflicts --json`.
json ConflictsJson(const std::vector<zep::GameConflict>& conflicts);

// True when the record could be compared; `findings` holds every difference.
bool GameCheck(const std::string& gameDir, std::vector<zep::GameFinding>* findings,
               Problems* problems);
// The line `check` prints for a finding.
std::string FindingLine(const zep::GameFinding& finding);
// The findings with their kinds and lines.
json FindingsJson(const std::vector<zep::GameFinding>& findings);

// The commands that change the game folder, other than install.
enum class GameAction { kUninstall, kEnable, kDisable, kRestore };
// Runs `action` (on the package `name`, except for restore); `changes` says what it did,
// or would do with `dryRun` (enable and disable have no dry run).
bool RunGameAction(const std::string& gameDir, GameAction action, const std::string& name,
                   bool dryRun, std::vector<zep::GameChange>* changes, Problems* problems);
// The last line the command prints after a change that was made.
std::string ActionDoneLine(GameAction action, const std::string& gameDir, const std::string& name);

// The line printed for a change.
std::string ChangeLine(const zep::GameChange& change, bool dryRun);
// The changes with their kinds, places, notes and lines.
json ChangesJson(const std::vector<zep::GameChange>& changes, bool dryRun);

// Reads the package file `path` for an install into `gameDir`, with every check install
// makes before it changes anything: a package (not a multi-package), the game folder
// there, the file intact, every place inside the game folder.
bool OpenForInstall(const std::string& path, const std::string& gameDir, CZepFile* package,
                    Problems* problems);
// Installs a package OpenForInstall read.
bool InstallOpened(CZepFile* package, const std::string& path, const std::string& gameDir,
                   const zep::GameOptions& options, CProgressInfo* progress,
                   std::vector<zep::GameChange>* changes, Problems* problems);
// The summary install prints: "N of M files installed into GAME".
std::string InstallDoneLine(const std::vector<zep::GameChange>& changes, const std::string& gameDir,
                            bool disabled);

}  // namespace zeptool

#endif
