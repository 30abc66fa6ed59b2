// info, list, verify, extract and install.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Commands.h"
#include "Console.h"
#include "GameActions.h"
#include "IOUtil.h"
#include "Json.h"
#include "MultiZepFile.h"
#include "PackageJson.h"
#include "Platform.h"
#include "PlatformStreams.h"
#include "SafeWrite.h"
#include "TextUtil.h"
#include "Verify.h"
#include "ZepFile.h"

namespace zeptool {

// ---------------------------------------------------------------------------
// Shared helpers

bool ClassifyFile(const std::string& path, FileKind* kind, Problems* problems) {
    // Three tests come before the header is read, so that a missing path, a folder and a file that
    // cannot be opened each get their own message rather than the one about headers. *kind is set
    // only when the result is true.
    zep::platform::EntryInfo info;
    if (const zep::Status found = zep::platform::PathInfo(path, &info); !found.ok()) {
        problems->push_back({path, found.message()});
        return false;
    }
    if (info.kind == zep::platform::EntryKind::kFolder) {
        problems->push_back({path, "is a folder, not a package file"});
        return false;
    }
    // The handle is not kept: this only tries whether the file opens for reading. errno has to be
    // read right here, before another call can change it.
    if (!zep::FileHandle::Open(path, "rb")) {
        problems->push_back({path, std::strerror(errno)});
        return false;
    }
    switch (CBaseFile::CheckFile(path, nullptr)) {
        case ZEP_FILE_PACKAGE:
            *kind = FileKind::kPackage;
            return true;
        case ZEP_FILE_MULTI:
            *kind = FileKind::kMulti;
            return true;
        default:
            problems->push_back(
                {path,
                 "not a package file (its first line is neither a package nor a "
                 "multi-package header; an old-format package needs 'zeptool convert')"});
            return false;
    }
}

// The form for commands that print as they go: it gathers the problems of ClassifyFile and reports
// them at once. A command that returns on false needs no message of its own.
bool Classify(const std::string& path, FileKind* kind) {
    Problems problems;
    if (ClassifyFile(path, kind, &problems)) return true;
    ReportAll(problems);
    return false;
}

// Tests the parent folder only, not the file itself: for "out/a.zep" that is "out". A bare name,
// or one whose last slash is its first character as in "/a.zep", passes without a lookup, since
// its parent is the current folder or the root.
bool CheckOutputFolder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    const std::string folder = path.substr(0, slash);
    zep::platform::EntryInfo info;
    if (zep::platform::PathInfo(folder, &info).ok() &&
        info.kind == zep::platform::EntryKind::kFolder)
        return true;
    Report(path, "its folder " + folder + " does not exist");
    return false;
}

// IsSafeTarget also serves for whole paths below a folder, so both kinds of separator are ruled
// out here: "a.txt" passes, "a/b.txt" and "a\b.txt" do not. "." is excluded because it names the
// folder itself.
bool IsPlainFileName(const String& name) {
    return zep::IsSafeTarget(name) && name != "." && name.find_first_of("/\\") == std::string::npos;
}

// Words the reason for a name that has already been refused; it does not judge the name. Anything
// without a control byte is described as leading outside, so do not call it for a name that
// passed.
std::string WhyRefused(const String& name, const std::string& folder) {
    return zep::HoldsControlByte(name) ? "the name holds a control byte"
                                       : "the name would lead outside " + folder;
}

// Names read from a package go through here before they are printed, so that a control byte in one
// appears as text instead of acting on the terminal.
std::string Shown(const String& name) {
    return zep::Escaped(name);
}

namespace {
// Declared ahead because ReadPackage just below calls it, while the definition comes later. Both
// unnamed namespaces are the same one within a source file, so this names that very function.
void ExplainUnreadable(const std::string& path, FileKind kind, const std::string& reason,
                       Problems* problems);
}  // namespace

// Gathers the problems instead of printing them, for callers that have output to show first. The
// failed read's own message goes along as the reason to fall back on.
bool ReadPackage(const std::string& path, int mode, CZepFile* package, Problems* problems) {
    if (package->ReadFile(path, mode, nullptr)) return true;
    ExplainUnreadable(path, FileKind::kPackage, package->GetLastErrorMessage(), problems);
    return false;
}

namespace {

// Explains why a file could not be read, with the problems the library's check finds;
// `reason` (the failed read's own message, when there is one) stands in when it finds none.
void ExplainUnreadable(const std::string& path, FileKind kind, const std::string& reason,
                       Problems* problems) {
    // The check reads the file again from its path, independent of what the caller has read, and
    // without showing progress. The work is spent only after something has already gone wrong.
    VerifyResult result = VerifyFile(path, kind, nullptr);
    for (const std::string& problem : result.problems) problems->push_back({path, problem});
    // Ensures that at least one problem is added, so a command that fails never ends without a
    // message, even when the check finds nothing to object to.
    if (result.problems.empty())
        problems->push_back({path, reason.empty() ? "cannot be read" : reason});
}

// The printing form. The reason may be left out when the read itself succeeded and only a later
// test, such as LooksWhole, failed; then "cannot be read" stands in if the check finds nothing.
void ExplainUnreadable(const std::string& path, FileKind kind, const std::string& reason = "") {
    Problems problems;
    ExplainUnreadable(path, kind, reason, &problems);
    ReportAll(problems);
}

bool ReadPackage(const std::string& path, int mode, CZepFile* package) {
    Problems problems;
    if (ReadPackage(path, mode, package, &problems)) return true;
    ReportAll(problems);
    return false;
}

// Reads the multi-package's own list. The packages inside are parsed by a separate ReadAllZep
// call, which RunInfo and RunList make afterwards.
bool ReadMulti(const std::string& path, CMultiZepFile* multi) {
    if (multi->ReadFile(path, false)) return true;
    ExplainUnreadable(path, FileKind::kMulti);
    return false;
}

std::string Str(const String& s) {
    return std::string(s);
}

// A time of 0 counts as not known and shows as "-" instead of a date around 1970, and so does a
// time that cannot be converted. A normal result such as "2001-02-03 04:05" is 16 characters, the
// width of the Time column in PrintRows.
std::string TimeText(time_t t) {
    if (t == 0) return "-";
    struct tm parts;
    if (!zep::platform::LocalTime(t, &parts)) return "-";
    char text[40];
    if (strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts) == 0) return "-";
    return text;
}

// Prints "Label: value" lines, the value's further lines indented below it.
// Texts come from the package: control bytes are shown as "\xNN", line feeds stay lines.
void Field(const char* label, const std::string& value) {
    std::string text;
    // Each line is escaped by itself, because escaping the whole value would turn its line feeds
    // into visible codes too. The line feeds are then put back between the lines, from the second
    // line on.
    zep::ForEachLine(value, [&text](std::string_view line, int number) {
        text += (number > 1 ? "\n" : "") + zep::Escaped(line);
    });
    // The join above adds line feeds only in front of a further line, so one that ends the value
    // is added here.
    if (!value.empty() && value.back() == '\n') text += '\n';
    // Sixteen spaces match the label's 15 columns and the space after it, so the value "a\nb"
    // prints b right under a. The search goes on behind each line feed found; the inserted spaces
    // hold none, so the loop ends.
    for (size_t pos = text.find('\n'); pos != std::string::npos; pos = text.find('\n', pos + 1))
        text.insert(pos + 1, 16, ' ');
    printf("%-15s %s\n", (std::string(label) + ":").c_str(), text.c_str());
}

// Each language gives up to two fields. A text that is empty is skipped, so a language with only
// an "after" text prints one.
void PrintInstallTexts(const char* label, CLinkList<SInstallText>* list) {
    for (CListNode<SInstallText>* n = list->Front(); n; n = n->next) {
        std::string lang = Str(n->data->Language);
        if (!n->data->Before.empty())
            Field(label, "[" + lang + "] before: " + Str(n->data->Before));
        if (!n->data->After.empty()) Field(label, "[" + lang + "] after: " + Str(n->data->After));
    }
}

// The first five fields are printed even when they are empty, so a gap in the basic values stays
// visible. The optional ones after them appear only when they hold something.
void PrintPackageValues(CZepFile& p) {
    Field("Name", Str(p.GetName()));
    Field("Author", Str(p.GetAuthor()));
    Field("Version", Str(p.GetVersion()));
    Field("Date", Str(p.GetCreationDate()));
    Field("Game version", std::to_string(p.GetGameVersion()));
    const std::pair<const char*, String> optional[] = {{"Web site", p.GetWebSite()},
                                                       {"Web address", p.GetWebAddress()},
                                                       {"Email", p.GetEmail()},
                                                       {"Mirror 1", p.GetWebMirror1()},
                                                       {"Mirror 2", p.GetWebMirror2()},
                                                       {"Script type", p.GetScriptType()},
                                                       {"Description", p.GetDescription()}};
    for (const auto& [label, value] : optional)
        if (!value.empty()) Field(label, Str(value));
    for (CListNode<SNames>* n = p.GetNames()->Front(); n; n = n->next)
        Field(("Name [" + Str(n->data->Language) + "]").c_str(), Str(n->data->Name));
    PrintInstallTexts("Install", p.GetInstallText());
    PrintInstallTexts("Uninstall", p.GetUninstallText());
    if (p.IsAnotherMod())
        Field("Another mod", Str(p.GetAnotherModName()) + " by " + Str(p.GetAnotherModAuthor()));
    std::string flags;
    const std::pair<const char*, bool> flagList[] = {{"package update", p.GetPackageUpdate()},
                                                     {"custom start", p.GetCustomStart()},
                                                     {"patch", p.GetPatch()},
                                                     {"force profile", p.GetForceProfile()}};
    // The first name is added bare and later ones after a comma: with package update and patch
    // set, the text becomes "package update, patch".
    for (const auto& [name, on] : flagList)
        if (on) flags += flags.empty() ? name : std::string(", ") + name;
    Field("Flags", flags.empty() ? "none" : flags);
    for (CListNode<SWares>* n = p.GetWares()->Front(); n; n = n->next) {
        SWares* w = n->data;
        // The type is a single character, so it is made into a one-character string; passed
        // through to_string it would print as a number.
        Field("Ware", Str(w->ID) + " (type " + std::string(1, w->Type) + ", values " +
                          std::to_string(w->Value1) + " " + std::to_string(w->Value2) + " " +
                          std::to_string(w->Value3) + " " + std::to_string(w->Value4) + ")");
        for (CListNode<SWaresText>* t = w->Texts.Front(); t; t = t->next)
            Field("  Ware text", "[" + std::to_string(t->data->Language) + "] " +
                                     Str(t->data->Name) + ": " + Str(t->data->Description));
    }
    // The list holds each setting's key and type; the value is asked from the package with
    // GetSetting.
    for (CListNode<SSettingType>* n = p.GetSettings()->Front(); n; n = n->next)
        Field("Setting", Str(n->data->Key) + " (" + SettingKindName(n->data->Type) +
                             ") = " + Str(p.GetSetting(n->data)));
    if (p.GetIcon())
        Field("Icon", Str(p.GetIconExt()) + ", " + Str(p.GetIcon()->GetUncompressedSizeString()));
    // The icon is kept apart from the file list, so it has its own field above and is not part of
    // this number.
    Field("Files", std::to_string(p.GetFiles()->size()));
}

// Two fixed decimals hide the rounding of a float: 1.1 prints as "1.10" and not as 1.10000002.
std::string VersionText(float v) {
    char text[32];
    snprintf(text, sizeof text, "%.2f", static_cast<double>(v));
    return text;
}

// Fills in a multi-package entry's name, author and version from its parsed package
// when the values text did not carry them (the converter writes none).
void EntryTexts(SMultiZepFile* e, std::string* name, std::string* author, std::string* version) {
    *name = Str(e->PackageName);
    *author = Str(e->Author);
    *version = Str(e->Version);
    // The list's own texts win, and the parsed package fills only the gaps, each text by itself.
    // Package can be null, and then a missing text stays empty.
    if (e->Package) {
        if (name->empty()) *name = Str(e->Package->GetName());
        if (author->empty()) *author = Str(e->Package->GetAuthor());
        if (version->empty()) *version = Str(e->Package->GetVersion());
    }
}

// Whether a package read at ZEP_READ_FILES out of `length` bytes is whole as far as can
// be told without decoding its data: it read, it lists as many entries as its FileHeader
// line states, and every data block it lists lies inside those bytes (a package cut short
// lists blocks that are gone).
bool LooksWhole(CZepFile* package, long long length) {
    // The header's number includes the icon, which the file list does not: a package with an icon
    // and three files must state 4.
    if (package->GetLastError() != 0 ||
        package->GetFiles()->size() + (package->GetIcon() ? 1 : 0) != package->GetNumFiles())
        return false;
    // Offset and size come from the file, so negative ones are refused first. With a length of 100
    // and a size of 20, an offset up to 76 passes: four more bytes must fit behind the data.
    const auto inside = [length](const CFile* f) {
        const std::int64_t at = f->GetDataOffset(), size = f->GetDataSize();
        return at >= 0 && size >= 0 && at <= length - 4 - size;
    };
    // The icon has a data block too but is not in the file list, so the loop below would miss it.
    if (package->GetIcon() && !inside(package->GetIcon())) return false;
    for (CListNode<CFile>* n = package->GetFiles()->Front(); n; n = n->next)
        if (!inside(n->data)) return false;
    return true;
}

// For a package that is a file of its own, the limit is the file's present size on disk. If that
// cannot be found out, the package does not count as whole.
bool LooksWhole(const std::string& path, CZepFile* package) {
    zep::platform::EntryInfo info;
    return zep::platform::PathInfo(path, &info).ok() && LooksWhole(package, info.size);
}

// Inside a multi-package the limit is the entry's own size, not that of the whole file. An entry
// whose package was not parsed is not whole.
bool LooksWhole(SMultiZepFile* entry) {
    return entry->Package && LooksWhole(entry->Package, entry->Size);
}

// The text form of a multi-package's info: its values and one row per package.
void PrintMultiInfo(const std::string& path, CMultiZepFile& multi, const json& entries) {
    // Names, authors and versions come from the rows RunInfo has built, which it also uses for the
    // JSON form, so both forms show the same texts.
    CLinkList<SMultiZepFile>* list = multi.GetFiles();
    Field("File", path);
    Field("Kind", "multi-package (format " + VersionText(multi.GetVersion()) + ")");
    if (!multi.GetName().empty()) Field("Name", Str(multi.GetName()));
    Field("Selection", multi.GetAllowSelection() ? "the user may choose" : "all packages");
    Field("Packages", std::to_string(list->size()));
    printf("  %-3s %10s  %-24s %s\n", "Sel", "Bytes", "File", "Package");
    // Using [] on a const json needs the key to exist, so every key read in this loop must be one
    // that RunInfo writes for each entry.
    for (const json& e : entries) {
        // Author and version are added only when known: "Alpha", "Alpha by Beta" or "Alpha by
        // Beta, version 1.2". The result is escaped as a whole when it is printed.
        std::string desc = e["name"].get<std::string>();
        if (!e["author"].get<std::string>().empty())
            desc += " by " + e["author"].get<std::string>();
        if (!e["version"].get<std::string>().empty())
            desc += ", version " + e["version"].get<std::string>();
        printf("  %-3s %10" PRId64 "  %-24s %s\n", e["selected"].get<bool>() ? "[x]" : "[ ]",
               e["size"].get<std::int64_t>(), Shown(e["file"].get<std::string>()).c_str(),
               Shown(desc).c_str());
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// info

// A damaged file shows what could be read of it, then its problems, with status 1.
int RunInfo(const std::string& path, bool asJson) {
    FileKind kind;
    if (!Classify(path, &kind)) return kExitFailure;
    if (kind == FileKind::kPackage) {
        CZepFile package;
        Problems problems;
        // The problems are kept back instead of printed, so that whatever can be shown of a
        // damaged package comes first.
        const bool read = ReadPackage(path, ZEP_READ_FILES, &package, &problems);
        // When the files section does not read, the values before it may still do.
        CZepFile values;
        // The values-only read gets an object of its own, so nothing the failed read left behind
        // in `package` is shown. It runs only after such a failure.
        CZepFile* shown = read ? &package : &values;
        if (read || values.ReadFile(path, ZEP_READ_VALUES, nullptr)) {
            if (asJson) {
                PrintJson(PackageInfoJson(path, *shown));
            } else {
                Field("File", path);
                Field("Kind", "package (format " + VersionText(shown->GetFileVersion()) + ")");
                PrintPackageValues(*shown);
            }
        }
        if (!read) {
            // Printed text may still sit in the buffer; flushing it keeps the values ahead of the
            // problems.
            fflush(stdout);
            ReportAll(problems);
            return kExitFailure;
        }
        // A package cut short can still read without an error, because the read does not decode
        // its data. In that case the full check is run to name what is wrong.
        if (!LooksWhole(path, &package)) {
            fflush(stdout);
            ExplainUnreadable(path, kind);
            return kExitFailure;
        }
        return kExitOk;
    }

    CMultiZepFile multi;
    if (!ReadMulti(path, &multi)) return kExitFailure;
    // The contained packages' values, for names the list lacks; their files line too, to
    // tell a package cut short.
    bool whole = multi.ReadAllZep(ZEP_READ_FILES);
    json entries = json::array();
    CLinkList<SMultiZepFile>* list = multi.GetFiles();
    for (CListNode<SMultiZepFile>* n = list->Front(); n; n = n->next) {
        // After the first entry that is not whole the test is skipped, but the row is still built,
        // so a damaged entry is listed with the others.
        whole = whole && LooksWhole(n->data);
        std::string name, author, version;
        EntryTexts(n->data, &name, &author, &version);
        entries.push_back({{"file", Str(n->data->FileName)},
                           {"size", n->data->Size},
                           {"selected", n->data->Selected},
                           {"name", name},
                           {"author", author},
                           {"version", version}});
    }
    if (asJson) {
        PrintJson({{"file", path},
                   {"kind", "multi"},
                   {"formatVersion", multi.GetVersion()},
                   {"name", Str(multi.GetName())},
                   {"allowSelection", multi.GetAllowSelection()},
                   {"entries", entries}});
    } else {
        PrintMultiInfo(path, multi, entries);
    }
    // Decided only after the output, so a damaged multi-package still prints its rows in either
    // form before its problems.
    if (whole) return kExitOk;
    fflush(stdout);
    ExplainUnreadable(path, kind);
    return kExitFailure;
}

// ---------------------------------------------------------------------------
// list

namespace {

// One row per file of the packages, each with its package's file name in a multi-package.
void PrintRows(const std::string& path, FileKind kind,
               const std::vector<std::pair<std::string, CZepFile*>>& packages, bool asJson) {
    json rows = json::array();
    for (auto& [entry, package] : packages)
        for (CListNode<CFile>* n = package->GetFiles()->Front(); n; n = n->next) {
            json row = StoredFileJson(n->data, package);
            // Only rows of a multi-package carry this key; in a single package the entry name is
            // empty and would say nothing.
            if (kind == FileKind::kMulti) row["package"] = entry;
            rows.push_back(row);
        }
    if (asJson) {
        PrintJson({{"file", path}, {"files", rows}});
        return;
    }
    const bool multiRows = kind == FileKind::kMulti;
    if (multiRows) printf("%-20s ", "Package");
    // The column widths here are repeated in the row format further down. Change both together, or
    // the rows no longer line up.
    printf("%-12s %9s %9s %-5s %-16s %s\n", "Type", "Stored", "Size", "Comp", "Time", "Place");
    for (auto& [entry, package] : packages)
        for (CListNode<CFile>* n = package->GetFiles()->Front(); n; n = n->next) {
            CFile* f = n->data;
            // A place that extract and install refuse is marked, and shown whole.
            const String place = f->GetNameDirectory(package);
            if (multiRows) printf("%-20s ", Shown(entry).c_str());
            printf("%-12s %9s %9s %-5s %-16s %s%s\n",
                   Str(GetFileTypeString(f->GetFileType())).c_str(),
                   Str(CFile::GetSizeString(f->GetDataSize())).c_str(),
                   Str(CFile::GetSizeString(f->GetUncompressedSize())).c_str(),
                   CompressionName(f->GetCompressionType()), TimeText(f->GetCreationTime()).c_str(),
                   Shown(place).c_str(), zep::IsSafeTarget(place) ? "" : "  [refused]");
        }
}

}  // namespace

// A damaged file lists the files of the packages that read whole, then its problems, with
// status 1.
int RunList(const std::string& path, bool asJson) {
    FileKind kind;
    if (!Classify(path, &kind)) return kExitFailure;

    // (package file name in a multi-package or empty, package) pairs to list.
    std::vector<std::pair<std::string, CZepFile*>> packages;
    bool whole = true;
    // Both objects live outside the branches because `packages` holds plain pointers into them,
    // which PrintRows still follows after the branch has ended.
    CZepFile single;
    CMultiZepFile multi;
    if (kind == FileKind::kPackage) {
        if (!ReadPackage(path, ZEP_READ_FILES, &single)) return kExitFailure;
        // A single package that reads is listed even when it is not whole; the flag then only adds
        // the problems and the failure status. In a multi-package such an entry is left out.
        whole = LooksWhole(path, &single);
        packages.emplace_back("", &single);
    } else {
        if (!ReadMulti(path, &multi)) return kExitFailure;
        // The result is not needed here, since LooksWhole judges each entry below and also catches
        // one without a parsed package.
        multi.ReadAllZep(ZEP_READ_FILES);
        for (CListNode<SMultiZepFile>* n = multi.GetFiles()->Front(); n; n = n->next) {
            if (LooksWhole(n->data))
                packages.emplace_back(Str(n->data->FileName), n->data->Package);
            else
                whole = false;
        }
    }
    PrintRows(path, kind, packages, asJson);
    if (whole) return kExitOk;
    fflush(stdout);
    ExplainUnreadable(path, kind);
    return kExitFailure;
}

// ---------------------------------------------------------------------------
// verify

int RunVerify(const std::string& path) {
    FileKind kind;
    if (!Classify(path, &kind)) return kExitFailure;
    VerifyResult result;
    {
        // The inner block ends the progress object before the first result is printed; only
        // `result` outlives it.
        ConsoleProgress progress(0);
        result = VerifyFile(path, kind, &progress);
    }
    for (const std::string& problem : result.problems) Report(path, problem);
    if (!result.problems.empty()) {
        // The count comes after the single problems and closes the output, as "1 problem found" or
        // "3 problems found".
        Report(path, std::to_string(result.problems.size()) +
                         (result.problems.size() == 1 ? " problem" : " problems") + " found");
        return kExitFailure;
    }
    printf("%s: OK (%d %s, %d data %s decompressed and checked)\n", path.c_str(), result.packages,
           result.packages == 1 ? "package" : "packages", result.files,
           result.files == 1 ? "block" : "blocks");
    return kExitOk;
}

// ---------------------------------------------------------------------------
// extract

int RunExtract(const ExtractOptions& options) {
    // Works in three stages: choose the entries, check every target, then write. A refusal in the
    // first two returns before the output folder is even created, which is what lets the message
    // say that nothing was written.
    const std::string& path = options.package;
    FileKind kind;
    if (!Classify(path, &kind)) return kExitFailure;
    if (kind == FileKind::kMulti)
        return Fail(path,
                    "is a multi-package; 'zeptool split " + path + " DIR' writes its packages");
    CZepFile package;
    if (!ReadPackage(path, ZEP_READ_FILES, &package)) return kExitFailure;
    package.SetFollowLinks(options.followLinks);

    // The entries asked for: all, or those whose place in the game folder or bare name
    // matches an argument.
    std::vector<CFile*> chosen;
    // One argument can pick several entries: a bare name takes every file of that name, whatever
    // its folder. An argument that matches nothing ends the command, even if others did match.
    for (const std::string& wanted : options.files) {
        String key = String(wanted).FindReplace("\\", "/");
        bool found = false;
        for (CListNode<CFile>* n = package.GetFiles()->Front(); n; n = n->next) {
            CFile* f = n->data;
            if (f->GetNameDirectory(&package) == key || f->GetName() == key) {
                found = true;
                // Two arguments may name the same file, once by place and once by bare name. Added
                // twice, it would clash with itself in the target check below.
                if (std::find(chosen.begin(), chosen.end(), f) == chosen.end()) chosen.push_back(f);
            }
        }
        if (!found) return Fail(path, "carries no file '" + wanted + "' (see 'zeptool list')");
    }
    if (options.files.empty())
        for (CListNode<CFile>* n = package.GetFiles()->Front(); n; n = n->next)
            chosen.push_back(n->data);

    // Every target is checked before anything is written.
    std::map<std::string, CFile*> targets;
    for (CFile* f : chosen) {
        String relative = options.flat ? f->GetName() : f->GetNameDirectory(&package);
        // Separators are unified before the check and before the map, so both see one form of the
        // name: "a\b.txt" and "a/b.txt" count as the same target.
        relative = relative.FindReplace("\\", "/");
        // With --flat the name has to be a single plain file name, because no folders are wanted
        // below the target. Otherwise it may hold folders, as long as it stays inside.
        const bool safe =
            options.flat ? IsPlainFileName(relative) && relative.find("::") == std::string::npos
                         : zep::IsSafeTarget(relative);
        if (!safe)
            return Fail(path, "refusing to extract '" + Shown(relative) + "': " +
                                  WhyRefused(relative, options.dir) + "; nothing was written");
        // emplace does not replace an existing key and reports that in `second`. With --flat,
        // "a/x.txt" and "b/x.txt" both become "x.txt", and the later one would overwrite the
        // earlier.
        if (!targets.emplace(Str(relative), f).second)
            return Fail(path, "two files would be written to '" + Str(relative) +
                                  "' (extract them without --flat, or one by one)");
    }

    String dir = String(options.dir).FindReplace("\\", "/");
    if (!dir.empty()) CreateDirectory(dir);
    ConsoleProgress progress(static_cast<std::int64_t>(chosen.size()), &package);
    // Blocks are decoded on the library's worker pool ahead of the writing, which keeps
    // this order.
    const int failures =
        package.ExtractFiles(chosen, dir, !options.flat, [&](CFile* f, const std::string& failure) {
            // The name is worked out just as in the check above, so keep the two alike. Here it
            // serves only the progress and the messages; ExtractFiles gets the entries themselves.
            String relative = options.flat ? f->GetName() : f->GetNameDirectory(&package);
            relative = relative.FindReplace("\\", "/");
            String target;
            zep::SafeJoin(dir, relative, &target);
            progress.Step(Str(relative));
            // An empty failure text means that the file was written.
            if (failure.empty()) {
                progress.Print(Str(target));
                return;
            }
            // The progress display is ended before a problem is reported, so that the two do not
            // mix.
            progress.Finish();
            // A refused link gets its own message because the user can allow it with an option,
            // while damaged data or a target that cannot be written needs another remedy.
            if (f->RefusedLink()) {
                Report(path, "cannot extract '" + Str(relative) + "': " + f->GetLastErrorMessage() +
                                 "; use --follow-symlinks to write there anyway");
            } else {
                Report(path, "cannot extract '" + Str(relative) + "' to " + Str(target) +
                                 " (damaged data, or the target cannot be written)");
            }
        });
    progress.Finish();
    // Any failure makes the whole command fail, and the message sets the number against all the
    // chosen files, as in "2 of 5 files not extracted".
    if (failures) {
        Report(path, std::to_string(failures) + " of " + std::to_string(chosen.size()) +
                         " files not extracted; 'zeptool verify' tells what is damaged");
        return kExitFailure;
    }
    return kExitOk;
}

// ---------------------------------------------------------------------------
// install

int RunInstall(const std::string& path, const std::string& gameDir, bool disabled,
               bool followLinks) {
    CZepFile package;
    Problems problems;
    // Opening and installing add to the same problem list, and ReportAll both prints it and gives
    // the exit status. Nothing is installed when the opening fails.
    if (!OpenForInstall(path, gameDir, &package, &problems)) return ReportAll(problems);
    zep::GameOptions options;
    options.enabled = !disabled;
    options.followLinks = followLinks;
    ConsoleProgress progress(package.GetFiles()->size(), &package);
    std::vector<zep::GameChange> changes;
    const bool ok = InstallOpened(&package, path, gameDir, options, &progress, &changes, &problems);
    // Ended before the result is looked at, so that both the problems and the list of changes
    // start after the progress display.
    progress.Finish();
    if (!ok) return ReportAll(problems);
    PrintChanges(changes, false);
    printf("%s\n", InstallDoneLine(changes, gameDir, disabled).c_str());
    return kExitOk;
}

// These words are also written to JSON by ValuesJson and compared by ReadSetting, so a change here
// has to be made there too. "unknown" is for display: ReadSetting does not accept it.
const char* SettingKindName(int type) {
    switch (type) {
        case SETTING_INTEGER:
            return "integer";
        case SETTING_STRING:
            return "string";
        case SETTING_CHECK:
            return "check";
        default:
            return "unknown";
    }
}

}  // namespace zeptool
