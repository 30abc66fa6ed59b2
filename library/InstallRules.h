// The rules an installation follows for one entry, apart from the order it follows them
// in (Install.cpp): which entries stay enabled in a disabled install, whether the copy
// installed at a place is a newer script, where a disabled copy goes when it is enabled,
// how a move that failed is told, and how an entry's bytes are written and counted.
#ifndef ZEP_LIBRARY_INSTALLRULES_H
#define ZEP_LIBRARY_INSTALLRULES_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "Platform.h"
#include "Status.h"
#include "XString.h"

class CFile;

namespace zep {

// Whether an entry goes in enabled when the package is installed disabled.
bool AlwaysEnabled(CFile* file, bool patchPackage);
// Whether the game folder holds a script at `path` with a higher version than `entry`.
bool InstalledCopyIsNewer(const CFile* entry, const String& path);
// Where an installed copy in a "Disabled" folder goes when it is enabled: one folder up.
// False when it is not in such a folder.
bool EnabledPath(const CFile* installed, String* from, String* to);
// Why a file could not be moved from `from` to `to`. A copy that is gone and a folder in
// the way are told alike on every system (Windows says only that the file is not found or
// that access is denied); anything else in the system's words.
Status MoveFailure(const std::string& from, const std::string& to, const Status& failed);

// An entry to write: its plain bytes in memory, or (`streams`) its zlib block inflated
// piece by piece from what it holds or from the open package file `package`, to exactly
// `stated` bytes.
struct EntryWrite {
    const CFile* file;
    FILE* package;
    bool streams;
    uint64_t stated;
    bool followLinks;
};
// Writes the entry to `name` in the open folder `folder` (a file through a temporary, or
// an archive place "a.cat::inner", whose data file a streamed entry is appended to);
// messages name it `shown`. `size` and `crc` get the size and CRC-64 (LZMA's) of the
// plain bytes, counted on the way and never read back.
Status WriteEntryAt(const EntryWrite& entry, platform::Native folder, const String& name,
                    const String& shown, bool* refusedLink, uint64_t* size, uint64_t* crc);

}  // namespace zep

#endif  // ZEP_LIBRARY_INSTALLRULES_H
