// split, merge and remove: multi-packages.

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "Commands.h"
#include "Console.h"
#include "FsPath.h"
#include "MultiZepFile.h"
#include "TextUtil.h"
#include "Verify.h"
#include "ZepFile.h"

namespace zeptool {
namespace {

std::string Str(const String& s) {
    return std::string(s);
}

// Gives a line such as "[x] a.zep (120 bytes) Demo", the mark showing whether the entry is
// selected; without a package name it ends after the size.
std::string EntryLine(SMultiZepFile* e) {
    std::string line = std::string(e->Selected ? "[x] " : "[ ] ") + Shown(e->FileName) + " (" +
                       std::to_string(e->Size) + " bytes)";
    if (!e->PackageName.empty()) line += " " + Str(e->PackageName);
    return line;
}

}  // namespace

// ---------------------------------------------------------------------------
// split

int RunSplit(const std::string& path, const std::string& dir) {
    FileKind kind;
    if (!Classify(path, &kind)) return kExitFailure;
    if (kind != FileKind::kMulti)
        return Fail(path, "is a single package, not a multi-package; there is nothing to split");
    if (!CheckIntact(path, kind)) return kExitFailure;

    CMultiZepFile multi;
    if (!multi.ReadFile(path, false)) return Fail(path, "cannot be read as a multi-package");
    CLinkList<SMultiZepFile>* entries = multi.GetFiles();
    // All names are checked in this first pass, before the folder or any file is made, so that a
    // refusal can truthfully say nothing was written.
    std::set<std::string> names;
    for (CListNode<SMultiZepFile>* n = entries->Front(); n; n = n->next) {
        const String& name = n->data->FileName;
        if (!IsPlainFileName(name))
            return Fail(path, "refusing to write the package '" + Shown(name) + "': " +
                                  (zep::HoldsControlByte(name) ? "its name holds a control byte"
                                                               : "not a plain file name") +
                                  "; nothing was written");
        // Names are compared in lower case: on a file system that ignores case, "A.zep" and
        // "a.zep" would be one file and the second would replace the first.
        if (!names.insert(String(name).lower()).second)
            return Fail(path, "two packages are named '" + Shown(name) + "'; nothing was written");
    }
    if (entries->empty()) return Fail(path, "holds no packages");

    // Brings the folder to one form, so "out//" becomes "out" and the joined target gets a single
    // slash. The size test keeps "/" itself from becoming empty, which would mean no folder was
    // given.
    String folder = zep::ToForwardSlashes(String(dir));
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (!folder.empty() && !CreateDirectory(folder))
        return Fail(Str(folder), "the folder cannot be made");
    ConsoleProgress progress(entries->size());
    for (CListNode<SMultiZepFile>* n = entries->Front(); n; n = n->next) {
        SMultiZepFile* e = n->data;
        progress.Step(Str(e->FileName));
        // Used for messages only; ExtractFile is handed the entry and the folder.
        const std::string target =
            folder.empty() ? Str(e->FileName) : Str(folder) + "/" + Str(e->FileName);
        // A failure here stops the run, but packages written in earlier rounds stay on disk.
        if (!multi.ExtractFile(e, folder)) {
            progress.Finish();
            return Fail(target, "cannot be written");
        }
        // Each package's bytes are needed only while it is written.
        delete[] e->Data;
        // Cleared so that the entry, which stays in the list, does not point at freed memory.
        e->Data = nullptr;
        progress.Print(target);
    }
    return kExitOk;
}

// ---------------------------------------------------------------------------
// merge

int RunMerge(const MergeOptions& options) {
    namespace fs = std::filesystem;
    // Passing an error code makes these checks return false on failure instead of throwing.
    std::error_code error;
    if (fs::exists(FsPath(options.out), error) && !options.force)
        return Fail(options.out, "exists already (use --force to replace it)");
    // Reached for an existing path only with --force, which may replace a file but not a folder.
    if (fs::is_directory(FsPath(options.out), error)) return Fail(options.out, "is a folder");
    if (!CheckOutputFolder(options.out)) return kExitFailure;

    // Every input is checked before anything is built.
    for (const std::string& input : options.inputs) {
        // An input is a file or "file::entry". For "set.zep::a.zep" the text before the first "::"
        // is the file, and sep + 2 skips both colons to give "a.zep".
        const size_t sep = input.find("::");
        const std::string file = sep == std::string::npos ? input : input.substr(0, sep);
        FileKind kind;
        if (!Classify(file, &kind)) return kExitFailure;
        if (sep != std::string::npos) {
            if (kind != FileKind::kMulti)
                return Fail(file, "is not a multi-package, so '" + input + "' names nothing");
            CMultiZepFile other;
            if (!other.ReadFile(file, false))
                return Fail(file, "cannot be read as a multi-package");
            if (!other.FindFile(input.substr(sep + 2)))
                return Fail(file, "holds no package '" + input.substr(sep + 2) + "'");
        }
        // Applies to the whole file even when only one of its entries is wanted.
        if (!CheckIntact(file, kind)) return kExitFailure;
    }

    CMultiZepFile multi;
    multi.SetDataCompression(COMPRESS_ZLIB);
    multi.SetName(options.name);
    multi.SetAllowSelection(options.allowSelection);
    for (const std::string& input : options.inputs)
        if (!multi.AddFile(input, true)) return Fail(input, "cannot be added");
    // A multi-package::entry reference is added beside a package of the same file name.
    std::set<std::string> names;
    // Can only run after all inputs are added, as the final names stand in `multi`. Case is
    // ignored, as in RunSplit, so the result can be split again without two packages sharing a
    // name.
    for (CListNode<SMultiZepFile>* n = multi.GetFiles()->Front(); n; n = n->next)
        if (!names.insert(String(n->data->FileName).lower()).second)
            return Fail(options.out, "two packages would be named '" + Str(n->data->FileName) +
                                         "'; nothing was written");
    // Comes before writing, so a mistyped name ends the command with no output file made.
    for (const std::string& name : options.deselect) {
        SMultiZepFile* e = multi.FindFile(name);
        if (!e) return Fail(options.out, "--deselect: no package '" + name + "' among the inputs");
        e->Selected = false;
    }
    // The library writes through a temporary that replaces the target only when complete.
    if (!multi.WriteFile(options.out)) {
        // The library's reason: an entry it refused, or what failed on the way to the disk.
        std::string why = multi.GetLastErrorMessage();
        // rfind with position 0 tests for a prefix. Fail is given the path separately, so
        // "out.zep: disk full" is cut to "disk full" to avoid naming the path twice.
        if (why.rfind(options.out + ": ", 0) == 0) why.erase(0, options.out.size() + 2);
        return Fail(options.out, "cannot be written" + (why.empty() ? "" : ": " + why));
    }

    printf("%s: %d %s\n", options.out.c_str(), multi.GetFiles()->size(),
           multi.GetFiles()->size() == 1 ? "package" : "packages");
    for (CListNode<SMultiZepFile>* n = multi.GetFiles()->Front(); n; n = n->next)
        printf("  %s\n", EntryLine(n->data).c_str());
    return kExitOk;
}

// ---------------------------------------------------------------------------
// remove

int RunRemove(const std::string& path, const std::string& name) {
    FileKind kind;
    if (!Classify(path, &kind)) return kExitFailure;
    if (kind != FileKind::kMulti) return Fail(path, "is not a multi-package");
    if (!CheckIntact(path, kind)) return kExitFailure;

    CMultiZepFile multi;
    if (!multi.ReadFile(path, true)) return Fail(path, "cannot be read as a multi-package");
    SMultiZepFile* entry = multi.FindFile(name);
    // Lists the names the file does hold, so the user can see what could have been meant.
    if (!entry) {
        std::string known;
        for (CListNode<SMultiZepFile>* n = multi.GetFiles()->Front(); n; n = n->next)
            known += (known.empty() ? "" : ", ") + Str(n->data->FileName);
        return Fail(path, "holds no package '" + name + "' (it holds: " +
                              (known.empty() ? std::string("none") : known) + ")");
    }
    // Copied before RemoveFile, because the entry must not be used after its removal.
    const std::string removed = Str(entry->FileName);
    multi.RemoveFile(entry);
    // Writes over the file that was read. The message relies on the library's writer replacing the
    // target only once the new file is complete.
    if (!multi.WriteFile(path)) return Fail(path, "cannot be written; it is unchanged");
    printf("%s: removed %s, %d %s left\n", path.c_str(), removed.c_str(), multi.GetFiles()->size(),
           multi.GetFiles()->size() == 1 ? "package" : "packages");
    return kExitOk;
}

}  // namespace zeptool
