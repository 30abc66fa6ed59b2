// The rules an installation follows for one entry (see InstallRules.h).

#include "InstallRules.h"

#include <lzma.h>

#include <cerrno>
#include <cstring>

#include "File.h"
#include "FilePlacement.h"
#include "PackageBlocks.h"
#include "SafeWrite.h"
#include "ZepFile.h"

namespace zep {

// Settles single questions of an installation and writes its entries. The functions share no state
// and can be called in any order; each answers from its arguments and what lies on the disk.
// MoveFailure looks at the source before the target, so when both reasons hold the missing copy is
// the one told. WriteEntryAt takes one of three paths, and on each the CRC is taken from the plain
// bytes themselves, so nothing written has to be read back.
Status MoveFailure(const std::string& from, const std::string& to, const Status& failed) {
    platform::EntryInfo info;
    if (platform::PathInfo(from, &info).code() == Status::Code::kNotFound)
        return Status::IOError(std::strerror(ENOENT));
    if (platform::PathInfo(to, &info).ok() && info.kind == platform::EntryKind::kFolder)
        return Status::IOError(std::strerror(EISDIR));
    return Status::IOError(failed.message());
}

bool AlwaysEnabled(CFile* file, bool patchPackage) {
    switch (file->GetFileType()) {
        case FILETYPE_UNINSTALL:
        case FILETYPE_README:
            return true;
        case FILETYPE_EXTRA:
            // The prefix includes its slash: "Extras\Maps" becomes "extras/maps" and matches,
            // while "ExtrasOld" does not.
            return file->GetDir().FindReplace("\\", "/").lower().rfind("extras/", 0) == 0;
        case FILETYPE_MOD:
            return patchPackage && !file->IsFakePatch();
        default:
            return false;
    }
}

bool InstalledCopyIsNewer(const CFile* entry, const String& path) {
    CFile copy;
    copy.SetFileType(entry->GetFileType());
    copy.SetFilename(path);
    // The version is read only once the copy passes the file check, and an equal version does not
    // count as newer.
    return copy.CheckValidFilePointer() && copy.ReadScriptVersion() > entry->GetScriptVersion();
}

bool EnabledPath(const CFile* installed, String* from, String* to) {
    const String path = installed->GetFilePointer();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    const String folder = path.substr(0, slash);
    const String lower = folder.lower();
    const size_t last = folder.rfind('/');
    // For "t/Disabled/a.xml" the folder is "t/Disabled", its last part compares as "disabled", and
    // the target is "t/" plus the entry's name.
    const String lastPart = last == std::string::npos ? lower : String(lower.substr(last + 1));
    if (lastPart.compare("disabled") != 0 && lower.find("/disabled/") == std::string::npos)
        return false;
    *from = path;
    *to = last == std::string::npos ? installed->GetName()
                                    : String(folder.substr(0, last)) + "/" + installed->GetName();
    return true;
}

Status WriteEntryAt(const EntryWrite& entry, platform::Native folder, const String& name,
                    const String& shown, bool* refusedLink, uint64_t* size, uint64_t* crc) {
    const CFile* file = entry.file;
    if (!entry.streams) {
        const size_t n = static_cast<size_t>(file->GetDataSize());
        *size = n;
        *crc = lzma_crc64(file->GetData(), n, 0);
        return WritePlacedAt(folder, name, shown, file->GetData(), n, entry.followLinks,
                             refusedLink);
    }
    *size = entry.stated;
    *crc = 0;
    // An archive place takes its bytes through a sink, so the CRC is folded in here piece by
    // piece. Each call continues from the previous value, which is why it has to start at 0.
    if (name.find("::") != std::string::npos)
        return WriteStreamPlacedAt(
            folder, name, shown, entry.stated,
            [&](const ByteSink& out) {
                return InflateExactly(file, entry.package, entry.stated,
                                      [crc, &out](const unsigned char* data, size_t n) {
                                          *crc = lzma_crc64(data, n, *crc);
                                          return out(data, n);
                                      });
            },
            entry.followLinks, refusedLink);
    // A plain file needs no such wrapper, as InflateInto is handed the CRC itself. A failed open
    // returns before anything is inflated.
    AtomicFileWriter writer;
    if (!writer.OpenAt(folder, name))
        return Status::IOError(shown + ": cannot create a file in its folder");
    return InflateInto(file, entry.package, entry.stated, true, &writer, shown, crc);
}

}  // namespace zep
