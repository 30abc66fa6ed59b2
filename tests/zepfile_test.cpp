// The package model: file list rules, install texts and names per language, wares,
// settings and the package checks.
#include "ZepFile.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// The entry comes from the heap because AddFile hands it over: the package releases it when it is
// replaced, removed, or the package itself goes. A test that keeps the pointer may use it only
// until then and must not delete it.
CFile* MakeEntry(int type, const char* name, const char* dir = "") {
    auto* file = new CFile;
    file->SetFileType(type);
    file->SetName(name);
    file->SetDir(dir);
    return file;
}

// Flattens the live list to "dir|name" strings in list order, so one comparison checks count,
// order and letter case together. An entry "setup.xml" in "Sub" reads "Sub|setup.xml"; one without
// a directory starts with the bar.
std::vector<std::string> Names(CZepFile& package) {
    std::vector<std::string> names;
    CLinkList<CFile>* files = package.GetFiles();
    for (CListNode<CFile>* n = files->Front(); n; n = n->next)
        names.push_back(std::string(n->data->GetDir()) + "|" + n->data->GetName());
    return names;
}

// ---------------------------------------------------------------------------
// Carried files

TEST(ZepFileFiles, AddFileReplacesSameTypeNameAndDirIgnoringCase) {
    CZepFile package;
    package.AddFile(MakeEntry(FILETYPE_SCRIPT, "setup.xml"));
    package.AddFile(MakeEntry(FILETYPE_SCRIPT, "other.xml"));
    // Its key equals that of "setup.xml" once case is ignored, so adding it drops index 0 and
    // appends this one: "other.xml" slides to 0 and the new entry lands at 1.
    CFile* newer = MakeEntry(FILETYPE_SCRIPT, "Setup.XML");
    package.AddFile(newer);
    // An ASSERT, because the next check reads index 1 and needs two entries to be there.
    ASSERT_EQ(package.GetFiles()->size(), 2);
    EXPECT_EQ(package.GetFiles()->Get(1), newer);  // the newest moves to the end
    EXPECT_EQ(Names(package), (std::vector<std::string>{"|other.xml", "|Setup.XML"}));

    // Differing only in type or only in directory: both stay.
    package.AddFile(MakeEntry(FILETYPE_TEXT, "setup.xml"));
    package.AddFile(MakeEntry(FILETYPE_SCRIPT, "setup.xml", "Sub"));
    // The two entries from above, plus the text file and the one in "Sub".
    EXPECT_EQ(package.GetFiles()->size(), 4);
}

// The folder and the name are two parts of the key: run together, folder "a" with "bc.xml"
// and folder "ab" with "c.xml" read the same, yet they are different entries. Both in a
// short list and in one long enough to be looked up by key.
TEST(ZepFileFiles, FolderAndNameThatRunTogetherStayApart) {
    for (int others : {0, 200}) {
        SCOPED_TRACE(others);
        CZepFile package;
        // The fillers are text files, so they cannot share a key with the two scripts below; they
        // only make the list longer.
        for (int i = 0; i < others; ++i)
            package.AddFile(MakeEntry(FILETYPE_TEXT, ("t" + std::to_string(i)).c_str()));
        CFile* first = MakeEntry(FILETYPE_SCRIPT, "bc.xml", "a");
        CFile* second = MakeEntry(FILETYPE_SCRIPT, "c.xml", "ab");
        package.AddFile(first);
        package.AddFile(second);
        ASSERT_EQ(package.GetFiles()->size(), others + 2);
        // The fillers hold positions 0 to others - 1, so with 200 of them the pair must sit at 200
        // and 201. A false match would have dropped the first entry and shifted the second.
        EXPECT_EQ(package.GetFiles()->Get(others), first);
        EXPECT_EQ(package.GetFiles()->Get(others + 1), second);
    }
}

TEST(ZepFileFiles, ReplacementFollowsRenamesAndChangesMadeOutsideAddFile) {
    CZepFile package;
    // Kept so the entry can be renamed through the pointer while the package already holds it. The
    // package gets no notice of such a change, so a key remembered from the time of adding would
    // be stale.
    CFile* a = MakeEntry(FILETYPE_SCRIPT, "a.xml");
    package.AddFile(a);
    // Renamed after it was added: the new name is what counts.
    a->SetName("z.xml");
    package.AddFile(MakeEntry(FILETYPE_SCRIPT, "a.xml"));
    // The renamed entry no longer answers to "a.xml", so the new file replaces nothing and is
    // appended.
    EXPECT_EQ(Names(package), (std::vector<std::string>{"|z.xml", "|a.xml"}));
    package.AddFile(MakeEntry(FILETYPE_SCRIPT, "Z.XML"));
    // This time the key is the entry's current name, "z.xml". The entry behind `a` is released by
    // the replacement, so `a` must not be used from here on.
    EXPECT_EQ(Names(package), (std::vector<std::string>{"|a.xml", "|Z.XML"}));

    // Entries put in the list directly take part too.
    package.GetFiles()->push_back(MakeEntry(FILETYPE_TEXT, "t.txt", "T"));
    package.AddFile(MakeEntry(FILETYPE_TEXT, "T.TXT", "t"));
    // The directory is compared without regard to case as well: "t" with "T.TXT" replaces "T" with
    // "t.txt", although that entry never went through AddFile.
    EXPECT_EQ(Names(package), (std::vector<std::string>{"|a.xml", "|Z.XML", "t|T.TXT"}));

    // Two entries with one key (one renamed onto the other): the first in the list goes.
    package.GetFiles()->Get(1)->SetName("A.xml");
    package.AddFile(MakeEntry(FILETYPE_SCRIPT, "a.XML"));
    // After the rename the list holds "a.xml", "A.xml" and "T.TXT". One AddFile removes one match
    // at most, so index 0 goes, "A.xml" stays, and the new entry is appended.
    EXPECT_EQ(Names(package), (std::vector<std::string>{"|A.xml", "t|T.TXT", "|a.XML"}));

    // Many distinct files, then one more copy of each: every copy replaces its original.
    // A rename is seen at once in a long list too.
    CZepFile many;
    // Enough entries that a lookup by key, if one is kept for long lists, has to cope with
    // replacements and renames as well.
    for (int i = 0; i < 2000; ++i)
        many.AddFile(MakeEntry(FILETYPE_SCRIPT, ("s" + std::to_string(i) + ".xml").c_str()));
    // The step of 7 re-adds 286 names, from 0 to 1995, in the other letter case. Each drops one
    // entry and appends one, so the size must stay at 2000.
    for (int i = 0; i < 2000; i += 7)
        many.AddFile(MakeEntry(FILETYPE_SCRIPT, ("S" + std::to_string(i) + ".XML").c_str()));
    EXPECT_EQ(many.GetFiles()->size(), 2000);
    // The front entry is now "s1.xml", since "s0.xml" was replaced by a copy at the end. Renaming
    // it through the pointer changes its key without the package being told.
    CFile* renamed = many.GetFiles()->Get(0);
    renamed->SetName("renamed.xml");
    many.AddFile(MakeEntry(FILETYPE_SCRIPT, "RENAMED.xml"));
    EXPECT_EQ(many.GetFiles()->size(), 2000);
    // The renamed entry has been released and its successor stands at the end. Only the address is
    // compared here; the entry must not be read any more.
    EXPECT_NE(many.GetFiles()->Get(0), renamed);
}

TEST(ZepFileFiles, FindFileUsesBaseNameTypeAndExactDirectory) {
    CZepFile package;
    CFile* inSub = MakeEntry(FILETYPE_SCRIPT, "setup.xml", "Sub");
    package.AddFile(inSub);
    // The folders inside the path are cut off and play no part. The directory comes from the third
    // argument alone, and an empty one asks for an entry without a directory, so the file in "Sub"
    // is no match.
    EXPECT_EQ(package.FindFile("Scripts\\Sub\\SETUP.xml", FILETYPE_SCRIPT, ""), nullptr);
    CFile* top = MakeEntry(FILETYPE_SCRIPT, "setup.xml");
    package.AddFile(top);
    EXPECT_EQ(package.FindFile("Scripts\\Sub\\SETUP.xml", FILETYPE_SCRIPT, ""), top);
    // The directory argument picks between two entries of the same name and type, and case does
    // not matter: "SUB" finds "Sub".
    EXPECT_EQ(package.FindFile("setup.xml", FILETYPE_SCRIPT, "SUB"), inSub);
    EXPECT_EQ(package.FindFile("setup.xml", FILETYPE_TEXT, ""), nullptr);

    // The position counts from 0 in list order, so the entry added first comes first. Past the
    // last match the result is null, which lets a caller loop until it gets null.
    EXPECT_EQ(package.FindFileAt(FILETYPE_SCRIPT, 0), inSub);
    EXPECT_EQ(package.FindFileAt(FILETYPE_SCRIPT, 1), top);
    EXPECT_EQ(package.FindFileAt(FILETYPE_SCRIPT, 2), nullptr);
}

TEST(ZepFileFiles, RemoveFileVariants) {
    CZepFile package;
    package.AddFile(MakeEntry(FILETYPE_SCRIPT, "a.xml"));
    CFile* b = MakeEntry(FILETYPE_SCRIPT, "b.xml");
    package.AddFile(b);
    package.AddFile(MakeEntry(FILETYPE_MAP, "c.xml", "maps"));

    // With three entries the valid positions are 0 to 2. A position outside them is refused and
    // leaves the list as it was.
    EXPECT_FALSE(package.RemoveFile(-1));
    EXPECT_FALSE(package.RemoveFile(3));
    EXPECT_EQ(package.GetFiles()->size(), 3);

    // Only entries without a directory match by name.
    EXPECT_FALSE(package.RemoveFile(String("c.xml"), FILETYPE_MAP));
    EXPECT_TRUE(package.RemoveFile(String("A.XML"), FILETYPE_SCRIPT));
    // Removal by pointer looks for that very entry, whatever its name or directory.
    EXPECT_TRUE(package.RemoveFile(b));
    // The pointer now refers to a released entry, so the package has to compare addresses and must
    // not read through it before it has found it in the list.
    EXPECT_FALSE(package.RemoveFile(b));  // already gone
    EXPECT_EQ(Names(package), (std::vector<std::string>{"maps|c.xml"}));
    // The literal 0 selects the integer overload, an exact match, and not a null pointer. It
    // therefore removes the entry at the front, which also shows that an entry with a directory
    // can go by position.
    EXPECT_TRUE(package.RemoveFile(0));
    EXPECT_EQ(package.GetFiles()->size(), 0);
}

TEST(ZepFileFiles, RemoveAllCountAndAnyType) {
    CZepFile package;
    package.RemoveAllFiles(FILETYPE_MAP);  // empty package: nothing happens
    package.AddFile(MakeEntry(FILETYPE_SCRIPT, "a.xml"));
    package.AddFile(MakeEntry(FILETYPE_TEXT, "t.xml"));
    package.AddFile(MakeEntry(FILETYPE_SCRIPT, "b.xml"));
    package.RemoveAllFiles(FILETYPE_MAP);
    EXPECT_EQ(package.GetFiles()->size(), 3);
    // Counts entries of one type: two scripts, with the text file left out.
    EXPECT_EQ(package.CountFiles(FILETYPE_SCRIPT), 2);
    EXPECT_TRUE(package.AnyFileType(FILETYPE_TEXT));
    package.RemoveAllFiles(FILETYPE_SCRIPT);
    EXPECT_EQ(Names(package), (std::vector<std::string>{"|t.xml"}));
    package.AddFile(MakeEntry(FILETYPE_SCRIPT, "a.xml"));
    package.RemoveAllFiles(FILETYPE_NONE);
    // FILETYPE_NONE acts as "every type" in RemoveAllFiles, so the text file and the script both
    // go.
    EXPECT_EQ(package.GetFiles()->size(), 0);
    EXPECT_FALSE(package.AnyFileType(FILETYPE_TEXT));
}

TEST(ZepFileFiles, FullFileSizeTakesFirstNonZeroSize) {
    CZepFile package;
    // An empty package already reports 1000, a fixed base to which the sizes of the files and the
    // icon are added.
    EXPECT_EQ(package.GetFullFileSize(), 1000);
    CFile* onDisk = MakeEntry(FILETYPE_SCRIPT, "a.xml");
    onDisk->SetFileSize(500);
    package.AddFile(onDisk);
    // Both sizes are set, and the uncompressed 70 is taken in place of the 300, not on top of it.
    CFile* compressed = MakeEntry(FILETYPE_SCRIPT, "b.xml");
    compressed->SetFileSize(300);
    compressed->SetUncompressedSize(70);
    package.AddFile(compressed);
    // With neither a file size nor an uncompressed size, the data size is what remains to be
    // counted.
    CFile* icon = new CFile;
    icon->SetDataSize(9);
    package.SetIcon(icon, "bmp");
    // One size per entry: 500 from the plain file, 70 from the compressed one and 9 from the icon
    // give 1579 with the base.
    EXPECT_EQ(package.GetFullFileSize(), 1000 + 500 + 70 + 9);
}

TEST(ZepFileFiles, IconIsOwnedAndReplaced) {
    CZepFile package;
    package.SetIcon(new CFile, "bmp");
    package.SetIcon(new CFile, "png");  // the first one is released (ASan checks)
    EXPECT_EQ(package.GetIconExt(), "png");
    ASSERT_NE(package.GetIcon(), nullptr);
    package.Delete();
    // Delete must also reset the pointer; otherwise GetIcon would hand out a released icon.
    EXPECT_EQ(package.GetIcon(), nullptr);
}

// ---------------------------------------------------------------------------
// Values, names, install texts

TEST(ZepFileValues, SettersAndValidFileName) {
    CZepFile package;
    package.SetName("My|Script");
    package.SetAuthor("A|uthor");
    package.SetVersion("1|2");
    // The bar is dropped from the name and the author but kept in the version.
    EXPECT_EQ(package.GetName(), "MyScript");
    EXPECT_EQ(package.GetAuthor(), "Author");
    EXPECT_EQ(package.GetVersion(), "1|2");

    package.SetName("A:B/C\\D*E?F\"G<H>I");
    // Characters that cannot stand in a file name are left out, not replaced by another one, so
    // the letters close up.
    EXPECT_EQ(package.GetNameValidFile(), "ABCDEFGHI");
}

TEST(ZepFileValues, LanguageNamesReplaceAndFallBack) {
    CZepFile package;
    package.SetName("Base");
    // With no name stored for the language, the package's own name is returned.
    EXPECT_EQ(package.GetLanguageName("44"), "Base");
    package.AddLanguageName("44", "English");
    package.AddLanguageName("49", "");
    package.AddLanguageName("44", "British");
    // Three calls but two records: the second name for "44" overwrites the first.
    EXPECT_EQ(package.GetNames()->size(), 2);
    EXPECT_EQ(package.GetLanguageName("44"), "British");
    EXPECT_EQ(package.GetLanguageName("49"), "");  // an empty name is still the name
    package.ClearNames();
    EXPECT_EQ(package.GetNames()->size(), 0);
}

TEST(ZepFileInstallText, DefaultLanguageTakesFirstRecord) {
    CZepFile package;
    // On an empty list "0" creates its record at the front.
    SInstallText* zero = package.AddInstallBeforeText("0", "first");
    ASSERT_EQ(package.GetInstallText()->size(), 1);
    EXPECT_EQ(zero->Language, "0");

    // The list starts with a record for "44", so asking for "0" does not create one. It picks the
    // first record whatever its language, changes the "before" text and leaves the language and
    // the "after" text alone.
    CZepFile other;
    other.AddInstallAfterText("44", "after44");
    SInstallText* changed = other.AddInstallBeforeText("0", "b");
    EXPECT_EQ(other.GetInstallText()->size(), 1);
    EXPECT_EQ(changed->Language, "44");
    EXPECT_EQ(changed->Before, "b");
    EXPECT_EQ(changed->After, "after44");

    // A language other than "0" that has no record gets a new one at the end, with the text that
    // was not given left empty.
    SInstallText* added = other.AddInstallAfterText("49", "x");
    EXPECT_EQ(other.GetInstallText()->size(), 2);
    EXPECT_EQ(other.GetInstallText()->Get(1), added);
    EXPECT_EQ(added->Before, "");
    EXPECT_EQ(other.GetUninstallText()->size(), 0);
}

TEST(ZepFileInstallText, TextChoicePerLanguage) {
    CZepFile package;
    package.AddInstallBeforeText("0", "d");
    // This points at the record inside the package, so emptying its text below changes what the
    // lookup sees.
    SInstallText* english = package.AddInstallBeforeText("44", "e");
    CLinkList<SInstallText>* list = package.GetInstallText();
    EXPECT_EQ(package.GetBeforeText(list, "44"), "e");
    // No record exists for "49", so the text of the "0" record stands in.
    EXPECT_EQ(package.GetBeforeText(list, "49"), "d");
    english->Before = "";
    // An empty text does not hide the default: the record for "44" is still there, yet "d" is
    // returned.
    EXPECT_EQ(package.GetBeforeText(list, "44"), "d");

    // The last non-empty text of the language wins; "Default" counts as default.
    CZepFile other;
    // The fields are language, "before" text and "after" text, in that order. The default record
    // goes in first, so the lookup has to read on past it to find the one for "44".
    auto* a = new SInstallText{"Default", "", "dflt"};
    auto* b = new SInstallText{"44", "", "one"};
    other.AddUninstallText(a);
    other.AddUninstallText(b);
    EXPECT_EQ(other.GetAfterText(other.GetUninstallText(), "44"), "one");
    EXPECT_EQ(other.GetAfterText(other.GetUninstallText(), "7"), "dflt");
    // The choice is made from the list that is passed in. The install list is empty here, and the
    // uninstall texts are not consulted.
    EXPECT_EQ(other.GetAfterText(other.GetInstallText(), "7"), "");
}

TEST(ZepFileInstallText, WholeRecordsReplaceSameLanguage) {
    CZepFile package;
    // Adding the same pointer twice must be recognised before the old record of that language is
    // released; otherwise the package would be left holding a released record.
    auto* first = new SInstallText{"44", "a", ""};
    package.AddInstallText(first);
    package.AddInstallText(first);  // the very same record: no change
    EXPECT_EQ(package.GetInstallText()->size(), 1);
    auto* second = new SInstallText{"44", "b", ""};
    package.AddInstallText(second);  // releases `first`
    ASSERT_EQ(package.GetInstallText()->size(), 1);
    // The flag picks the list: true means the install texts, false the uninstall texts, which have
    // no record for "44".
    EXPECT_EQ(package.FindInstallText(true, "44"), second);
    EXPECT_EQ(package.FindInstallText(false, "44"), nullptr);
}

TEST(ZepFileInstallText, ThereIsTextAndRemoval) {
    CZepFile package;
    EXPECT_FALSE(package.IsThereInstallText(true));
    package.AddInstallBeforeText("44", "");
    // A lone record for "44" with an empty text does not count as install text.
    EXPECT_FALSE(package.IsThereInstallText(true));
    package.AddInstallBeforeText("49", "");
    // Once a record for "49" joins it the answer turns true, although both texts are empty. The
    // result is therefore not simply whether some text is non-empty.
    EXPECT_TRUE(package.IsThereInstallText(true));

    package.AddUninstallAfterText("44", "bye");
    package.RemoveInstallText(true, "44");
    EXPECT_EQ(package.FindInstallText(true, "44"), nullptr);
    // Removal works on one list at a time, so the uninstall record of the same language survives.
    EXPECT_NE(package.FindInstallText(false, "44"), nullptr);
    package.RemoveInstallText(true, "77");  // nothing to remove
    // Only the "49" record is left, and removing a language without a record changes nothing.
    EXPECT_EQ(package.GetInstallText()->size(), 1);
}

// ---------------------------------------------------------------------------
// Wares

struct WareCase {
    const char* definition;
    char type;
    std::int64_t value1;
    int value2, value3;
    const char* id;
    int value4;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WareCase. Without it a failing case would be shown as raw bytes instead of its definition.
void PrintTo(const WareCase& c, std::ostream* os) {
    *os << '"' << c.definition << '"';
}

class WareParsing : public testing::TestWithParam<WareCase> {};

TEST_P(WareParsing, FieldsFollowTokenRules) {
    const WareCase& c = GetParam();
    CZepFile package;
    package.AddWare(String(c.definition));
    SWares* ware = package.GetLastWare();
    // Stops the case here, because the checks below read through the pointer.
    ASSERT_NE(ware, nullptr);
    EXPECT_EQ(ware->Type, c.type);
    EXPECT_EQ(ware->Value1, c.value1);
    EXPECT_EQ(ware->Value2, c.value2);
    EXPECT_EQ(ware->Value3, c.value3);
    EXPECT_EQ(std::string(ware->ID), c.id);
    EXPECT_EQ(ware->Value4, c.value4);
}

// In the second case the empty field vanishes, so 2 and 30 become values 1 and 2, "MYWARE" is read
// as a number and gives 0, and "7" ends up as the ID. "Tx" shows that only the first character of
// the type counts; the last case shows that a surplus field is ignored and that an ID from a
// string keeps its case and spaces.
INSTANTIATE_TEST_SUITE_P(
    Definitions, WareParsing,
    testing::Values(WareCase{"T:1500:2:30:MYWARE:7", 'T', 1500, 2, 30, "MYWARE", 7},
                    // An empty field shifts the later ones to the left.
                    WareCase{"T::2:30:MYWARE:7", 'T', 2, 30, 0, "7", 0},
                    WareCase{"Tx:5", 'T', 5, 0, 0, "", 0}, WareCase{"", '\0', 0, 0, 0, "", 0},
                    WareCase{"a:-3:1:2:my id:4:extra", 'a', -3, 1, 2, "my id", 4}));

TEST(ZepFileWares, AddWareKeepsDuplicatesButObjectReplaces) {
    CZepFile package;
    package.AddWare(String("T:1:2:3:MYWARE:4"));
    package.AddWare(String("T:1:2:3:MYWARE:4"));
    // The string form appends without looking for an equal ID, unlike the object form below.
    EXPECT_EQ(package.GetWares()->size(), 2);

    CZepFile other;
    other.AddWare(String("T:1:2:3:MYWARE:4"));
    SWares* last = other.GetLastWare();
    auto* ware = new SWares;
    // Adding an object rewrites its ID, without the space and in upper case, and only then is it
    // equal to the stored "MYWARE", which it replaces.
    ware->ID = "my ware";
    other.AddWare(ware);
    ASSERT_EQ(other.GetWares()->size(), 1);
    EXPECT_EQ(other.GetWares()->Get(0), ware);
    EXPECT_EQ(std::string(ware->ID), "MYWARE");
    EXPECT_NE(last, ware);
    // The last ware is the one that AddWareText writes to. It has to be cleared when that ware is
    // released, and adding an object does not make the new ware current.
    EXPECT_EQ(other.GetLastWare(), nullptr);    // its ware was released
    other.AddWareText(String("44 Name|Desc"));  // no current ware: nothing happens
    EXPECT_EQ(ware->Texts.size(), 0);
}

TEST(ZepFileWares, FindWareUppercasesExaminedIds) {
    CZepFile package;
    package.AddWare(String("T:1:2:3:a:4"));
    package.AddWare(String("T:1:2:3:b:4"));
    package.AddWare(String("T:1:2:3:c:4"));
    // The walk stops at the match and turns each ID it has looked at into upper case. So "a" and
    // "b" are changed in the list while "c" is not reached. These checks come before the search
    // for "zz", which has to go through the whole list.
    SWares* found = package.FindWare("b");
    ASSERT_NE(found, nullptr);
    CLinkList<SWares>* wares = package.GetWares();
    EXPECT_EQ(std::string(wares->Get(0)->ID), "A");
    EXPECT_EQ(std::string(wares->Get(1)->ID), "B");
    EXPECT_EQ(std::string(wares->Get(2)->ID), "c");
    EXPECT_EQ(package.FindWare("zz"), nullptr);
}

TEST(ZepFileWares, RemovingTheLastWareClearsIt) {
    CZepFile package;
    package.AddWare(String("T:1:2:3:KEEP:4"));
    package.AddWare(String("T:1:2:3:GONE:4"));
    package.RemoveWare("gone");
    // The pointer is cleared and does not fall back to "KEEP", so a text added next would have no
    // ware to go to.
    EXPECT_EQ(package.GetLastWare(), nullptr);
    EXPECT_EQ(package.GetWares()->size(), 1);
    package.RemoveWare("nothing");
    package.AddWare(String("T:1:2:3:NEW:4"));
    package.ClearWares();
    // "NEW" was added just before, so there was a current ware for ClearWares to reset.
    EXPECT_EQ(package.GetLastWare(), nullptr);
    EXPECT_EQ(package.GetWares()->size(), 0);
}

TEST(ZepFileWares, WareTextParsing) {
    CZepFile package;
    package.AddWareText(String("44 Name|Desc"));  // before any ware: nothing
    package.AddWare(String("T:1:2:3:GUN:4"));
    package.AddWareText(String("44 Big  Gun|Fires|fast"));
    package.AddWareText(String("44 |Fires"));
    SWares* ware = package.GetLastWare();
    // The string form appends a text even when the language is already present.
    ASSERT_EQ(ware->Texts.size(), 2);  // same language twice: two texts
    EXPECT_EQ(ware->Texts.Get(0)->Language, 44);
    // The name ends at the first bar and its double space shrinks to one; the description takes
    // all the rest, further bars included.
    EXPECT_EQ(std::string(ware->Texts.Get(0)->Name), "Big Gun");
    EXPECT_EQ(std::string(ware->Texts.Get(0)->Description), "Fires|fast");
    // With nothing before the bar the empty name is skipped, so "Fires" moves up into the name and
    // the description stays empty.
    EXPECT_EQ(std::string(ware->Texts.Get(1)->Name), "Fires");
    EXPECT_EQ(std::string(ware->Texts.Get(1)->Description), "");
}

TEST(ZepFileWares, WareTextObjectsReplaceRemoveAndClear) {
    CZepFile package;
    package.AddWare(String("T:1:2:3:GUN:4"));
    SWares* ware = package.GetLastWare();
    package.AddWareText(ware, 44, "a", "b");
    package.AddWareText(ware, 49, "c", "d");
    package.AddWareText(ware, 44, "x", "y");
    // Three calls leave two texts, because this form replaces the text of the same language. The
    // new one takes the old place at index 0, ahead of the text for 49.
    ASSERT_EQ(ware->Texts.size(), 2);
    EXPECT_EQ(std::string(ware->Texts.Get(0)->Name), "x");
    EXPECT_EQ(std::string(ware->Texts.Get(0)->Description), "y");

    package.RemoveWareText("gun", 44);
    // The ware is found although "gun" differs in case from its ID.
    ASSERT_EQ(ware->Texts.size(), 1);
    EXPECT_EQ(ware->Texts.Get(0)->Language, 49);
    package.RemoveWareText("gun", 7);
    package.RemoveWareText("none", 49);
    // An unknown language and an unknown ware both leave the texts untouched.
    EXPECT_EQ(ware->Texts.size(), 1);
    package.ClearWareText("GUN");
    EXPECT_EQ(ware->Texts.size(), 0);
    package.ClearWareText(static_cast<SWares*>(nullptr));
}

// ---------------------------------------------------------------------------
// Settings

TEST(ZepFileSettings, AddConvertAndRender) {
    CZepFile package;
    SSettingType* number = package.AddSetting("Count", SETTING_INTEGER);
    ASSERT_NE(number, nullptr);
    // Keys are unique without regard to case, and a different type does not make a second "Count"
    // acceptable. A refused setting is reported as null.
    EXPECT_EQ(package.AddSetting("COUNT", SETTING_STRING), nullptr);
    // A type number outside the known kinds is refused in the same way.
    EXPECT_EQ(package.AddSetting("x", 3), nullptr);
    SSettingType* text = package.AddSetting("a|b", SETTING_STRING);
    ASSERT_NE(text, nullptr);
    // The bar is removed from the key before it is stored.
    EXPECT_EQ(std::string(text->Key), "ab");
    SSettingType* check = package.AddSetting("On", SETTING_CHECK);
    // Five calls so far, of which the two refused ones added nothing.
    EXPECT_EQ(package.GetSettings()->size(), 3);

    package.ConvertSetting(number, "-42");
    package.ConvertSetting(text, " keep  as is ");
    // The value is stored according to the setting's type and turned back into text here. A string
    // keeps its spaces exactly, and a check that was never set reads "0".
    EXPECT_EQ(package.GetSetting(number), "-42");
    EXPECT_EQ(package.GetSetting(text), " keep  as is ");
    EXPECT_EQ(package.GetSetting(check), "0");
    package.ConvertSetting(check, "2");
    // A check keeps only whether the number is non-zero, so "2" comes back as "1"; text that is no
    // number counts as zero.
    EXPECT_EQ(package.GetSetting(check), "1");
    package.ConvertSetting(check, "abc");
    EXPECT_EQ(package.GetSetting(check), "0");
    EXPECT_EQ(package.GetSetting(nullptr), "");
    package.ConvertSetting(nullptr, "1");

    package.ClearSettings();
    EXPECT_EQ(package.GetSettings()->size(), 0);
}

// ---------------------------------------------------------------------------
// Checks

TEST(ZepFileChecks, UpdateSigned) {
    CZepFile empty;
    // Each case below uses a package of its own, so one single cause decides the result.
    EXPECT_TRUE(empty.UpdateSigned());

    CZepFile docs;
    docs.AddFile(MakeEntry(FILETYPE_TEXT, "t.xml"));
    docs.AddFile(MakeEntry(FILETYPE_README, "r.txt"));
    EXPECT_TRUE(docs.UpdateSigned());
    docs.AddFile(MakeEntry(FILETYPE_MAP, "m.xml"));
    // A map is enough to lose the signed state that text and readme files keep. The outcome is
    // also stored, and GetSigned returns it.
    EXPECT_FALSE(docs.UpdateSigned());
    EXPECT_FALSE(docs.GetSigned());

    CZepFile script;
    script.AddFile(MakeEntry(FILETYPE_SCRIPT, "s.xml"));
    EXPECT_FALSE(script.UpdateSigned());

    CZepFile ware;
    ware.AddWare(String("T:1:2:3:W:4"));
    // A ware alone is enough, even with no file in the package.
    EXPECT_FALSE(ware.UpdateSigned());

    CZepFile patch;
    patch.SetPatch(true);
    EXPECT_FALSE(patch.UpdateSigned());
}

TEST(ZepFileChecks, CustomStartAndAnotherMod) {
    CZepFile package;
    // Neither condition is met yet, and the answer names the missing mod. That test therefore
    // comes before the search for a start script.
    EXPECT_EQ(package.CheckValidCustomStart(), CustomStartCheck::kNotForAnotherMod);
    package.SetAnotherMod("Mod", "");
    // Both the mod's name and its author are needed; a name alone does not make the package one
    // for another mod.
    EXPECT_FALSE(package.IsAnotherMod());
    EXPECT_EQ(package.CheckValidCustomStart(), CustomStartCheck::kNotForAnotherMod);
    package.SetAnotherMod("Mod", "Someone");
    EXPECT_TRUE(package.IsAnotherMod());
    package.AddFile(MakeEntry(FILETYPE_SCRIPT, "initplayership.xml"));
    // The bare name does not count as a start script. Something has to stand in front of it, as
    // "Start." does in the next file.
    EXPECT_EQ(package.CheckValidCustomStart(), CustomStartCheck::kNoStartScript);
    package.AddFile(MakeEntry(FILETYPE_SCRIPT, "Start.InitPlayerShip.xml"));
    EXPECT_EQ(package.CheckValidCustomStart(), CustomStartCheck::kHasStartScript);
}

TEST(ZepFileChecks, MatchingModSkipsFakePatches) {
    CZepFile package;
    package.AddFile(MakeEntry(FILETYPE_MOD, "01.cat"));
    // The mod file "01.cat" is passed over even when exactly "01" is asked for, since a name made
    // of digits stands for a patch number.
    EXPECT_FALSE(package.IsMatchingMod("01"));
    EXPECT_FALSE(package.IsMatchingMod("MyMod"));
    package.AddFile(MakeEntry(FILETYPE_MOD, "mymod.cat"));
    // The name is compared without its extension and without regard to case.
    EXPECT_TRUE(package.IsMatchingMod("MyMod"));
    package.AddFile(MakeEntry(FILETYPE_SCRIPT, "other.xml"));
    // The base name fits, but the file is a script, and only mod files are considered.
    EXPECT_FALSE(package.IsMatchingMod("other"));
}

// ---------------------------------------------------------------------------
// Whole record

TEST(ZepFileRecord, DeleteAndDefaults) {
    CZepFile package;
    EXPECT_EQ(package.GetType(), 1);
    EXPECT_EQ(package.GetValuesCompression(), COMPRESS_ZLIB);
    EXPECT_EQ(package.GetFilesCompression(), COMPRESS_ZLIB);
    EXPECT_EQ(package.GetDataCompression(), COMPRESS_ZLIB);

    package.SetName("Kept");
    package.SetScriptType("Kept too");
    package.SetGameVersion(3);
    package.SetPatch(true);
    package.AddFile(MakeEntry(FILETYPE_SCRIPT, "a.xml"));
    package.SetIcon(new CFile, "bmp");
    package.AddInstallBeforeText("44", "x");
    package.AddUninstallBeforeText("44", "y");
    package.AddLanguageName("44", "n");
    package.AddWare(String("T:1:2:3:W:4"));
    package.AddWareText(String("44 a|b"));
    package.AddSetting("k", SETTING_STRING);
    // Makes sure the flag is really on, so that finding it off after the reset means something.
    EXPECT_TRUE(package.IsPatch());

    package.Delete();
    package.SetDefaults();
    EXPECT_EQ(package.GetFiles()->size(), 0);
    EXPECT_EQ(package.GetIcon(), nullptr);
    EXPECT_EQ(package.GetInstallText()->size(), 0);
    EXPECT_EQ(package.GetUninstallText()->size(), 0);
    EXPECT_EQ(package.GetNames()->size(), 0);
    EXPECT_EQ(package.GetWares()->size(), 0);
    EXPECT_EQ(package.GetSettings()->size(), 0);
    EXPECT_EQ(package.GetLastWare(), nullptr);
    EXPECT_FALSE(package.IsPatch());
    EXPECT_EQ(package.GetGameVersion(), 0);
    // The name and the script type outlive both calls. Code that reuses a package object has to
    // set them anew if they should change.
    EXPECT_EQ(package.GetName(), "Kept");
    EXPECT_EQ(package.GetScriptType(), "Kept too");
}

// An entry that counts how many of its kind are alive.
struct CountedFile : CFile {
    CountedFile() { ++alive; }
    // Entries are held and deleted as CFile pointers, so the count drops only because the base
    // destructor is virtual; `override` makes the compiler insist on that.
    ~CountedFile() override { --alive; }
    static int alive;
};
int CountedFile::alive = 0;

// Returns the base type, as AddFile and SetIcon take it, so the package handles these like
// ordinary entries.
CFile* Counted(int type, const char* name) {
    CFile* file = new CountedFile;
    file->SetFileType(type);
    file->SetName(name);
    return file;
}

// Everything removed from a package is released at once, and so is everything it still
// holds when it goes (the other records are checked by the sanitizer builds).
TEST(ZepFileRecord, RemovedAndRemainingEntriesAreReleased) {
    // The counter is shared by the whole program, so the sums below hold only if it starts at
    // zero.
    ASSERT_EQ(CountedFile::alive, 0);
    // Allocated by hand so that the test decides when the package goes and can count afterwards.
    auto* package = new CZepFile;
    package->AddFile(Counted(FILETYPE_SCRIPT, "a.xml"));
    package->AddFile(Counted(FILETYPE_SCRIPT, "A.XML"));  // replaces the first
    package->AddFile(Counted(FILETYPE_TEXT, "t.xml"));
    package->AddFile(Counted(FILETYPE_MAP, "m.xml"));
    package->AddFile(Counted(FILETYPE_MAP, "n.xml"));
    package->SetIcon(Counted(FILETYPE_NONE, ""), "bmp");
    package->SetIcon(Counted(FILETYPE_NONE, ""), "png");  // replaces the first icon
    // Seven were created; the first script and the first icon were released on replacement, which
    // leaves five.
    EXPECT_EQ(CountedFile::alive, 5);
    EXPECT_TRUE(package->RemoveFile(String("t.xml"), FILETYPE_TEXT));
    package->RemoveAllFiles(FILETYPE_MAP);
    // The text file and both maps are gone, so "A.XML" and the second icon remain.
    EXPECT_EQ(CountedFile::alive, 2);
    package->AddFile(Counted(FILETYPE_README, "r.txt"));
    package->AddLanguageName("44", "n");
    package->AddInstallAfterText("44", "x");
    package->AddWare(String("T:1:2:3:W:4"));
    package->AddWareText(String("44 a|b"));
    package->AddSetting("k", SETTING_CHECK);
    // Deleting through the base pointer also checks that the destructor is virtual there; without
    // that, the entries still held would not be released properly.
    CBaseFile* base = package;
    delete base;
    EXPECT_EQ(CountedFile::alive, 0);

    CZepFile cleared;
    cleared.AddFile(Counted(FILETYPE_SCRIPT, "a.xml"));
    cleared.SetIcon(Counted(FILETYPE_NONE, ""), "bmp");
    cleared.Delete();
    // The package is still in scope, so the zero is due to Delete and not to the destructor, which
    // later runs on the emptied package and must not release anything twice.
    EXPECT_EQ(CountedFile::alive, 0);
}

}  // namespace
