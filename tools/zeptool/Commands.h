// The subcommands of zeptool. Each returns the process exit status (Console.h) and
// reports its own errors on standard error.
#ifndef ZEPTOOL_COMMANDS_H
#define ZEPTOOL_COMMANDS_H

#include <string>
#include <vector>

#include "Console.h"
#include "XString.h"

class CZepFile;

namespace zep {
struct GameChange;
}

namespace zeptool {

// What a path holds, from its first line.
enum class FileKind { kPackage, kMulti };

// Finds out whether `path` is a package or a multi-package. Reports why not (missing,
// a folder, unreadable, neither) and returns false.
bool Classify(const std::string& path, FileKind* kind);
// The same, keeping why not in `problems` instead of reporting it.
bool ClassifyFile(const std::string& path, FileKind* kind, Problems* problems);

// Reads a package file at depth `mode` (ZEP_READ_); when it cannot, keeps in `problems`
// what the library's check finds wrong with it.
bool ReadPackage(const std::string& path, int mode, CZepFile* package, Problems* problems);

// Whether the folder that is to hold the output file `path` exists; reports it when not.
bool CheckOutputFolder(const std::string& path);

// Name of a setting type as info and manifests show it ("integer", "string", "check").
const char* SettingKindName(int type);

// Whether a name taken from a file is a single plain file name (no folder part) that the
// library's path rule lets be written.
bool IsPlainFileName(const String& name);

// Why the library's path rule refuses `name` as a place below `folder`, for messages.
std::string WhyRefused(const String& name, const std::string& folder);

// A name from a file as messages and listings show it: control bytes as "\xNN".
std::string Shown(const String& name);

// Package commands.
int RunInfo(const std::string& path, bool json);
int RunList(const std::string& path, bool json);
int RunVerify(const std::string& path);
struct ExtractOptions {
    std::string package;
    std::string dir = ".";
    bool flat = false;
    // Follow folder links in `dir` even where they lead outside it.
    bool followLinks = false;
    std::vector<std::string> files;
};
int RunExtract(const ExtractOptions& options);
// followLinks: folder links in the game folder are followed even where they lead outside
// it, and archive data files that are links are appended to.
int RunInstall(const std::string& path, const std::string& gameDir, bool disabled,
               bool followLinks = false);

// The packages installed into a game folder, from its install record.
int RunInstalled(const std::string& gameDir, bool json);
int RunUninstall(const std::string& gameDir, const std::string& name, bool dryRun);
// Moves the files of an installed package out of (enable) or into their Disabled folders.
int RunEnable(const std::string& gameDir, const std::string& name, bool enable);
// Takes every package out and puts the originals back.
int RunRestore(const std::string& gameDir, bool dryRun);
// The places with more than one layer, top first.
int RunConflicts(const std::string& gameDir, bool json);
// Compares the game folder with its record; 1 on any difference.
int RunCheck(const std::string& gameDir);
// Finishes or rolls back an interrupted command.
int RunRepair(const std::string& gameDir);

// Prints one line per change a command on a game folder made (or would make).
void PrintChanges(const std::vector<zep::GameChange>& changes, bool dryRun);

// True when `gameDir` is a folder; otherwise says "no such game folder" and is false.
bool GameExists(const std::string& gameDir);
// The same, keeping the problem instead of reporting it.
bool GameExists(const std::string& gameDir, Problems* problems);

// Multi-package commands.
int RunSplit(const std::string& multi, const std::string& dir);
struct MergeOptions {
    std::string out;
    std::vector<std::string> inputs;
    std::string name;
    bool allowSelection = false;
    std::vector<std::string> deselect;
    bool force = false;
};
int RunMerge(const MergeOptions& options);
int RunRemove(const std::string& multi, const std::string& name);

// Cat/dat archives and PCK data.
int RunCatList(const std::string& archive, bool json);
// followLinks: folder links that lead out of `dir` are followed instead of refused.
int RunCatExtract(const std::string& archive, const std::string& dir,
                  const std::vector<std::string>& names, bool followLinks = false);
int RunCatAdd(const std::string& archive, const std::vector<std::string>& files,
              const std::string& prefix, bool pack);
int RunCatRemove(const std::string& archive, const std::vector<std::string>& names);
int RunPck(bool pack, const std::string& in, const std::string& out);

// Old-format conversion: one package, or many into a folder.
int RunConvert(const std::string& oldPath, const std::string& newPath, bool verbose);
struct BatchConvertOptions {
    std::vector<std::string> inputs;  // files, and folders searched for packages
    std::string outDir;
    unsigned jobs = 0;  // conversions at once; 0: one per processor
    bool force = false;
};
int RunBatchConvert(const BatchConvertOptions& options);

// A package as a folder of its files with a manifest, and back.
int RunUnpack(const std::string& package, const std::string& dir);
struct CreateOptions {
    std::string dir;
    std::string out;
    bool force = false;
};
int RunCreate(const CreateOptions& options);

}  // namespace zeptool

#endif
