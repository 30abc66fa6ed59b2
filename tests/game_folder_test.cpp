// The game folder as layers, for places inside cat/dat archives: what an entry replaces is
// copied out and put back, an archive an install made goes again, and a command that
// fails or is killed leaves every archive as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CatFile.h"
#include "GameFolder.h"
#include "ZepFile.h"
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
        for (int k = 1; k < 200; ++k) {
            fs::remove_all(game_);
            fs::copy(start, game_, fs::copy_options::recursive);
            const int status = zeptest::RunIsolated([&] {
                zeptest::SetEnv("ZEP_TEST_KILL_AFTER", std::to_string(k).c_str());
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
