// unpack and create: a package as a folder of its files with a manifest, and back.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "Commands.h"
#include "Console.h"
#include "FsPath.h"
#include "IOUtil.h"
#include "Manifest.h"
#include "MultiZepFile.h"
#include "PlatformStreams.h"
#include "SafeWrite.h"
#include "Verify.h"
#include "ZepFile.h"

namespace zeptool {
namespace {

namespace fs = std::filesystem;

// Makes the one folder `path` (UTF-8) with the default rights; false when it exists
// already or cannot be made, `why` telling which.
bool MakeFolder(const std::string& path, std::error_code* why) {
    std::error_code ec;
    if (fs::create_directory(FsPath(path), ec)) return true;
    *why = ec ? ec : std::make_error_code(std::errc::file_exists);
    return false;
}

std::string Join(const std::string& dir, const std::string& relative) {
    return dir.empty() || dir.back() == '/' ? dir + relative : dir + "/" + relative;
}

std::string Lower(const std::string& s) {
    return String(s).lower();
}

// The paths below an unpack folder that are taken, so that no two files land on one
// path and no file stands where another one needs a folder. Compared without case, so
// that the folder can be copied to a system that ignores it.
class PathClaims {
  public:
    bool Free(const std::string& path) const {
        const std::string key = Lower(path);
        if (m_files.count(key) || m_dirs.count(key)) return false;
        for (size_t slash = key.find('/'); slash != std::string::npos;
             slash = key.find('/', slash + 1))
            if (m_files.count(key.substr(0, slash))) return false;
        return true;
    }

    void Claim(const std::string& path) {
        const std::string key = Lower(path);
        m_files.insert(key);
        for (size_t slash = key.find('/'); slash != std::string::npos;
             slash = key.find('/', slash + 1))
            m_dirs.insert(key.substr(0, slash));
    }

    // `path` when it is free, else the first free "duplicates/N/path".
    std::string ClaimPlace(const std::string& path) {
        std::string chosen = path;
        for (int n = 2; !Free(chosen); ++n) chosen = "duplicates/" + std::to_string(n) + "/" + path;
        Claim(chosen);
        return chosen;
    }

  private:
    std::set<std::string> m_files;
    std::set<std::string> m_dirs;
};

// Writes `size` bytes as the file `relative` below `root`, making its folders; the library
// writes it whole through a temporary and never through a symbolic link.
bool WriteBytes(const std::string& root, const std::string& relative, const void* data, size_t size,
                std::string* error) {
    const zep::Status written = zep::WriteWholeFileBeneath(root, relative, data, size, false);
    if (!written.ok()) *error = written.message();
    return written.ok();
}

// Writes an entry's data, uncompressed, as `relative` below `root`; the entry lets go of
// its block.
bool WriteEntry(CFile* f, const std::string& root, const std::string& relative, int* scriptVersion,
                std::string* error) {
    std::int64_t size = 0;
    unsigned char* plain = f->GetDataSize() > 0 ? f->UncompressData(&size, nullptr) : nullptr;
    // A plain entry hands out its own block; anything else is a copy for us to release.
    std::unique_ptr<unsigned char[]> owned(plain != f->GetData() ? plain : nullptr);
    if (!plain && f->GetDataSize() > 0) {
        *error = std::string(f->GetNameDirectory(nullptr)) + ": its data cannot be decompressed";
        return false;
    }
    if (scriptVersion && plain) *scriptVersion = ReadScriptVersionFromData(plain, size);
    const bool ok = WriteBytes(root, relative, plain, plain ? static_cast<size_t>(size) : 0, error);
    owned.reset();
    f->DeleteData();
    return ok;
}

// The icon's file name: its extension when that is a plain one.
std::string IconName(const std::string& ext, int n) {
    bool plain = !ext.empty() && ext.size() <= 16;
    for (char c : ext) plain = plain && (isalnum(static_cast<unsigned char>(c)) || c == '_');
    const std::string base = n == 1 ? "icon" : "icon-" + std::to_string(n);
    return plain ? base + "." + ext : base;
}

// Writes every carried file of `package` (its data loaded) below `root` by its place in
// the game folder, the icon beside them, and the manifest. Counts the files written.
bool UnpackPackage(CZepFile& package, const std::string& root, ConsoleProgress* progress,
                   int* count, std::string* error) {
    PackageManifest m;
    m.values = ValuesOf(package);
    m.compress = package.GetDataCompression() != COMPRESS_NONE;
    m.isSigned = package.UpdateSigned();

    PathClaims claims;
    claims.Claim(kPackageManifest);
    for (CListNode<CFile>* n = package.GetFiles()->Front(); n; n = n->next) {
        CFile* f = n->data;
        const std::string place = f->GetNameDirectory(&package);
        std::string normal;
        if (!zep::NormalRelativePath(place, &normal)) {
            *error =
                "refusing to unpack '" + Shown(place) + "': " + WhyRefused(place, "the folder");
            return false;
        }
        if (progress) progress->Step(normal);
        FileEntry entry = FileOf(f, &package);
        entry.file = claims.ClaimPlace(normal);
        const bool script = entry.type == FILETYPE_SCRIPT || entry.type == FILETYPE_UNINSTALL;
        if (!WriteEntry(f, root, entry.file, script ? &entry.scriptVersion : nullptr, error))
            return false;
        m.files.push_back(entry);
        ++*count;
    }
    if (CFile* icon = package.GetIcon()) {
        m.iconExtension = package.GetIconExt();
        m.iconSize = icon->GetUncompressedSize();
        std::string name = IconName(m.iconExtension, 1);
        for (int n = 2; !claims.Free(name); ++n) name = IconName(m.iconExtension, n);
        claims.Claim(name);
        if (!WriteEntry(icon, root, name, nullptr, error)) return false;
        m.iconFile = name;
    }
    const std::string text = PackageManifestText(m);
    return WriteBytes(root, kPackageManifest, text.data(), text.size(), error);
}

// The folder of a multi-package's part: its file name without ".zep", made unique.
std::string PartFolder(const std::string& fileName, std::set<std::string>* used) {
    std::string base;
    for (char c : fileName)
        base += (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
    if (base.size() > 4 && Lower(base.substr(base.size() - 4)) == ".zep")
        base.resize(base.size() - 4);
    if (base.empty() || base == "." || base == "..") base = "part";
    std::string folder = base;
    for (int n = 2; used->count(Lower(folder)) || Lower(folder) == kMultiManifest; ++n)
        folder = base + "-" + std::to_string(n);
    used->insert(Lower(folder));
    return folder;
}

// Reads one part of a multi-package with all its data. Its bytes are read whole first,
// so that a part that is no complete package (empty, cut short) is told apart.
bool ReadPart(CMultiZepFile& multi, SMultiZepFile* entry, CZepFile* package) {
    if (entry->Size <= 0 || !multi.ReadFileToMemory(entry) || !entry->Data) return false;
    zep::FileHandle stream(zep::platform::OpenUnnamedTemporary());
    const bool ok = stream &&
                    zep::WriteAll(stream.get(), entry->Data, static_cast<size_t>(entry->Size)) &&
                    fflush(stream.get()) == 0 && fseek(stream.get(), 0, SEEK_SET) == 0 &&
                    package->ReadFile(stream.get(), 0, nullptr);
    delete[] entry->Data;
    entry->Data = nullptr;
    return ok;
}

bool UnpackMulti(const std::string& path, const std::string& root, int* count, std::string* error) {
    CMultiZepFile multi;
    if (!multi.ReadFile(path, false)) {
        *error = "cannot be read as a multi-package";
        return false;
    }
    if (multi.GetFiles()->empty()) {
        *error = "holds no packages";
        return false;
    }
    MultiManifest m;
    m.name = multi.GetName();
    m.allowSelection = multi.GetAllowSelection();
    std::set<std::string> folders;
    ConsoleProgress progress(multi.GetFiles()->size());
    for (CListNode<SMultiZepFile>* n = multi.GetFiles()->Front(); n; n = n->next) {
        SMultiZepFile* e = n->data;
        progress.Step(std::string(e->FileName));
        CZepFile package;
        if (!ReadPart(multi, e, &package)) {
            *error = "its package '" + std::string(e->FileName) + "' cannot be read";
            return false;
        }
        MultiPart part;
        part.folder = PartFolder(e->FileName, &folders);
        part.file = e->FileName;
        part.selected = e->Selected;
        part.packageName = e->PackageName;
        part.author = e->Author;
        part.version = e->Version;
        const std::string partRoot = Join(root, part.folder);
        if (std::error_code why; !MakeFolder(partRoot, &why)) {
            *error = partRoot + ": cannot be made (" + why.message() + ")";
            return false;
        }
        std::string partError;
        if (!UnpackPackage(package, partRoot, nullptr, count, &partError)) {
            *error = std::string(e->FileName) + ": " + partError;
            return false;
        }
        m.parts.push_back(part);
    }
    progress.Finish();
    const std::string text = MultiManifestText(m);
    return WriteBytes(root, kMultiManifest, text.data(), text.size(), error);
}

// Where an unpack writes, so that a failed one leaves nothing behind. A new target is
// written as a folder beside it that takes the target's name once complete; an empty
// folder that exists already (perhaps the working folder) is written into directly and
// emptied again on failure.
class UnpackFolder {
  public:
    ~UnpackFolder() {
        if (m_path.empty()) return;
        std::error_code ec;
        if (!m_existing) {
            fs::remove_all(FsPath(m_path), ec);
            return;
        }
        for (const auto& entry : fs::directory_iterator(FsPath(m_path), ec))
            fs::remove_all(entry.path(), ec);
    }

    bool Make(const std::string& target, bool existing, std::string* error) {
        m_existing = existing;
        if (existing) {
            m_path = target;
            return true;
        }
        std::error_code why;
        for (int n = 1; n < 1000; ++n) {
            std::string path = target + ".unpacking";
            if (n > 1) path += "-" + std::to_string(n);
            if (MakeFolder(path, &why)) {
                m_path = path;
                return true;
            }
            if (why != std::errc::file_exists) break;
        }
        *error = "cannot make a folder beside it (" + why.message() + ")";
        return false;
    }

    bool Commit(const std::string& target, std::string* error) {
        if (!m_existing) {
            if (const zep::Status moved = zep::platform::Replace(m_path, target); !moved.ok()) {
                *error = "cannot be made (" + moved.message() + ")";
                return false;
            }
        }
        m_path.clear();
        return true;
    }

    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
    bool m_existing = false;
};

// Whether the file is intact, as verify finds it: the reader passes over a section that
// does not decode, and data stored plain has no check of its own. A part's file name is
// not used as a path here (unpack names the part's folder itself), so a name that split
// would refuse to write is no problem.
bool Intact(const std::string& path, FileKind kind) {
    VerifyResult result = VerifyFile(path, kind, nullptr);
    std::erase_if(result.problems, [kind](const std::string& problem) {
        return kind == FileKind::kMulti &&
               problem.ends_with("package file name is not a plain file name");
    });
    for (const std::string& problem : result.problems) Report(path, problem);
    if (result.problems.empty()) return true;
    Report(path, "damaged; run 'zeptool verify' for details, nothing was written");
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// unpack

int RunUnpack(const std::string& path, const std::string& dirArg) {
    FileKind kind;
    if (!Classify(path, &kind)) return kExitFailure;

    std::string dir = String(dirArg).FindReplace("\\", "/");
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(FsPath(dir), ec);
    const bool existing = fs::exists(status);
    if (existing) {
        if (!fs::is_directory(status))
            return Fail(dir, "exists and is not a folder; unpack into a new folder");
        if (!fs::is_empty(FsPath(dir), ec))
            return Fail(dir, "exists and is not empty; unpack into a new folder");
    }
    if (!Intact(path, kind)) return kExitFailure;
    std::string target = Utf8Of(fs::absolute(FsPath(dir), ec).lexically_normal());
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    fs::create_directories(FsPath(target).parent_path(), ec);

    UnpackFolder staging;
    std::string error;
    if (!staging.Make(target, existing, &error)) return Fail(dir, error);
    int count = 0;
    // Files are synced and renamed together at the end, not one sync per file.
    zep::CommitBatch batch;
    std::optional<zep::CommitBatch::Use> useBatch(&batch);
    if (kind == FileKind::kPackage) {
        CZepFile package;
        if (!package.ReadFile(path, 0, nullptr))
            return Fail(path, "cannot be read; nothing was written");
        ConsoleProgress progress(package.GetFiles()->size());
        const bool ok = UnpackPackage(package, staging.Path(), &progress, &count, &error);
        progress.Finish();
        if (!ok) return Fail(path, error + "; nothing was written");
    } else if (!UnpackMulti(path, staging.Path(), &count, &error)) {
        return Fail(path, error + "; nothing was written");
    }
    useBatch.reset();
    if (!batch.Finish())
        return Fail(dir, "the unpacked files cannot be written; nothing was written");
    if (!staging.Commit(target, &error)) return Fail(dir, error);
    printf("%s: unpacked into %s (%d %s and %s)\n", path.c_str(), dir.c_str(), count,
           count == 1 ? "file" : "files",
           kind == FileKind::kPackage ? kPackageManifest : "a folder per package");
    return kExitOk;
}

// ---------------------------------------------------------------------------
// create

int RunCreate(const CreateOptions& options) {
    std::error_code ec;
    const std::string& dir = options.dir;
    if (!fs::is_directory(FsPath(dir), ec))
        return Fail(dir, fs::exists(FsPath(dir), ec) ? "is not a folder" : "no such folder");
    const std::string packagePath = Join(dir, kPackageManifest);
    const std::string multiPath = Join(dir, kMultiManifest);
    const bool single = fs::exists(FsPath(packagePath), ec);
    const bool multiple = fs::exists(FsPath(multiPath), ec);
    if (single && multiple)
        return Fail(dir, std::string("holds both ") + kPackageManifest + " and " + kMultiManifest +
                             "; keep the one to build");
    if (!single && !multiple)
        return Fail(dir, std::string("holds no ") + kPackageManifest + " (nor " + kMultiManifest +
                             "); 'zeptool create --help' shows one");

    const std::string& out = options.out;
    if (fs::is_directory(FsPath(out), ec)) return Fail(out, "is a folder");
    if (fs::exists(FsPath(out), ec) && !options.force)
        return Fail(out, "exists already (use --force to replace it)");
    if (!CheckOutputFolder(out)) return kExitFailure;

    const std::string manifestPath = multiple ? multiPath : packagePath;
    std::string text, error;
    if (const zep::Status read = zep::ReadWholeFile(manifestPath, &text); !read.ok())
        return Fail(dir, read.message());

    if (single) {
        PackageManifest manifest;
        CZepFile package;
        if (!ParsePackageManifest(text, &manifest, &error) ||
            !BuildPackage(manifest, dir, &package, &error))
            return Fail(packagePath, error);
        ConsoleProgress progress(package.GetFiles()->size(), &package);
        // The library writes through a temporary that replaces the target only when complete.
        const bool ok = package.WriteFile(out, &progress);
        progress.Finish();
        if (!ok) return Fail(out, "cannot be written");
        printf("%s: package \"%s\" with %d %s\n", out.c_str(),
               std::string(package.GetName()).c_str(), package.GetFiles()->size(),
               package.GetFiles()->size() == 1 ? "file" : "files");
        return kExitOk;
    }

    MultiManifest manifest;
    CMultiZepFile multi;
    std::string errorFile = multiPath;
    if (!ParseMultiManifest(text, &manifest, &error) ||
        !BuildMulti(manifest, dir, &multi, &errorFile, &error))
        return Fail(errorFile, error);
    if (!multi.WriteFile(out)) return Fail(out, "cannot be written");
    printf("%s: multi-package with %d %s\n", out.c_str(), multi.GetFiles()->size(),
           multi.GetFiles()->size() == 1 ? "package" : "packages");
    return kExitOk;
}

}  // namespace zeptool
