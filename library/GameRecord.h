// The record of a game folder: which packages are installed, and for every place they
// wrote (a file below the game folder, or "archive.cat::name" inside an archive) the
// stack of what lies there, bottom first: the original (what was there before any
// recorded install, or nothing), then one layer per package copy. The top of a stack is
// what is on disk; every layer below it, and the original, is kept in the record folder.
//
//   GAME/.zeptool/installed.json   the record (JSON, format 2; format 1 is read and upgraded)
//   GAME/.zeptool/kept/            bytes of originals and covered layers, one file each
//   GAME/.zeptool/journal          the command in flight (see GameJournal.h)
//   GAME/.zeptool/trash/           what a command in flight took away, until it commits
#ifndef ZEP_LIBRARY_GAMERECORD_H
#define ZEP_LIBRARY_GAMERECORD_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Status.h"

namespace zep {

// One copy of a file that packages put at a place.
struct Layer {
    std::vector<int> holders;  // ids of the packages that hold it; the first one wrote it
    // The entry as the package gave it: what a later install compares against.
    int type = 0;
    std::string dir;
    std::string name;
    int scriptVersion = 0;
    long long time = 0;
    // The plain bytes written: a changed file on disk shows as another size or check.
    uint64_t size = 0;
    std::string crc;  // CRC-64 in hex; empty when not known (records of format 1)
    // Where its bytes are kept while another layer covers it (below the record folder);
    // empty on top, where they are on disk.
    std::string kept;
    // For a kept entry of an archive: the name it was stored under (packed or not).
    std::string entry;

    bool HeldBy(int id) const;
};

struct PlaceStack {
    // Where the original's bytes are kept; empty when nothing was there. For an archive
    // entry, `originalEntry` is the name it was stored under.
    std::string original;
    std::string originalEntry;
    std::vector<Layer> layers;  // bottom first; never empty in a saved record

    // The index of the highest layer package `id` holds (layers.size() when none).
    size_t LayerOf(int id) const;
};

struct RecordedPackage {
    int id = 0;
    std::string name;
    std::string author;
    std::string version;
    bool enabled = true;
};

struct GameRecord {
    long long transaction = 0;  // the last command that committed
    int nextId = 1;
    std::vector<RecordedPackage> packages;  // in the order they were installed
    std::map<std::string, PlaceStack> places;
    std::set<std::string> folders;   // folders below the game folder that installs made
    std::set<std::string> archives;  // archives (their .cat paths) that installs made
    // Places whose original could not be put back when their last layer went, its kept copy
    // being gone: what it was ("the original"), for check to report until a package is
    // installed there again.
    std::map<std::string, std::string> lost;

    RecordedPackage* Find(const std::string& name);
    RecordedPackage* FindId(int id);
    const RecordedPackage* FindId(int id) const;
    // The places where a package holds a layer, sorted.
    std::vector<std::string> PlacesOf(int id) const;
    // Whether the stacks keep the rules a saved record relies on (GameJournal.h, S1, S2):
    // no stack is empty, every layer is held by recorded packages, and no two kept copies
    // share a name. Checked (an assert) before each commit.
    bool HoldsTogether() const;
};

// Reads a record's text; `where` names the file in messages. Format 1 records are
// upgraded: each file becomes a place with one layer held by the packages that listed it
// and no original (format 1 kept none); its check is left empty.
Status ParseRecord(const std::string& text, const std::string& where, GameRecord* record);
std::string RecordToJson(const GameRecord& record);

// Whether a place (or a path that names no archive entry) taken from a record or journal
// stays inside the game folder: the library's path rule for targets, "/"-separated, with
// no "." part.
bool IsRecordPath(const std::string& path);
bool IsRecordPlace(const std::string& place);

// Whether a place lies in a Disabled folder, and the same place one folder up; the place
// of a file in the Disabled folder of its folder.
bool InDisabledFolder(const std::string& place);
std::string EnabledPlace(const std::string& place);
std::string DisabledPlace(const std::string& place);
// Whether a file stays where it is when its package is disabled (as an install disabled
// leaves it): readmes, uninstall scripts, extras in Extras/, the mods of Mods/Patch.
bool StaysEnabled(const Layer& layer, const std::string& place);

}  // namespace zep

#endif  // ZEP_LIBRARY_GAMERECORD_H
