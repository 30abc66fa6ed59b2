// What a command on a game folder is asked (its options) and what it reports it did at
// each place (GameFolder.h).
#ifndef ZEP_LIBRARY_GAMECHANGE_H
#define ZEP_LIBRARY_GAMECHANGE_H

#include <string>

namespace zep {

// What a command did, or would do, at one place (below the game folder).
struct GameChange {
    enum class Kind {
        kInstalled,     // the package's file was written
        kKeptNewer,     // the installed copy is newer: it stays, and the package shares it
        kEnabledNewer,  // that newer copy came out of its Disabled folder
        kCovered,       // what lay there is kept below the new file (`note`: whose)
        kRemoved,       // the package's file went
        kRestored,      // what lay below came back (`note`: whose, or "the original")
        kShared,        // another package holds the file: it stays
        kMoved,         // moved into or out of a Disabled folder (`note`: the new place)
        kUserChanged,   // changed since it was written: kept as `note`
        kLost,          // what lay below cannot come back: its kept copy is gone (`note`: whose)
    };
    Kind kind;
    std::string place;
    std::string note;
};

struct GameOptions {
    bool dryRun = false;       // only tell what would change
    bool followLinks = false;  // follow folder links in the game folder that lead outside it
    bool enabled = true;       // install into the Disabled folders when false
};

}  // namespace zep

#endif  // ZEP_LIBRARY_GAMECHANGE_H
