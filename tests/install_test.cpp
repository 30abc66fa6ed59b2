// Installing a package into a game folder: places of every kind of file enabled and
// disabled, patch numbers, version checks, moving a disabled copy back, archive targets,
// unsafe places, failures, and the ownership of entries shared with the installed list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CatFile.h"
#include "ZepFile.h"
#include "package_fixtures.h"

namespace {

using namespace zeptest;
namespace fs = std::filesystem;

std::string ScriptText(int version, const std::string& body = "") {
    std::string text = "<script>\n";
    if (version) text += "  <version>" + std::to_string(version) + "</version>\n";
    return text + "  <!-- " + body + " -->\n</script>\n";
}

CFile* Compressed(CFile* file) {
    EXPECT_TRUE(file->CompressData(COMPRESS_ZLIB, nullptr));
    return file;
}

CFile* Script(const std::string& name, int version, const std::string& body = "",
              const std::string& dir = "") {
    return DataEntry(FILETYPE_SCRIPT, name, B(ScriptText(version, body)), dir);
}

// Releases what an installed-files list owns.
struct InstalledList {
    CLinkList<CFile> list;
    ~InstalledList() {
        for (CListNode<CFile>* n = list.Front(); n; n = n->next) delete n->data;
    }
    std::vector<CFile*> Entries() const {
        std::vector<CFile*> out;
        for (CListNode<CFile>* n = list.Front(); n; n = n->next) out.push_back(n->data);
        return out;
    }
};

TEST(Install, EnabledPlacesEveryKindOfFile) {
    TempDir root;
    const std::string game = root / "game";
    CZepFile p;
    p.SetName("My:Pkg");
    p.AddFile(Compressed(Script("a.xml", 3, std::string(3000, 'x'))));
    p.AddFile(DataEntry(FILETYPE_TEXT, "t.xml", B("text")));
    p.AddFile(DataEntry(FILETYPE_README, "r.txt", B("readme"), "ignored"));
    p.AddFile(DataEntry(FILETYPE_UNINSTALL, "u.xml", B("uninstall")));
    p.AddFile(DataEntry(FILETYPE_EXTRA, "e.txt", B("extra"), "Extras\\more"));
    p.AddFile(DataEntry(FILETYPE_MAP, "m.xml", B("map"), "addon/$scriptname"));
    p.AddFile(DataEntry(FILETYPE_MOD, "FakePatch_a.cat", B("cat")));
    p.AddFile(DataEntry(FILETYPE_MOD, "FakePatch_a.dat", B("dat")));

    ASSERT_TRUE(p.InstallFiles(game, nullptr, nullptr, true));
    EXPECT_EQ(p.GetLastError(), 0);
    EXPECT_EQ(ReadText(game + "/Scripts/a.xml"), ScriptText(3, std::string(3000, 'x')));
    EXPECT_EQ(ReadText(game + "/T/t.xml"), "text");
    EXPECT_EQ(ReadText(game + "/Readme/MyPkg/r.txt"), "readme");
    EXPECT_EQ(ReadText(game + "/Uninstall/u.xml"), "uninstall");
    EXPECT_EQ(ReadText(game + "/Extras/more/e.txt"), "extra");
    EXPECT_EQ(ReadText(game + "/addon/MyPkg/m.xml"), "map");
    EXPECT_EQ(ReadText(game + "/01.cat"), "cat");
    EXPECT_EQ(ReadText(game + "/01.dat"), "dat");

    // Without a list the package keeps its entries, at their new places and without data.
    ASSERT_EQ(p.GetFiles()->size(), 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p.GetFiles()->Get(i)->GetData(), nullptr);
    EXPECT_EQ(std::string(p.GetFiles()->Get(0)->GetFilePointer()), game + "/Scripts/a.xml");
    EXPECT_EQ(std::string(p.GetFiles()->Get(6)->GetName()), "01.cat");
}

TEST(Install, DisabledKeepsOnlyReadmesUninstallsExtrasAndPatchModsEnabled) {
    TempDir root;
    const std::string game = root / "game";
    CZepFile p;
    p.SetName("Pkg");
    p.SetPatch(true);
    p.AddFile(Script("a.xml", 0));
    p.AddFile(DataEntry(FILETYPE_README, "r.txt", B("readme")));
    p.AddFile(DataEntry(FILETYPE_UNINSTALL, "u.xml", B("uninstall")));
    p.AddFile(DataEntry(FILETYPE_EXTRA, "e.txt", B("extra"), "extras/x"));
    p.AddFile(DataEntry(FILETYPE_EXTRA, "o.txt", B("other"), "Other"));
    p.AddFile(DataEntry(FILETYPE_MOD, "m.cat", B("mod")));
    p.AddFile(DataEntry(FILETYPE_MOD, "01.cat", B("fake")));

    ASSERT_TRUE(p.InstallFiles(game, nullptr, nullptr, false));
    EXPECT_EQ(ReadText(game + "/Scripts/Disabled/a.xml"), ScriptText(0));
    EXPECT_EQ(ReadText(game + "/Readme/Pkg/r.txt"), "readme");
    EXPECT_EQ(ReadText(game + "/Uninstall/u.xml"), "uninstall");
    EXPECT_EQ(ReadText(game + "/extras/x/e.txt"), "extra");
    EXPECT_EQ(ReadText(game + "/Other/Disabled/o.txt"), "other");
    EXPECT_EQ(ReadText(game + "/Mods/Patch/m.cat"), "mod");
    // Patch numbers are given only when installing enabled.
    EXPECT_EQ(ReadText(game + "/Disabled/01.cat"), "fake");
}

TEST(Install, DisabledFileOfTheGameFolderItselfStaysBelowIt) {
    TempDir root;
    const fs::path saved = fs::current_path();
    fs::current_path(root.path());
    CZepFile p;
    p.AddFile(DataEntry(FILETYPE_BACKUP, "b.bak", B("backup")));
    const bool ok = p.InstallFiles("", nullptr, nullptr, false);
    fs::current_path(saved);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ReadText(root / "Disabled/b.bak"), "backup");
}

TEST(Install, FakePatchesTakeTheNextFreeNumbers) {
    struct Case {
        int present;  // 01.cat ... NN.cat exist
        bool with99;
        const char* number;
    } cases[] = {{0, false, "01"}, {2, false, "03"}, {98, true, "99"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        TempDir root;
        const std::string game = root / "game";
        fs::create_directories(game);
        char name[16];
        for (int n = 1; n <= c.present; ++n) {
            snprintf(name, sizeof(name), "/%02d.cat", n);
            ASSERT_TRUE(WriteBytes(game + name, B("old")));
        }
        if (c.with99) {
            ASSERT_TRUE(WriteBytes(game + "/99.cat", B("old")));
        }

        CZepFile p;
        p.AddFile(DataEntry(FILETYPE_MOD, "fakepatch_new.cat", B("cat")));
        p.AddFile(DataEntry(FILETYPE_SCRIPT, "s.xml", B("<x/>")));
        p.AddFile(DataEntry(FILETYPE_MOD, "FakePatch_new.dat", B("dat")));
        ASSERT_TRUE(p.InstallFiles(game, nullptr, nullptr, true));
        EXPECT_EQ(ReadText(game + "/" + c.number + ".cat"), "cat");
        EXPECT_EQ(ReadText(game + "/" + c.number + ".dat"), "dat");
        EXPECT_EQ(std::string(p.GetFiles()->Get(0)->GetName()), std::string(c.number) + ".cat");
    }
}

TEST(Install, InstalledScriptWithAHigherVersionStays) {
    struct Case {
        int version;
        bool written;
    } cases[] = {{4, false}, {5, true}, {6, true}, {0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        TempDir root;
        const std::string game = root / "game";
        fs::create_directories(game + "/Scripts");
        ASSERT_TRUE(WriteBytes(game + "/Scripts/a.xml", B(ScriptText(5, "installed"))));
        CZepFile p;
        p.AddFile(Compressed(Script("a.xml", c.version, "package")));
        ASSERT_TRUE(p.InstallFiles(game, nullptr, nullptr, true));
        EXPECT_EQ(ReadText(game + "/Scripts/a.xml"),
                  ScriptText(c.written ? c.version : 5, c.written ? "package" : "installed"));
    }
}

TEST(Install, EnabledInstallMovesTheDisabledCopyBack) {
    TempDir root;
    const std::string game = root / "game";
    InstalledList installed;
    {
        CZepFile first;
        first.AddFile(Script("a.xml", 5, "first"));
        ASSERT_TRUE(first.InstallFiles(game, nullptr, &installed.list, false));
        EXPECT_EQ(first.GetFiles()->size(), 0);  // handed over to the list
    }
    ASSERT_TRUE(fs::exists(game + "/Scripts/Disabled/a.xml"));

    // An older package: not written, but the installed copy comes back enabled and the
    // package now refers to the installed entry, which the list keeps owning.
    CZepFile older;
    older.AddFile(Script("a.xml", 4, "older"));
    ASSERT_TRUE(older.InstallFiles(game, nullptr, &installed.list, true));
    EXPECT_FALSE(fs::exists(game + "/Scripts/Disabled/a.xml"));
    EXPECT_EQ(ReadText(game + "/Scripts/a.xml"), ScriptText(5, "first"));
    ASSERT_EQ(installed.list.size(), 1);
    EXPECT_EQ(std::string(installed.list.Get(0)->GetFilePointer()), game + "/Scripts/a.xml");
    EXPECT_EQ(older.GetFiles()->size(), 0);
}

TEST(Install, DisabledCopyIsReplacedByANewerEnabledOne) {
    TempDir root;
    const std::string game = root / "game";
    InstalledList installed;
    {
        CZepFile first;
        first.AddFile(Script("a.xml", 5, "first"));
        ASSERT_TRUE(first.InstallFiles(game, nullptr, &installed.list, false));
    }
    CZepFile newer;
    CFile* entry = Script("a.xml", 6, "newer");
    newer.AddFile(entry);
    ASSERT_TRUE(newer.InstallFiles(game, nullptr, &installed.list, true));
    EXPECT_FALSE(fs::exists(game + "/Scripts/Disabled/a.xml"));
    EXPECT_EQ(ReadText(game + "/Scripts/a.xml"), ScriptText(6, "newer"));
    ASSERT_EQ(installed.list.size(), 1);
    EXPECT_EQ(installed.list.Get(0), entry);
}

TEST(Install, ArchiveTargetsAreAddedToTheArchive) {
    TempDir root;
    const std::string game = root / "game";
    fs::create_directories(game);
    CZepFile p;
    p.AddFile(Compressed(DataEntry(FILETYPE_SCRIPT, "a.bin", TextBytes(2000), "01.cat::scripts")));
    p.AddFile(DataEntry(FILETYPE_SCRIPT, "b.xml", B(ScriptText(1)), "01.cat::scripts"));
    ASSERT_TRUE(p.InstallFiles(game, nullptr, nullptr, true));
    EXPECT_FALSE(fs::exists(game + "/01.cat::scripts"));

    CCatFile cat;
    ASSERT_EQ(cat.Open(game + "/01.cat", 1, false), CATERR_NONE);
    SInCatFile* plain = cat.FindData("scripts/a.bin");
    ASSERT_NE(plain, nullptr);
    unsigned long size = 0;
    std::unique_ptr<unsigned char[]> bytes(cat.ReadData(plain, &size));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(Bytes(bytes.get(), bytes.get() + size), TextBytes(2000));
    // A script is packed on its way in.
    EXPECT_NE(cat.FindData("scripts/b.pck"), nullptr);
}

TEST(Install, PlacesOutsideTheGameFolderAreRefused) {
    struct Case {
        int type;
        std::string name;
        std::string dir;
        std::string package;
    } cases[] = {
        {FILETYPE_SCRIPT, "../x.xml", "", "P"},
        {FILETYPE_BACKUP, "@ABS@/x.bak", "", "P"},
        {FILETYPE_SCRIPT, "a\\..\\..\\x.xml", "", "P"},
        {FILETYPE_SCRIPT, "x.xml", "..", "P"},
        {FILETYPE_TEXT, "x.xml", "../../up", "P"},
        {FILETYPE_SCRIPT, "x.xml", "$scriptname", ".."},
        {FILETYPE_README, "r.txt", "", ".."},
        {FILETYPE_SCRIPT, "x.xml", "../x.cat::s", "P"},
        {FILETYPE_SCRIPT, "x.xml", "x.cat::../../y", "P"},
        {FILETYPE_SCRIPT, "x.xml", "x.cat::@ABS@", "P"},
    };
    for (Case c : cases) {
        TempDir root;
        for (std::string* s : {&c.name, &c.dir}) ReplaceAbs(s, root.path());
        SCOPED_TRACE(c.name + " in " + c.dir);
        const std::string game = root / "a/b/game";
        for (bool enabled : {true, false}) {
            InstalledList installed;
            CZepFile p;
            p.SetName(c.package);
            p.AddFile(DataEntry(c.type, c.name, B(ScriptText(2)), c.dir));
            p.AddFile(DataEntry(FILETYPE_TEXT, "later.xml", B("later")));
            EXPECT_FALSE(p.InstallFiles(game, nullptr, &installed.list, enabled));
            EXPECT_EQ(p.GetLastError(), ZEPERR_WRITEFILE);
            EXPECT_TRUE(root.Files().empty());
            // The refused entry was not handed to the list; the package still owns both.
            EXPECT_EQ(installed.list.size(), 0);
            EXPECT_EQ(p.GetFiles()->size(), 2);
        }
    }
}

TEST(Install, FailuresStopWithTheirCodes) {
    TempDir root;
    const std::string game = root / "game";
    {
        CZepFile p;
        p.AddFile(DataEntry(FILETYPE_TEXT, "first.xml", B("first")));
        p.AddFile(DataEntry(FILETYPE_TEXT, "empty.xml", Bytes()));
        p.AddFile(DataEntry(FILETYPE_TEXT, "never.xml", B("never")));
        EXPECT_FALSE(p.InstallFiles(game, nullptr, nullptr, true));
        EXPECT_EQ(p.GetLastError(), ZEPERR_UNCOMPRESS);
        EXPECT_EQ(ReadText(game + "/T/first.xml"), "first");
        EXPECT_FALSE(fs::exists(game + "/T/never.xml"));
    }
    {
        CZepFile p;
        CFile* broken = DataEntry(FILETYPE_TEXT, "bad.xml", B("not zlib"));
        broken->SetCompressionType(COMPRESS_ZLIB);
        broken->SetUncompressedSize(100);
        p.AddFile(broken);
        EXPECT_FALSE(p.InstallFiles(game, nullptr, nullptr, true));
        EXPECT_EQ(p.GetLastError(), ZEPERR_UNCOMPRESS);
    }
    {
        fs::create_directories(game + "/Scripts/a.xml");  // a folder where the file goes
        InstalledList installed;
        CZepFile p;
        p.AddFile(DataEntry(FILETYPE_SCRIPT, "a.xml", B("<x/>")));
        EXPECT_FALSE(p.InstallFiles(game, nullptr, &installed.list, true));
        EXPECT_EQ(p.GetLastError(), ZEPERR_WRITEFILE);
        // The entry was recorded before the write failed; the list owns it alone.
        EXPECT_EQ(installed.list.size(), 1);
        EXPECT_EQ(p.GetFiles()->size(), 0);
    }
}

TEST(Install, ListSharedAcrossTwoInstallsOwnsWhatItHolds) {
    TempDir root;
    const std::string game = root / "game";
    InstalledList installed;
    auto a = std::make_unique<CZepFile>();
    a->SetName("A");
    CFile* aScript = Script("a.xml", 5, "a");
    CFile* aOther = Script("b.xml", 5, "a");
    CFile* aText = DataEntry(FILETYPE_TEXT, "t.xml", B("t"));
    CFile* aReadme = DataEntry(FILETYPE_README, "r.txt", B("ra"));
    for (CFile* f : {aScript, aOther, aText, aReadme}) a->AddFile(f);
    ASSERT_TRUE(a->InstallFiles(game, nullptr, &installed.list, true));
    EXPECT_EQ(installed.Entries(), (std::vector<CFile*>{aScript, aOther, aText, aReadme}));
    EXPECT_EQ(a->GetFiles()->size(), 0);
    a.reset();  // the list's entries outlive the package

    auto b = std::make_unique<CZepFile>();
    b->SetName("A");
    CFile* bScript = Script("a.xml", 6, "b");  // newer: replaces aScript in the list
    CFile* bOther = Script("b.xml", 4, "b");   // older: the package takes aOther instead
    CFile* bReadme = DataEntry(FILETYPE_README, "r.txt", B("rb"));
    for (CFile* f : {bScript, bOther, bReadme}) b->AddFile(f);
    ASSERT_TRUE(b->InstallFiles(game, nullptr, &installed.list, true));
    EXPECT_EQ(installed.Entries(), (std::vector<CFile*>{bScript, aOther, aText, aReadme, bReadme}));
    EXPECT_EQ(b->GetFiles()->size(), 0);
    EXPECT_EQ(ReadText(game + "/Scripts/a.xml"), ScriptText(6, "b"));
    EXPECT_EQ(ReadText(game + "/Scripts/b.xml"), ScriptText(5, "a"));
    EXPECT_EQ(ReadText(game + "/Readme/A/r.txt"), "rb");
    // Leaks or double releases of aScript and bOther show up under the sanitizer.
}

}  // namespace
