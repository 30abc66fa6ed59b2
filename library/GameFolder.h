// A game folder with packages installed into it, as a stack of layers that can be taken
// off again.
//
// Every place a package writes (a file below the game folder) has a stack: what was there
// before any recorded install (the original, or nothing), then one layer per package copy,
// in the order they were written. What is on disk is the top. Before a file is covered,
// it is moved (renamed, never copied) into the record folder GAME/.zeptool; taking a
// package out puts back what lies below its layer, so that installing and uninstalling,
// in any order, never loses a file: neither the game's own, nor one made by hand, nor a
// file the user changed after it was installed (that one is kept beside as
// NAME.user-changed instead of being removed).
//
// Each command is one transaction: a journal is written before the first change, and a
// command that was killed is rolled back by the next command on the folder (or Repair),
// so that every file is as before it. A refused command changes nothing, the record
// folder included. Commands on one game folder wait for each other (a lock on the folder).
//
// The installation rules of CBaseFile::InstallFiles stay as they are (a newer installed
// script is kept and shared, Disabled folders, numbered patches, archives); the stacks
// record what they did. A place inside a cat/dat archive ("01.cat::scripts/a.xml") is an
// entry: what it replaces is copied out of the archive and put back in when it goes.
#ifndef ZEP_LIBRARY_GAMEFOLDER_H
#define ZEP_LIBRARY_GAMEFOLDER_H

#include <string>
#include <vector>

#include "GameChange.h"
#include "ProgressInfo.h"

class CBaseFile;

namespace zep {

// What a command that only reads says of a command that was interrupted: it leaves it as
// it is, and the next change (or Repair) rolls it back.
constexpr const char kInterruptedNote[] =
    "an interrupted change will be undone by the next change, or by 'repair'";

// One installed package and the places it holds.
struct InstalledPackage {
    std::string name;
    std::string author;
    std::string version;
    bool enabled = true;
    struct File {
        std::string place;
        bool shared = false;                 // another package holds the same copy
        bool onTop = true;                   // on disk (not covered)
        std::vector<std::string> covers;     // what its copy lies on, nearest first ("original")
        std::vector<std::string> coveredBy;  // packages whose copies lie on it, nearest first
        // What an install compares against.
        int type = 0;
        std::string dir;
        std::string name;
        int scriptVersion = 0;
        long long time = 0;
    };
    std::vector<File> files;
};

// A place with more than one layer: the packages from the top down, and whether an
// original lies at the bottom.
struct GameConflict {
    std::string place;
    std::vector<std::vector<std::string>> layers;  // top first; each the names holding it
    bool original = false;
};

// A difference between the game folder and its record.
struct GameFinding {
    enum class Kind {
        kMissing,      // the top copy is not on disk
        kChanged,      // it is, with other bytes than were written
        kKeptMissing,  // a kept copy (a covered layer or an original) is gone
        kInterrupted,  // a command was interrupted (the next change rolls it back)
    };
    Kind kind;
    std::string place;
    std::string note;
};

class GameFolder {
  public:
    // The game folder by its path ("\" is taken as "/").
    explicit GameFolder(std::string game);

    // Installs a package read from a file (at any depth: blocks are read as needed).
    // False when refused or failed, with nothing changed; the message says why, and
    // GetInstallError() the code InstallFiles would have set (4, 5, 6; 0 for a refusal of
    // the record or the folder).
    bool Install(CBaseFile* package, const GameOptions& options, CProgressInfo* progress,
                 std::vector<GameChange>* changes);
    // Takes a package out: every layer it holds goes, and what lies below comes back.
    bool Uninstall(const std::string& name, const GameOptions& options,
                   std::vector<GameChange>* changes);
    // Moves a package's files into (false) or out of (true) their Disabled folders.
    bool Enable(const std::string& name, bool enable, const GameOptions& options,
                std::vector<GameChange>* changes);
    // Takes every package out, the last installed first, and puts every original back.
    bool Restore(const GameOptions& options, std::vector<GameChange>* changes);
    // Finishes or rolls back an interrupted command; `what` says which (empty: none).
    bool Repair(std::string* what);

    // The commands that only read change nothing on disk: an interrupted command is left
    // for the next change, and Interrupted() tells that there is one.
    // The installed packages, in the order they were installed.
    bool Installed(std::vector<InstalledPackage>* packages);
    bool Conflicts(std::vector<GameConflict>* conflicts);
    // Compares the disk with the record; true when it could look (findings may be many).
    // With an interrupted command, that one is the only finding (kInterrupted): the disk
    // is half way between two records until it is rolled back.
    bool Check(std::vector<GameFinding>* findings);
    bool Interrupted() const { return m_interrupted; }

    const std::string& GetLastErrorMessage() const { return m_message; }
    int GetInstallError() const { return m_installError; }

  private:
    std::string m_game;
    std::string m_message;
    int m_installError = 0;
    bool m_interrupted = false;
};

}  // namespace zep

#endif  // ZEP_LIBRARY_GAMEFOLDER_H
