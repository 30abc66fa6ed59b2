// Where a carried file belongs in the game folder, and writing its bytes there: to a path
// on disk, below a chosen folder, or into a cat/dat archive for a path "archive::name".
// This sits above both the package (whose name and author fill a folder's variables) and
// the archive, which File.cpp knows neither of.

#include "FilePlacement.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "CatFile.h"
#include "File.h"
#include "IOUtil.h"
#include "Platform.h"
#include "SafeWrite.h"
#include "TextUtil.h"
#include "ZepFile.h"

namespace {

// Marks a place inside an archive: "archive path::name inside it".
constexpr const char kArchiveSeparator[] = "::";

// The bytes a write-out takes: those given, else the entry's own block. False, with the
// message, when there are none.
bool ChooseBytes(const CFile& file, const String& path, unsigned char** data, std::int64_t* size,
                 std::string* message) {
    if (!*data || *size <= 0) {
        *data = file.GetData();
        *size = file.GetDataSize();
    }
    if (*data && *size > 0) return true;
    *message = path + ": the entry holds no data to write";
    return false;
}

// Opens the archive `archivePath` (in the open folder `folder`, or by its path when `folder`
// is -1), making it when missing, and lets `add` add to it.
zep::Status ChangeArchive(zep::platform::Native folder, const String& archivePath, bool followLinks,
                          bool* refusedLink, const std::function<bool(CCatFile& cat)>& add) {
    CCatFile cat;
    cat.SetFollowLinks(followLinks);
    const int opened = folder != zep::platform::kNone
                           ? cat.OpenIn(folder, archivePath, CATREAD_INDEX, true)
                           : cat.Open(archivePath, CATREAD_INDEX, true);
    const bool added = (opened == CATERR_NONE || opened == CATERR_CREATED) && add(cat);
    *refusedLink = cat.RefusedLink();
    if (added) return zep::Status::OK();
    return *refusedLink ? zep::Status::Refused(cat.GetLastErrorMessage())
                        : zep::Status::IOError(cat.GetLastErrorMessage());
}

// Adds the bytes to the archive `archivePath` as the entry `inner`.
zep::Status AddToArchive(zep::platform::Native folder, const String& archivePath,
                         const String& inner, const unsigned char* data, size_t size,
                         bool followLinks, bool* refusedLink) {
    return ChangeArchive(folder, archivePath, followLinks, refusedLink, [&](CCatFile& cat) {
        return cat.AppendData(const_cast<unsigned char*>(data), static_cast<std::uint64_t>(size),
                              inner, true);
    });
}

// Replaces "$scriptname" and "$scriptauthor" (case-sensitive) in one pass, so text that a
// replacement inserts is never searched again.
String SubstituteScriptVars(const String& dir, CBaseFile* package) {
    static const std::string kName = "$scriptname";
    static const std::string kAuthor = "$scriptauthor";
    if (dir.find('$') == std::string::npos) return dir;
    const std::string name = package->GetNameValidFile();
    const std::string author = package->GetAuthor();
    std::string out;
    size_t pos = 0;
    while (pos < dir.size()) {
        if (dir.compare(pos, kName.size(), kName) == 0) {
            out += name;
            pos += kName.size();
        } else if (dir.compare(pos, kAuthor.size(), kAuthor) == 0) {
            out += author;
            pos += kAuthor.size();
        } else {
            out += dir[pos++];
        }
    }
    return out;
}

// Folder of each file type that has one of its own when the entry names none.
String DefaultFolder(int type, CBaseFile* package) {
    switch (type) {
        case FILETYPE_SCRIPT:
            return "Scripts";
        case FILETYPE_TEXT:
            return "T";
        case FILETYPE_README: {
            // A package whose name keeps no character for a folder has its readmes in
            // Readme itself.
            const String name = package ? package->GetNameValidFile() : String();
            return name.empty() ? String("Readme") : String("Readme/") + name;
        }
        case FILETYPE_MAP:
            return "Maps";
        case FILETYPE_MOD:
            return "Mods";
        case FILETYPE_UNINSTALL:
            return "Uninstall";
        case FILETYPE_SOUND:
            return "Soundtrack";
        case FILETYPE_EXTRA:
            return "Extras";
        case FILETYPE_SCREEN:
            return "loadscr";
        case FILETYPE_MISSION:
            return "Director";
        default:
            return "";
    }
}

String PatchName(int number, const char* ext) {
    char name[32];
    snprintf(name, sizeof(name), "%02d.%s", number, ext);
    return name;
}

bool OpensForUpdate(const String& path) {
    return static_cast<bool>(zep::FileHandle::Open(path, "rb+"));
}

}  // namespace

// Gives the package's fake-patch cat files the next free patch numbers of the game folder,
// and the first fake-patch dat file each number in turn (it stays the first such file).
void zep::NumberFakePatches(CLinkList<CFile>& files, const String& prefix) {
    int number = 1;
    while (number < 99 && OpensForUpdate(prefix + PatchName(number, "cat"))) ++number;
    CFile* dat = nullptr;
    for (CListNode<CFile>* node = files.Front(); node && !dat; node = node->next)
        if (node->data->IsFakePatch() && node->data->CheckFileExt("dat")) dat = node->data;
    for (CListNode<CFile>* node = files.Front(); node; node = node->next) {
        CFile* cat = node->data;
        if (!cat->IsFakePatch() || !cat->CheckFileExt("cat")) continue;
        if (dat) dat->SetName(PatchName(number, "dat"));
        cat->SetName(PatchName(number, "cat"));
        ++number;
    }
}

zep::Status zep::WritePlacedAt(zep::platform::Native folder, const String& name,
                               const String& shown, const unsigned char* data, size_t size,
                               bool followLinks, bool* refusedLink) {
    *refusedLink = false;
    const size_t archive = name.find(kArchiveSeparator);
    if (archive != std::string::npos)
        return AddToArchive(folder, shown.substr(0, shown.find(kArchiveSeparator)),
                            name.substr(archive + 2), data, size, followLinks, refusedLink);
    // The whole file appears under its name, or what was there stays; a link in its place
    // is replaced by the file, never written through.
    return WriteWholeFileAt(folder, name, shown, data, size);
}

zep::Status zep::WriteStreamPlacedAt(zep::platform::Native folder, const String& name,
                                     const String& shown, uint64_t size,
                                     const std::function<Status(const ByteSink& out)>& write,
                                     bool followLinks, bool* refusedLink) {
    *refusedLink = false;
    const size_t archive = name.find(kArchiveSeparator);
    if (archive == std::string::npos)
        return Status::InvalidArgument(shown + ": not a place inside an archive");
    Status wrote = Status::OK();
    const Status added =
        ChangeArchive(folder, shown.substr(0, shown.find(kArchiveSeparator)), followLinks,
                      refusedLink, [&](CCatFile& cat) {
                          return cat.AppendStream(
                              name.substr(archive + 2), size,
                              [&](const ByteSink& out) { return (wrote = write(out)).ok(); }, true);
                      });
    // The archive stays as it was either way; damaged bytes are told apart from a failure
    // to write them.
    return !added.ok() && wrote.code() == Status::Code::kCorruption ? wrote : added;
}

// ---------------------------------------------------------------------------------------
// Placement in the game folder

bool CFile::IsFakePatch() const {
    if (m_iFileType != FILETYPE_MOD) return false;
    if (String(m_sName.substr(0, m_sName.find('.'))).ToInt() != 0) return true;
    return String(m_sName.substr(0, 10)) == "FakePatch_";
}

String CFile::GetDirectory(CBaseFile* package) const {
    if (IsFakePatch()) return "";
    if (m_iFileType == FILETYPE_MOD && m_sDir == "Patch") return "Mods/Patch";
    if (!m_sDir.empty() && m_iFileType != FILETYPE_README) {
        String dir = zep::ToForwardSlashes(m_sDir);
        if (package) dir = SubstituteScriptVars(dir, package);
        return dir;
    }
    return DefaultFolder(m_iFileType, package);
}

String CFile::GetNameDirectory(CBaseFile* package) const {
    String path = zep::ToForwardSlashes(GetDirectory(package));
    // A folder given with a "/" at its end names the same folder.
    if (!path.empty() && path.back() != '/') path += "/";
    path += m_sName;
    return zep::ToForwardSlashes(path);
}

String CFile::GetFullFileToDir(String base, bool withDir, CBaseFile* package) const {
    String path = base;
    if (withDir) {
        String dir = GetDirectory(package);
        if (!dir.empty()) {
            if (!path.empty()) path += "/";
            path += dir;
        }
    }
    if (!path.empty()) path += "/";
    path += m_sName;
    return zep::ToForwardSlashes(path);
}

// ---------------------------------------------------------------------------------------
// Writing out

bool CFile::WriteToFile(String path, unsigned char* data, std::int64_t size) {
    m_bRefusedLink = false;
    if (!ChooseBytes(*this, path, &data, &size, &m_sLastErrorMessage)) return false;

    const size_t archive = path.find(kArchiveSeparator);
    zep::Status written;
    if (archive != std::string::npos) {
        written = AddToArchive(-1, path.substr(0, archive), path.substr(archive + 2), data,
                               static_cast<size_t>(size), false, &m_bRefusedLink);
    } else {
        // The whole file appears under its name, or what was there stays.
        written = zep::WriteWholeFile(zep::ToForwardSlashes(path), data, static_cast<size_t>(size));
    }
    m_sLastErrorMessage = written.message();
    return written.ok();
}

bool CFile::WriteToDir(String& base, CBaseFile* package, bool withDir, String extra,
                       unsigned char* data, std::int64_t size) {
    m_bRefusedLink = false;
    const bool follow = package && package->GetFollowLinks();
    // The part below the base folder comes from the package: it must stay inside it.
    String relative = withDir ? GetNameDirectory(package) : zep::ToForwardSlashes(m_sName);
    if (!extra.empty()) {
        if (!relative.empty()) relative += "/";
        relative += extra;
    }
    String path;
    if (m_sName.empty() || !zep::IsSafeTarget(relative) || !zep::SafeJoin(base, relative, &path)) {
        m_sLastErrorMessage = zep::Escaped(relative) + ": the place leads outside " + base;
        return false;
    }

    // For a target inside an archive the folder to make is the archive's. The folders are
    // made one by one below `base`, and a symbolic link among them that leads outside it
    // is refused.
    const size_t archive = relative.find(kArchiveSeparator);
    const std::string onDisk = zep::ToForwardSlashes<std::string>(relative.substr(0, archive));
    const size_t slash = onDisk.rfind('/');
    const std::string below = slash == std::string::npos ? std::string() : onDisk.substr(0, slash);
    zep::platform::Folder folder;
    if (const zep::Status opened = zep::OpenFolderBeneath(base, below, follow, &folder);
        !opened.ok()) {
        const size_t end = path.substr(0, path.find(kArchiveSeparator)).rfind('/');
        m_sLastErrorMessage =
            opened.code() == zep::Status::Code::kIOError && end != std::string::npos
                ? path.substr(0, end) + ": the folder cannot be made"
                : opened.message();
        m_bRefusedLink = opened.code() == zep::Status::Code::kRefused;
        return false;
    }
    if (!ChooseBytes(*this, path, &data, &size, &m_sLastErrorMessage)) return false;

    // Written through the folder that was checked, not by the path again.
    String name = slash == std::string::npos ? onDisk : onDisk.substr(slash + 1);
    if (archive != std::string::npos) name += relative.substr(archive);
    const zep::Status written = zep::WritePlacedAt(
        folder.get(), name, path, data, static_cast<size_t>(size), follow, &m_bRefusedLink);
    m_sLastErrorMessage = written.message();
    return written.ok();
}

bool CFile::UncompressToFile(String dir, CBaseFile* package, bool withDir,
                             CProgressInfo* progress) {
    // Uncompressing straight into a file is not available.
    (void)dir;
    (void)package;
    (void)withDir;
    (void)progress;
    return false;
}

bool CFile::WriteFilePointer(unsigned char* data, std::int64_t size) {
    return WriteToFile(GetFilePointer(), data, size);
}
