// cat (cat/dat archives) and pck (the game's PCK data).

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CatFile.h"
#include "Commands.h"
#include "Console.h"
#include "File.h"
#include "IOUtil.h"
#include "Json.h"
#include "SafeWrite.h"
#include "TextUtil.h"

namespace zeptool {
namespace {

// Carries out listing, extracting, adding and removing for cat/dat archives, and packs or unpacks
// a single PCK file. Each archive command opens its own CCatFile through OpenArchive, which
// reports a failure itself, so the caller only has to return a failure status. The commands that
// write or remove entries first check the full list of names or sources, and then work through it
// one by one. Error text is kept in the CCatFile, so it is read from the same object that failed.
// The PCK command uses no archive: it holds input and result in memory and writes only at the end.
std::string Str(const String& s) {
    return std::string(s);
}

// Opens an archive; reports why not and returns false.
bool OpenArchive(CCatFile* cat, const std::string& path, bool create) {
    const int code = cat->Open(path, CATREAD_INDEX, create);
    // CATERR_CREATED counts as success only if the caller asked for creation; otherwise it falls
    // through to the default case and is reported.
    if (code == CATERR_NONE || (create && code == CATERR_CREATED)) return true;
    switch (code) {
        case CATERR_NODATFILE:
            Report(path, "no data file (.dat) beside the index, or it cannot be opened");
            break;
        case CATERR_NOCATFILE:
            Report(path, "the index file (.cat) cannot be opened");
            break;
        case CATERR_FILEEMPTY:
            Report(path, "the index file (.cat) is empty");
            break;
        case CATERR_READCAT:
            Report(path, "the index file (.cat) cannot be read");
            break;
        case CATERR_MISMATCH:
            // The code is stored in the archive object first because GetErrorString takes no
            // argument and has to get it from there.
            cat->SetError(code);
            Report(path, Str(cat->GetErrorString()) + ": " + cat->GetLastErrorMessage());
            break;
        default:
            cat->SetError(code);
            Report(path, Str(cat->GetErrorString()));
    }
    return false;
}

// An empty dir gives the bare name, not one starting with "/", and a dir that ends in "/" gets no
// second one: "out" and "out/" with "a.txt" both give "out/a.txt".
std::string Join(const std::string& dir, const std::string& name) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += "/";
    path += name;
    return zep::ToForwardSlashes(path);
}

// The whole content of a file; reports why not.
bool ReadAll(const std::string& path, std::vector<unsigned char>* out) {
    // Some systems let a folder be opened for reading and fail only at the read, so folders are
    // caught here with a clearer message. If PathInfo itself fails, nothing is reported yet: the
    // open below then supplies the reason.
    zep::platform::EntryInfo info;
    if (zep::platform::PathInfo(path, &info).ok() &&
        info.kind == zep::platform::EntryKind::kFolder) {
        Report(path, "is a folder");
        return false;
    }
    zep::FileHandle file = zep::FileHandle::Open(path, "rb");
    if (!file) {
        Report(path, std::strerror(errno));
        return false;
    }
    long long size = zep::BytesLeft(file.get());
    // A negative size means failure and must be caught before the cast to size_t, where -1 would
    // become a huge length for resize.
    bool ok = size >= 0;
    if (ok) {
        out->resize(static_cast<size_t>(size));
        ok = zep::ReadInto(file.get(), out->data(), out->size());
    }
    if (!ok) Report(path, "cannot be read");
    return ok;
}

}  // namespace

int RunCatList(const std::string& archive, bool asJson) {
    CCatFile cat;
    if (!OpenArchive(&cat, archive, false)) return kExitFailure;
    CLinkList<SInCatFile>* files = cat.GetFiles();
    if (asJson) {
        // Made an array explicitly, so that an archive without entries prints [] for "files"
        // instead of null.
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (CListNode<SInCatFile>* n = files->Front(); n; n = n->next)
            rows.push_back({{"name", Str(n->data->FileName)},
                            {"size", n->data->Size},
                            {"offset", n->data->Offset}});
        PrintJson({{"archive", archive}, {"files", rows}});
        return kExitOk;
    }
    printf("%10s %10s  %s\n", "Size", "Offset", "Name");
    for (CListNode<SInCatFile>* n = files->Front(); n; n = n->next)
        printf("%10" PRId64 " %10" PRId64 "  %s\n", n->data->Size, n->data->Offset,
               Shown(n->data->FileName).c_str());
    return kExitOk;
}

int RunCatExtract(const std::string& archive, const std::string& dir,
                  const std::vector<std::string>& names, bool followLinks) {
    CCatFile cat;
    cat.SetFollowLinks(followLinks);
    if (!OpenArchive(&cat, archive, false)) return kExitFailure;
    // No names on the command line means every entry in the index.
    std::vector<std::string> wanted = names;
    if (wanted.empty())
        for (CListNode<SInCatFile>* n = cat.GetFiles()->Front(); n; n = n->next)
            wanted.push_back(Str(n->data->FileName));
    // All names are checked before the first one is extracted, so one missing or refused name
    // stops the whole run with nothing written.
    for (const std::string& name : wanted) {
        if (!cat.FindData(name))
            return Fail(archive, "holds no file '" + Shown(name) + "'; nothing was written");
        if (!zep::IsSafeTarget(name) || name.find("::") != std::string::npos)
            return Fail(archive, "refusing to extract '" + Shown(name) +
                                     "': " + WhyRefused(name, dir) + "; nothing was written");
    }
    ConsoleProgress progress(static_cast<std::int64_t>(wanted.size()));
    std::vector<String> entries(wanted.begin(), wanted.end());
    // Counts the failures already explained by the callback, for comparison with the total that
    // ExtractFiles returns. If one entry fails and the total is 1, nothing is added; a total of 1
    // with none reported means a failure outside the single entries.
    int reported = 0;
    const int failures = cat.ExtractFiles(entries, dir, [&](const String& entry, bool ok) {
        const std::string name = Str(entry);
        progress.Step(name);
        if (ok) {
            progress.Print(Join(dir, name));
            return;
        }
        // The progress display is ended before the error lines are reported.
        progress.Finish();
        ++reported;
        Report(archive, "cannot extract '" + Shown(name) + "': " + Str(cat.GetErrorString()));
        if (cat.RefusedLink())
            Report(cat.GetLastErrorMessage(), "use --follow-symlinks to write there anyway");
    });
    progress.Finish();
    // More failures than entries reported: the files written could not be made final.
    if (failures > reported) Report(archive, cat.GetLastErrorMessage());
    return failures ? kExitFailure : kExitOk;
}

int RunCatAdd(const std::string& archive, const std::vector<std::string>& files,
              const std::string& prefix, bool pack) {
    // Sources and the names they get are checked first, so that a typo adds nothing.
    std::vector<std::string> names;
    for (const std::string& file : files) {
        // "::" separates an archive from an entry inside it. For "other.cat::dir/a.txt" sep is 9,
        // so the name is taken from position 11, "dir/a.txt"; it keeps its folder and the prefix
        // is not applied.
        const size_t sep = file.find("::");
        if (sep != std::string::npos) {
            names.push_back(file.substr(sep + 2));
        } else {
            std::string base = zep::ToForwardSlashes(file);
            // Only the part after the last slash is kept: "maps/a.txt" becomes "a.txt", and with
            // the prefix "x" it is stored as "x/a.txt".
            base = base.substr(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
            names.push_back(prefix.empty() ? base : Join(prefix, base));
        }
        // The split above is made at the first "::", so a second one would remain in the name and
        // is refused here.
        if (!zep::IsSafeTarget(names.back()) || names.back().find("::") != std::string::npos)
            return Fail(file, "refusing to add it as '" + Shown(names.back()) +
                                  "': " + WhyRefused(names.back(), "the archive's folder") +
                                  "; nothing was added");
        // An entry from another archive has no file on disk to check, so that archive is opened
        // and searched instead, and the file checks below are skipped.
        if (sep != std::string::npos) {
            CCatFile other;
            if (!OpenArchive(&other, file.substr(0, sep), false)) return kExitFailure;
            if (!other.FindData(file.substr(sep + 2)))
                return Fail(file.substr(0, sep), "holds no file '" + file.substr(sep + 2) + "'");
            continue;
        }
        zep::platform::EntryInfo info;
        if (const zep::Status found = zep::platform::PathInfo(file, &info); !found.ok())
            return Fail(file, found.message());
        if (info.kind != zep::platform::EntryKind::kFile)
            return Fail(file, "is not a regular file");
        // Only whether the open succeeds matters; the handle is a temporary and is not kept.
        if (!zep::FileHandle::Open(file, "rb")) return Fail(file, std::strerror(errno));
    }

    // A new archive is made in an existing folder only.
    const std::string folder = archive.find('/') == std::string::npos
                                   ? std::string(".")
                                   : archive.substr(0, archive.rfind('/') + 1);
    // The folder keeps its trailing slash, so "/a.cat" is checked against "/" and not against an
    // empty path.
    zep::platform::EntryInfo folderInfo;
    if (!zep::platform::PathInfo(folder, &folderInfo).ok() ||
        folderInfo.kind != zep::platform::EntryKind::kFolder)
        return Fail(archive, "its folder " + folder + " does not exist");

    CCatFile cat;
    if (!OpenArchive(&cat, archive, true)) return kExitFailure;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& file = files[i];
        const std::string& name = names[i];
        // names[i] belongs to files[i], as the checking loop pushed exactly one name per file. The
        // first failure ends the run, and entries already reported as added are not taken out
        // again here.
        if (!cat.AppendFile(file, name, pack)) {
            const std::string why = cat.GetLastErrorMessage();
            return Fail(archive, "cannot add " + file + (why.empty() ? "" : ": " + why));
        }
        // A packed entry takes the packed name (.pck) when its extension calls for one.
        SInCatFile* entry = cat.FindData(name);
        if (!entry) entry = cat.FindData(cat.PckChangeExtension(name));
        // A true result from AppendFile is not enough: the entry must also be found in the index,
        // under either name, before it is reported as added.
        if (!entry) return Fail(archive, "could not add " + file + " (writing failed)");
        printf("added %s (%" PRId64 " bytes)\n", Str(entry->FileName).c_str(), entry->Size);
    }
    return kExitOk;
}

int RunCatRemove(const std::string& archive, const std::vector<std::string>& names) {
    CCatFile cat;
    if (!OpenArchive(&cat, archive, false)) return kExitFailure;
    // Every name must exist before any is removed. Later failures do not stop the loop; they are
    // counted and make the exit status a failure.
    for (const std::string& name : names)
        if (!cat.FindData(name))
            return Fail(archive, "holds no file '" + name + "'; nothing was removed");
    int failures = 0;
    for (const std::string& name : names) {
        if (cat.RemoveFile(name)) {
            printf("removed %s\n", name.c_str());
        } else {
            ++failures;
            // If the entry can still be found, the removal itself failed; otherwise the archive's
            // own error text is used.
            Report(archive, "cannot remove '" + name + "': " +
                                (cat.FindData(name) ? std::string("changing the archive failed")
                                                    : Str(cat.GetErrorString())));
        }
    }
    return failures ? kExitFailure : kExitOk;
}

int RunPck(bool pack, const std::string& in, const std::string& out) {
    std::vector<unsigned char> data;
    if (!ReadAll(in, &data)) return kExitFailure;
    if (!CheckOutputFolder(out)) return kExitFailure;
    // data() of an empty vector may be null, so empty input is passed as a pointer to this byte
    // with length 0.
    unsigned char empty = 0;
    unsigned char* bytes = data.empty() ? &empty : data.data();
    std::uint64_t size = 0;
    // Owns the buffer returned by either call and releases it with delete[]; a null result means
    // failure.
    std::unique_ptr<unsigned char[]> result;
    if (pack) {
        result.reset(PCKData(bytes, data.size(), &size));
        if (!result) return Fail(in, "cannot be packed");
    } else {
        // Tested separately so that input of another kind gets a different message from PCK data
        // that fails to unpack.
        if (!IsDataPCK(bytes, data.size())) return Fail(in, "is not PCK data");
        result.reset(UnPCKData(bytes, data.size(), &size));
        if (!result) return Fail(in, "PCK data is damaged and cannot be unpacked");
    }
    // The whole result appears under its name, or nothing does.
    if (!zep::WriteWholeFile(out, result.get(), size).ok()) return Fail(out, "cannot be written");
    return kExitOk;
}

}  // namespace zeptool
