// The package writer: values text, files text, the container layout (taken apart with
// zlib directly by tests/support/zep_package_reader), failures, CheckFile and
// GetEndOfLine.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "IOUtil.h"
#include "PlatformStreams.h"
#include "ZepFile.h"
#include "package_fixtures.h"
#include "zep_package_reader.h"

namespace {

using zeptest::DataEntry;
using zeptest::RandomBytes;
using zeptest::TempDir;
using zeptest::TextBytes;
using zeptest::WriteBytes;
using zeptest::WriteToMemory;

// The rendered texts end with a line feed, so splitting leaves an empty last piece; dropping empty
// pieces makes the size of the result the number of real lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string& l : zeptest::SplitFields(text, '\n'))
        if (!l.empty()) lines.push_back(l);
    return lines;
}

// A parse error is recorded as a test failure but does not stop the test, because ASSERT cannot be
// used in a function that returns a value. The caller then gets a partly filled package, so tests
// check the sizes of `fileLines` and `blocks` with ASSERT before indexing them.
zeptest::ParsedPackage Parse(const std::vector<unsigned char>& bytes) {
    zeptest::ParsedPackage parsed;
    std::string error;
    EXPECT_TRUE(zeptest::ParsePackageBytes(bytes, 0, &parsed, &error)) << error;
    return parsed;
}

// A script package with every kind of value set.
void FillValues(CZepFile& p) {
    p.SetName("My Script");
    p.SetAuthor("Someone");
    p.SetVersion("1.2");
    p.SetCreationDate("01/02/2003");
    p.SetWebAddress("http://example.invalid/dl");
    p.SetWebSite("http://example.invalid");
    p.SetEmail("me@example.invalid");
    p.SetWebMirror1("http://m1.invalid");
    p.SetWebMirror2("http://m2.invalid");
    // The second and third lines look like value lines themselves. Written with raw line feeds
    // they would be read back as the Patch flag and a new name.
    p.SetDescription("Line one\nPatch\nName: injected");
    p.SetGameVersion(-2);
    // The order of these calls is not the order of the output: the uninstall texts come before the
    // install texts, and within each pair After is rendered before Before.
    p.AddUninstallBeforeText("44", "ub");
    p.AddUninstallAfterText("44", "ua");
    p.AddInstallAfterText("44", "ia");
    p.AddInstallBeforeText("49", "ib");
    p.AddLanguageName("44", "Mein Skript");
    // The arguments are name, then author, while the rendered line has the author first:
    // "AnotherMod: Other Author|Other Mod".
    p.SetAnotherMod("Other Mod", "Other Author");
    p.SetCustomStart(true);
    p.SetPackageUpdate(true);
    p.SetPatch(true);
    p.SetForceProfile(true);
    p.SetScriptType("Ship Upgrade");
    p.ConvertSetting(p.AddSetting("Speed", SETTING_INTEGER), "-12");
    // The value holds the character that separates the fields of a setting line. It is rendered
    // unescaped as "1|Title|a|b", and reading has to leave everything after the second '|'
    // together.
    p.ConvertSetting(p.AddSetting("Title", SETTING_STRING), "a|b");
    p.ConvertSetting(p.AddSetting("Enabled", SETTING_CHECK), "1");
    // The ware goes in before its texts. A WareText line read into a package that has no ware is
    // not recognised, as the cases of ParseValueLineKeysAndSplitting show.
    p.AddWare(String("T:1500:2:30:MYWARE:7"));
    p.AddWareText(String("44 Big Gun|Fires|fast"));
    p.AddWareText(String("49 Kanone|Feuer"));
}

// The exact rendering of what FillValues sets, also compared with the values section of written
// packages. A change to FillValues or to the order of the lines has to be made here too.
const char* const kFullValues =
    "Name: My Script\n"
    "Author: Someone\n"
    "Version: 1.2\n"
    "Date: 01/02/2003\n"
    "WebAddress: http://example.invalid/dl\n"
    "WebSite: http://example.invalid\n"
    "Email: me@example.invalid\n"
    "WebMirror1: http://m1.invalid\n"
    "WebMirror2: http://m2.invalid\n"
    "Desc: Line one<br>Patch<br>Name: injected\n"
    "GameVersion: -2\n"
    "UninstallAfter: 44|ua\n"
    "UninstallBefore: 44|ub\n"
    "InstallAfter: 44|ia\n"
    "InstallBefore: 49|ib\n"
    "ScriptName: 44:Mein Skript\n"
    "AnotherMod: Other Author|Other Mod\n"
    "CustomStart\n"
    "PackageUpdate\n"
    "Patch\n"
    "ForceProfile\n"
    "ScriptType: Ship Upgrade\n"
    "Setting: 0|Speed|-12\n"
    "Setting: 1|Title|a|b\n"
    "Setting: 2|Enabled|1\n"
    "Ware: T:1500:2:30:MYWARE:7\n"
    "WareText: 44 Big Gun|Fires|fast\n"
    "WareText: 49 Kanone|Feuer\n";

// ---------------------------------------------------------------------------
// Values section

TEST(ValuesText, DefaultsRenderFourLines) {
    // These four lines are rendered even when nothing is set; other values appear only once they
    // have one. The base class and the script package must agree on this.
    const char* expected = "Name: \nAuthor: \nVersion: \nGameVersion: 0\n";
    CBaseFile base;
    CZepFile script;
    EXPECT_EQ(std::string(base.CreateValuesLine()), expected);
    EXPECT_EQ(std::string(script.CreateValuesLine()), expected);
}

// Compares the whole text at once, so a missing, extra or moved line fails as well as a wrong
// value.
TEST(ValuesText, FullPackageRendersEveryLineInOrder) {
    CZepFile p;
    FillValues(p);
    EXPECT_EQ(std::string(p.CreateValuesLine()), kFullValues);
}

// Renders one package, feeds the lines to a second and renders that again. Equal texts alone would
// not show a value that landed in the wrong member and came out of it again, so the getters are
// checked as well.
TEST(ValuesText, EveryValueSurvivesWriteAndRead) {
    CZepFile p;
    FillValues(p);
    const String text = p.CreateValuesLine();

    CZepFile q;
    for (const std::string& line : Lines(text)) EXPECT_TRUE(q.ParseValueLine(line)) << line;
    EXPECT_EQ(std::string(q.CreateValuesLine()), std::string(text));
    EXPECT_EQ(std::string(q.GetDescription()), "Line one\nPatch\nName: injected");
    EXPECT_EQ(q.GetName(), "My Script");
    EXPECT_EQ(q.GetGameVersion(), -2);
    EXPECT_EQ(q.GetAnotherModAuthor(), "Other Author");
    EXPECT_EQ(q.GetAnotherModName(), "Other Mod");
    EXPECT_TRUE(q.GetCustomStart() && q.GetPackageUpdate() && q.GetPatch() && q.GetForceProfile());
    EXPECT_EQ(q.GetBeforeText(q.GetUninstallText(), "44"), "ub");
    EXPECT_EQ(q.GetAfterText(q.GetInstallText(), "44"), "ia");
    EXPECT_EQ(q.GetLanguageName("44"), "Mein Skript");
    // The sizes are asserted before an element is taken, so a lost setting or ware ends the test
    // instead of handing a missing element to the next line.
    ASSERT_EQ(q.GetSettings()->size(), 3);
    EXPECT_EQ(q.GetSetting(q.GetSettings()->Get(1)), "a|b");
    ASSERT_EQ(q.GetWares()->size(), 1);
    EXPECT_EQ(q.GetWares()->Get(0)->Value1, 1500);
    ASSERT_EQ(q.GetWares()->Get(0)->Texts.size(), 2);
    // Only the first '|' of the text line separates title from description; the second one stays
    // in the description.
    EXPECT_EQ(std::string(q.GetWares()->Get(0)->Texts.Get(0)->Description), "Fires|fast");
}

// Covers values other than the description. Each injected piece, "Patch" and "CustomStart", is the
// name of a flag line, so a raw line feed would switch the flag on in the package that reads the
// text.
TEST(ValuesText, LineFeedsInAnyValueBecomeBr) {
    CZepFile p;
    p.SetName("Two\nLines");
    p.AddInstallAfterText("44", "a\nPatch");
    p.SetScriptType("x\nCustomStart");
    const std::string text = p.CreateValuesLine();
    EXPECT_NE(text.find("Name: Two<br>Lines\n"), std::string::npos);
    EXPECT_NE(text.find("InstallAfter: 44|a<br>Patch\n"), std::string::npos);
    EXPECT_NE(text.find("ScriptType: x<br>CustomStart\n"), std::string::npos);
    CZepFile q;
    // The results are not checked here, since only the two flags matter.
    for (const std::string& line : Lines(text)) q.ParseValueLine(line);
    EXPECT_FALSE(q.GetPatch());
    EXPECT_FALSE(q.GetCustomStart());
}

TEST(ValuesText, ParseValueLineKeysAndSplitting) {
    // What one line does to a fresh package, seen in the values it renders afterwards.
    const std::string defaults = "Name: \nAuthor: \nVersion: \nGameVersion: 0\n";
    // The cases fix the shape of a line: a key matches in any case but needs a blank after its
    // colon, runs of blanks in a value shrink to one, and a flag must be the whole line, so "Patch
    // " with a trailing blank is refused. A refused line leaves the defaults as they were.
    const struct {
        const char* line;
        bool recognised;
        std::string values;
    } cases[] = {
        {"Name:   two   words  ", true, "Name: two words\nAuthor: \nVersion: \nGameVersion: 0\n"},
        {"name: lower", true, "Name: lower\nAuthor: \nVersion: \nGameVersion: 0\n"},
        {"Name:glued", false, defaults},
        {"Patch", true, defaults + "Patch\n"},
        {"patch", true, defaults + "Patch\n"},
        {"Patch ", false, defaults},
        {"WareText: 44 a|b", false, defaults},
        {"Unknown: x", false, defaults},
        {"", false, defaults},
    };
    // Each case starts from a fresh package, so a flag set by one line cannot show up in the
    // values of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        CZepFile p;
        EXPECT_EQ(p.ParseValueLine(c.line), c.recognised);
        EXPECT_EQ(std::string(p.CreateValuesLine()), c.values);
    }

    // From here on one package takes all the lines, so later checks see what earlier lines left in
    // it.
    CZepFile p;
    // The number is read up to the first character that is no digit, so "12abc" counts as 12.
    p.ParseValueLine("GameVersion: 12abc");
    EXPECT_EQ(p.GetGameVersion(), 12);
    p.ParseValueLine("Desc: a<br>b");
    EXPECT_EQ(std::string(p.GetDescription()), "a\nb");
    p.ParseValueLine("Version: a<br>b");  // only the description decodes
    EXPECT_EQ(std::string(p.GetVersion()), "a<br>b");

    // An empty language: the text becomes the language.
    p.ParseValueLine("InstallAfter: |text");
    // The first argument chooses the set of texts: true for install, false for uninstall.
    ASSERT_NE(p.FindInstallText(true, "text"), nullptr);
    EXPECT_EQ(std::string(p.FindInstallText(true, "text")->After), "");
    p.ParseValueLine("UninstallBefore: 44|a||b");
    ASSERT_NE(p.FindInstallText(false, "44"), nullptr);
    // An empty field between two separators vanishes, so "a||b" comes back as "a|b".
    EXPECT_EQ(std::string(p.FindInstallText(false, "44")->Before), "a|b");

    // Settings: a duplicate key is recognised and ignored.
    EXPECT_TRUE(p.ParseValueLine("Setting: 0|Key|12"));
    // The key differs from the first only in case and counts as the same, so the first type and
    // value stay.
    EXPECT_TRUE(p.ParseValueLine("Setting: 1|KEY|text"));
    ASSERT_EQ(p.GetSettings()->size(), 1);
    EXPECT_EQ(p.GetSetting(p.GetSettings()->Get(0)), "12");

    // An empty ware ID vanishes on reading: the fields shift.
    p.ParseValueLine("Ware: T:1:2:3::9");
    ASSERT_NE(p.GetLastWare(), nullptr);
    // Without the empty field the line reads T, 1, 2, 3, 9. The 9 moves into the place of the ID,
    // and nothing is left for the fourth value, which stays 0.
    EXPECT_EQ(std::string(p.GetLastWare()->ID), "9");
    EXPECT_EQ(p.GetLastWare()->Value4, 0);
}

// ---------------------------------------------------------------------------
// Files section

TEST(FilesText, EmptyPackageGivesEmptyText) {
    CZepFile p;
    EXPECT_EQ(std::string(p.CreateFilesLine(true, nullptr)), "");
    EXPECT_EQ(p.GetNumFiles(), 0);
    EXPECT_EQ(p.GetTotalDataSize(), 0);
}

// Five entries go in and three lines come out. The lines show the optional parts: a folder as the
// last field, left out when there is none, and a '$' in front of the type for a shared file.
TEST(FilesText, LineFormsAndCounters) {
    CZepFile p;
    CFile* script = DataEntry(FILETYPE_SCRIPT, "init.xml", RandomBytes(100), "scripts");
    script->SetCompressionType(COMPRESS_ZLIB);  // held already compressed
    // Sets the third field of the line. The second is the stored size plus the four length bytes:
    // 100 + 4 = 104.
    script->SetUncompressedSize(400);
    p.AddFile(script);
    CFile* plain = DataEntry(FILETYPE_SCRIPT, "init.xml", RandomBytes(100));
    plain->SetCompressionType(COMPRESS_ZLIB);
    plain->SetUncompressedSize(400);
    p.AddFile(plain);
    CFile* shared = DataEntry(FILETYPE_TEXT, "t.xml", RandomBytes(10));
    shared->SetShared(true);
    shared->SetCompressionType(COMPRESS_ZLIB);
    // The creation time and the compressed-to-file flag become the fifth and sixth fields,
    // "1234:1"; the other entries show "0:0" there.
    shared->SetCreationTime(1234);
    shared->SetCompressedToFile(true);
    p.AddFile(shared);
    p.AddFile(DataEntry(11, "unnamed-type.xml", RandomBytes(10)));  // type 11: left out
    p.AddFile(DataEntry(FILETYPE_MAP, "empty.xml", {}));            // no data: left out

    const std::string text = p.CreateFilesLine(true, nullptr);
    EXPECT_EQ(text,
              "Script:104:400:1:0:0:init.xml:scripts\n"
              "Script:104:400:1:0:0:init.xml\n"
              "$Text:14:10:1:1234:1:t.xml\n");
    EXPECT_EQ(p.GetNumFiles(), 3);
    // The total counts the four length bytes of each block, so it is 222 for 210 bytes of data.
    // The two entries left out add nothing.
    EXPECT_EQ(p.GetTotalDataSize(), 104 + 104 + 14);

    // Without counting the header values stay.
    p.RemoveFile(0);
    // Two of the counted entries are left now, so a recount would give 2. The 3 below shows that
    // false leaves the counters alone.
    p.CreateFilesLine(false, nullptr);
    EXPECT_EQ(p.GetNumFiles(), 3);
}

// Creating the files text also compresses the entries, so the stored sizes are known only after
// the call. That is why the expected lines are built from GetDataSize() afterwards and not from
// fixed numbers: compressed sizes depend on zlib.
TEST(FilesText, EntriesAreCompressedAndFieldFourIsTheirOwnType) {
    CZepFile p;
    p.SetIcon(DataEntry(FILETYPE_NONE, "", TextBytes(300)), "");
    p.AddFile(DataEntry(FILETYPE_SCRIPT, "text.xml", TextBytes(2000)));
    p.AddFile(DataEntry(FILETYPE_SOUND, "noise.mp3", RandomBytes(5000)));
    const auto lines = Lines(p.CreateFilesLine(true, nullptr));
    ASSERT_EQ(lines.size(), 3u);

    CFile* icon = p.GetIcon();
    EXPECT_EQ(icon->GetCompressionType(), COMPRESS_ZLIB);
    // The icon comes first and has a shorter line: type, length, original size, compression,
    // extension. The extension was given as empty, so the line ends with the colon.
    EXPECT_EQ(lines[0], "Icon:" + std::to_string(icon->GetDataSize() + 4) + ":300:1:");

    CFile* text = p.GetFiles()->Get(0);
    EXPECT_EQ(text->GetCompressionType(), COMPRESS_ZLIB);
    EXPECT_EQ(lines[1],
              "Script:" + std::to_string(text->GetDataSize() + 4) + ":2000:1:0:0:text.xml");
    // Incompressible data is carried plain and says so.
    EXPECT_EQ(lines[2], "Sound:5004:5000:0:0:0:noise.mp3");
}

// A name is only a label inside the package; a file is opened only for an entry that was added
// with a source path. Otherwise a package could pull in files from the disk of whoever writes it
// again, just by naming them.
TEST(FilesText, PackageDataNeverReadsTheUsersDisk) {
    TempDir dir;
    const std::string probe = dir / "probe.txt";
    ASSERT_TRUE(WriteBytes(probe, "secret from disk"));
    CZepFile p;
    // Named like a file on disk, but made from package data without any bytes.
    CFile* entry = new CFile;
    entry->SetFileType(FILETYPE_TEXT);
    // The name is the full path of a file that does exist, so reading by name would succeed and
    // the entry would get a line.
    entry->SetName(probe);
    p.AddFile(entry);
    CFile* icon = new CFile;
    icon->SetName(probe);
    p.SetIcon(icon, "txt");
    EXPECT_EQ(std::string(p.CreateFilesLine(true, nullptr)), "");
    EXPECT_EQ(entry->GetData(), nullptr);

    // An entry given a source path is loaded.
    CFile* sourced = p.AddFile(probe, "", FILETYPE_README);
    EXPECT_TRUE(sourced->HasSourcePath());
    // One line, for the sourced entry alone: the entry and the icon that merely bear the name
    // still have no data and stay out.
    EXPECT_EQ(Lines(p.CreateFilesLine(true, nullptr)).size(), 1u);
    EXPECT_NE(sourced->GetData(), nullptr);
}

// The result tells whether the type was recognised, not whether an entry was made: a Script line
// with an empty name returns true and adds nothing.
TEST(FilesText, ParseFilesLineCases) {
    CZepFile p;
    EXPECT_FALSE(p.ParseFilesLine("no separator"));
    EXPECT_FALSE(p.ParseFilesLine("Bogus:14:10:1:0:0:x.xml"));
    EXPECT_TRUE(p.ParseFilesLine("Script:14:10:1:0:0:"));  // no name: taken, nothing made
    EXPECT_EQ(p.GetFiles()->size(), 0);

    EXPECT_TRUE(p.ParseFilesLine("icon:104:200:1:bmp"));
    ASSERT_NE(p.GetIcon(), nullptr);
    // The stored size is the length in the line less the four length bytes: 104 - 4 = 100. The
    // type was written in lower case and is still taken.
    EXPECT_EQ(p.GetIcon()->GetDataSize(), 100);
    EXPECT_EQ(p.GetIcon()->GetUncompressedSize(), 200);
    EXPECT_EQ(p.GetIcon()->GetCompressionType(), 1);
    EXPECT_EQ(p.GetIconExt(), "bmp");
    // A second icon line replaces the first, and its empty extension clears "bmp" instead of
    // leaving it in place.
    EXPECT_TRUE(p.ParseFilesLine("Icon:14:10:0:"));
    EXPECT_EQ(p.GetIconExt(), "");
    EXPECT_EQ(p.GetIcon()->GetDataSize(), 10);

    EXPECT_TRUE(p.ParseFilesLine("$shipscene:104:400:1:99:1:scene.bod:objects"));
    // Nothing marks a ':' as part of a name, so "a:b.xml" is read as the name "a" in the folder
    // "b.xml".
    EXPECT_TRUE(p.ParseFilesLine("Script:104:400:1:0:0:a:b.xml"));  // ":" in the name
    // With the empty field gone, "t.xml" stands where the compressed-to-file flag belongs and
    // "dir" where the name belongs, which leaves no folder.
    EXPECT_TRUE(p.ParseFilesLine("Text:104:400:1:0::t.xml:dir"));   // empty field shifts
    ASSERT_EQ(p.GetFiles()->size(), 3);
    CFile* scene = p.GetFiles()->Get(0);
    EXPECT_EQ(scene->GetFileType(), FILETYPE_SHIPSCENE);
    EXPECT_TRUE(scene->GetShared());
    EXPECT_TRUE(scene->GetCompressedToFile());
    EXPECT_EQ(scene->GetCreationTime(), 99);
    EXPECT_EQ(scene->GetDataSize(), 100);
    EXPECT_EQ(scene->GetUncompressedSize(), 400);
    EXPECT_EQ(scene->GetCompressionType(), 1);
    EXPECT_EQ(std::string(scene->GetName()), "scene.bod");
    EXPECT_EQ(std::string(scene->GetDir()), "objects");
    // A files line only describes an entry; its bytes come from the data blocks, so there is no
    // data after parsing lines alone.
    EXPECT_EQ(scene->GetData(), nullptr);
    EXPECT_EQ(std::string(p.GetFiles()->Get(1)->GetName()), "a");
    EXPECT_EQ(std::string(p.GetFiles()->Get(1)->GetDir()), "b.xml");
    CFile* shifted = p.GetFiles()->Get(2);
    EXPECT_FALSE(shifted->GetCompressedToFile());  // from "t.xml"
    EXPECT_EQ(std::string(shifted->GetName()), "dir");
    EXPECT_EQ(std::string(shifted->GetDir()), "");
}

// Carries the optional parts, '$', time and folder, through writing and reading. The stored size
// is compared with the entry's own size after compression, while the original size must still be
// the 500 bytes put in.
TEST(FilesText, WrittenLinesReadBack) {
    CZepFile p;
    CFile* entry = DataEntry(FILETYPE_MISSION, "m.xml", TextBytes(500), "director");
    entry->SetShared(true);
    entry->SetCreationTime(1700000000);
    p.AddFile(entry);
    const auto lines = Lines(p.CreateFilesLine(true, nullptr));
    CZepFile q;
    for (const auto& l : lines) ASSERT_TRUE(q.ParseFilesLine(l));
    ASSERT_EQ(q.GetFiles()->size(), 1);
    CFile* back = q.GetFiles()->Get(0);
    EXPECT_EQ(back->GetFileType(), FILETYPE_MISSION);
    EXPECT_TRUE(back->GetShared());
    EXPECT_EQ(back->GetCreationTime(), 1700000000);
    EXPECT_EQ(back->GetDataSize(), entry->GetDataSize());
    EXPECT_EQ(back->GetUncompressedSize(), 500);
    EXPECT_EQ(back->GetCompressionType(), COMPRESS_ZLIB);
    EXPECT_EQ(std::string(back->GetDir()), "director");
}

// ---------------------------------------------------------------------------
// Container layout

TEST(WriteData, EmptyPackageLayout) {
    CZepFile p;
    const std::vector<unsigned char> bytes = WriteToMemory(p);
    const std::string values = "Name: \nAuthor: \nVersion: \nGameVersion: 0\n";
    // 41 bytes of text: zlib gets 200 bytes and succeeds.
    zeptest::ParsedPackage parsed = Parse(bytes);
    // The stored size is taken from the parsed package, because the exact length of zlib's output
    // is not fixed by the format. Parse has already shown that the number fits the section.
    EXPECT_EQ(parsed.headerLine, "ZEPBrenik;4.00;1;" + std::to_string(parsed.valuesStored));
    EXPECT_EQ(parsed.values, values);
    EXPECT_EQ(parsed.valuesLength, values.size());
    // The fields after the name are the number of entries, the stored size of the files text, the
    // total of the data blocks, the flag for a compressed files text and the data compression. An
    // empty files text is marked plain although the values beside it are compressed.
    EXPECT_EQ(parsed.fileHeaderLine, "FileHeader;0;0;0;0;1");
    EXPECT_EQ(parsed.filesLength, 0u);
    // The parser must stop exactly at the last byte, which shows that nothing is written after the
    // package.
    EXPECT_EQ(parsed.end, bytes.size());
    // The last four bytes are the zero files length.
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(std::vector<unsigned char>(bytes.end() - 4, bytes.end()),
              (std::vector<unsigned char>{0, 0, 0, 0}));
}

// Writes values, an icon, a compressible file, an empty one and an incompressible one, then checks
// every section against its input. The counters that the writer leaves in the model are compared
// with the numbers in the written header lines.
TEST(WriteData, FullPackageReadsBackWithZlib) {
    CZepFile p;
    FillValues(p);
    const auto iconBytes = TextBytes(300);
    const auto scriptBytes = TextBytes(4000);
    const auto soundBytes = RandomBytes(5000);
    p.SetIcon(DataEntry(FILETYPE_NONE, "", iconBytes), "png");
    p.AddFile(DataEntry(FILETYPE_SCRIPT, "init.xml", scriptBytes, "scripts"));
    p.AddFile(DataEntry(FILETYPE_MAP, "nothing.xml", {}));  // left out, no block
    p.AddFile(DataEntry(FILETYPE_SOUND, "track.mp3", soundBytes));

    bool ok = false;
    const std::vector<unsigned char> bytes = WriteToMemory(p, &ok);
    ASSERT_TRUE(ok);
    zeptest::ParsedPackage parsed = Parse(bytes);

    EXPECT_EQ(parsed.headerLine, "ZEPBrenik;4.00;1;" + std::to_string(parsed.valuesStored));
    EXPECT_TRUE(parsed.valuesCompressed);
    EXPECT_EQ(parsed.values, kFullValues);
    // The 3 counts the icon and the two files with data; "nothing.xml" has neither a line nor a
    // block.
    EXPECT_EQ(parsed.fileHeaderLine, "FileHeader;3;" + std::to_string(parsed.filesStored) + ";" +
                                         std::to_string(p.GetTotalDataSize()) + ";1;1");
    EXPECT_EQ(p.GetFilesSize(), static_cast<std::int64_t>(parsed.filesStored));
    ASSERT_EQ(parsed.fileLines.size(), 3u);
    EXPECT_EQ(parsed.fileLines[0].rfind("Icon:", 0), 0u);
    EXPECT_EQ(parsed.fileLines[1].rfind("Script:", 0), 0u);
    EXPECT_EQ(parsed.fileLines[2], "Sound:5004:5000:0:0:0:track.mp3");
    EXPECT_EQ(parsed.end, bytes.size());
    const size_t blocksStart = bytes.size() - static_cast<size_t>(p.GetTotalDataSize());
    EXPECT_GT(blocksStart, 0u);

    std::string icon, script;
    // The blocks follow the order of the lines, so index 0 is the icon and index 2 the sound.
    ASSERT_EQ(parsed.blocks.size(), 3u);
    // The number in front of a block is the size before compression, not the stored size. It tells
    // InflateExact how many bytes to expect.
    EXPECT_EQ(parsed.blocks[0].sizeBefore, 300u);
    ASSERT_TRUE(zeptest::InflateExact(parsed.blocks[0].data.data(), parsed.blocks[0].data.size(),
                                      300, &icon));
    EXPECT_EQ(icon, std::string(iconBytes.begin(), iconBytes.end()));
    EXPECT_EQ(parsed.blocks[1].sizeBefore, 4000u);
    ASSERT_TRUE(zeptest::InflateExact(parsed.blocks[1].data.data(), parsed.blocks[1].data.size(),
                                      4000, &script));
    EXPECT_EQ(script, std::string(scriptBytes.begin(), scriptBytes.end()));
    EXPECT_EQ(parsed.blocks[2].sizeBefore, 5000u);
    EXPECT_EQ(parsed.blocks[2].data, soundBytes);  // carried plain
}

TEST(WriteData, PlainSizesOfIconAndFile) {
    CZepFile p;
    // Applies to the data blocks only. The files text is still compressed, so the header line
    // checked below ends in ";1;0": text compressed, data plain.
    p.SetDataCompression(COMPRESS_NONE);
    p.SetIcon(DataEntry(FILETYPE_NONE, "", RandomBytes(50)), "bmp");
    p.AddFile(DataEntry(FILETYPE_TEXT, "t.txt", RandomBytes(100, 3)));
    const auto bytes = WriteToMemory(p);
    EXPECT_EQ(p.GetNumFiles(), 2);
    // The icon takes 50 + 4 bytes and the file 100 + 4, together 158.
    EXPECT_EQ(p.GetTotalDataSize(), 158);
    zeptest::ParsedPackage parsed = Parse(bytes);
    ASSERT_EQ(parsed.fileLines.size(), 2u);
    ASSERT_EQ(parsed.blocks.size(), 2u);
    EXPECT_EQ(parsed.fileLines[0], "Icon:54:50:0:bmp");
    EXPECT_EQ(parsed.fileLines[1], "Text:104:100:0:0:0:t.txt");
    EXPECT_EQ(parsed.fileHeaderLine,
              "FileHeader;2;" + std::to_string(parsed.filesStored) + ";158;1;0");
    EXPECT_EQ(bytes.size() - parsed.end, 0u);
    EXPECT_EQ(parsed.blocks[1].data, RandomBytes(100, 3));
}

// The values setting decides for both text sections. They are either plain or zlib: with the LZMA
// setting the sections are still zlib streams, which is why Parse can read them.
TEST(WriteData, SectionCompressionFollowsValuesSetting) {
    for (int setting : {COMPRESS_NONE, COMPRESS_ZLIB, COMPRESS_LZMA}) {
        CZepFile p;
        FillValues(p);
        p.SetValuesCompression(setting);
        p.SetFilesCompression(COMPRESS_ZLIB);  // never consulted
        p.AddFile(DataEntry(FILETYPE_SCRIPT, "a.xml", TextBytes(200)));
        const auto bytes = WriteToMemory(p);
        zeptest::ParsedPackage parsed = Parse(bytes);
        const bool zlib = setting != COMPRESS_NONE;
        EXPECT_EQ(parsed.valuesCompressed, zlib) << setting;
        EXPECT_EQ(parsed.filesCompressed, zlib) << setting;
        EXPECT_EQ(parsed.values, kFullValues);
        // Writing zlib in place of LZMA must not change the setting the caller made.
        EXPECT_EQ(p.GetValuesCompression(), setting);  // the model keeps its setting
    }
}

TEST(WriteData, IncompressibleValuesAreStoredPlain) {
    CZepFile p;
    // A long random description: zlib cannot fit it into a buffer of its own size.
    std::string random;
    // Line feeds are replaced because the values text would turn each into "<br>". The char may be
    // any other byte, so the description stays close to incompressible.
    for (unsigned char b : RandomBytes(3000, 11)) random += b == '\n' ? 'x' : static_cast<char>(b);
    p.SetDescription(random);
    const auto bytes = WriteToMemory(p);
    zeptest::ParsedPackage parsed = Parse(bytes);
    EXPECT_FALSE(parsed.valuesCompressed);
    // A plain section has the same length before and after, and the header must give that length
    // rather than the size of a failed attempt at compression.
    EXPECT_EQ(parsed.valuesStored, parsed.valuesLength);
    EXPECT_EQ(parsed.values, std::string(p.CreateValuesLine()));
}

TEST(WriteData, StreamErrorIsReported) {
    FILE* full = zeptest::kFullDevice ? fopen(zeptest::kFullDevice, "wb") : nullptr;
    if (!full) GTEST_SKIP() << "no device that is always full here (Windows has none)";
    CZepFile p;
    // An empty package is small enough to sit in a stdio buffer, where the device's refusal shows
    // only on flushing. The failure has to be known by the time WriteData returns, since the
    // fclose below is not checked.
    EXPECT_FALSE(p.WriteData(full, nullptr));
    EXPECT_FALSE(p.GetLastErrorMessage().empty());
    fclose(full);
    FILE* scratch = zep::platform::OpenUnnamedTemporary();
    ASSERT_NE(scratch, nullptr);
    // The same package object is written again, so this also shows that a failed write leaves it
    // usable.
    EXPECT_TRUE(p.WriteData(scratch, nullptr));
    EXPECT_EQ(p.GetLastErrorMessage(), "");  // a write that works clears it
    fclose(scratch);
}

// ---------------------------------------------------------------------------
// Writing files

TEST(WriteFile, WritesThePackageAndNoTemporary) {
    TempDir dir;
    CZepFile p;
    FillValues(p);
    p.AddFile(DataEntry(FILETYPE_SCRIPT, "a.xml", TextBytes(900)));
    const std::string target = dir / "out.zep";
    // The target exists beforehand, so the write has to replace it; old bytes left behind would
    // make `end` differ from the file's size.
    ASSERT_TRUE(WriteBytes(target, "old content"));
    ASSERT_TRUE(p.WriteFile(target, nullptr));
    const auto bytes = zeptest::ReadBytes(target);
    EXPECT_EQ(Parse(bytes).end, bytes.size());
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"out.zep"}));
    float version = 0;
    // CheckFile gives 1 for this format and reads the version from the header line.
    EXPECT_EQ(CBaseFile::CheckFile(target, &version), 1);
    EXPECT_FLOAT_EQ(version, 4.0f);
}

// Each carried file is a step: announced, then reported done once compressed. The icon
// is no step of its own.
TEST(WriteFile, ProgressHearsOfEachFileInOrder) {
    // Both callbacks append to one list, so the list shows how announcements and progress
    // interleave and not just that each was made.
    struct Recording : CProgressInfo {
        void ProgressUpdated(std::int64_t done, std::int64_t total) override {
            seen.push_back(std::to_string(done) + "/" + std::to_string(total));
        }
        void DoingFile(CFile* file) override { seen.push_back(std::string(file->GetName())); }
        std::vector<std::string> seen;
    } progress;
    TempDir dir;
    CZepFile p;
    p.SetIcon(DataEntry(FILETYPE_NONE, "", TextBytes(300)), "png");
    p.AddFile(DataEntry(FILETYPE_SCRIPT, "a.xml", TextBytes(900)));
    p.AddFile(DataEntry(FILETYPE_TEXT, "b.txt", TextBytes(1200)));
    ASSERT_TRUE(p.WriteFile(dir / "out.zep", &progress));
    // The numbers are sizes before compression, and each file counts from zero again: the second
    // reports 1200/1200, not a running 2100.
    EXPECT_EQ(progress.seen, (std::vector<std::string>{"a.xml", "900/900", "b.txt", "1200/1200"}));
}

TEST(WriteFile, UnwritablePathFails) {
    CZepFile p;
    EXPECT_FALSE(p.WriteFile("/nonexistent-zep-dir/sub/out.zep", nullptr));
    // The message starts with the path the caller gave, not with the name of some temporary file.
    EXPECT_EQ(p.GetLastErrorMessage(), "/nonexistent-zep-dir/sub/out.zep: cannot be created");
}

TEST(WriteFile, FailedWriteKeepsTheOldTarget) {
    TempDir dir;
    const std::string target = dir / "out.zep";
    ASSERT_TRUE(WriteBytes(target, "old content"));
    CZepFile p;
    // Random bytes do not compress, so the package stays near 300000 bytes and has to run into the
    // limit of 65536.
    p.AddFile(DataEntry(FILETYPE_SOUND, "big.mp3", RandomBytes(300000)));

    // Let the disk refuse everything past 64 KiB for this process.
    bool ok = false;
    {
        zeptest::FileSizeLimit limit(64 * 1024);
        if (!limit.ok()) GTEST_SKIP() << zeptest::kNoFileSizeLimit;
        ok = p.WriteFile(target, nullptr);
    }

    EXPECT_FALSE(ok);
    const auto bytes = zeptest::ReadBytes(target);
    // The new package must not touch the target before it is complete. The folder listing that
    // follows shows that the unfinished output is gone too.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "old content");
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"out.zep"}));
}

// The files line splits its fields at ':' and ends at a line break: a name, folder or
// icon extension holding one would read back as another entry (`a:hidden.xml` as
// `hidden.xml/a`). Such a package is refused before its first byte, naming the entry.
TEST(WriteFile, NamesTheFilesLineCannotCarryAreRefusedAndNothingIsWritten) {
    struct Case {
        const char* what;
        std::string name, dir, iconExt;
        // Parts of the message instead of the whole, so a case can name just the entry, the field
        // and the reason. Control bytes are expected in escaped form: a line feed shows as \x0a.
        std::vector<std::string> expected;  // in the message
    } cases[] = {
        {"':' in a name", "a:hidden.xml", "", "png", {"its name 'a:hidden.xml' holds ':'"}},
        {"':' in a folder", "a.xml", "Sub:x", "png", {"a.xml", "its folder 'Sub:x' holds ':'"}},
        {"line feed in a name",
         "a\nb.xml",
         "",
         "png",
         {"its name 'a\\x0ab.xml' holds a line break"}},
        {"carriage return in a name", "a\rb.xml", "", "png", {"a\\x0db.xml", "a line break"}},
        {"line feed in a folder", "a.xml", "Sub\nx", "png", {"its folder", "a line break"}},
        {"carriage return in a folder", "a.xml", "Sub\r", "png", {"its folder", "a line break"}},
        {"':' in the icon's extension", "a.xml", "", "p:ng", {"icon: its extension 'p:ng'"}},
        {"line feed in the icon's extension", "a.xml", "", "png\n", {"icon", "a line break"}},
    };
    TempDir dir;
    const std::string target = dir / "out.zep";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Builds the same package for the file and for the stream. The good entry "fine.txt" comes
        // before the bad one, so a check made only on reaching each entry would already have
        // written something.
        const auto make = [&c](CZepFile* p) {
            p->SetIcon(DataEntry(FILETYPE_NONE, "", TextBytes(30)), c.iconExt);
            p->AddFile(DataEntry(FILETYPE_TEXT, "fine.txt", TextBytes(50)));
            p->AddFile(DataEntry(FILETYPE_SCRIPT, c.name, TextBytes(90), c.dir));
        };
        // The target is written anew for each case, so every round starts from the same content.
        ASSERT_TRUE(WriteBytes(target, "old content"));
        CZepFile p;
        make(&p);
        EXPECT_FALSE(p.WriteFile(target, nullptr));
        const std::string message = p.GetLastErrorMessage();
        for (const std::string& part : c.expected)
            EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
        EXPECT_NE(message.find("cannot carry"), std::string::npos) << message;
        const auto bytes = zeptest::ReadBytes(target);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "old content");
        EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"out.zep"}));

        // Into a stream, not one byte goes out.
        zep::FileHandle stream(zep::platform::OpenUnnamedTemporary());
        ASSERT_TRUE(stream);
        // A fresh package, so that neither the error nor the entries of the first attempt play a
        // part in the second.
        CZepFile again;
        make(&again);
        EXPECT_FALSE(again.WriteData(stream.get(), nullptr));
        // The position is still 0 because the check runs before the header line is written.
        EXPECT_EQ(zep::platform::Tell(stream.get()), 0);
    }
    // The same package with names the line carries is written and reads back as given.
    CZepFile p;
    p.SetIcon(DataEntry(FILETYPE_NONE, "", TextBytes(30)), "png");
    // Blanks, ';' and '|' separate nothing in a files line, so such a name must be accepted and
    // come back unchanged.
    p.AddFile(DataEntry(FILETYPE_SCRIPT, "a b;c|d.xml", TextBytes(90), "Sub dir"));
    ASSERT_TRUE(p.WriteFile(target, nullptr));
    CZepFile read;
    ASSERT_TRUE(read.ReadFile(target, ZEP_READ_FILES, nullptr)) << read.GetLastErrorMessage();
    ASSERT_EQ(read.GetFiles()->size(), 1);
    EXPECT_EQ(read.GetFiles()->Front()->data->GetName(), String("a b;c|d.xml"));
    EXPECT_EQ(read.GetFiles()->Front()->data->GetDir(), String("Sub dir"));
}

// ---------------------------------------------------------------------------
// Recognition and header lines

TEST(CheckFile, TellsPackagesFromOtherFiles) {
    TempDir dir;
    struct Case {
        const char* content;
        int kind;
        float version;
    };
    // Kind 1 is a header of this format, 2 one that begins with "mzepbrenik", 0 anything else.
    // Case does not matter and the version may be missing, which gives 0. The last case shows that
    // the version is read apart from the kind: "ZEPBrenikX" is no package, yet 4.0 is reported.
    const Case cases[] = {
        {"ZEPBrenik;4.00;1;20\nrest", 1, 4.0f},
        {"mzepbrenik;3.50;0;2\n", 2, 3.5f},
        {"ZEPBrenik\n", 1, 0.0f},
        {"", 0, 0.0f},
        {"PK\x03\x04 something else", 0, 0.0f},
        {"ZEPBrenikX;4.00\n", 0, 4.0f},
    };
    for (const Case& c : cases) {
        const std::string path = dir / "f";
        ASSERT_TRUE(WriteBytes(path, c.content));
        // Starts at a value no case expects, so a version of 0 proves that CheckFile wrote it.
        float version = -1;
        EXPECT_EQ(CBaseFile::CheckFile(path, &version), c.kind) << c.content;
        EXPECT_FLOAT_EQ(version, c.version) << c.content;
        EXPECT_EQ(CBaseFile::CheckFile(path, nullptr), c.kind);
    }
    float untouched = -1;
    // For a file that cannot be opened the result is 0 as well, but here the version is not
    // written at all.
    EXPECT_EQ(CBaseFile::CheckFile(dir / "missing", &untouched), 0);
    EXPECT_FLOAT_EQ(untouched, -1);
}

// Gives a stream placed at its start; the caller closes it. The content goes in by its length, so
// it may hold any byte.
FILE* StreamOf(const std::string& content) {
    FILE* f = zep::platform::OpenUnnamedTemporary();
    fwrite(content.data(), 1, content.size(), f);
    rewind(f);
    return f;
}

TEST(GetEndOfLine, TerminatorsAndEnd) {
    FILE* f = StreamOf("abc\r\ndef\nGhi");
    int count = 0;
    EXPECT_EQ(std::string(CBaseFile::GetEndOfLine(f, &count, false)), "abc");
    // The line feed after the carriage return is the next (empty) line.
    EXPECT_EQ(std::string(CBaseFile::GetEndOfLine(f, &count, false)), "");
    EXPECT_EQ(std::string(CBaseFile::GetEndOfLine(f, &count, false)), "def");
    // The last line has no terminator and still counts as a line. The third argument asks for
    // upper case, so "Ghi" comes back as "GHI".
    EXPECT_EQ(std::string(CBaseFile::GetEndOfLine(f, &count, true)), "GHI");
    // The four are "abc", the empty line between the carriage return and the line feed, "def" and
    // "Ghi".
    EXPECT_EQ(count, 4);
    EXPECT_EQ(std::string(CBaseFile::GetEndOfLine(f, &count, false)), "");
    EXPECT_EQ(count, 4);  // at the end the counter is not touched
    EXPECT_EQ(std::string(CBaseFile::GetEndOfLine(f, nullptr, false)), "");
    fclose(f);

    // The literal is in two pieces because a, b and c are hex digits and would otherwise be taken
    // into the escape. A first byte of 0xFF is treated like the end of the stream: the line is
    // empty and the counter stays at 4.
    f = StreamOf(
        "\xff"
        "abc\n");
    EXPECT_EQ(std::string(CBaseFile::GetEndOfLine(f, &count, false)), "");
    EXPECT_EQ(count, 4);
    fclose(f);
}

// The stream holds 204800 bytes without a terminator. The line is cut at 65536, so a file that is
// not a text cannot make one line grow to the size of the whole file.
TEST(GetEndOfLine, EndlessLineStopsAtTheCap) {
    FILE* f = StreamOf(std::string(200 * 1024, 'a'));
    const String line = CBaseFile::GetEndOfLine(f, nullptr, false);
    EXPECT_EQ(line.size(), 64u * 1024u);
    fclose(f);
}

}  // namespace
