// The install record of a game folder, through the built zeptool: packages that share a
// script, uninstalling, disabling and enabling them, damaged records, installs at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace {

using namespace tooltest;

// A script as the game reads it: the version on the line after "<script>".
std::string Script(const std::string& name, int version) {
    return "<script>\n<version>" + std::to_string(version) + "</version>\n<name>" + name +
           "</name>\n</script>\n";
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
        for (const json& p : record["packages"]) names.push_back(p["name"]);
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
    for (const json& p : record["packages"])
        EXPECT_NE(std::find(p["files"].begin(), p["files"].end(), "Scripts/shared.xml"),
                  p["files"].end())
            << p.dump();
    for (const json& f : record["files"])
        if (f["path"] == "Scripts/shared.xml") EXPECT_EQ(f["covers"], json({"alpha"})) << f.dump();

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
    EXPECT_EQ(Installed()["packages"][0]["files"], json({"Scripts/alpha.xml"}));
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
    EXPECT_EQ(record["packages"][0]["enabled"], false);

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

    // Installing a disabled package again enabled takes its files out of Disabled.
    ASSERT_EQ(Tool({"disable", game_.string(), "beta"}).status, 0);
    ASSERT_EQ(Tool({"disable", game_.string(), "alpha"}).status, 0);
    Install(dir_ / "alpha.zep");
    EXPECT_FALSE(fs::exists(game_ / "Scripts/Disabled/alpha.xml"));
    EXPECT_FALSE(fs::exists(game_ / "Scripts/Disabled/shared.xml"));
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
            EXPECT_NE(r.err.find((game_ / ".zeptool/installed.json").string() + ": " + c.reason),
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
    fs::create_directory_symlink(dir_ / "elsewhere", game_ / ".zeptool");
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
    std::vector<pid_t> children;
    for (const fs::path& package : packages) {
        std::string program = ZEPTOOL_PATH, install = "install", pkg = package.string(),
                    game = game_.string();
        char* argv[] = {program.data(), install.data(), pkg.data(), game.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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
