// The game folder as layers. For places inside cat/dat archives: what an entry replaces is
// copied out and put back, an archive an install made goes again, and a command that
// fails or is killed leaves every archive as it was. For files: what the player changed
// or owned is never lost, what a package brought goes with it, and a journal cut short
// is rolled back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CatFile.h"
#include "GameFolder.h"
#include "GameJournal.h"
#include "ZepFile.h"
#include "ZepFormat.h"
#include "kill_after.h"
#include "package_fixtures.h"
#include "test_system.h"

namespace {

using namespace zeptest;
namespace fs = std::filesystem;

// Every entry of an archive with its bytes as stored; empty when there is no archive.
std::map<std::string, std::string> Entries(const fs::path& path) {
    const std::string cat = path.string();
    std::map<std::string, std::string> entries;
    if (!fs::exists(cat)) return entries;
    CCatFile archive;
    EXPECT_EQ(archive.Open(cat, CATREAD_INDEX, false), CATERR_NONE) << cat;
    for (CListNode<SInCatFile>* n = archive.GetFiles()->Front(); n; n = n->next) {
        std::uint64_t size = 0;
        std::unique_ptr<unsigned char[]> bytes(archive.ReadData(n->data, &size));
        entries[n->data->FileName] = std::string(reinterpret_cast<char*>(bytes.get()), size);
    }
    return entries;
}

// Every entry of an archive with its bytes as the game reads them (PCK data unpacked: packing
// stamps the time, so packed bytes of one text differ from second to second).
std::map<std::string, std::string> PlainEntries(const fs::path& path) {
    const std::string cat = path.string();
    std::map<std::string, std::string> entries;
    if (!fs::exists(cat)) return entries;
    CCatFile archive;
    EXPECT_EQ(archive.Open(cat, CATREAD_INDEX, false), CATERR_NONE) << cat;
    for (CListNode<SInCatFile>* n = archive.GetFiles()->Front(); n; n = n->next) {
        if (!archive.ReadFileToData(n->data)) continue;
        std::uint64_t size = 0;
        unsigned char* plain = archive.UnpackFile(n->data, &size);
        entries[n->data->FileName] = std::string(reinterpret_cast<char*>(plain), size);
        if (plain != n->data->Data) delete[] plain;
    }
    return entries;
}

// The entry's bytes as the game reads them (PCK data unpacked).
std::string Plain(const std::string& cat, const std::string& name) {
    CCatFile archive;
    EXPECT_EQ(archive.Open(cat, CATREAD_INDEX, false), CATERR_NONE);
    SInCatFile* entry = archive.FindData(name);
    if (!entry || !archive.ReadFileToData(entry)) return "(none)";
    std::uint64_t size = 0;
    unsigned char* plain = archive.UnpackFile(entry, &size);
    std::string text(reinterpret_cast<char*>(plain), size);
    if (plain != entry->Data) delete[] plain;
    return text;
}

std::string Script(const std::string& who) {
    return "<script><name>" + who + "</name></script>\n";
}

// Moves are made in batches after their lines: until then every look at either path sees
// the move as made, and a rollback puts the file back whether it was made or not.
TEST(GameTransactionTest, DeferredMovesShowToEveryLook) {
    TempDir root;
    const fs::path game = root / "game";
    fs::create_directories(game / "Scripts");
    ASSERT_TRUE(WriteBytes((game / "Scripts/a.xml").string(), "a\n"));
    for (const bool look : {true, false}) {
        SCOPED_TRACE(look ? "looked at" : "not looked at");
        zep::GameTransaction txn(game.string(), false);
        ASSERT_TRUE(txn.Begin(1, "test").ok());
        ASSERT_TRUE(txn.Move("Scripts/a.xml", "Scripts/b.xml").ok());
        if (look) {
            EXPECT_FALSE(txn.Exists("Scripts/a.xml"));
            EXPECT_TRUE(txn.Exists("Scripts/b.xml"));
            EXPECT_FALSE(txn.IsFolder("Scripts/b.xml"));
        }
        ASSERT_TRUE(txn.Rollback().ok());
        EXPECT_EQ(ReadText((game / "Scripts/a.xml").string()), "a\n");
        EXPECT_FALSE(fs::exists(game / "Scripts/b.xml"));
    }
}

class GameArchiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        game_ = root_ / "game";
        fs::create_directories(game_);
        // The game's own archive: a script stored packed, and a file nobody replaces.
        CCatFile cat;
        ASSERT_EQ(cat.Open(Cat(), CATREAD_INDEX, true), CATERR_CREATED);
        Bytes own = B(Script("the game"));
        ASSERT_TRUE(cat.AppendData(own.data(), own.size(), "scripts/a.xml", true));
        Bytes other = B("other\n");
        ASSERT_TRUE(cat.AppendData(other.data(), other.size(), "scripts/keep.txt", false));
    }

    std::string Cat() const { return (game_ / "01.cat").string(); }

    // A package whose script a.xml (and new.xml) go into the game's archive, and whose
    // b.txt goes into an archive of its own.
    bool Install(const std::string& who, std::string* why = nullptr) {
        CZepFile p;
        p.SetName(who);
        p.SetAuthor("Tester");
        p.AddFile(DataEntry(FILETYPE_SCRIPT, "a.xml", B(Script(who)), "01.cat::scripts"));
        p.AddFile(DataEntry(FILETYPE_SCRIPT, "new.xml", B(Script(who)), "01.cat::scripts"));
        p.AddFile(DataEntry(FILETYPE_EXTRA, "b.txt", B(who + "\n"), "02.cat::extras"));
        if (blockAfter_) p.AddFile(DataEntry(FILETYPE_SCRIPT, "blocked.xml", B("x")));
        zep::GameFolder folder(game_.string());
        const bool ok = folder.Install(&p, zep::GameOptions(), nullptr, nullptr);
        if (why) *why = folder.GetLastErrorMessage();
        return ok;
    }
    bool Uninstall(const std::string& who) {
        zep::GameFolder folder(game_.string());
        return folder.Uninstall(who, zep::GameOptions(), nullptr);
    }

    TempDir root_;
    fs::path game_;
    bool blockAfter_ = false;
};

// Two packages replace the game's packed script in turn; each uninstall brings back the
// entry below, the game's own one as it was stored, and the archive an install made goes.
TEST_F(GameArchiveTest, ReplacedEntriesComeBack) {
    const auto before = Entries(Cat());
    ASSERT_TRUE(Install("A"));
    ASSERT_TRUE(Install("B"));
    EXPECT_EQ(Plain(Cat(), "scripts/a.pck"), Script("B"));
    EXPECT_TRUE(fs::exists(game_ / "02.cat"));

    ASSERT_TRUE(Uninstall("B"));
    EXPECT_EQ(Plain(Cat(), "scripts/a.pck"), Script("A"));
    EXPECT_EQ(Plain(Cat(), "scripts/new.pck"), Script("A"));
    ASSERT_TRUE(Uninstall("A"));
    EXPECT_EQ(Entries(Cat()), before);
    EXPECT_FALSE(fs::exists(game_ / "02.cat"));
    EXPECT_FALSE(fs::exists(game_ / "02.dat"));

    std::vector<zep::GameFinding> findings;
    ASSERT_TRUE(zep::GameFolder(game_.string()).Check(&findings));
    EXPECT_TRUE(findings.empty());
}

// An install that stops at a file it cannot write takes its archive entries out again and
// puts back what they replaced; the archive it made goes too.
TEST_F(GameArchiveTest, FailedInstallLeavesArchivesAsTheyWere) {
    const auto before = Entries(Cat());
    fs::create_directories(game_ / "Scripts/blocked.xml");  // a folder where the file goes
    blockAfter_ = true;
    std::string why;
    EXPECT_FALSE(Install("A", &why));
    EXPECT_NE(why.find("nothing was changed"), std::string::npos) << why;
    EXPECT_EQ(Entries(Cat()), before);
    EXPECT_FALSE(fs::exists(game_ / "02.cat"));
    EXPECT_TRUE(NothingRecorded(game_));
}

// A command killed after any step leaves the archives as before or as after it once the
// next command ran.
TEST_F(GameArchiveTest, KilledCommandsLeaveArchivesBeforeOrAfter) {
    if (!zeptest::kIsolatedIsProcess) GTEST_SKIP() << zeptest::kNoFork;
    ASSERT_TRUE(Install("A"));
    const fs::path start = root_ / "start";
    fs::copy(game_, start, fs::copy_options::recursive);
    for (const bool uninstall : {false, true}) {
        auto run = [&] { return uninstall ? Uninstall("A") : Install("B"); };
        fs::remove_all(game_);
        fs::copy(start, game_, fs::copy_options::recursive);
        // Rolled back means the very bytes stored before; finished, the texts after.
        const auto before = std::make_pair(Entries(Cat()), Entries(game_ / "02.cat"));
        const auto plainBefore =
            std::make_pair(PlainEntries(Cat()), PlainEntries(game_ / "02.cat"));
        ASSERT_TRUE(run());
        const auto after = std::make_pair(PlainEntries(Cat()), PlainEntries(game_ / "02.cat"));
        ASSERT_NE(plainBefore, after);
        int killed = 0;
        for (int k = 1; k < 5000; ++k) {
            fs::remove_all(game_);
            fs::copy(start, game_, fs::copy_options::recursive);
            const int status = zeptest::RunIsolated([&] {
                zeptest::KillAfterChanges kill(k);
                return run();
            });
            if (status != -1) {
                ASSERT_EQ(status, 0) << "step " << k;
                break;
            }
            ++killed;
            std::string what;
            ASSERT_TRUE(zep::GameFolder(game_.string()).Repair(&what));
            const auto now = std::make_pair(Entries(Cat()), Entries(game_ / "02.cat"));
            const auto plainNow =
                std::make_pair(PlainEntries(Cat()), PlainEntries(game_ / "02.cat"));
            EXPECT_TRUE(now == before || plainNow == after)
                << (uninstall ? "uninstall" : "install") << " killed at step " << k;
            std::vector<zep::GameFinding> findings;
            ASSERT_TRUE(zep::GameFolder(game_.string()).Check(&findings));
            EXPECT_TRUE(findings.empty()) << "step " << k;
        }
        EXPECT_GE(killed, 4);
    }
}

}  // namespace

// A name that is not UTF-8 (a package made under an 8-bit code page) is recorded with its
// bytes: uninstalling takes the file away again and puts back the player's own.
TEST(GameFolderNames, NamesThatAreNotUtf8AreRecordedWithTheirBytes) {
    TempDir root;
    const fs::path game = root / "game";
    const std::string name = "\xC4rger.xml";  // "Ärger" in Windows-1252
    fs::create_directories(game / "Scripts");
    const std::string onDisk = (game / "Scripts").string() + "/" + name;
    ASSERT_TRUE(WriteBytes(onDisk, "the player's own\n"));

    CZepFile p;
    p.SetName("Latin");
    p.SetAuthor("Tester");
    p.AddFile(DataEntry(FILETYPE_SCRIPT, name, B(Script("Latin"))));
    zep::GameFolder folder(game.string());
    ASSERT_TRUE(folder.Install(&p, zep::GameOptions(), nullptr, nullptr))
        << folder.GetLastErrorMessage();
    EXPECT_EQ(ReadText(onDisk), Script("Latin"));
    ASSERT_TRUE(folder.Uninstall("Latin", zep::GameOptions(), nullptr))
        << folder.GetLastErrorMessage();
    EXPECT_EQ(ReadText(onDisk), "the player's own\n");
    std::vector<zep::GameFinding> findings;
    ASSERT_TRUE(folder.Check(&findings));
    EXPECT_TRUE(findings.empty());
}

namespace {

using namespace zeptest;
namespace fs = std::filesystem;

// One file of a package: its type, name, bytes and folder as the package gives them.
struct PackageFile {
    int type;
    std::string name;
    std::string bytes;
    std::string dir = "";
};

// A game folder with the player's own script in Scripts/, and packages built in memory
// installed into it through the library. After each command the record folder must be at
// rest (no journal, an empty trash, kept/ exactly as the record names it).
class GameLayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        game_ = root_ / "game";
        fs::create_directories(game_ / "Scripts");
        ASSERT_TRUE(WriteBytes((game_ / "Scripts/own.xml").string(), kOwn));
    }
    void TearDown() override { EXPECT_EQ(RecordFolderAtRest(game_), ""); }

    static constexpr const char* kOwn = "the player's own\n";

    bool Install(const std::string& name, const std::vector<PackageFile>& files,
                 zep::GameOptions options = {}, const std::string& author = "Tester",
                 const fs::path* into = nullptr) {
        CZepFile p;
        p.SetName(name);
        p.SetAuthor(author);
        p.SetVersion(std::to_string(++version_));
        for (const PackageFile& f : files) p.AddFile(DataEntry(f.type, f.name, B(f.bytes), f.dir));
        zep::GameFolder folder((into ? *into : game_).string());
        const bool ok = folder.Install(&p, options, nullptr, &changes_);
        why_ = folder.GetLastErrorMessage();
        EXPECT_EQ(RecordFolderAtRest(into ? *into : game_), "") << "install " << name;
        return ok;
    }
    bool Uninstall(const std::string& name) {
        zep::GameFolder folder(game_.string());
        changes_.clear();
        const bool ok = folder.Uninstall(name, zep::GameOptions(), &changes_);
        why_ = folder.GetLastErrorMessage();
        return ok;
    }
    std::vector<zep::GameFinding> Check() {
        std::vector<zep::GameFinding> findings;
        EXPECT_TRUE(zep::GameFolder(game_.string()).Check(&findings));
        return findings;
    }
    std::vector<std::string> PlacesOf(const std::string& name) {
        std::vector<zep::InstalledPackage> packages;
        EXPECT_TRUE(zep::GameFolder(game_.string()).Installed(&packages));
        std::vector<std::string> places;
        for (const auto& p : packages)
            if (p.name == name)
                for (const auto& f : p.files) places.push_back(f.place);
        return places;
    }
    std::string Text(const std::string& place) { return ReadText((game_ / place).string()); }

    TempDir root_;
    fs::path game_;
    int version_ = 0;
    std::string why_;
    std::vector<zep::GameChange> changes_;
};

// A copy the player changed is never taken away: each uninstall keeps it beside under a
// name of its own, whether the edit kept the length or not.
TEST_F(GameLayerTest, ChangedCopiesAreKeptBesideUnderNamesOfTheirOwn) {
    const std::string written = "<script>as written</script>\n";
    const struct {
        std::string edit;
        std::string kept;
    } cases[] = {
        {"<script>AS WRITTEN</script>\n", "Scripts/a.xml.user-changed"},  // same length
        {"<script>edited, longer than before</script>\n", "Scripts/a.xml.user-changed-2"},
        {"<x/>\n", "Scripts/a.xml.user-changed-3"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Install("A", {{FILETYPE_SCRIPT, "a.xml", written}})) << why_;
        ASSERT_TRUE(WriteBytes((game_ / "Scripts/a.xml").string(), c.edit));
        ASSERT_EQ(Check().size(), 1u) << c.kept;
        ASSERT_TRUE(Uninstall("A")) << why_;
        EXPECT_FALSE(fs::exists(game_ / "Scripts/a.xml")) << c.kept;
        EXPECT_EQ(Text(c.kept), c.edit);
        EXPECT_TRUE(Check().empty()) << c.kept;
    }
}

// A package installed again with fewer files takes the rest out, and what they covered
// comes back.
TEST_F(GameLayerTest, ReinstallWithFewerFilesTakesTheRestOut) {
    ASSERT_TRUE(
        Install("A", {{FILETYPE_SCRIPT, "a.xml", "a1\n"}, {FILETYPE_SCRIPT, "own.xml", "A\n"}}));
    ASSERT_TRUE(Install("A", {{FILETYPE_SCRIPT, "a.xml", "a2\n"}})) << why_;
    EXPECT_EQ(Text("Scripts/a.xml"), "a2\n");
    EXPECT_EQ(Text("Scripts/own.xml"), kOwn);
    EXPECT_EQ(PlacesOf("A"), std::vector<std::string>{"Scripts/a.xml"});
    EXPECT_TRUE(Check().empty());
}

// Taking out a package whose copy lies covered drops that copy from the record folder;
// nothing on disk changes until the package on top goes too.
TEST_F(GameLayerTest, UninstallingACoveredPackageLeavesNoCopyBehind) {
    ASSERT_TRUE(Install("A", {{FILETYPE_SCRIPT, "own.xml", "A\n"}}));
    ASSERT_TRUE(Install("B", {{FILETYPE_SCRIPT, "own.xml", "B\n"}}));
    ASSERT_TRUE(Uninstall("A")) << why_;
    EXPECT_EQ(Text("Scripts/own.xml"), "B\n");
    EXPECT_EQ(RecordFolderAtRest(game_), "");
    ASSERT_TRUE(Uninstall("B")) << why_;
    EXPECT_EQ(Text("Scripts/own.xml"), kOwn);
}

// A package installed again over the one that covered it: its older copy leaves kept/,
// and taking it out brings back the one it covers now.
TEST_F(GameLayerTest, ReinstallingACoveredPackageLeavesNoCopyBehind) {
    ASSERT_TRUE(Install("A", {{FILETYPE_SCRIPT, "own.xml", "A\n"}}));
    ASSERT_TRUE(Install("B", {{FILETYPE_SCRIPT, "own.xml", "B\n"}}));
    ASSERT_TRUE(Install("A", {{FILETYPE_SCRIPT, "own.xml", "A2\n"}})) << why_;
    EXPECT_EQ(Text("Scripts/own.xml"), "A2\n");
    ASSERT_TRUE(Uninstall("A")) << why_;
    EXPECT_EQ(Text("Scripts/own.xml"), "B\n");
}

// Disabling leaves the folder as an install into the Disabled folders leaves it: readmes
// and extras of Extras/ stay where they are, the rest moves.
TEST_F(GameLayerTest, DisableLeavesWhatADisabledInstallLeaves) {
    const std::vector<PackageFile> files = {
        {FILETYPE_SCRIPT, "s.xml", "script\n"},
        {FILETYPE_README, "r.txt", "readme\n"},
        {FILETYPE_EXTRA, "e.txt", "extra\n", "Extras/Docs"},
        {FILETYPE_EXTRA, "d.txt", "elsewhere\n", "Docs"},
        {FILETYPE_MOD, "01.cat", "patch\n", "Patch"},
        {FILETYPE_MOD, "m.cat", "mod\n"},
    };
    const fs::path other = root_ / "other";
    fs::copy(game_, other, fs::copy_options::recursive);
    ASSERT_TRUE(Install("A", files)) << why_;
    zep::GameFolder folder(game_.string());
    ASSERT_TRUE(folder.Enable("A", false, zep::GameOptions(), nullptr))
        << folder.GetLastErrorMessage();
    zep::GameOptions disabled;
    disabled.enabled = false;
    ASSERT_TRUE(Install("A", files, disabled, "Tester", &other)) << why_;
    EXPECT_EQ(GameContents(game_), GameContents(other));
    EXPECT_TRUE(fs::exists(game_ / "Extras/Docs/e.txt"));
    EXPECT_TRUE(fs::exists(game_ / "Readme/A/r.txt"));
    EXPECT_TRUE(fs::exists(game_ / "Scripts/Disabled/s.xml"));
    EXPECT_EQ(RecordFolderAtRest(other), "");
}

// The folders an install made, nested ones too, go again with the package, and the
// record keeps none of them.
TEST_F(GameLayerTest, FoldersAnInstallMadeGoAgain) {
    const auto before = GameContents(game_);
    ASSERT_TRUE(Install("A", {{FILETYPE_README, "r.txt", "readme\n"},
                              {FILETYPE_SCRIPT, "n.xml", "nested\n", "Addons/one/two"}}));
    EXPECT_TRUE(fs::exists(game_ / "Addons/one/two/n.xml"));
    ASSERT_TRUE(Uninstall("A")) << why_;
    EXPECT_EQ(GameContents(game_), before);
    const auto record = nlohmann::json::parse(
        ReadText((game_ / ".zeptool/installed.json").string()), nullptr, false);
    ASSERT_TRUE(record.is_object() && record.contains("folders"));
    EXPECT_EQ(record["folders"], nlohmann::json::array());
}

// A package of the same name by another author is refused before anything changes.
TEST_F(GameLayerTest, SameNameByAnotherAuthorIsRefused) {
    ASSERT_TRUE(Install("A", {{FILETYPE_SCRIPT, "a.xml", "first\n"}}, {}, "First"));
    const auto before = GameContents(game_);
    EXPECT_FALSE(Install("A", {{FILETYPE_SCRIPT, "a.xml", "second\n"}}, {}, "Second"));
    EXPECT_NE(why_.find("a package named 'A' by First is installed already"), std::string::npos)
        << why_;
    EXPECT_EQ(GameContents(game_), before);
    EXPECT_EQ(PlacesOf("A"), std::vector<std::string>{"Scripts/a.xml"});
}

// A file too large to hold is inflated into place piece by piece; its size and check are
// counted on the way, so that check finds it unchanged and uninstall takes it out.
TEST_F(GameLayerTest, LargeFileIsRecordedAsWritten) {
    const std::string line = "<!-- a line of a large script -->\n";
    const Bytes plain = TextBytes(static_cast<size_t>(zep::format::kStreamAbove) + 1, line);
    CZepFile p;
    p.SetName("Big");
    p.SetAuthor("Tester");
    CFile* big = DataEntry(FILETYPE_EXTRA, "big.txt", plain, "Extras");
    ASSERT_TRUE(big->CompressData(COMPRESS_ZLIB, nullptr));
    p.AddFile(big);
    zep::GameFolder folder(game_.string());
    ASSERT_TRUE(folder.Install(&p, zep::GameOptions(), nullptr, nullptr))
        << folder.GetLastErrorMessage();
    EXPECT_TRUE(Check().empty());
    ASSERT_TRUE(Uninstall("Big")) << why_;
    EXPECT_FALSE(fs::exists(game_ / "Extras"));
    EXPECT_EQ(changes_.size(), 1u);
}

// Commands that record nothing on a folder with no record leave no record folder behind,
// not even the lock file Windows locks the folder with: reads, refusals, a failed install.
TEST_F(GameLayerTest, CommandsThatRecordNothingLeaveNoRecordFolder) {
    const auto before = GameContents(game_);
    zep::GameFolder folder(game_.string());
    std::vector<zep::InstalledPackage> packages;
    std::vector<zep::GameConflict> conflicts;
    std::string what;
    EXPECT_TRUE(folder.Installed(&packages));
    EXPECT_TRUE(folder.Conflicts(&conflicts));
    EXPECT_TRUE(Check().empty());
    EXPECT_TRUE(folder.Repair(&what));
    EXPECT_FALSE(Uninstall("nobody"));
    EXPECT_FALSE(folder.Enable("nobody", false, zep::GameOptions(), nullptr));
    fs::create_directories(game_ / "Scripts/b.xml");  // a folder where the file goes
    EXPECT_FALSE(
        Install("A", {{FILETYPE_SCRIPT, "a.xml", "a\n"}, {FILETYPE_SCRIPT, "b.xml", "b\n"}}));
    fs::remove(game_ / "Scripts/b.xml");
    EXPECT_TRUE(NothingRecorded(game_));
    EXPECT_EQ(GameContents(game_), before);
}

// A kept original that went missing is reported, and does not keep its package in: the
// uninstall says which original could not come back, and check goes on reporting the loss.
TEST_F(GameLayerTest, LostKeptOriginalDoesNotBlockTheUninstall) {
    ASSERT_TRUE(Install("A", {{FILETYPE_SCRIPT, "own.xml", "A\n"}}));
    for (const auto& kept : fs::directory_iterator(game_ / ".zeptool/kept")) fs::remove(kept);
    auto lost = [](const std::vector<zep::GameFinding>& findings) {
        return findings.size() == 1 && findings[0].kind == zep::GameFinding::Kind::kKeptMissing &&
               findings[0].place == "Scripts/own.xml";
    };
    EXPECT_TRUE(lost(Check()));
    ASSERT_TRUE(Uninstall("A")) << why_;
    EXPECT_FALSE(fs::exists(game_ / "Scripts/own.xml"));
    EXPECT_TRUE(std::any_of(changes_.begin(), changes_.end(), [](const zep::GameChange& c) {
        return c.kind == zep::GameChange::Kind::kLost && c.place == "Scripts/own.xml";
    }));
    EXPECT_TRUE(PlacesOf("A").empty());
    EXPECT_TRUE(lost(Check()));
}

// A journal cut short by a stop (a kill while writing it, a power cut before its sync)
// stands for changes never made, and the folder is rolled back from what it holds; a
// journal damaged before its end is refused, and nothing changes.
TEST_F(GameLayerTest, JournalsCutShortRollBackAndDamagedOnesAreRefused) {
    ASSERT_TRUE(Install("A", {{FILETYPE_SCRIPT, "a.xml", "A\n"}}));
    const auto record = nlohmann::json::parse(
        ReadText((game_ / ".zeptool/installed.json").string()), nullptr, false);
    ASSERT_TRUE(record.is_object() && record.contains("transaction"));
    const std::string head = R"({"journal":1,"transaction":)" +
                             std::to_string(record["transaction"].get<long long>() + 1) +
                             R"(,"command":"install B","madeRecordFolder":false})";
    const std::string made = R"({"op":"new","path":"Scripts/b.xml"})";
    const struct {
        const char* what;
        std::string journal;
        const char* refusal;  // null: rolled back
    } cases[] = {
        {"empty", "", nullptr},
        {"head cut short", head.substr(0, 20), nullptr},
        {"last line cut short", head + "\n" + made + "\n" + R"({"op":"move","fr)", nullptr},
        {"last line whole but for its end of line",
         head + "\n" + made + "\n" + R"({"op":"new","path":"Scripts/own.xml"})", nullptr},
        {"a line damaged", head + "\nnot json\n" + made + "\n", "line 2: not a JSON object"},
        {"an unknown change", head + "\n" + R"({"op":"format","path":"Scripts"})" + "\n",
         "line 2: not a change this library makes"},
    };
    const auto before = GameContents(game_);
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteBytes((game_ / "Scripts/b.xml").string(), "half-installed\n"));
        ASSERT_TRUE(WriteBytes((game_ / ".zeptool/journal").string(), c.journal));
        std::string what;
        zep::GameFolder folder(game_.string());
        const bool repaired = folder.Repair(&what);
        if (c.refusal) {
            EXPECT_FALSE(repaired) << c.what;
            EXPECT_NE(folder.GetLastErrorMessage().find(c.refusal), std::string::npos)
                << c.what << ": " << folder.GetLastErrorMessage();
            EXPECT_EQ(ReadText((game_ / ".zeptool/journal").string()), c.journal) << c.what;
            fs::remove(game_ / ".zeptool/journal");
            fs::remove(game_ / "Scripts/b.xml");
        } else {
            EXPECT_TRUE(repaired) << c.what << ": " << folder.GetLastErrorMessage();
            EXPECT_FALSE(fs::exists(game_ / ".zeptool/journal")) << c.what;
            if (c.journal.find(made + "\n") == std::string::npos)
                fs::remove(game_ / "Scripts/b.xml");  // no line said it was the command's
        }
        EXPECT_EQ(GameContents(game_), before) << c.what;
    }
}

}  // namespace
