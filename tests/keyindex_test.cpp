// Records found again by key (names, install texts, settings) behave as a walk of the
// list would, also past the length from which they are looked up in an index.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "CatFile.h"
#include "ZepFile.h"
#include "test_util.h"

namespace {

constexpr int kMany = 200;  // well past the lists that are simply walked

int CountNames(CBaseFile& p, const String& language) {
    int n = 0;
    for (CListNode<SNames>* node = p.GetNames()->Front(); node; node = node->next)
        if (node->data->Language == language) ++n;
    return n;
}

TEST(KeyIndex, ManyKeysKeepOneRecordEachAndMatchWithoutCase) {
    CZepFile p;
    String values;
    for (int i = 0; i < kMany; ++i) {
        const std::string n = std::to_string(i);
        values += "ScriptName: Lang" + n + ":first\n";
        values += "InstallAfter: Lang" + n + "|first\n";
        values += "UninstallBefore: Lang" + n + "|first\n";
        values += "Setting: 0|Key" + n + "|" + n + "\n";
    }
    for (int i = 0; i < kMany; i += 7) {
        const std::string n = std::to_string(i);
        values += "ScriptName: LANG" + n + ":second\n";
        values += "InstallAfter: lang" + n + "|second\n";
        values += "UninstallBefore: LANG" + n + "|second\n";
        values += "Setting: 1|KEY" + n + "|ignored\n";
    }
    p.ReadValues(values);

    ASSERT_EQ(p.GetNames()->size(), kMany);
    ASSERT_EQ(p.GetInstallText()->size(), kMany);
    ASSERT_EQ(p.GetUninstallText()->size(), kMany);
    ASSERT_EQ(p.GetSettings()->size(), kMany);
    for (int i = 0; i < kMany; ++i) {
        SCOPED_TRACE(i);
        const String expected = i % 7 == 0 ? "second" : "first";
        EXPECT_EQ(std::string(p.GetNames()->Get(i)->Name), std::string(expected));
        EXPECT_EQ(std::string(p.GetInstallText()->Get(i)->After), std::string(expected));
        EXPECT_EQ(std::string(p.GetUninstallText()->Get(i)->Before), std::string(expected));
        const SSettingType* s = p.GetSettings()->Get(i);
        EXPECT_EQ(s->Type, SETTING_INTEGER);  // the later line of another type changed nothing
        EXPECT_EQ(static_cast<const SSettingInteger*>(s)->Value, i);
    }
}

TEST(KeyIndex, SeesRecordsChangedOrAddedByTheCaller) {
    CBaseFile p;
    for (int i = 0; i < kMany; ++i) p.AddLanguageName(std::to_string(i), "n");

    // A record renamed in place is no longer found under its old key.
    p.GetNames()->Get(10)->Language = "renamed";
    p.AddLanguageName("10", "new");
    EXPECT_EQ(CountNames(p, "10"), 1);
    EXPECT_EQ(std::string(p.GetNames()->Get(10)->Name), "n");
    EXPECT_EQ(std::string(p.GetNames()->Back()->data->Name), "new");

    // A record the caller put in the list (and one taken out) is seen at the next add.
    auto* outside = new SNames;
    outside->Language = "outside";
    outside->Name = "before";
    p.GetNames()->push_back(outside);
    p.AddLanguageName("OUTSIDE", "after");
    EXPECT_EQ(std::string(outside->Name), "after");
    EXPECT_EQ(CountNames(p, "outside"), 1);

    SNames* first = p.GetNames()->Front()->data;
    p.GetNames()->remove(first, true);
    delete first;
    p.AddLanguageName("0", "again");
    EXPECT_EQ(CountNames(p, "0"), 1);
    EXPECT_EQ(std::string(p.GetNames()->Back()->data->Name), "again");
}

// Lists read from and written to a fresh folder.
class KeyIndexOnDisk : public zeptest::TempDirTest {
  protected:
    KeyIndexOnDisk() : TempDirTest("zepkey") {}
};

TEST_F(KeyIndexOnDisk, ArchiveEntriesAreFoundAsAWalkFindsThem) {
    const std::string dir = dir_.string();
    {
        CCatFile cat;
        unsigned char byte = 'x';
        ASSERT_TRUE(cat.AddData(dir + "/01", &byte, 1, "types/entry0.bin", false, true));
        for (int i = 1; i < kMany; ++i)
            ASSERT_TRUE(
                cat.AppendData(&byte, 1, "types/entry" + std::to_string(i) + ".bin", false));
        SInCatFile* wanted = cat.GetFiles()->Get(150);
        EXPECT_EQ(cat.FindData("TYPES\\Entry150.BIN"), wanted);
        EXPECT_EQ(cat.FindData("types/entry" + std::to_string(kMany) + ".bin"), nullptr);

        // A second entry of the same name, put in by the caller: the first one wins.
        auto* twin = new SInCatFile;
        twin->FileName = "types\\entry150.bin";
        cat.GetFiles()->push_back(twin);
        EXPECT_EQ(cat.FindData("types/entry150.bin"), wanted);
        ASSERT_TRUE(cat.RemoveFile(wanted));
        EXPECT_EQ(cat.FindData("types/entry150.bin"), twin);
    }
}

// Installing many files twice over the same installed list: the second package's entries
// find the first's by place, and every place is held once (ownership checked by ASan).
TEST_F(KeyIndexOnDisk, InstallingOverManyInstalledFilesKeepsOneEntryPerPlace) {
    const std::string game = dir_.string();
    CLinkList<CFile> installed;
    for (bool enabled : {false, true}) {
        CZepFile package;
        for (int i = 0; i < kMany; ++i) {
            auto* file = new CFile;
            file->SetFileType(FILETYPE_TEXT);
            file->SetName("F" + std::to_string(i) + ".xml");
            char byte = static_cast<char>('a' + enabled);
            file->ReadFromData(&byte, 1);
            package.AddFile(file);
        }
        EXPECT_TRUE(package.InstallFiles(game, nullptr, &installed, enabled));
        EXPECT_EQ(package.GetFiles()->size(), 0);  // the installed list owns them all
    }
    EXPECT_EQ(installed.size(), kMany);
    for (CListNode<CFile>* node = installed.Front(); node; node = node->next) {
        for (CListNode<CFile>* other = node->next; other; other = other->next)
            ASSERT_FALSE(node->data->MatchFile(other->data));
    }
    EXPECT_TRUE(std::filesystem::exists(game + "/T/F7.xml"));
    for (CListNode<CFile>* node = installed.Front(); node; node = node->next) delete node->data;
    installed.destroy();
}

}  // namespace
