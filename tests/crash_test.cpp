// What a power cut may leave of a game folder in the middle of a command, and what the next
// command makes of it.
//
// THE MODEL
// A power cut keeps what was synced and some of what was not. What the two file systems
// our players use promise:
//   ext4 (data=ordered): metadata (names made, renamed, removed; folders; sizes) goes
//     through one journal in the order it was changed; a file's new blocks reach the disk
//     before the metadata that points at them, but blocks written over are not ordered.
//     fsync of a file or a folder commits the journal, so every earlier name change.
//   NTFS: metadata goes through its log, also in order, and a flush of a file flushes the
//     log with it. A file's data is not logged: bytes written without a flush may be lost
//     or half written, even where the size that covers them reached the disk.
//   On both a rename is whole or not at all.
// What we test is the stricter of the two:
//   M1 Names (files and folders made, renamed, removed) reach the disk in the order they
//      were changed: after a power cut the names are as they were at some point since the
//      last sync of any kind.
//   M2 A file's size is metadata too, as at that point. Bytes written to a file since its
//      last sync are lost, or kept up to a 4 KiB boundary (new bytes up to there, the old
//      ones after), each file on its own; what its size covers beyond them reads as zeros.
//   M3 A sync of a file keeps its bytes and every name change before it; a sync of a folder
//      or of the file system keeps every name change before it (the file system's sync
//      every byte too).
//
// THE EXPLORER
// A command runs in this process with a watcher on the platform layer. At every change
// and sync it takes the folder as the process sees it (what a kill at that point leaves)
// and notes what is sure to be on the disk. For each such point it builds the states the
// model allows: the names of each point since the last sync, with every file's bytes as
// written or as last synced, and some drawn at random with files cut at 4 KiB boundaries
// (seeded; the seed is printed so that a failure can be run again). On each state it runs
// what the next command runs first (repair) and checks that the folder is as before the
// command or as after it, that check finds nothing, and that nothing of the command is
// left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CatFile.h"
#include "GameFolder.h"
#include "Platform.h"
#include "ZepFile.h"
#include "package_fixtures.h"
#include "test_util.h"

namespace {

// The states are built and repaired by the thousand: in memory where the system has a
// file system there, so that the syncs of each repair cost nothing.
const bool g_inMemory = [] {
    std::error_code ec;
    if (!std::getenv("ZEP_CRASH_ON_DISK") && std::filesystem::is_directory("/dev/shm", ec))
        setenv("TMPDIR", "/dev/shm", 1);
    return true;
}();

using namespace zeptest;
namespace fs = std::filesystem;

constexpr size_t kBlock = 4096;

// A file or folder: its inode, told apart from a later one that gets the same number.
using Id = std::uint64_t;
using Shared = std::shared_ptr<const std::string>;

// A folder tree by identities: names to the file or folder they lead to, and each file's
// bytes.
struct Image {
    std::map<std::string, Id> names;  // path below the root -> file
    std::map<std::string, Id> folders;
    std::map<Id, Shared> data;
};

std::string ReadAll(int fd) {
    std::string bytes;
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t got = pread(fd, buffer, sizeof buffer, at);
        if (got <= 0) break;
        bytes.append(buffer, static_cast<size_t>(got));
        at += got;
    }
    return bytes;
}

// The tree below `root`; `ids` gives an inode the identity it has now (the inode number
// itself when it has none). Bytes the same as in `last` are shared with it.
Image Take(const fs::path& root, const std::map<ino_t, Id>& ids = {}, const Image* last = nullptr) {
    Image image;
    auto id = [&](ino_t ino) {
        auto it = ids.find(ino);
        return it == ids.end() ? static_cast<Id>(ino) : it->second;
    };
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        struct stat st;
        if (lstat(it->path().c_str(), &st) != 0) continue;
        const Id file = id(st.st_ino);
        if (S_ISDIR(st.st_mode)) {
            image.folders[rel] = file;
        } else if (S_ISREG(st.st_mode)) {
            image.names[rel] = file;
            if (image.data.count(file)) continue;
            const int fd = open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            std::string bytes = ReadAll(fd);
            close(fd);
            auto was = last ? last->data.find(file) : image.data.end();
            image.data[file] = last && was != last->data.end() && *was->second == bytes
                                   ? was->second
                                   : std::make_shared<const std::string>(std::move(bytes));
        }
    }
    return image;
}

std::string PathOf(zep::platform::Native fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", static_cast<int>(fd));
    std::error_code ec;
    return fs::read_symlink(link, ec).string();
}

// Records, at every change and sync of the platform layer below `root`, the folder as a
// kill would leave it, the bytes each file is sure to have on the disk, and the first
// point whose names are sure to be there.
class Recorder : public zep::platform::Watcher {
  public:
    struct Point {
        std::string what;
        Image now;                    // everything the process did
        std::map<Id, Shared> synced;  // each file's bytes as last synced
        size_t since = 0;             // names may be those of any point from here on
    };

    explicit Recorder(fs::path root) : root_(std::move(root)) {
        Image start = Take(root_);
        synced_ = start.data;
        points_.push_back({"start", std::move(start), synced_, 0});
        previous_ = zep::platform::Watch(this);
    }
    ~Recorder() override { zep::platform::Watch(previous_); }

    void Changed(const zep::platform::Change& change) override {
        using Kind = zep::platform::Change::Kind;
        const std::string where = Below(change);
        if (where == kOutside) return;
        // A file or folder made may get the inode number of one removed before it: it is
        // another one all the same.
        struct stat st;
        if ((change.kind == Kind::kMadeFile && fstat(static_cast<int>(change.file), &st) == 0) ||
            (change.kind == Kind::kMadeFolder &&
             lstat((root_ / where / change.name).c_str(), &st) == 0))
            if (!Known(st.st_ino)) ids_[st.st_ino] = next_++;
        Image now = Take(root_, ids_, &points_.back().now);
        if (change.kind == Kind::kSyncedFile && fstat(static_cast<int>(change.file), &st) == 0) {
            const auto id = ids_.find(st.st_ino);
            const Id file = id == ids_.end() ? static_cast<Id>(st.st_ino) : id->second;
            if (now.data.count(file)) synced_[file] = now.data[file];
        }
        if (change.kind == Kind::kSyncedFileSystem) synced_ = now.data;
        if (change.IsSync()) since_ = points_.size();
        points_.push_back({Describe(change, where), std::move(now), synced_, since_});
    }

    const std::vector<Point>& points() const { return points_; }

  private:
    static constexpr const char* kOutside = "\x01outside";

    // The path below the root that a change is about ("" for the root itself).
    std::string Below(const zep::platform::Change& c) const {
        std::string path;
        if (c.kind == zep::platform::Change::Kind::kSyncedFile ||
            c.kind == zep::platform::Change::Kind::kWrote ||
            c.kind == zep::platform::Change::Kind::kCut)
            path = PathOf(c.file);
        else if (c.dir == zep::platform::kNone)
            path = c.name;
        else
            path = PathOf(c.dir);
        const std::string root = root_.string();
        if (path == root) return "";
        if (path.compare(0, root.size() + 1, root + "/") != 0) return kOutside;
        return path.substr(root.size() + 1);
    }

    static std::string Describe(const zep::platform::Change& c, const std::string& where) {
        static const char* kNames[] = {"make file", "write",     "cut",         "rename",  "remove",
                                       "mkdir",     "sync file", "sync folder", "sync all"};
        return std::string(kNames[static_cast<int>(c.kind)]) + " " + where +
               (c.name.empty() || c.dir == zep::platform::kNone ? "" : "/" + c.name) +
               (c.to.empty() ? "" : " -> " + c.to);
    }

    // Whether the inode is one the last look saw, by a name or as a folder.
    bool Known(ino_t ino) const {
        const auto id = ids_.find(ino);
        const Id now = id == ids_.end() ? static_cast<Id>(ino) : id->second;
        const Image& last = points_.back().now;
        for (const auto* map : {&last.names, &last.folders})
            for (const auto& [path, i] : *map)
                if (i == now) return true;
        return false;
    }

    fs::path root_;
    std::map<ino_t, Id> ids_;
    Id next_ = Id{1} << 48;
    std::map<Id, Shared> synced_;
    size_t since_ = 0;
    std::vector<Point> points_;
    zep::platform::Watcher* previous_ = nullptr;
};

// A state a power cut may leave at a point: the names of point `names`, and each file's
// bytes as written, or (in `cuts`, by identity) as synced with so many blocks of the new
// bytes over them (0: the new bytes lost).
struct State {
    size_t names;
    std::map<Id, size_t> cuts;
};

// Writes the state into `into`; `described` tells which files lost or cut their bytes.
void Build(const std::vector<Recorder::Point>& points, size_t p, const State& state,
           const fs::path& into, std::string* described) {
    const Image& names = points[state.names].now;
    const Recorder::Point& at = points[p];
    fs::remove_all(into);
    fs::create_directories(into);
    for (const auto& [path, id] : names.folders) fs::create_directories(into / path);
    // The writers died with the power: their temporaries carry a process id no process has.
    const std::string ours = ".zeptmp-" + std::to_string(getpid()) + "-";
    for (const auto& [path, id] : names.names) {
        auto written = at.now.data.find(id);
        const Shared now = written != at.now.data.end() ? written->second : names.data.at(id);
        auto synced = at.synced.find(id);
        const std::string old = synced != at.synced.end() ? *synced->second : std::string();
        std::string bytes = *now;
        if (auto cut = state.cuts.find(id); cut != state.cuts.end() && old != *now) {
            const size_t keep = std::min(now->size(), cut->second * kBlock);
            bytes = now->substr(0, keep) + (old.size() > keep ? old.substr(keep) : "");
            *described += (cut->second ? " cut " : " lost ") + path;
        }
        // A file's size is metadata: it is as at the point of the names (M1); bytes past
        // what was written there read as zeros.
        bytes.resize(names.data.at(id)->size(), '\0');
        std::string name = path;
        if (const size_t slash = name.find(ours); slash != std::string::npos)
            name.replace(slash, ours.size(), ".zeptmp-2147483000-");
        WriteBytes((into / name).string(), bytes);
    }
}

struct Outcome {
    size_t states = 0;
    std::vector<std::string> failures;
};

// What a state must come to once repaired: the player's folder as before or as after,
// check finding nothing, the record folder at rest.
std::string Judge(const fs::path& game, const std::map<std::string, std::string>& before,
                  const std::map<std::string, std::string>& after) {
    std::string what;
    zep::GameFolder folder(game.string());
    if (!folder.Repair(&what)) return "repair failed: " + folder.GetLastErrorMessage();
    const auto now = GameContents(game);
    if (now != before && now != after) {
        // What sets the state apart from each: the first few paths.
        auto differ = [&](const std::map<std::string, std::string>& want) {
            std::string d;
            std::set<std::string> paths;
            for (const auto* m : {&now, &want})
                for (const auto& [path, bytes] : *m) paths.insert(path);
            int shown = 0;
            for (const std::string& path : paths) {
                auto a = now.find(path), b = want.find(path);
                if (a != now.end() && b != want.end() && a->second == b->second) continue;
                if (++shown > 3) break;
                d += " " + std::string(a == now.end() ? "-" : b == want.end() ? "+" : "~") + path;
            }
            return d;
        };
        return "neither before (" + differ(before) + " ) nor after (" + differ(after) + " )";
    }
    std::vector<zep::GameFinding> findings;
    if (!folder.Check(&findings)) return "check failed: " + folder.GetLastErrorMessage();
    if (!findings.empty()) return "check finds " + findings[0].place + " " + findings[0].note;
    return RecordFolderAtRest(game);
}

// Every point of a recorded run, each with the states the model allows there.
Outcome Explore(const std::vector<Recorder::Point>& points, const fs::path& scratch,
                const std::map<std::string, std::string>& before,
                const std::map<std::string, std::string>& after, unsigned seed, int mixes) {
    Outcome out;
    std::mt19937 random(seed);
    std::set<std::string> seen;  // states already judged, by their bytes
    for (size_t p = 1; p < points.size(); ++p) {
        const Recorder::Point& at = points[p];
        // The files whose bytes on the disk may be other than written: not synced since.
        std::vector<Id> unsynced;
        for (const auto& [id, bytes] : at.now.data) {
            auto synced = at.synced.find(id);
            if (synced == at.synced.end() || *synced->second != *bytes) unsynced.push_back(id);
        }
        std::vector<State> states;
        for (size_t names = at.since; names <= p; ++names) {
            states.push_back({names, {}});
            State lost{names, {}};
            for (Id id : unsynced) lost.cuts[id] = 0;
            states.push_back(lost);
        }
        for (int m = 0; m < mixes; ++m) {
            State mix{at.since + random() % (p - at.since + 1), {}};
            for (Id id : unsynced)
                if (random() % 2) mix.cuts[id] = random() % 3;  // lost, 1 or 2 blocks kept
            states.push_back(mix);
        }
        for (const State& state : states) {
            const fs::path game = scratch / "state";
            std::string described;
            Build(points, p, state, game, &described);
            const Image image = Take(game);
            std::string key;
            for (const auto& [path, id] : image.names) key += path + "\n" + *image.data.at(id);
            for (const auto& [path, id] : image.folders) key += path + "/\n";
            if (!seen.insert(key).second) continue;
            ++out.states;
            // ZEP_CRASH_KEEP=folder keeps a copy of the first state that fails, as built.
            const char* keepTo = std::getenv("ZEP_CRASH_KEEP");
            if (keepTo && out.failures.empty()) {
                fs::remove_all(keepTo);
                fs::copy(game, keepTo, fs::copy_options::recursive);
            }
            const std::string failure = Judge(game, before, after);
            if (!failure.empty() && out.failures.size() < 5)
                out.failures.push_back("point " + std::to_string(p) + " (" + at.what +
                                       "), names of point " + std::to_string(state.names) + " (" +
                                       points[state.names].what + ")" + described + ": " + failure);
        }
    }
    return out;
}

std::string Script(const std::string& who, int n) {
    return "<script><name>" + who + " " + std::to_string(n) + "</name></script>\n";
}

// Commands on a game folder with the player's own files and archive, each recorded from
// a start that is on the disk, then explored.
class CrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        game_ = root_ / "game";
        fs::create_directories(game_ / "Scripts");
        for (int n = 0; n < 10; ++n)
            WriteBytes((game_ / ("Scripts/s" + std::to_string(n) + ".xml")).string(),
                       "the player's own " + std::to_string(n) + "\n");
        CCatFile cat;
        ASSERT_EQ(cat.Open((game_ / "01.cat").string(), CATREAD_INDEX, true), CATERR_CREATED);
        Bytes own = B("<script>the game's own</script>\n");
        ASSERT_TRUE(cat.AppendData(own.data(), own.size(), "scripts/e0.xml", false));
        const char* seed = std::getenv("ZEP_CRASH_SEED");
        seed_ =
            seed ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : std::random_device()();
        const char* mixes = std::getenv("ZEP_CRASH_MIXES");
        mixes_ = mixes ? std::atoi(mixes) : 2;
    }

    // About 50 files: scripts over the player's own and new ones in a folder of their own,
    // maps, a readme, two entries of the game's archive and one of an archive of its own.
    static void Fill(CZepFile* p, const std::string& who) {
        p->SetName(who);
        p->SetAuthor("Tester");
        p->SetVersion("1");
        for (int n = 0; n < 30; ++n)
            p->AddFile(
                DataEntry(FILETYPE_SCRIPT, "s" + std::to_string(n) + ".xml", B(Script(who, n))));
        for (int n = 0; n < 10; ++n)
            p->AddFile(DataEntry(FILETYPE_SCRIPT, "n" + std::to_string(n) + ".xml",
                                 B(Script(who, n)), "Addons/" + who));
        for (int n = 0; n < 6; ++n)
            p->AddFile(DataEntry(FILETYPE_MAP, "m" + std::to_string(n) + ".xml",
                                 B(std::string(5000 + n, 'm'))));
        p->AddFile(DataEntry(FILETYPE_README, "readme.txt", B("read me\n")));
        for (int n = 0; n < 2; ++n)
            p->AddFile(DataEntry(FILETYPE_SCRIPT, "e" + std::to_string(n) + ".xml",
                                 B(Script(who, n)), "01.cat::scripts"));
        p->AddFile(
            DataEntry(FILETYPE_EXTRA, "x.txt", B(who + "\n"), "Data/" + who + ".cat::extras"));
    }

    static bool Install(const fs::path& game, const std::string& who, bool enabled = true) {
        CZepFile p;
        Fill(&p, who);
        zep::GameOptions options;
        options.enabled = enabled;
        return zep::GameFolder(game.string()).Install(&p, options, nullptr, nullptr);
    }

    // Runs `command` on a copy of the game folder under the recorder, then explores.
    template <class Command>
    void Run(const char* name, Command command) {
        const fs::path work = root_ / "work";
        fs::remove_all(work);
        fs::copy(game_, work, fs::copy_options::recursive);
        const auto before = GameContents(work);
        std::vector<Recorder::Point> points;
        {
            Recorder recorder(work);
            ASSERT_TRUE(command(work)) << name;
            points = recorder.points();
        }
        const auto after = GameContents(work);
        ASSERT_NE(before, after) << name;
        const Outcome out = Explore(points, root_ / "scratch", before, after, seed_, mixes_);
        std::printf("[ crash    ] %-10s %zu points, %zu states (seed %u, %d mixes a point)\n", name,
                    points.size(), out.states, seed_, mixes_);
        std::fflush(stdout);
        for (const std::string& f : out.failures) ADD_FAILURE() << name << ": " << f;
    }

    TempDir root_;
    fs::path game_;
    unsigned seed_ = 0;
    int mixes_ = 2;
};

TEST_F(CrashTest, Install) {
    Run("install", [](const fs::path& game) { return Install(game, "A"); });
}

TEST_F(CrashTest, InstallOverAnother) {
    ASSERT_TRUE(Install(game_, "A"));
    Run("install B", [](const fs::path& game) { return Install(game, "B"); });
}

TEST_F(CrashTest, Uninstall) {
    ASSERT_TRUE(Install(game_, "A"));
    Run("uninstall", [](const fs::path& game) {
        return zep::GameFolder(game.string()).Uninstall("A", zep::GameOptions(), nullptr);
    });
}

TEST_F(CrashTest, DisableAndEnable) {
    ASSERT_TRUE(Install(game_, "A"));
    Run("disable", [](const fs::path& game) {
        return zep::GameFolder(game.string()).Enable("A", false, zep::GameOptions(), nullptr);
    });
    ASSERT_TRUE(zep::GameFolder(game_.string()).Enable("A", false, zep::GameOptions(), nullptr));
    Run("enable", [](const fs::path& game) {
        return zep::GameFolder(game.string()).Enable("A", true, zep::GameOptions(), nullptr);
    });
}

TEST_F(CrashTest, Restore) {
    ASSERT_TRUE(Install(game_, "A"));
    ASSERT_TRUE(Install(game_, "B"));
    Run("restore", [](const fs::path& game) {
        return zep::GameFolder(game.string()).Restore(zep::GameOptions(), nullptr);
    });
}

}  // namespace
