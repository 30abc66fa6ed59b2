// The install record of a game folder, through the built zeptool: packages that share a
// script, uninstalling, disabling and enabling them, damaged records, installs at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kill_after.h"
#include "tool_fixture.h"

namespace {

using namespace tooltest;

// A script as the game reads it: the version on the line after "<script>".
std::string Script(const std::string& name, int version) {
    return "<script>\n<version>" + std::to_string(version) + "</version>\n<name>" + name +
           "</name>\n</script>\n";
}

// The packages of a record as `installed --json` shows it; none when it shows no list.
json Packages(const json& record) {
    return record.contains("packages") ? record["packages"] : json::array();
}

class InstallRecordTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        game_ = dir_ / "game";
        fs::create_directories(game_);
        WriteFile(game_ / "game.dat", "the game's own file\n");
    }

    // A package that carries shared.xml at `version` and a script of its own.
    fs::path Package(const std::string& name, int version) {
        const std::string text = "Packager: 3.0\nName: " + name +
                                 "\nAuthor: Tester\nVersion: 1.0\n"
                                 "$$$Script: 1 0 shared.xml\n" +
                                 Script("shared", version) +
                                 "-- End of Script --\n"
                                 "$$$Script: 1 0 " +
                                 name + ".xml\n" + Script(name, 1) + "-- End of Script --\n";
        return ZepConvert(OldFormat(text, dir_ / (name + ".old")), dir_ / (name + ".zep"));
    }

    void Install(const fs::path& package) {
        RunResult r = Tool({"install", package.string(), game_.string()});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The game folder's files without the record folder.
    std::map<std::string, std::string> GameFiles() {
        std::map<std::string, std::string> files = Tree(game_);
        for (auto it = files.begin(); it != files.end();)
            it = it->first.rfind(".zeptool/", 0) == 0 ? files.erase(it) : std::next(it);
        return files;
    }

    json Installed() { return Json({"installed", game_.string(), "--json"}); }

    static std::vector<std::string> Names(const json& record) {
        std::vector<std::string> names;
        for (const json& p : Packages(record)) names.push_back(p["name"]);
        return names;
    }

    fs::path game_;
};

// Two packages carry one script: the newer copy covers the older one, which comes back
// when the newer package goes; after both the game folder is what it was before.
TEST_F(InstallRecordTest, UninstallPutsBackWhatLayBelowAndRestoresTheGameFolder) {
    const auto before = Tree(game_);
    const fs::path a = Package("alpha", 1);
    const fs::path b = Package("beta", 2);
    Install(a);
    Install(b);
    EXPECT_EQ(ReadFile(game_ / "Scripts/shared.xml"), Script("shared", 2));

    const json record = Installed();
    EXPECT_EQ(Names(record), (std::vector<std::string>{"alpha", "beta"}));
    for (const json& p : Packages(record))
        EXPECT_NE(std::find(p["files"].begin(), p["files"].end(), "Scripts/shared.xml"),
                  p["files"].end())
            << p.dump();
    // The shared script is recorded once, beta's copy on top of alpha's.
    std::vector<json> shared;
    for (const json& f : record.value("files", json::array()))
        if (f["path"] == "Scripts/shared.xml") shared.push_back(f);
    ASSERT_EQ(shared.size(), 1u) << record.dump();
    EXPECT_EQ(shared[0]["onTop"], true) << shared[0].dump();
    EXPECT_EQ(shared[0]["covers"], json({"alpha"})) << shared[0].dump();

    const auto installed = Tree(game_);
    RunResult r = Tool({"uninstall", game_.string(), "alpha", "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("would remove Scripts/alpha.xml"), std::string::npos) << r.out;
    EXPECT_EQ(Tree(game_), installed);  // the record too

    r = Tool({"uninstall", game_.string(), "beta"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(game_ / "Scripts/beta.xml"));
    EXPECT_EQ(ReadFile(game_ / "Scripts/shared.xml"), Script("shared", 1));
    EXPECT_EQ(ReadFile(game_ / "Scripts/alpha.xml"), Script("alpha", 1));
    EXPECT_EQ(Names(Installed()), std::vector<std::string>{"alpha"});

    r = Tool({"uninstall", game_.string(), "alpha"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(GameFiles(), before);
    EXPECT_FALSE(fs::exists(game_ / "Scripts")) << "the folder the installs made stays";

    r = Tool({"uninstall", game_.string(), "alpha"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no installed package is named 'alpha'"), std::string::npos) << r.err;
}

// A newer script installed before by hand is kept by the install, and the uninstall
// leaves it (and its folder) alone. A package installed after one with a newer shared
// script keeps that script and holds it too.
TEST_F(InstallRecordTest, FilesNoPackageInstalledAreNeverRemoved) {
    WriteFile(game_ / "Scripts/shared.xml", Script("shared", 9));
    const auto before = Tree(game_);
    Install(Package("alpha", 1));
    EXPECT_EQ(ReadFile(game_ / "Scripts/shared.xml"), Script("shared", 9));
    const json record = Installed();
    ASSERT_EQ(Packages(record).size(), 1u) << record.dump();
    EXPECT_EQ(record["packages"][0]["files"], json({"Scripts/alpha.xml"}));
    RunResult r = Tool({"uninstall", game_.string(), "alpha"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(GameFiles(), before);

    fs::remove(game_ / "Scripts/shared.xml");
    Install(Package("beta", 2));
    r = Tool({"install", Package("alpha", 1).string(), game_.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("kept      Scripts/shared.xml"), std::string::npos) << r.out;
    r = Tool({"uninstall", game_.string(), "beta"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(game_ / "Scripts/shared.xml"), Script("shared", 2));
}

// Disabling moves a package's files into Disabled folders, except a file another
// enabled package still holds; enabling puts everything back.
TEST_F(InstallRecordTest, DisableThenEnableRestoresTheFiles) {
    Install(Package("alpha", 1));
    Install(Package("beta", 1));
    const auto installed = GameFiles();

    RunResult r = Tool({"disable", game_.string(), "alpha"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(game_ / "Scripts/Disabled/alpha.xml"), Script("alpha", 1));
    EXPECT_FALSE(fs::exists(game_ / "Scripts/alpha.xml"));
    EXPECT_TRUE(fs::exists(game_ / "Scripts/shared.xml"));  // beta still uses it
    const json record = Installed();
    ASSERT_EQ(Names(record), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(record["packages"][0]["enabled"], false);
    EXPECT_EQ(record["packages"][1]["enabled"], true);

    r = Tool({"enable", game_.string(), "alpha"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(GameFiles(), installed);
    EXPECT_FALSE(fs::exists(game_ / "Scripts/Disabled"));

    // Both off: the shared script goes too, and comes back with the first one enabled.
    ASSERT_EQ(Tool({"disable", game_.string(), "beta"}).status, 0);
    ASSERT_EQ(Tool({"disable", game_.string(), "alpha"}).status, 0);
    EXPECT_EQ(ReadFile(game_ / "Scripts/Disabled/shared.xml"), Script("shared", 1));
    ASSERT_EQ(Tool({"enable", game_.string(), "beta"}).status, 0);
    ASSERT_EQ(Tool({"enable", game_.string(), "alpha"}).status, 0);
    EXPECT_EQ(GameFiles(), installed);

    // Installing a disabled package again enabled takes its files out of Disabled; the
    // copy of the other package, still disabled, stays there.
    ASSERT_EQ(Tool({"disable", game_.string(), "beta"}).status, 0);
    ASSERT_EQ(Tool({"disable", game_.string(), "alpha"}).status, 0);
    Install(dir_ / "alpha.zep");
    EXPECT_FALSE(fs::exists(game_ / "Scripts/Disabled/alpha.xml"));
    EXPECT_TRUE(fs::exists(game_ / "Scripts/Disabled/beta.xml"));
    EXPECT_EQ(ReadFile(game_ / "Scripts/Disabled/shared.xml"), Script("shared", 1));
    ASSERT_EQ(Tool({"enable", game_.string(), "beta"}).status, 0);
    EXPECT_EQ(GameFiles(), installed);
    ASSERT_EQ(Tool({"uninstall", game_.string(), "alpha"}).status, 0);
    ASSERT_EQ(Tool({"uninstall", game_.string(), "beta"}).status, 0);
    EXPECT_EQ(GameFiles(),
              (std::map<std::string, std::string>{{"game.dat", "the game's own file\n"}}));
}

// A record that is not what zeptool wrote is refused with its path and the reason, and
// the game folder stays as it was.
TEST_F(InstallRecordTest, DamagedRecordsAreRefused) {
    const fs::path package = Package("alpha", 1);
    const std::string good = R"({"format":1,"packages":[],"files":[],"folders":[]})";
    const struct {
        std::string record;
        std::string reason;
    } cases[] = {
        {"{\"format\":1,", "it is not valid JSON"},
        {"[]", "it is not a JSON object"},
        {R"({"format":3,"packages":[],"files":[],"folders":[]})", "record.format 3"},
        {R"({"format":1,"packages":[{"name":"x","author":"a","version":"","enabled":true,
             "files":[]},{"name":"x","author":"b","version":"","enabled":true,"files":[]}],
             "files":[],"folders":[]})",
         "packages[1]: a package named 'x' is listed twice"},
        {R"({"format":2,"transaction":1,"nextId":2,"packages":[{"id":1,"name":"x",
             "author":"","version":"","enabled":true}],"places":[{"place":"a",
             "layers":[{"holders":[2],"type":0,"dir":"","name":"a","scriptVersion":0,"time":0,
             "size":0,"crc":""}]}],"folders":[],"archives":[]})",
         "places[0].layers[0].holders[0] is not a recorded package"},
        {R"({"format":1,"packages":{},"files":[],"folders":[]})", "record.packages is not a list"},
        {R"({"format":1,"packages":[],"files":[{"path":"a"}],"folders":[]})",
         "files[0].type is missing"},
        {R"({"format":1,"packages":[{"name":7,"author":"","version":"","enabled":true,
             "files":[]}],"files":[],"folders":[]})",
         "packages[0].name is not a text"},
        {R"({"format":1,"packages":[{"name":"x","author":"","version":"","enabled":true,
             "files":["b"]}],"files":[],"folders":[]})",
         "packages[0] holds b, which files does not list"},
        {R"({"format":1,"packages":[],"files":[{"path":"../x","type":0,"dir":"","name":"x",
             "scriptVersion":0,"time":0,"shared":false,"enabled":true}],"folders":[]})",
         "files[0].path '../x' does not lie inside the game folder"},
    };
    for (const auto& c : cases) {
        WriteFile(game_ / ".zeptool/installed.json", c.record);
        const auto before = GameFiles();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"install", package.string(), game_.string()},
              std::vector<std::string>{"uninstall", game_.string(), "x"},
              std::vector<std::string>{"installed", game_.string()}}) {
            RunResult r = Tool(args);
            EXPECT_EQ(r.status, 1) << c.record;
            EXPECT_NE(
                r.err.find(zeptest::Shown(game_ / ".zeptool/installed.json") + ": " + c.reason),
                std::string::npos)
                << args[0] << ": " << r.err;
            EXPECT_EQ(GameFiles(), before) << args[0] << ": " << c.record;
            EXPECT_EQ(ReadFile(game_ / ".zeptool/installed.json"), c.record);
        }
    }
    WriteFile(game_ / ".zeptool/installed.json", good);
    Install(package);

    // A record folder that is a link elsewhere is not written through.
    fs::remove_all(game_ / ".zeptool");
    fs::create_directories(dir_ / "elsewhere");
    zeptest::CreateDirectorySymlink(dir_ / "elsewhere", game_ / ".zeptool");
    RunResult r = Tool({"install", package.string(), game_.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(".zeptool is not a folder"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

// Installs started at once each wait for the record, so none loses the other's entry.
TEST_F(InstallRecordTest, InstallsAtOnceAllEndInTheRecord) {
    const std::vector<std::string> names = {"alpha", "beta", "gamma", "delta"};
    std::vector<fs::path> packages;
    for (const std::string& name : names) packages.push_back(Package(name, 1));
    std::vector<zeptest::Child> children;
    for (const fs::path& package : packages)
        children.push_back(
            zeptest::StartChild(ZEPTOOL_PATH, {"install", package.string(), game_.string()}));
    for (zeptest::Child& child : children) {
        ASSERT_TRUE(child.started());
        const RunResult r = child.Wait();
        EXPECT_EQ(r.status, 0) << r.err;
    }
    std::vector<std::string> recorded = Names(Installed());
    std::sort(recorded.begin(), recorded.end());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recorded, expected);
    // Each install kept the copy it covered: the script has a layer per package.
    const json conflicts = Json({"conflicts", game_.string(), "--json"});
    ASSERT_EQ(conflicts.size(), 1u) << conflicts.dump();
    EXPECT_EQ(conflicts[0]["place"], "Scripts/shared.xml");
    EXPECT_EQ(conflicts[0]["layers"].size(), names.size());
}

}  // namespace

namespace {

using namespace tooltest;

// Game folders with several packages on one place: what is on disk after every step, and
// what comes back. The scripts carry no version, so every install writes its own copy.
class LayerTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        game_ = dir_ / "game";
        fs::create_directories(game_ / "Scripts");
        WriteFile(game_ / "game.dat", "the game's own file\n");
        WriteFile(game_ / "Scripts/shared.xml", kMine);
    }

    static constexpr const char* kMine = "<script>mine, made by hand</script>\n";
    static std::string Copy(const std::string& name) {
        return "<script><name>" + name + "</name></script>\n";
    }

    // A package carrying shared.xml and a script of its own, both without a version.
    fs::path Package(const std::string& name) {
        const fs::path out = dir_ / (name + ".zep");
        if (fs::exists(out)) return out;
        std::string text = "Packager: 3.0\nName: " + name + "\nAuthor: Tester\nVersion: 1.0\n";
        for (const std::string& file : {std::string("shared.xml"), name + ".xml"})
            text += "$$$Script: 1 0 " + file + "\n" + Copy(name) + "-- End of Script --\n";
        return ZepConvert(OldFormat(text, dir_ / (name + ".old")), out);
    }

    static std::vector<std::string> Args(const fs::path& game, std::vector<std::string> args) {
        for (std::string& a : args)
            if (a == "GAME") a = game.string();
        return args;
    }
    RunResult Run(const fs::path& game, std::vector<std::string> args,
                  const zeptest::RunOptions& options = {}) {
        return Tool(Args(game, std::move(args)), options);
    }
    void Ok(const fs::path& game, const std::vector<std::string>& args) {
        RunResult r = Run(game, args);
        ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
    void Install(const fs::path& game, const std::string& name) {
        Ok(game, {"install", Package(name).string(), "GAME"});
    }

    // The folder's files (and empty folders) without the record folder.
    static std::map<std::string, std::string> Files(const fs::path& root) {
        return zeptest::GameContents(root);
    }

    // A fresh copy of `from` as the game folder `to`, the record folder included.
    fs::path Fresh(const fs::path& from, const std::string& to) {
        const fs::path game = dir_ / to;
        fs::remove_all(game);
        fs::copy(from, game, fs::copy_options::recursive);
        return game;
    }

    fs::path game_;
};

// A file of the user's at a place a package writes is kept below the package's copy and
// comes back when the package goes; a package's file the user changed is kept beside.
TEST_F(LayerTest, UserFilesAreKeptThroughInstallAndUninstall) {
    const auto before = Files(game_);
    Install(game_, "alpha");
    EXPECT_EQ(ReadFile(game_ / "Scripts/shared.xml"), Copy("alpha"));
    WriteFile(game_ / "Scripts/alpha.xml", "edited by the user\n");

    RunResult r = Run(game_, {"check", "GAME"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("changed Scripts/alpha.xml"), std::string::npos) << r.out;

    r = Run(game_, {"uninstall", "GAME", "alpha"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("keep   Scripts/alpha.xml as Scripts/alpha.xml.user-changed"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("restore Scripts/shared.xml (the original)"), std::string::npos) << r.out;
    auto expected = before;
    expected["Scripts/alpha.xml.user-changed"] = "edited by the user\n";
    EXPECT_EQ(Files(game_), expected);
    EXPECT_EQ(Run(game_, {"check", "GAME"}).status, 0);
}

// Three packages on one place, over a file of the user's, taken out in every order: the
// place holds the copy of the latest package still installed, then the user's file.
TEST_F(LayerTest, LayersComeOffInEveryOrder) {
    const std::vector<std::string> names = {"A", "B", "C"};
    for (const std::string& n : names) Package(n);
    const auto before = Files(game_);
    std::vector<std::string> order = names;
    do {
        const fs::path game = Fresh(game_, "order");
        for (const std::string& n : names) Install(game, n);
        std::vector<std::string> left = names;
        for (const std::string& n : order) {
            Ok(game, {"uninstall", "GAME", n});
            left.erase(std::find(left.begin(), left.end(), n));
            EXPECT_EQ(ReadFile(game / "Scripts/shared.xml"),
                      left.empty() ? kMine : Copy(left.back()))
                << "after taking out " << n << " in the order " << order[0] << order[1] << order[2];
        }
        EXPECT_EQ(Files(game), before);
        EXPECT_EQ(Run(game, {"check", "GAME"}).status, 0);
    } while (std::next_permutation(order.begin(), order.end()));
}

// Disabling takes a package's copy off the place into the Disabled folder and brings back
// what lay below; enabling puts it on top again. Every order of the four switches gives
// what a stack per place says, and uninstalling both gives the first folder back.
TEST_F(LayerTest, DisableAndEnableInEveryOrder) {
    Install(game_, "A");
    Install(game_, "B");
    const auto before = Files(Fresh(game_, "unused"));
    const std::vector<std::string> ops = {"disable A", "disable B", "enable A", "enable B"};
    std::vector<int> order = {0, 1, 2, 3};
    do {
        // Each package is disabled before it is enabled.
        auto at = [&](int op) { return std::find(order.begin(), order.end(), op) - order.begin(); };
        if (at(0) > at(2) || at(1) > at(3)) continue;
        const fs::path game = Fresh(game_, "switch");
        std::vector<std::string> on = {"A", "B"}, off;  // bottom first
        for (int op : order) {
            const std::string verb = ops[op].substr(0, ops[op].find(' '));
            const std::string name = ops[op].substr(ops[op].find(' ') + 1);
            Ok(game, {verb, "GAME", name});
            std::vector<std::string>& from = verb == "disable" ? on : off;
            std::vector<std::string>& to = verb == "disable" ? off : on;
            from.erase(std::find(from.begin(), from.end(), name));
            to.push_back(name);
            EXPECT_EQ(ReadFile(game / "Scripts/shared.xml"), on.empty() ? kMine : Copy(on.back()))
                << ops[op];
            if (off.empty())
                EXPECT_FALSE(fs::exists(game / "Scripts/Disabled/shared.xml")) << ops[op];
            else
                EXPECT_EQ(ReadFile(game / "Scripts/Disabled/shared.xml"), Copy(off.back()))
                    << ops[op];
        }
        auto expected = before;
        expected["Scripts/shared.xml"] = Copy(on.back());
        EXPECT_EQ(Files(game), expected);
        Ok(game, {"uninstall", "GAME", "A"});
        Ok(game, {"uninstall", "GAME", "B"});
        EXPECT_EQ(ReadFile(game / "Scripts/shared.xml"), kMine);
        EXPECT_FALSE(fs::exists(game / "Scripts/Disabled"));
    } while (std::next_permutation(order.begin(), order.end()));
}

// restore takes every package out, disabled ones too, and gives the first folder back,
// with only the record folder left over; --dry-run changes nothing.
TEST_F(LayerTest, RestoreGivesTheFirstFolderBack) {
    const auto before = Files(game_);
    Install(game_, "A");
    Ok(game_, {"install", Package("B").string(), "GAME", "--disabled"});
    Install(game_, "C");
    Ok(game_, {"disable", "GAME", "A"});

    RunResult r = Run(game_, {"conflicts", "GAME"});
    ASSERT_EQ(r.status, 0) << r.err;
    // C's install took B's disabled copy out of its Disabled folder first, as installs do.
    EXPECT_NE(r.out.find("Scripts/shared.xml\n  C\n  B\n  (original)\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(ReadFile(game_ / "Scripts/Disabled/shared.xml"), Copy("A"));

    const auto installed = Tree(game_);
    r = Run(game_, {"restore", "GAME", "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("would restore Scripts/shared.xml (the original)"), std::string::npos)
        << r.out;
    EXPECT_EQ(Tree(game_), installed);

    Ok(game_, {"restore", "GAME"});
    EXPECT_EQ(Files(game_), before);
    EXPECT_EQ(Json({"installed", game_.string(), "--json"})["packages"], json::array());
    EXPECT_TRUE(fs::is_empty(game_ / ".zeptool/kept"));
}

// A command killed right after any change it makes to the file system (a file made or
// written, a rename, a removal, a folder made) leaves the game folder as before it or as
// after it once `repair` has run: no kept copy lost or left unnamed, no temporary, no
// folder of its own, record and disk agreeing. The first install on a folder goes with
// its record folder.
TEST_F(LayerTest, KilledCommandsLeaveBeforeOrAfter) {
    const fs::path fresh = Fresh(game_, "fresh");
    Install(game_, "A");
    Package("B");
    const struct {
        const char* what;
        fs::path game;
        std::vector<std::string> args;
    } commands[] = {
        {"first install", fresh, {"install", (dir_ / "A.zep").string(), "GAME"}},
        {"install over", game_, {"install", (dir_ / "B.zep").string(), "GAME"}},
        {"uninstall", game_, {"uninstall", "GAME", "A"}},
        {"disable", game_, {"disable", "GAME", "A"}},
        {"restore", game_, {"restore", "GAME"}},
    };
    for (const auto& c : commands) {
        const auto before = Files(c.game);
        const fs::path done = Fresh(c.game, "done");
        Ok(done, c.args);
        const auto after = Files(done);
        ASSERT_NE(before, after) << c.what;
        bool finished = false;
        int killed = 0;
        for (int k = 1; !finished && k < 1000; ++k) {
            const fs::path game = Fresh(c.game, "killed");
            RunResult r =
                RunChild(ZEPTOOL_KILLABLE_PATH, Args(game, c.args),
                         zeptest::RunOptions().Env(std::string(zeptest::kKillAfterVariable) + "=" +
                                                   std::to_string(k)));
            finished = r.status == 0;
            if (!finished) {
                ++killed;
                ASSERT_EQ(r.status, -1) << c.what << " at change " << k << ": " << r.err;
                RunResult repaired = Run(game, {"repair", "GAME"});
                ASSERT_EQ(repaired.status, 0) << repaired.err;
            }
            const auto now = Files(game);
            EXPECT_TRUE(now == before || now == after) << c.what << " killed at change " << k;
            RunResult checked = Run(game, {"check", "GAME"});
            EXPECT_EQ(checked.status, 0) << c.what << " at change " << k << ": " << checked.out;
            EXPECT_EQ(zeptest::RecordFolderAtRest(game), "") << c.what << " at change " << k;
        }
        EXPECT_TRUE(finished) << c.what;
        EXPECT_GE(killed, 10) << c.what << " was stopped at too few points";
    }
}

// A record written by the first format (one entry per file, no originals) is read and
// upgraded: its packages can be listed and taken out.
TEST_F(LayerTest, RecordOfTheFirstFormatIsUpgraded) {
    WriteFile(game_ / "Scripts/old.xml", "written by an older install\n");
    WriteFile(game_ / ".zeptool/installed.json",
              R"({"format":1,"packages":[{"name":"old","author":"x","version":"1","enabled":true,
                  "files":["Scripts/old.xml"]}],"files":[{"path":"Scripts/old.xml","type":0,
                  "dir":"","name":"old.xml","scriptVersion":0,"time":0,"shared":false,
                  "enabled":true}],"folders":[]})");
    const json record = Json({"installed", game_.string(), "--json"});
    ASSERT_EQ(Packages(record).size(), 1u) << record.dump();
    EXPECT_EQ(record["packages"][0]["files"], json({"Scripts/old.xml"}));
    Ok(game_, {"uninstall", "GAME", "old"});
    EXPECT_FALSE(fs::exists(game_ / "Scripts/old.xml"));
    EXPECT_EQ(json::parse(ReadFile(game_ / ".zeptool/installed.json"))["format"], 2);
}

// A journal that is not one this library wrote is refused, and nothing changes.
TEST_F(LayerTest, DamagedJournalIsRefused) {
    Install(game_, "A");
    WriteFile(game_ / ".zeptool/journal", "{\"journal\":1,\"transaction\":9}\nnot json\n");
    const auto before = Tree(game_);
    RunResult r = Run(game_, {"uninstall", "GAME", "A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(".zeptool/journal, line 2: not a JSON object; nothing was changed"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Tree(game_), before);
}

}  // namespace
