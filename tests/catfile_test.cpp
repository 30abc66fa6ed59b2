/*
 * Tests CCatFile, an archive made of a scrambled text index (.cat) and a data file (.dat),
 * together with the PCK packing functions. Tests typically write a pair with MakeArchive, act on
 * it through one or more CCatFile objects and compare the files on disk, often through a second
 * object, so that what was saved is judged apart from what is in memory. The index holds a first
 * line and then lines of name and size. Offsets are not stored: they are the running sum of the
 * sizes, so the order of lines and bytes runs through the expectations.
 */
#include "CatFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "File.h"
#include "TextUtil.h"
#include "child_process.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

using zeptest::B;
using zeptest::Bytes;
// Goes through String's implicit conversion, so that expectations compare and print std::string
// values and no test has to spell the conversion out.
std::string Str(const String& s) {
    return s;
}

// A fresh folder per test, removed afterwards.
class CatFileTest : public zeptest::TempDirTest {
  protected:
    CatFileTest() : TempDirTest("catfile_test_") {}

    std::string P(const std::string& name) const { return zeptest::Shown(dir_ / name); }

    // Folders in the name are made first, so a test can write "src/readme.txt" into an empty test
    // folder without preparing it. An existing folder is no error.
    void Write(const std::string& name, const std::string& content) const {
        fs::create_directories(fs::path(P(name)).parent_path());
        zeptest::WriteBytes(P(name), content);
    }
    std::string Read(const std::string& name) const { return zeptest::ReadText(P(name)); }

    // DecryptData changes the bytes in place with an XOR key that depends on position alone, so
    // one and the same call scrambles plain text and restores scrambled text. The text is taken by
    // value: the copy is changed and returned, the caller's string stays.
    static std::string Scramble(std::string text) {
        CCatFile c;
        c.DecryptData(reinterpret_cast<unsigned char*>(text.data()), text.size());
        return text;
    }
    // Writes <base>.cat with the given index text and <base>.dat with the bytes.
    void MakeArchive(const std::string& base, const std::string& indexText,
                     const std::string& dat) const {
        // Taking the index as plain text keeps the tests readable. Its sizes are not compared with
        // dat, which lets a test build a pair that disagrees, such as an index asking for
        // 1000000000 bytes beside a data file of 4.
        Write(base + ".cat", Scramble(indexText));
        Write(base + ".dat", dat);
    }
    std::string IndexText(const std::string& base) const { return Scramble(Read(base + ".cat")); }

    // Names, sizes and offsets of the archive's entries, in order.
    static std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> Entries(CCatFile& cat) {
        std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> out;
        // Walks the nodes instead of calling First() and Next(), because the list has a single
        // cursor and moving it here would disturb an iteration the archive object might have under
        // way.
        for (CListNode<SInCatFile>* n = cat.GetFiles()->Front(); n; n = n->next)
            out.emplace_back(n->data->FileName, n->data->Size, n->data->Offset);
        return out;
    }
    static std::string ReadEntry(CCatFile& cat, const std::string& name) {
        std::uint64_t size = 0;
        std::unique_ptr<unsigned char[]> d(cat.ReadData(String(name), &size));
        if (!d) return "<none>";
        return std::string(reinterpret_cast<char*>(d.get()), size);
    }
    // Works on a copy of the bytes made by B(), and reports data that does not unpack as "<bad
    // pck>", so that a failure appears as an ordinary text mismatch instead of a null dereference.
    static std::string Unpack(const std::string& pck) {
        Bytes b = B(pck);
        std::uint64_t n = 0;
        std::unique_ptr<unsigned char[]> plain(UnPCKData(b.data(), b.size(), &n));
        if (!plain) return "<bad pck>";
        return std::string(reinterpret_cast<char*>(plain.get()), n);
    }
};

using Entry = std::tuple<std::string, std::int64_t, std::int64_t>;

TEST_F(CatFileTest, IndexScrambleIsItsOwnInverse) {
    std::string text = "01.cat\n";
    std::string once = Scramble(text);
    // The key byte at position i is (219 + i) mod 256. Here '0' is 48 and 48 ^ 219 = 235; the next
    // character meets 220.
    EXPECT_EQ(static_cast<unsigned char>(once[0]), 235);
    EXPECT_EQ(static_cast<unsigned char>(once[1]), '1' ^ 220);
    EXPECT_EQ(Scramble(once), text);

    // The key repeats every 256 bytes.
    std::string zeros(300, '\0');
    // XOR with zero leaves the key itself, so this lists the first 300 key bytes. Position 37
    // gives (219 + 37) mod 256 = 0, and position 299 repeats position 43 because 299 - 256 = 43.
    std::string keys = Scramble(zeros);
    EXPECT_EQ(static_cast<unsigned char>(keys[0]), 219);
    EXPECT_EQ(static_cast<unsigned char>(keys[37]), 0);
    EXPECT_EQ(keys[256], keys[0]);
    EXPECT_EQ(keys[299], keys[43]);
}

TEST_F(CatFileTest, OpenDerivesIndexAndDataPaths) {
    // A path without the extension gets .cat and .dat added. One that already ends in .cat, in
    // either case, is kept as given for the index, and its extension is exchanged for .dat for the
    // data file, so "01.CAT" pairs with "01.dat".
    struct Case {
        const char* given;
        const char* cat;
        const char* dat;
    } cases[] = {{"data/01", "data/01.cat", "data/01.dat"},
                 {"data/01.CAT", "data/01.CAT", "data/01.dat"},
                 {"data/01.cat", "data/01.cat", "data/01.dat"}};
    for (const Case& c : cases) {
        CCatFile cat;
        EXPECT_EQ(cat.Open(P(c.given), 1, true), CATERR_CREATED) << c.given;
        EXPECT_TRUE(cat.GetIsNew());
        EXPECT_EQ(Str(cat.GetCatFile()->GetPath()), P(c.cat)) << c.given;
        EXPECT_EQ(Str(cat.GetDatFile()->GetPath()), P(c.dat)) << c.given;
        // Creating changes nothing on disk until the first append.
        EXPECT_FALSE(fs::exists(P(c.cat)));
        EXPECT_FALSE(fs::exists(P(c.dat)));
    }
}

TEST_F(CatFileTest, OpenResultCodes) {
    CCatFile cat;
    // Open looks for the data file first, then the index, then whether the index holds anything.
    // The test adds one file per step to reach the next code, and reuses the same object to show
    // that a failed Open does not spoil a later one.
    EXPECT_EQ(cat.Open(P("x"), 1, false), CATERR_NODATFILE);
    Write("x.dat", "");
    EXPECT_EQ(cat.Open(P("x"), 1, false), CATERR_NOCATFILE);
    Write("x.cat", "");
    EXPECT_EQ(cat.Open(P("x"), 1, false), CATERR_FILEEMPTY);
    // An index without its data file: created anew.
    Write("y.cat", Scramble("y.cat\na 1\n"));
    EXPECT_EQ(cat.Open(P("y"), 1, true), CATERR_CREATED);
    // The old index's line "a 1" is not taken over: without the data file its bytes are gone, so
    // the new archive starts with no entries.
    EXPECT_EQ(cat.GetFiles()->size(), 0);
}

TEST_F(CatFileTest, IndexBufferIsRoundedToFives) {
    // The buffer size is the text length rounded up to a multiple of five: 6 characters give 10, 5
    // stay 5, 1 gives 5 and 10 stay 10.
    struct Case {
        std::string text;
        std::int64_t rounded;
    } cases[] = {{"a.cat\n", 10}, {"ab.ca", 5}, {"a", 5}, {"abcdefghij", 10}};
    for (const Case& c : cases) {
        // Each text is a single line, and the first line is not an entry. The index therefore asks
        // for 0 bytes and agrees with an empty data file.
        MakeArchive("r", c.text, "");
        CCatFile cat;
        ASSERT_EQ(cat.Open(P("r"), 0, false), CATERR_NONE);
        EXPECT_EQ(cat.GetCatDataSize(), c.rounded) << c.text;
        // The zero after the text must be there even when the length is already a multiple of
        // five. For "ab.ca" this reads index 5 of a buffer whose stated size is 5, so the
        // allocation has to be larger than GetCatDataSize() says.
        EXPECT_EQ(cat.GetCatData()[c.text.size()], 0);
        // Level 0 keeps the bytes scrambled and reads no entries.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(cat.GetCatData()), c.text.size()),
                  Scramble(c.text));
        EXPECT_EQ(cat.GetFiles()->size(), 0);
    }
}

TEST_F(CatFileTest, ReadFilesParsesNamesWithSpacesAndSkipsJunk) {
    MakeArchive("01",
                "01.cat\nmy file name.txt 4\n\nonlyname\n  spaced   out  3\ntypes\\data.pck 2\n",
                "abcdXYZ12");
    CCatFile cat;
    // The last word of a line is the size and the words before it are the name, joined by single
    // blanks. The empty line and "onlyname", which has no size, are skipped and take no space, so
    // the offsets are 0, 4 and 4 + 3 = 7.
    ASSERT_EQ(cat.Open(P("01"), 1, false), CATERR_NONE);
    EXPECT_EQ(Entries(cat),
              (std::vector<Entry>{
                  {"my file name.txt", 4, 0}, {"spaced out", 3, 4}, {"types\\data.pck", 2, 7}}));
    EXPECT_EQ(ReadEntry(cat, "my file name.txt"), "abcd");
    EXPECT_EQ(ReadEntry(cat, "spaced out"), "XYZ");
    EXPECT_EQ(ReadEntry(cat, "types/data.pck"), "12");
}

TEST_F(CatFileTest, FindDataIgnoresCaseAndSlashDirection) {
    MakeArchive("01", "01.cat\ntypes/data.pck 1\nMaps\\X.xml 1\n", "ab");
    CCatFile cat;
    ASSERT_EQ(cat.Open(P("01"), 1, false), CATERR_NONE);
    // Lookups treat upper and lower case, and both kinds of slash, as equal, but FileName keeps
    // the spelling of the index. The whole name must match: "types/data" without its extension
    // finds nothing.
    SInCatFile* a = cat.FindData("Types\\Data.pck");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Str(a->FileName), "types/data.pck");
    SInCatFile* b = cat.FindData("maps/x.XML");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Offset, 1);
    EXPECT_EQ(cat.FindData("types/data"), nullptr);
    // An object that was never opened has an empty list, and a lookup in it gives null instead of
    // failing.
    CCatFile empty;
    EXPECT_EQ(empty.FindData("anything"), nullptr);
}

TEST_F(CatFileTest, LevelTwoLoadsEveryEntry) {
    MakeArchive("01", "01.cat\na 2\nb 3\n", "12345");
    CCatFile cat;
    ASSERT_EQ(cat.Open(P("01"), 2, false), CATERR_NONE);
    ASSERT_EQ(cat.GetFiles()->size(), 2);
    // Level 2 fills Data during Open. The second entry starts at offset 2, after the two bytes of
    // "a", so it holds "345". Data carries no terminator, hence the explicit lengths.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cat.GetFiles()->Get(0)->Data), 2), "12");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cat.GetFiles()->Get(1)->Data), 3), "345");
}

TEST_F(CatFileTest, IndexSizesBeyondTheDataFileAreRefused) {
    // An index that needs more bytes than the data file holds, or a negative size, is not
    // opened, and nothing is changed.
    const struct {
        const char* index;
        std::string message;
    } lies[] = {
        {"01.cat\nok 4\nhuge 1000000000\n",
         P("01.cat") + ": the index needs 1000000004 bytes, the data file holds 4"},
        {"01.cat\nok 4\nneg -5\n",
         P("01.cat") + ": index line 3: entry 'neg': size -5 is negative"},
        {"01.cat\nok 4\nabsurd 99999999999999999999999\n",
         P("01.cat") + ": the index needs 9223372036854775807 bytes, the data file holds 4"},
    };
    // The first index needs 4 + 1000000000 = 1000000004 bytes. The size too long for 64 bits is
    // held at 9223372036854775807, and adding the 4 bytes of "ok" stays there instead of wrapping
    // to a negative sum that would pass the check. Line numbers in messages count the first line
    // as 1.
    for (const auto& lie : lies) {
        SCOPED_TRACE(lie.index);
        MakeArchive("01", lie.index, "abcd");
        // The check comes before anything is read for a level, so even the raw level, which parses
        // no entries, refuses the pair and leaves no index buffer behind.
        for (int level : {CATREAD_RAW, CATREAD_INDEX, CATREAD_DATA}) {
            CCatFile cat;
            EXPECT_EQ(cat.Open(P("01"), level, false), CATERR_MISMATCH);
            EXPECT_EQ(cat.GetLastErrorMessage(), lie.message);
            EXPECT_EQ(cat.GetFiles()->size(), 0);
            EXPECT_EQ(cat.GetCatData(), nullptr);
            // The create argument is off, and an existing pair that disagrees is refused here as
            // well. The comparisons after the loop show that neither file was touched.
            EXPECT_FALSE(cat.AddData(P("01"), B("x").data(), 1, "x", false, false));
        }
        EXPECT_EQ(Read("01.dat"), "abcd");
        EXPECT_EQ(IndexText("01"), lie.index);
    }

    // A data file cut after the archive was opened: each entry is still checked against
    // what the file holds.
    MakeArchive("01", "01.cat\nok 4\nhuge 6\n", "abcd123456");
    // Both objects are opened while the data file holds the 10 bytes the index needs, so Open
    // succeeds. After the cut to 4 bytes, "ok" still fits at 0 to 4, while "huge" would run from 4
    // to 10.
    CCatFile cat;
    ASSERT_EQ(cat.Open(P("01"), 1, false), CATERR_NONE);
    CCatFile loaded;
    ASSERT_EQ(loaded.Open(P("01"), 1, false), CATERR_NONE);
    Write("01.dat", "abcd");
    EXPECT_EQ(ReadEntry(cat, "ok"), "abcd");
    EXPECT_EQ(ReadEntry(cat, "huge"), "<none>");
    EXPECT_FALSE(cat.ReadFileToData(String("huge")));
    EXPECT_FALSE(cat.ExtractFile("huge", P("out")));
    EXPECT_EQ(cat.GetError(), CATERR_CANTREAD);
    // A change compares the whole index with the data file before it moves any bytes, so the
    // message speaks of all 10 bytes and not of the one entry.
    EXPECT_FALSE(cat.RemoveFile(String("huge")));
    EXPECT_EQ(cat.GetLastErrorMessage(),
              P("01.cat") + ": the index needs 10 bytes, the data file holds 4");
    EXPECT_EQ(Read("01.dat"), "abcd");

    // Loading goes on past an entry that cannot be read: the call reports false, yet "ok" has its
    // bytes and "huge" is left null. A caller must look at the entries, since false does not mean
    // that nothing was loaded.
    EXPECT_FALSE(loaded.LoadDatFile());
    EXPECT_NE(loaded.FindData("ok")->Data, nullptr);
    EXPECT_EQ(loaded.FindData("huge")->Data, nullptr);
    // Starts at 1 so that the zero afterwards proves UnpackFile sets the size on failure too.
    std::uint64_t n = 1;
    EXPECT_EQ(loaded.UnpackFile(loaded.FindData("huge"), &n), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST_F(CatFileTest, ExtractWritesPackedEntriesUnpackedAndOthersAsStored) {
    CCatFile cat;
    ASSERT_EQ(cat.Open(P("01"), 1, true), CATERR_CREATED);
    std::string text = "hello script text";
    Bytes plain = B(text);
    // With packing on, the name changes along with the bytes: "t/script.txt" is stored as
    // "t/script.pck". Later lookups have to use the packed name.
    ASSERT_TRUE(cat.AppendData(plain.data(), plain.size(), "t/script.txt", true));
    Bytes raw = B(std::string("\x00\x01\x02raw", 6));
    ASSERT_TRUE(cat.AppendData(raw.data(), raw.size(), "bin/raw.dat", true));

    // Extraction unpacks the bytes but keeps the entry's name, so the file on disk is called
    // script.pck and holds plain text.
    ASSERT_TRUE(cat.ExtractFile("t\\script.pck", P("out")));
    EXPECT_EQ(cat.GetError(), CATERR_NONE);
    EXPECT_EQ(Read("out/t/script.pck"), text);
    // The entry keeps its stored bytes: unpacking again still works.
    SInCatFile* packed = cat.FindData("t/script.pck");
    const std::string stored = ReadEntry(cat, "t/script.pck");
    // After ExtractFile the entry has its stored bytes loaded, not the unpacked ones. If
    // extraction put the plain text there, Size would no longer fit and a second unpacking would
    // work on the wrong bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(packed->Data), packed->Size), stored);
    std::uint64_t n = 0;
    std::unique_ptr<unsigned char[]> again(cat.UnpackFile(packed, &n));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(again.get()), n), text);

    ASSERT_TRUE(cat.ExtractFile("bin/raw.dat", P("out")));
    EXPECT_EQ(Read("out/bin/raw.dat"), std::string("\x00\x01\x02raw", 6));

    EXPECT_FALSE(cat.ExtractFile("missing", P("out")));
    EXPECT_EQ(cat.GetError(), CATERR_NOFILE);

    // A .pck entry whose bytes are not PCK is written as stored.
    MakeArchive("02", "02.cat\nfake.pck 3\n", "abc");
    // PCK data carries its key in the first byte, XORed with 200. For "abc" the key would be 97 ^
    // 200 = 169, and 'b' ^ 169 = 203 is not 0x1F, the first byte of a gzip member, so the bytes do
    // not count as packed.
    CCatFile fake;
    ASSERT_EQ(fake.Open(P("02"), 1, false), CATERR_NONE);
    ASSERT_TRUE(fake.ExtractFile("fake.pck", P("out")));
    EXPECT_EQ(Read("out/fake.pck"), "abc");
}

// Several entries in one call: each is heard of in order, a failure does not stop the
// rest, and the files are in place (and their bytes let go) when the call returns.
TEST_F(CatFileTest, ExtractFilesGoesOnPastAFailure) {
    MakeArchive("a", "a.dat\nx/one.txt 3\ntwo.txt 3\n", "onetwo");
    // A plain file named "x" stands where the folder for "x/one.txt" is needed. That entry has to
    // fail, while "two.txt" needs no folder and goes through.
    Write("out/x", "a file where a folder is needed");
    CCatFile cat;
    ASSERT_EQ(cat.Open(P("a.cat"), 1, false), 0);
    std::vector<std::pair<std::string, bool>> heard;
    // The return value counts the entries that failed, and the callback gets the name as requested
    // with its outcome.
    const int failures =
        cat.ExtractFiles({"x/one.txt", "two.txt"}, P("out"),
                         [&](const String& name, bool ok) { heard.emplace_back(Str(name), ok); });
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(heard,
              (std::vector<std::pair<std::string, bool>>{{"x/one.txt", false}, {"two.txt", true}}));
    EXPECT_EQ(Read("out/two.txt"), "two");
    for (CListNode<SInCatFile>* n = cat.GetFiles()->Front(); n; n = n->next)
        EXPECT_EQ(n->data->Data, nullptr);
}

// On Windows an entry whose name the system cannot hold (a device name, a forbidden
// character) is refused before anything is written, naming the part and why; the rest are
// written. Elsewhere they are plain names and every entry is written.
TEST_F(CatFileTest, ExtractFilesRefusesNamesWindowsCannotHold) {
    MakeArchive("w", "w.dat\nCON.txt 1\nok.txt 1\nsub/a?b.txt 1\nlast.txt 1\n", "abcd");
    CCatFile cat;
    ASSERT_EQ(cat.Open(P("w.cat"), 1, false), CATERR_NONE);
    std::vector<std::string> heard;
    const std::vector<String> names = {"CON.txt", "ok.txt", "sub/a?b.txt", "last.txt"};
    const int failures = cat.ExtractFiles(names, P("out"), [&](const String&, bool ok) {
        // The message must be read inside the callback: it belongs to the entry just handled, and
        // the next entry replaces it.
        heard.push_back(ok ? "" : cat.GetLastErrorMessage());
    });
    // What each entry's message must hold; empty for an entry that is written.
    const std::vector<std::string> expected =
        zeptest::kWindows ? std::vector<std::string>{"entry 'CON.txt': its place cannot be made "
                                                     "here: 'CON.txt' is a device name on "
                                                     "Windows, not a file",
                                                     "",
                                                     "entry 'sub/a?b.txt': its place cannot be "
                                                     "made here: 'a?b.txt' holds a character",
                                                     ""}
                          : std::vector<std::string>{"", "", "", ""};
    ASSERT_EQ(heard.size(), expected.size());
    for (size_t i = 0; i < heard.size(); ++i) {
        // An empty expected text is found in whatever string is searched, so the find below cannot
        // tell a written entry from a refused one. Comparing emptiness first closes that gap.
        EXPECT_EQ(heard[i].empty(), expected[i].empty()) << names[i] << ": " << heard[i];
        EXPECT_NE(heard[i].find(expected[i]), std::string::npos) << heard[i];
    }
    // "CON.txt" and "sub/a?b.txt" are the two Windows failures. The folder "sub" must not exist
    // there either, because the name is judged before folders are made.
    EXPECT_EQ(failures, zeptest::kWindows ? 2 : 0);
    EXPECT_EQ(Read("out/ok.txt"), "b");
    EXPECT_EQ(Read("out/last.txt"), "d");
    EXPECT_EQ(fs::exists(P("out/sub")), !zeptest::kWindows);
}

TEST_F(CatFileTest, ExtractRefusesNamesLeavingTheFolder) {
    MakeArchive("01",
                "01.cat\n../evil.txt 1\n/abs.txt 1\nsub\\..\\..\\up.txt 1\nC:\\win.txt 1\n"
                "ok/../../x.txt 1\n",
                "abcde");
    // The target lies two folders deep, so "../evil.txt" would land in "box", still inside the
    // test's own folder, where it can be looked for.
    fs::create_directories(P("box/inner"));
    CCatFile cat;
    ASSERT_EQ(cat.Open(P("01"), 1, false), CATERR_NONE);
    // Six names are tried for five entries, since "../evil.txt" and "..\\evil.txt" find the same
    // one. Backslashes count as separators and a drive prefix as absolute, whatever the platform.
    // A harmless first folder, as in "ok/../../x.txt", does not help a name that climbs out.
    for (const char* name : {"../evil.txt", "..\\evil.txt", "/abs.txt", "sub/../../up.txt",
                             "C:\\win.txt", "ok/../../x.txt"}) {
        EXPECT_FALSE(cat.ExtractFile(name, P("box/inner"))) << name;
        EXPECT_EQ(cat.GetError(), CATERR_CANTWRITE) << name;
    }
    EXPECT_FALSE(fs::exists(P("box/evil.txt")));
    EXPECT_FALSE(fs::exists(P("up.txt")));
    EXPECT_FALSE(fs::exists("/abs.txt"));
    // Not even the folders "sub" or "ok" were made, so the name is refused before the disk is
    // touched.
    EXPECT_TRUE(fs::is_empty(P("box/inner")));
}

TEST_F(CatFileTest, RemovingAnEntryMovesTheRestDown) {
    // Three lengths and three letters make a misplaced block visible. Removing "b" cuts bytes 10
    // to 30 out, and "c" moves from offset 30 to 10; removing the last entry moves nothing.
    const std::string a(10, 'a'), b(20, 'b'), c(30, 'c');
    struct Case {
        const char* name;
        std::string dat;
        std::vector<Entry> left;
    } cases[] = {
        {"a", b + c, {{"b", 20, 0}, {"c", 30, 20}}},
        {"b", a + c, {{"a", 10, 0}, {"c", 30, 10}}},
        {"c", a + b, {{"a", 10, 0}, {"b", 20, 10}}},
    };
    for (const Case& k : cases) {
        MakeArchive("01", "01.cat\na 10\nb 20\nc 30\n", a + b + c);
        CCatFile cat;
        ASSERT_EQ(cat.Open(P("01"), 1, false), CATERR_NONE);
        ASSERT_TRUE(cat.RemoveFile(String(k.name))) << k.name;
        EXPECT_EQ(Entries(cat), k.left) << k.name;
        EXPECT_EQ(Read("01.dat"), k.dat) << k.name;

        CCatFile again;
        ASSERT_EQ(again.Open(P("01"), 1, false), CATERR_NONE);
        EXPECT_EQ(Entries(again), k.left) << k.name;
        // Entry "b" of size 20 must read back as twenty times 'b': the first letter of the name
        // repeated Size times rebuilds what the entry should hold.
        for (const Entry& e : k.left)
            EXPECT_EQ(ReadEntry(again, std::get<0>(e)),
                      std::string(std::get<1>(e), std::get<0>(e)[0]));
    }
    // Works on what the last round left, an archive holding "a" and "b".
    CCatFile cat;
    ASSERT_EQ(cat.Open(P("01"), 1, false), CATERR_NONE);
    EXPECT_FALSE(cat.RemoveFile(String("zzz")));
    EXPECT_EQ(cat.GetError(), CATERR_NOFILE);
    EXPECT_EQ(Str(cat.GetErrorString()), "Unable to find file in archive");
}

TEST_F(CatFileTest, RemovingTheOnlyEntryLeavesAnEmptyArchive) {
    MakeArchive("01", "01.cat\nonly.txt 5\n", "12345");
    {
        CCatFile cat;
        ASSERT_EQ(cat.Open(P("01"), 1, false), CATERR_NONE);
        ASSERT_TRUE(cat.RemoveFile(String("only.txt")));
        EXPECT_EQ(cat.GetFiles()->size(), 0);
    }
    // The first line of the index stays when the last entry goes. An index of zero bytes would be
    // refused by the next Open with CATERR_FILEEMPTY.
    EXPECT_EQ(Read("01.dat"), "");
    EXPECT_EQ(IndexText("01"), "01.cat\n");

    CCatFile cat;
    ASSERT_EQ(cat.Open(P("01"), 1, false), CATERR_NONE);
    EXPECT_EQ(cat.GetFiles()->size(), 0);
    // WriteCatFile reports false for a list without entries, although RemoveFile has just saved
    // such an index. False here therefore does not mean that the file on disk is wrong.
    EXPECT_FALSE(cat.WriteCatFile());
    // It takes new entries again.
    Bytes d = B("xyz");
    ASSERT_TRUE(cat.AppendData(d.data(), d.size(), "n.bin", false));
    EXPECT_EQ(IndexText("01"), "01.cat\nn.bin 3\n");
    EXPECT_EQ(Read("01.dat"), "xyz");
}

TEST_F(CatFileTest, AppendDataPacksByExtension) {
    const std::string text = "<text>some words</text>";
    // Made once and reused for the cases that hand in packed bytes, so that the stored bytes can
    // be compared with exactly these.
    Bytes pck;
    {
        Bytes plain = B(text);
        std::uint64_t n = 0;
        std::unique_ptr<unsigned char[]> p(PCKData(plain.data(), plain.size(), &n));
        pck.assign(p.get(), p.get() + n);
    }
    // One row is one append to a new archive. The pack flag applies to packable extensions: .txt
    // and .xml become .pck, .bob becomes .pbb, .bod becomes .pbd, and .jpg stays plain. A name
    // already ending in .pck gets packed bytes even with the flag off. Bytes that are PCK data
    // already are stored as they are under the name given, so "readme.txt" is not renamed.
    struct Case {
        const char* name;
        bool pack;
        bool givePck;  // the bytes given are PCK already
        const char* stored;
        bool storedPck;
    } cases[] = {
        {"readme.txt", true, false, "readme.pck", true},
        {"readme.txt", false, false, "readme.txt", false},
        {"t/page.XML", true, false, "t/page.pck", true},
        {"obj.bob", true, false, "obj.pbb", true},
        {"obj.bod", true, false, "obj.pbd", true},
        {"x.pck", false, false, "x.pck", true},
        {"x.pck", true, true, "x.pck", true},
        {"readme.txt", true, true, "readme.txt", true},
        {"pic.jpg", true, false, "pic.jpg", false},
    };
    for (const Case& c : cases) {
        // Both files of the previous round must go, or Open would find an archive and not return
        // CATERR_CREATED. In the first round there is nothing to remove, and remove then just
        // returns false.
        fs::remove(P("01.cat"));
        fs::remove(P("01.dat"));
        CCatFile cat;
        ASSERT_EQ(cat.Open(P("01"), 1, true), CATERR_CREATED);
        Bytes given = c.givePck ? pck : B(text);
        ASSERT_TRUE(cat.AppendData(given.data(), given.size(), c.name, c.pack)) << c.name;
        ASSERT_EQ(cat.GetFiles()->size(), 1) << c.name;
        SInCatFile* e = cat.GetFiles()->Get(0);
        EXPECT_EQ(Str(e->FileName), c.stored) << c.name;
        const std::string dat = Read("01.dat");
        EXPECT_EQ(e->Size, static_cast<std::int64_t>(dat.size()));
        EXPECT_EQ(IsDataPCK(reinterpret_cast<const unsigned char*>(dat.data()), dat.size()),
                  c.storedPck)
            << c.name;
        // Bytes handed in packed must come out identical. If they were packed a second time, one
        // unpacking would give PCK data instead of the text.
        if (c.givePck) {
            EXPECT_EQ(B(dat), pck) << c.name;
        }
        EXPECT_EQ(c.storedPck ? Unpack(dat) : dat, text) << c.name;
        // The size in the index is that of the stored bytes, after packing, because the offsets of
        // later entries are sums of these sizes.
        EXPECT_EQ(IndexText("01"),
                  "01.cat\n" + std::string(c.stored) + " " + std::to_string(dat.size()) + "\n");
    }
}

TEST_F(CatFileTest, AppendDataReplacesAndPutsTheEntryLast) {
    CCatFile cat;
    ASSERT_EQ(cat.Open(P("01"), 1, true), CATERR_CREATED);
    Bytes a = B("AAAA"), b = B("BB"), a2 = B("aaaaaa");
    ASSERT_TRUE(cat.AppendData(a.data(), a.size(), "a.bin", false));
    ASSERT_TRUE(cat.AppendData(b.data(), b.size(), "b.bin", false));
    ASSERT_TRUE(cat.AppendData(a2.data(), a2.size(), "A.BIN", false));
    // "A.BIN" replaces "a.bin" although the case differs, and the new spelling is kept. The old
    // four bytes are cut out, which moves "b.bin" to offset 0, and the new six follow at 2.
    EXPECT_EQ(Entries(cat), (std::vector<Entry>{{"b.bin", 2, 0}, {"A.BIN", 6, 2}}));
    EXPECT_EQ(Read("01.dat"), "BBaaaaaa");
    EXPECT_EQ(IndexText("01"), "01.cat\nb.bin 2\nA.BIN 6\n");

    // Packing a .txt replaces an existing entry of the packed name too.
    Bytes t = B("new text");
    // "r.pck" goes in from plain bytes first. Appending "r.txt" with packing then produces the
    // same stored name and has to replace it: the list stays at three entries, not four.
    ASSERT_TRUE(cat.AppendData(b.data(), b.size(), "r.pck", false));
    ASSERT_TRUE(cat.AppendData(t.data(), t.size(), "r.txt", true));
    ASSERT_EQ(cat.GetFiles()->size(), 3);
    EXPECT_EQ(Str(cat.GetFiles()->Get(2)->FileName), "r.pck");
    EXPECT_EQ(Unpack(ReadEntry(cat, "r.pck")), "new text");

    // A null pointer and a length of zero are both refused, so an append cannot make an entry
    // without bytes.
    EXPECT_FALSE(cat.AppendData(nullptr, 3, "z", false));
    EXPECT_FALSE(cat.AppendData(a.data(), 0, "z", false));
}

// An entry is replaced only once its successor's bytes are all in: an append that the
// disk refuses leaves the old entry, data file and index as they were.
TEST_F(CatFileTest, AFailedReplacementKeepsTheOldEntry) {
    // 4000 bytes are well above the limit of 1024 set below, while the six bytes of the archive
    // being changed are well under it. The source file and the source archive are written before
    // the limit applies.
    const std::string big(4000, 'x');
    Write("big.bin", big);
    MakeArchive("other", "other.cat\na.bin 4000\n", big);
    const std::vector<std::pair<const char*, std::function<bool(CCatFile&)>>> replacements = {
        {"AppendData",
         [&](CCatFile& cat) {
             Bytes data = B(big);
             return cat.AppendData(data.data(), data.size(), "a.bin", false);
         }},
        {"AppendFile", [&](CCatFile& cat) { return cat.AppendFile(P("big.bin"), "a.bin", false); }},
        {"WriteFromCat", [&](CCatFile& cat) { return cat.WriteFromCat(P("other"), "a.bin"); }},
    };
    // The three ways of adding share one table, because all of them must write the new bytes
    // before they give up the old entry.
    for (const auto& [what, replace] : replacements) {
        SCOPED_TRACE(what);
        MakeArchive("01", "01.cat\na.bin 4\nb.bin 2\n", "AAAABB");
        CCatFile cat;
        ASSERT_EQ(cat.Open(P("01"), 1, false), CATERR_NONE);
        bool replaced = false;
        {
            // The limit lives in its own block, so the checks below and the archive for the next
            // round are written without it.
            zeptest::FileSizeLimit limit(1024);
            if (!limit.ok()) GTEST_SKIP() << zeptest::kNoFileSizeLimit;
            replaced = replace(cat);
        }

        EXPECT_FALSE(replaced);
        EXPECT_EQ(Entries(cat), (std::vector<Entry>{{"a.bin", 4, 0}, {"b.bin", 2, 4}}));
        EXPECT_EQ(Read("01.dat"), "AAAABB");
        EXPECT_EQ(IndexText("01"), "01.cat\na.bin 4\nb.bin 2\n");
    }
}

// Bytes written piece by piece go in as AppendData puts them: packed by name unless they
// are PCK data already, last, replacing the entries of the name and the packed name. A
// writer that fails, or writes fewer or more bytes than stated, leaves data file and index
// as they were.
TEST_F(CatFileTest, AppendStreamAddsAsAppendDataOrLeavesTheArchiveAlone) {
    const Bytes text = zeptest::TextBytes(5000, "<line>some words</line>\n");
    Bytes pck;
    {
        Bytes plain = B("<t>packed already</t>");
        std::uint64_t n = 0;
        std::unique_ptr<unsigned char[]> p(PCKData(plain.data(), plain.size(), &n));
        pck.assign(p.get(), p.get() + n);
    }
    // How the writer behaves: it delivers everything, stops half way and reports failure, stops
    // half way and reports success, or sends one byte too many. The third is caught by counting
    // the bytes, since the writer itself claims to be done.
    enum class Writes { kAll, kHalfThenFails, kHalf, kMore };
    struct Case {
        const char* name;
        bool pack;
        Bytes given;
        Writes writes;
        std::vector<std::string> entries;  // afterwards, in order
        std::string error;
    } cases[] = {
        {"r.txt", true, text, Writes::kAll, {"b.bin", "c.bin", "r.pck"}, ""},
        {"B.BIN", false, text, Writes::kAll, {"r.pck", "c.bin", "B.BIN"}, ""},
        {"x.txt", true, pck, Writes::kAll, {"r.pck", "b.bin", "c.bin", "x.txt"}, ""},
        {"r.txt",
         true,
         text,
         Writes::kHalfThenFails,
         {},
         "'r.txt': its bytes could not be written"},
        {"r.txt", true, text, Writes::kHalf, {}, "'r.txt': 2500 bytes came, 5000 were stated"},
        {"b.bin", false, text, Writes::kMore, {}, "'b.bin': more than the stated 5000 bytes came"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::to_string(static_cast<int>(c.writes)));
        MakeArchive("01", "01.cat\nr.pck 2\nb.bin 3\nc.bin 1\n", "RRbbbc");
        const std::string index = Read("01.cat");
        CCatFile cat;
        ASSERT_EQ(cat.Open(P("01"), 1, false), CATERR_NONE);
        // The size is stated before the first byte arrives and is then held against what comes.
        // The callback gets a put function, may call it as often as it likes, and passes a false
        // from it on as its own failure.
        const bool ok = cat.AppendStream(
            c.name, c.given.size(),
            [&](const CCatFile::PutBytes& put) {
                const size_t half = c.given.size() / 2;
                // The pieces grow as 1, 4, 13, 40, 121 and so on, and the last is cut to what is
                // left. For 5000 bytes that is a final piece of 84 at position 4916; for the half,
                // 864 at position 1636. Uneven steps keep the result from depending on a
                // particular block size.
                const size_t n =
                    c.writes == Writes::kAll || c.writes == Writes::kMore ? c.given.size() : half;
                // In uneven pieces, as a stream writes them.
                for (size_t at = 0, piece = 1; at < n; at += piece, piece = piece * 3 + 1)
                    if (!put(c.given.data() + at, std::min(piece, n - at))) return false;
                if (c.writes == Writes::kMore && !put(B("x").data(), 1)) return false;
                return c.writes != Writes::kHalfThenFails;
            },
            c.pack);
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(cat.GetLastErrorMessage(), c.error);
        // The index is compared in its scrambled form, byte for byte, so even a rewrite with the
        // same entries but different bytes would be noticed.
        if (!ok) {
            EXPECT_EQ(Read("01.dat"), "RRbbbc");
            EXPECT_EQ(Read("01.cat"), index);
            continue;
        }
        CCatFile again;
        ASSERT_EQ(again.Open(P("01"), 1, false), CATERR_NONE);
        std::vector<std::string> names;
        for (const Entry& e : Entries(again)) names.push_back(std::get<0>(e));
        EXPECT_EQ(names, c.entries);
        // "c.bin" lay behind the entries that some cases replace. Its single byte reads back right
        // only if its offset was moved along with the data.
        EXPECT_EQ(ReadEntry(again, "c.bin"), "c");
        const std::string stored = ReadEntry(again, c.entries.back());
        const std::string given(c.given.begin(), c.given.end());
        // Bytes that were packed before must be stored unchanged, and text under a packable name
        // must be unpacked before it can be compared. The entry just added is the last one in the
        // list.
        if (c.given == pck) {
            EXPECT_EQ(stored, given);
        } else {
            EXPECT_EQ(c.pack ? Unpack(stored) : stored, given);
        }
    }
}

TEST_F(CatFileTest, AddDataOpensOrCreates) {
    CCatFile cat;
    Bytes d = B("data");
    // The last two arguments are pack and create. Without create an absent archive is an error,
    // and the same object can be used for the next attempt.
    EXPECT_FALSE(cat.AddData(P("01"), d.data(), d.size(), "d.bin", false, false));
    ASSERT_TRUE(cat.AddData(P("01"), d.data(), d.size(), "d.bin", false, true));
    CCatFile other;
    // A second object adds to the archive while the first still exists. It names the index file
    // with its extension and reaches the same pair.
    ASSERT_TRUE(other.AddData(P("01.cat"), d.data(), d.size(), "e.bin", false, false));
    EXPECT_EQ(IndexText("01"), "01.cat\nd.bin 4\ne.bin 4\n");
    EXPECT_EQ(Read("01.dat"), "datadata");
}

// An index line is the name and the size, split at blanks: a name with a blank at an end or
// two in a row would read back as another, and a line break would start another line.
// Such names are refused and the archive stays as it was; ':' and single blanks are kept.
TEST_F(CatFileTest, NamesTheIndexCannotCarryAreRefused) {
    CCatFile cat;
    Bytes d = B("data");
    ASSERT_TRUE(cat.AddData(P("01"), d.data(), d.size(), "ab:c d.txt", false, true));
    // Read back, "a  b.txt" would become "a b.txt", since a line is split at blanks and joined
    // with single ones. With "a\nb.txt" the index would gain a line of its own for "b.txt".
    for (const char* name : {" a.txt", "a.txt ", "a  b.txt", "a\nb.txt", "a\rb.txt"}) {
        SCOPED_TRACE(zep::Escaped(name));
        EXPECT_FALSE(cat.AddData(P("01"), d.data(), d.size(), name, false, false));
        // Searching backwards from position 0 tests for a prefix: the message has to begin with
        // the quoted name, its control bytes escaped so that it stays on one line.
        EXPECT_EQ(cat.GetLastErrorMessage().rfind("'" + zep::Escaped(name) + "': ", 0), 0u)
            << cat.GetLastErrorMessage();
    }
    // The message is that of the last name in the loop, the one with the carriage return. The call
    // below repeats the name with two blanks to get its own reason, as a later failure replaces
    // the text.
    EXPECT_NE(cat.GetLastErrorMessage().find("control byte"), std::string::npos);
    EXPECT_FALSE(cat.AddData(P("01"), d.data(), d.size(), "a  b.txt", false, false));
    EXPECT_NE(cat.GetLastErrorMessage().find("two blanks in a row"), std::string::npos)
        << cat.GetLastErrorMessage();
    EXPECT_EQ(IndexText("01"), "01.cat\nab:c d.txt 4\n");
    EXPECT_EQ(Read("01.dat"), "data");
    CCatFile read;
    ASSERT_EQ(read.Open(P("01"), CATREAD_INDEX, false), CATERR_NONE);
    EXPECT_EQ(ReadEntry(read, "ab:c d.txt"), "data");
}

TEST_F(CatFileTest, CreatingOverAStaleDataFileEmptiesIt) {
    Write("01.dat", "stale bytes nobody indexes");
    CCatFile cat;
    ASSERT_EQ(cat.Open(P("01"), 1, true), CATERR_CREATED);
    Bytes d = B("fresh");
    ASSERT_TRUE(cat.AppendData(d.data(), d.size(), "f.bin", false));
    // The stale bytes go with the first append, not with Open, which leaves the disk alone.
    EXPECT_EQ(Read("01.dat"), "fresh");
    // With the first append the archive stops being new. That state decides whether old data is
    // emptied, so the second append must find it changed, or "f.bin" would be lost.
    EXPECT_FALSE(cat.GetIsNew());
    ASSERT_TRUE(cat.AppendData(d.data(), d.size(), "g.bin", false));
    EXPECT_EQ(Read("01.dat"), "freshfresh");

    CCatFile again;
    ASSERT_EQ(again.Open(P("01"), 1, false), CATERR_NONE);
    EXPECT_EQ(ReadEntry(again, "f.bin"), "fresh");
    EXPECT_EQ(ReadEntry(again, "g.bin"), "fresh");
}

TEST_F(CatFileTest, FailedAppendsReportFalse) {
    Write("src.bin", "source");
    MakeArchive("other", "other.cat\na.txt 3\n", "abc");
    CCatFile cat;
    // The data file cannot be created in a missing folder.
    ASSERT_EQ(cat.Open(P("nofolder/01"), 1, true), CATERR_CREATED);
    Bytes d = B("x");
    EXPECT_FALSE(cat.AppendData(d.data(), d.size(), "x.bin", false));
    EXPECT_FALSE(cat.AppendFile(P("src.bin"), "s.bin", false));
    EXPECT_FALSE(cat.WriteFromCat(P("other"), "a.txt"));
    EXPECT_EQ(cat.GetFiles()->size(), 0);
    // A failed first append leaves the object as it was: no entry in the list and the archive
    // still new.
    EXPECT_TRUE(cat.GetIsNew());

    // An archive whose index went missing takes nothing.
    MakeArchive("01", "01.cat\n", "");
    CCatFile gone;
    ASSERT_EQ(gone.Open(P("01"), 1, false), CATERR_NONE);
    fs::remove(P("01.cat"));
    // The object still holds the list it read, but a change relies on the index on disk, and with
    // that file gone it is refused instead of being rebuilt from memory.
    EXPECT_FALSE(gone.AppendData(d.data(), d.size(), "x.bin", false));
    EXPECT_FALSE(gone.AppendFile(P("src.bin"), "s.bin", false));
}

TEST_F(CatFileTest, AppendFileCopiesPacksAndReadsOtherArchives) {
    Write("src/readme.txt", "plain readme");
    Write("src/img.bin", std::string("\x01\x02\x00\x03", 4));
    // "a.txt" sits behind two other bytes in its archive, so copying it right requires its offset
    // and not just its size.
    MakeArchive("other", "other.cat\nskip.bin 2\na.txt 3\n", "..abc");

    CCatFile cat;
    ASSERT_EQ(cat.Open(P("01"), 1, true), CATERR_CREATED);
    ASSERT_TRUE(cat.AppendFile(P("src/img.bin"), "img.bin", true));
    ASSERT_TRUE(cat.AppendFile(P("src/readme.txt"), "docs/readme.txt", true));
    ASSERT_TRUE(cat.AppendFile(P("src/readme.txt"), "plain.txt", false));
    // A source written as index path, two colons and entry name is taken from that archive. The
    // entry then keeps its own name, and the name passed in has no effect.
    ASSERT_TRUE(cat.AppendFile(P("other.cat") + "::a.txt", "ignored", true));
    EXPECT_FALSE(cat.AppendFile(P("src/missing.bin"), "m.bin", false));
    // A folder can often be opened like a file, so it is a case of its own beside the absent
    // source and the absent entry.
    EXPECT_FALSE(cat.AppendFile(P("src"), "folder.txt", true));
    EXPECT_FALSE(cat.AppendFile(P("other.cat") + "::nothere", "n", false));

    auto entries = Entries(cat);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], Entry("img.bin", 4, 0));
    EXPECT_EQ(std::get<0>(entries[1]), "docs/readme.pck");
    // "docs/readme.pck" follows the four bytes of "img.bin". Its size is left open, because the
    // test does not depend on how well the text compresses.
    EXPECT_EQ(std::get<2>(entries[1]), 4);
    EXPECT_EQ(std::get<0>(entries[2]), "plain.txt");
    EXPECT_EQ(std::get<0>(entries[3]), "a.txt");

    CCatFile again;
    ASSERT_EQ(again.Open(P("01"), 1, false), CATERR_NONE);
    EXPECT_EQ(ReadEntry(again, "img.bin"), std::string("\x01\x02\x00\x03", 4));
    EXPECT_EQ(Unpack(ReadEntry(again, "docs/readme.pck")), "plain readme");
    EXPECT_EQ(ReadEntry(again, "plain.txt"), "plain readme");
    EXPECT_EQ(ReadEntry(again, "a.txt"), "abc");
    // "a.txt" has 3 bytes, and its end must be the end of the data file: nothing may lie behind
    // the last entry.
    EXPECT_EQ(static_cast<size_t>(std::get<2>(entries[3]) + 3), Read("01.dat").size());
}

TEST_F(CatFileTest, WriteFromCatCopiesStoredBytes) {
    CCatFile src;
    ASSERT_EQ(src.Open(P("src"), 1, true), CATERR_CREATED);
    Bytes t = B("packed text");
    ASSERT_TRUE(src.AppendData(t.data(), t.size(), "s.txt", true));
    const std::string stored = Read("src.dat");

    MakeArchive("01", "01.cat\nkeep 2\ns.pck 1\nz 1\n", "kk?z");
    CCatFile cat;
    ASSERT_EQ(cat.Open(P("01"), 1, false), CATERR_NONE);
    // The old "s.pck" is the '?' at offset 2. It is cut out, which moves "z" to 2, and the copy
    // follows at 3. The new entry carries the name as requested, "S.PCK", not the spelling of the
    // source archive.
    ASSERT_TRUE(cat.WriteFromCat(P("src"), "S.PCK"));
    EXPECT_EQ(
        Entries(cat),
        (std::vector<Entry>{
            {"keep", 2, 0}, {"z", 1, 2}, {"S.PCK", static_cast<std::int64_t>(stored.size()), 3}}));
    // Compared with the stored bytes of the source: the packed entry is copied as it is, without
    // being unpacked and packed again.
    EXPECT_EQ(Read("01.dat"), "kkz" + stored);
    EXPECT_FALSE(cat.WriteFromCat(P("src"), "absent"));
    EXPECT_FALSE(cat.WriteFromCat(P("nosuch"), "s.pck"));

    // Into a new archive: the index is written too.
    CCatFile fresh;
    ASSERT_EQ(fresh.Open(P("02"), 1, true), CATERR_CREATED);
    ASSERT_TRUE(fresh.WriteFromCat(P("src.cat"), "s.pck"));
    EXPECT_EQ(IndexText("02"), "02.cat\ns.pck " + std::to_string(stored.size()) + "\n");
}

TEST_F(CatFileTest, ErrorStrings) {
    // Codes 0 to 10 have a text of their own, and numbers outside that range, negative ones
    // included, give "Invalid". The texts are compared letter for letter.
    const std::pair<int, const char*> cases[] = {
        {0, ""},
        {1, "Unable to open Dat file"},
        {2, "Unable to open Cat file"},
        {3, "Cat file is empty"},
        {4, "Unable to read from cat file"},
        {5, "Unable to decrypt cat file"},
        {6, "File size mismatch with Dat file"},
        {7, "Unable to find file in archive"},
        {8, "Unable to read file in archive"},
        {9, "Unable to create destiantion directory"},
        {10, "Unable to write to destiantion file"},
        {11, "Invalid"},
        {12, "Invalid"},
        {-1, "Invalid"},
    };
    CCatFile cat;
    for (const auto& [code, text] : cases) {
        cat.SetError(code);
        EXPECT_EQ(Str(cat.GetErrorString()), text) << code;
    }
    // The operations store the codes behind the messages.
    MakeArchive("01", "01.cat\n../x 1\nbig 9\n", "a123456789");
    // The loop ended with code -1. It is cleared here so that the empty text after Open comes from
    // a clean start.
    cat.SetError(0);
    ASSERT_EQ(cat.Open(P("01"), 1, false), CATERR_NONE);
    Write("01.dat", "a");  // cut after opening: "big" is no longer there
    EXPECT_EQ(Str(cat.GetErrorString()), "");
    cat.ExtractFile("nope", P("o"));
    EXPECT_EQ(Str(cat.GetErrorString()), "Unable to find file in archive");
    cat.ExtractFile("big", P("o"));
    EXPECT_EQ(Str(cat.GetErrorString()), "Unable to read file in archive");
    // "../x" is the one byte at offset 0 and can still be read after the cut, so this failure is
    // about the place to write to and not about the bytes.
    cat.ExtractFile("../x", P("o"));
    EXPECT_EQ(Str(cat.GetErrorString()), "Unable to write to destiantion file");
}

TEST_F(CatFileTest, FailuresSayWhy) {
    // Opening: each code with the file it is about.
    {
        CCatFile cat;
        EXPECT_EQ(cat.Open(P("x"), CATREAD_INDEX, false), CATERR_NODATFILE);
        EXPECT_EQ(cat.GetLastErrorMessage(),
                  P("x.dat") + ": the data file cannot be opened for reading and writing");
        Write("x.dat", "");
        EXPECT_EQ(cat.Open(P("x"), CATREAD_INDEX, false), CATERR_NOCATFILE);
        EXPECT_EQ(cat.GetLastErrorMessage(), P("x.cat") + ": the index file cannot be opened");
        Write("x.cat", "");
        EXPECT_EQ(cat.Open(P("x"), CATREAD_INDEX, false), CATERR_FILEEMPTY);
        EXPECT_EQ(cat.GetLastErrorMessage(), P("x.cat") + ": the index file is empty");
    }

    // An entry the data file no longer holds (cut after opening): the message names the
    // index line.
    MakeArchive("01", "01.cat\nok 4\n\nhuge 6\n", "abcd123456");
    CCatFile cat;
    ASSERT_EQ(cat.Open(P("01"), CATREAD_INDEX, false), CATERR_NONE);
    EXPECT_EQ(cat.GetLastErrorMessage(), "");
    Write("01.dat", "abcd");
    const struct {
        const char* name;
        std::string message;
    } lies[] = {
        {"huge", P("01.cat") + ": index line 4: entry 'huge': size 6 at offset 4 runs "
                               "past the data file's 4 bytes"},
    };
    for (const auto& lie : lies) {
        SCOPED_TRACE(lie.name);
        EXPECT_FALSE(cat.ExtractFile(lie.name, P("out")));
        EXPECT_EQ(cat.GetError(), CATERR_CANTREAD);
        EXPECT_EQ(cat.GetLastErrorMessage(), lie.message);
        // ReadData must describe the same problem in the same words as ExtractFile did, so that
        // the message does not depend on the way the entry was reached.
        EXPECT_EQ(ReadEntry(cat, lie.name), "<none>");
        EXPECT_EQ(cat.GetLastErrorMessage(), lie.message);
    }
    EXPECT_TRUE(cat.ExtractFile("ok", P("out")));
    // A success clears the message. Without that, a caller asking after a good extraction would
    // still get the text of the earlier failure.
    EXPECT_EQ(cat.GetLastErrorMessage(), "");

    // Requests that cannot be done as asked.
    EXPECT_FALSE(cat.ExtractFile("nope", P("out")));
    EXPECT_EQ(cat.GetLastErrorMessage(), "'nope': no such entry in " + P("01.cat"));
    EXPECT_FALSE(cat.ExtractFile("../ok", P("out")));
    EXPECT_EQ(cat.GetLastErrorMessage(), "'../ok': the name leads outside " + P("out"));
    // The archive that cannot be opened is the source, a separate archive, yet its message has to
    // reach the object the caller is holding.
    EXPECT_FALSE(cat.WriteFromCat(P("nosuch"), "ok"));
    EXPECT_EQ(cat.GetLastErrorMessage(),
              P("nosuch.dat") + ": the data file cannot be opened for reading and writing");
    EXPECT_FALSE(cat.AppendData(nullptr, 0, "z", false));
    EXPECT_EQ(cat.GetLastErrorMessage(), "'z': nothing to append");

    // Bytes that claim to be PCK data but do not unpack.
    const std::string damaged = std::string("\xC8\x1F\x8B", 3) + std::string(30, 'x');
    // The first byte 0xC8 is 200, so the key is 200 ^ 200 = 0 and the next two bytes are read as
    // they stand: 0x1F 0x8B, the start of a gzip member. The entry thus claims to be PCK data, but
    // the 'x' bytes behind it are no valid member. Unlike bytes that make no such claim, it is
    // refused and not written as stored.
    MakeArchive("02", "02.cat\nbad.pck " + std::to_string(damaged.size()) + "\n", damaged);
    CCatFile packed;
    ASSERT_EQ(packed.Open(P("02"), CATREAD_INDEX, false), CATERR_NONE);
    EXPECT_FALSE(packed.ExtractFile("bad.pck", P("out")));
    EXPECT_EQ(packed.GetError(), CATERR_CANTREAD);
    EXPECT_EQ(packed.GetLastErrorMessage(), P("02.cat") +
                                                ": index line 2: entry 'bad.pck': the "
                                                "PCK data is damaged and cannot be "
                                                "unpacked");
    EXPECT_FALSE(fs::exists(P("out/bad.pck")));
}

TEST_F(CatFileTest, ExtractIntoAFolderThatCannotBeMade) {
    MakeArchive("01", "01.cat\nsub/a.txt 3\n", "abc");
    Write("out/sub", "a file where the folder would go");
    CCatFile cat;
    ASSERT_EQ(cat.Open(P("01"), CATREAD_INDEX, false), CATERR_NONE);
    EXPECT_FALSE(cat.ExtractFile("sub/a.txt", P("out")));
    EXPECT_EQ(cat.GetError(), CATERR_CANTCREATEDIR);
    EXPECT_EQ(Str(cat.GetErrorString()), "Unable to create destiantion directory");
    // The message names the folder that stands in the way, not the file that was wanted. The last
    // check shows that the obstacle was left as it was.
    EXPECT_EQ(cat.GetLastErrorMessage(), P("out/sub") + ": the folder cannot be made");
    EXPECT_EQ(Read("out/sub"), "a file where the folder would go");
}

TEST_F(CatFileTest, FailedExtractionLeavesNoCutOffFile) {
    // An entry larger than the file-size limit set below: its write fails part way.
    const std::string big(1200000, 'b');
    MakeArchive("01", "01.cat\nbig.bin " + std::to_string(big.size()) + "\n", big);
    Write("out/big.bin", "old");
    CCatFile cat;
    ASSERT_EQ(cat.Open(P("01"), CATREAD_INDEX, false), CATERR_NONE);

    bool extracted = false;
    {
        // The limit is half the entry's size, so the write starts and then fails. It is lifted at
        // the end of the block, before the files are read back.
        zeptest::FileSizeLimit limit(600000);
        if (!limit.ok()) GTEST_SKIP() << zeptest::kNoFileSizeLimit;
        extracted = cat.ExtractFile("big.bin", P("out"));
    }

    EXPECT_FALSE(extracted);
    EXPECT_EQ(cat.GetError(), CATERR_CANTWRITE);
    EXPECT_EQ(cat.GetLastErrorMessage(), P("out/big.bin") + ": cannot be written");
    // The old file is whole, and nothing else was left in the folder.
    EXPECT_EQ(Read("out/big.bin"), "old");
    // One name in the folder means that the partly written copy was removed again. Reading "old"
    // shows that the bytes did not go to the final name before they were complete.
    EXPECT_EQ(std::distance(fs::directory_iterator(P("out")), fs::directory_iterator()), 1);
}

TEST_F(CatFileTest, ExtensionTests) {
    CCatFile cat;
    // The columns are the name, whether it is a packed extension, whether it can be packed, and
    // the name after packing. Case is ignored when testing. A changed name comes back with forward
    // slashes, and the dot in "v1.0/a" belongs to the folder, so that name has no extension.
    const std::tuple<const char*, bool, bool, const char*> cases[] = {
        {"a.pck", true, false, "a.pck"},      {"a.PBB", true, false, "a.PBB"},
        {"a.pbd", true, false, "a.pbd"},      {"a.txt", false, true, "a.pck"},
        {"d\\a.Xml", false, true, "d/a.pck"}, {"a.bob", false, true, "a.pbb"},
        {"a.bod", false, true, "a.pbd"},      {"a.jpg", false, false, "a.jpg"},
        {"v1.0/a", false, false, "v1.0/a"},
    };
    for (const auto& [name, packed, packable, changed] : cases) {
        EXPECT_EQ(cat.CheckPackedExtension(name), packed) << name;
        EXPECT_EQ(cat.CheckExtensionPck(name), packable) << name;
        EXPECT_EQ(Str(cat.PckChangeExtension(name)), changed) << name;
    }
}

// ---------------------------------------------------------------------------
// PCK writers

TEST_F(CatFileTest, PCKDataIsAScrambledGzipMemberThatGzipReads) {
    std::string big;
    // An eleven-byte pattern with a line end, a zero and a 0xFF, shifted by one after each 997
    // bytes. The input stays compressible without being one endless repeat, and it is too long for
    // a single small buffer.
    for (int i = 0; i < 70000; ++i)
        big += static_cast<char>("abcdefgh\n\x00\xff"[i % 11] + i / 997);
    const std::string inputs[] = {"", "a", "hello world", big};
    for (const std::string& in : inputs) {
        Bytes plain = B(in);
        std::uint64_t n = 0;
        // The time is taken before and after packing, because the clock may move on in between.
        // The stored time has to lie within these two.
        const std::uint64_t before = static_cast<std::uint64_t>(time(nullptr));
        std::unique_ptr<unsigned char[]> pck(PCKData(plain.data(), plain.size(), &n));
        const std::uint64_t after = static_cast<std::uint64_t>(time(nullptr));
        ASSERT_NE(pck, nullptr);
        // 21 bytes is the least possible: 1 for the key, 10 of gzip header, 2 for an empty deflate
        // stream, and 8 for checksum and length.
        ASSERT_GE(n, 21u);
        EXPECT_TRUE(IsDataPCK(pck.get(), n));
        // The first byte is the key XORed with 200, and the bytes after it are the gzip member
        // XORed with the key. Recovering the key by hand keeps the check independent of UnPCKData.
        const unsigned char key = pck[0] ^ 200;
        EXPECT_EQ(pck[1], key ^ 0x1F);
        EXPECT_EQ(pck[2], key ^ 0x8B);

        Bytes member(n - 1);
        for (std::uint64_t i = 1; i < n; ++i) member[i - 1] = pck[i] ^ key;
        EXPECT_EQ(member[3], 0);   // no optional fields
        EXPECT_EQ(member[8], 0);   // XFL
        EXPECT_EQ(member[9], 11);  // OS
        // The four bytes are little-endian. The cast on the highest one matters: shifted as an
        // int, a byte of 0x80 or more would reach the sign bit and spoil the 64-bit result.
        const std::uint64_t mtime = member[4] | (member[5] << 8) | (member[6] << 16) |
                                    (static_cast<std::uint64_t>(member[7]) << 24);
        EXPECT_GE(mtime, before & 0xFFFFFFFFUL);
        EXPECT_LE(mtime, after & 0xFFFFFFFFUL);

        const fs::path gz = dir_ / "member.gz";
        // The stream is a temporary, so it is closed and its bytes are on disk at the end of this
        // statement, before gzip opens the file.
        std::ofstream(gz, std::ios::binary)
            .write(reinterpret_cast<const char*>(member.data()), member.size());
        const zeptest::RunResult gunzip = zeptest::RunChild("gzip", {"-dc", gz.string()});
        EXPECT_EQ(gunzip.status, 0) << in.size() << ": " << gunzip.err;
        EXPECT_EQ(gunzip.out, in);

        // The same bytes must also go back through UnPCKData, so packer and unpacker are each held
        // against gzip and against one another.
        EXPECT_EQ(Unpack(std::string(reinterpret_cast<char*>(pck.get()), n)), in);
    }
}

TEST_F(CatFileTest, CompressPCKDataLayout) {
    std::uint64_t n = 0;
    // The time 0x12345678 is stored lowest byte first, as 78 56 34 12. Then come 03 00, the
    // shortest empty deflate block, and eight zeros, since both the checksum and the length of no
    // bytes are zero.
    std::unique_ptr<unsigned char[]> empty(CompressPCKData(nullptr, 0, &n, 0x12345678UL));
    ASSERT_NE(empty, nullptr);
    const Bytes expected = {0x1F, 0x8B, 0x08, 0x00, 0x78, 0x56, 0x34, 0x12, 0x00, 0x0B,
                            0x03, 0x00, 0,    0,    0,    0,    0,    0,    0,    0};
    EXPECT_EQ(Bytes(empty.get(), empty.get() + n), expected);

    Bytes none;
    std::unique_ptr<unsigned char[]> pck(PCKData(none.data(), 0, &n));
    ASSERT_NE(pck, nullptr);
    EXPECT_EQ(n, 21u);
    // Starts at 1 so that the zero is seen to be set. An empty result is a non-null pointer with
    // size 0, which keeps it apart from a failure, where the pointer is null.
    std::uint64_t plainSize = 1;
    std::unique_ptr<unsigned char[]> plain(UnPCKData(pck.get(), n, &plainSize));
    EXPECT_NE(plain, nullptr);
    EXPECT_EQ(plainSize, 0u);

    // CRC-32 and length trail the deflate data, little-endian.
    Bytes abc = B("abc");
    // The CRC-32 of "abc" is 0x352441C2, so the trailer begins C2 41 24 35, followed by the length
    // 3.
    std::unique_ptr<unsigned char[]> m(CompressPCKData(abc.data(), abc.size(), &n, 0));
    ASSERT_NE(m, nullptr);
    const Bytes trailer(m.get() + n - 8, m.get() + n);
    EXPECT_EQ(trailer, (Bytes{0xC2, 0x41, 0x24, 0x35, 3, 0, 0, 0}));

    // Null is accepted together with a length of 0, as above, but not with a length of 5. The size
    // is then set to 0 instead of keeping its old value.
    EXPECT_EQ(CompressPCKData(nullptr, 5, &n, 0), nullptr);
    EXPECT_EQ(n, 0u);
}

// Extraction meets symbolic links in the target folder: one at the file's own place is
// replaced; a folder link out of the folder is refused with its name unless allowed.
TEST_F(CatFileTest, ExtractDoesNotWriteThroughLinks) {
    struct Case {
        const char* what;
        const char* linkAt;  // below out/
        bool toOutside;      // the link points into the outside folder, else into out/real
        bool follow;
        bool extracted;
    };
    const Case cases[] = {
        {"file link outside", "Scripts/a.xml", true, false, true},
        {"folder link outside", "Scripts", true, false, false},
        {"folder link outside, allowed", "Scripts", true, true, true},
        {"folder link inside", "Scripts", false, false, true},
    };
    MakeArchive("01", "01.cat\nScripts/a.xml 3\n", "new");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both trees are built anew for each case. A link or a changed file left from the case
        // before would otherwise decide the outcome of this one.
        zeptest::RemoveTree(dir_ / "out");
        zeptest::RemoveTree(dir_ / "outside");
        fs::create_directories(dir_ / "outside");
        fs::create_directories(dir_ / "out/real");
        fs::create_directories(dir_ / "out/Scripts");
        Write("outside/a.xml", "keep");
        // Scripts was made just above, so that a link at "Scripts/a.xml" has its parent folder.
        // When the link is to be at "Scripts" itself, this removes that folder to free the name.
        zeptest::RemoveTree(dir_ / "out" / c.linkAt);
        // A slash in linkAt means that the link stands in the place of the file; without one it
        // stands in the place of the folder. The link's target is chosen to match.
        const bool fileLink = std::string(c.linkAt).find('/') != std::string::npos;
        zeptest::CreateSymlink(
            c.toOutside ? dir_ / (fileLink ? "outside/a.xml" : "outside") : dir_ / "out/real",
            dir_ / "out" / c.linkAt);
        CCatFile cat;
        cat.SetFollowLinks(c.follow);
        ASSERT_EQ(cat.Open(P("01"), CATREAD_INDEX, false), CATERR_NONE);
        EXPECT_EQ(cat.ExtractFile("Scripts/a.xml", P("out")), c.extracted);
        // RefusedLink tells a refusal over a link apart from other failures to make the folder,
        // which share the code CATERR_CANTCREATEDIR.
        EXPECT_EQ(cat.RefusedLink(), !c.extracted);
        if (!c.extracted) {
            EXPECT_EQ(cat.GetError(), CATERR_CANTCREATEDIR);
            EXPECT_EQ(cat.GetLastErrorMessage(),
                      P("out/Scripts") +
                          ": refusing to follow the symbolic link that leads outside " + P("out"));
        }
        // The outside file changes in the one case where following was allowed. With the file
        // link, extraction succeeds and the outside file still reads "keep", since the link itself
        // was replaced.
        EXPECT_EQ(Read("outside/a.xml"), c.follow ? "new" : "keep");
        if (c.extracted) {
            EXPECT_EQ(Read("out/Scripts/a.xml"), "new");
        }
    }
}

// A data file that is a link is not appended to (unless allowed); an index that is a
// link is replaced, not written through.
TEST_F(CatFileTest, ChangesDoNotWriteThroughLinkedArchiveFiles) {
    fs::create_directories(dir_ / "outside");
    MakeArchive("outside/real", "real.cat\na 1\n", "a");
    zeptest::CreateSymlink(dir_ / "outside/real.dat", dir_ / "01.dat");
    // The index is an ordinary file here and fits the one byte behind the link, so the linked data
    // file is the sole reason for the refusal.
    Write("01.cat", Scramble("01.cat\na 1\n"));
    Bytes d = B("xyz");
    CCatFile cat;
    EXPECT_FALSE(cat.AddData(P("01"), d.data(), d.size(), "b", false, true));
    EXPECT_TRUE(cat.RefusedLink());
    EXPECT_EQ(cat.GetLastErrorMessage(),
              P("01.dat") + ": refusing to write through the symbolic link");
    EXPECT_EQ(Read("outside/real.dat"), "a");
    EXPECT_EQ(IndexText("01"), "01.cat\na 1\n");

    CCatFile allowed;
    allowed.SetFollowLinks(true);
    EXPECT_TRUE(allowed.AddData(P("01"), d.data(), d.size(), "b", false, true));
    // With links allowed, the bytes are added to the file the link points to, behind the "a" that
    // was there.
    EXPECT_EQ(Read("outside/real.dat"), "axyz");

    // The index as a link to another archive's index: the link gives way to a file.
    fs::remove(dir_ / "01.cat");
    zeptest::CreateSymlink(dir_ / "outside/real.cat", dir_ / "01.cat");
    CCatFile relinked;
    // Still needed although this part is about the index: 01.dat remains a link, and without
    // permission the change would already be refused there.
    relinked.SetFollowLinks(true);
    ASSERT_TRUE(relinked.AddData(P("01"), d.data(), d.size(), "c", false, true));
    EXPECT_FALSE(zeptest::IsSymlink(dir_ / "01.cat"));
    EXPECT_EQ(IndexText("outside/real"), "real.cat\na 1\n");
}

// An open archive is changed in the folder it was opened in: when another program moves
// the folder and puts a link to a different archive in its place, appending, cutting an
// entry out and rewriting the index still go to the archive that was opened.
TEST_F(CatFileTest, ChangesStayInTheFolderOpened) {
    if (zeptest::UnderWine()) GTEST_SKIP() << zeptest::kWineMovedFolder;
    MakeArchive("game/01", "01.cat\na 1\nb 2\n", "abb");
    // The other archive has the same entries and bytes as the first. A change that went there by
    // mistake would succeed, so the comparison at the end is what reveals it.
    MakeArchive("outside/01", "01.cat\na 1\nb 2\n", "abb");
    CCatFile cat;
    ASSERT_EQ(cat.Open(P("game/01.cat"), CATREAD_INDEX, false), CATERR_NONE);
    // The object holds its archive open across the rename. From here on the path it was given
    // leads to the outside folder.
    fs::rename(dir_ / "game", dir_ / "moved");
    zeptest::CreateDirectorySymlink(dir_ / "outside", dir_ / "game");
    Bytes d = B("xyz");
    EXPECT_TRUE(cat.AppendData(d.data(), d.size(), "c", false)) << cat.GetLastErrorMessage();
    EXPECT_TRUE(cat.RemoveFile(String("a"))) << cat.GetLastErrorMessage();
    // "abb" and "xyz" make "abbxyz", and cutting out "a" leaves "bbxyz". This also exercises the
    // index rewrite twice, once for the append and once for the removal.
    EXPECT_EQ(Read("moved/01.dat"), "bbxyz");
    EXPECT_EQ(IndexText("moved/01"), "01.cat\nb 2\nc 3\n");
    EXPECT_EQ(ReadEntry(cat, "c"), "xyz");
    EXPECT_EQ(Read("outside/01.dat"), "abb");
    EXPECT_EQ(IndexText("outside/01"), "01.cat\na 1\nb 2\n");
}

// Every cut of the data or the index file, and every flipped byte of the index: Open
// either refuses the pair unchanged (the index needs more than the data file holds) or
// opens it, and then every entry reads back whole and a new entry reads back right.
TEST_F(CatFileTest, CutAndFlippedArchivesAreRefusedOrStayRight) {
    for (const char* name : {"a.bin", "dir/b.bin", "c.bin"}) {
        CCatFile cat;
        Bytes d = zeptest::TextBytes(40, name);
        ASSERT_TRUE(cat.AddData(P("src"), d.data(), d.size(), name, false, true))
            << cat.GetLastErrorMessage();
    }
    const std::string cat = Read("src.cat"), dat = Read("src.dat");
    std::vector<std::pair<std::string, std::string>> pairs;
    // The index is whole and needs all of the data, so even the longest of these cuts is too short
    // and has to be refused.
    for (size_t n = 0; n < dat.size(); n += 7) pairs.emplace_back(cat, dat.substr(0, n));
    // Starts at 1 because an empty index is reported as CATERR_FILEEMPTY, while the loop below
    // expects CATERR_MISMATCH for whatever is refused.
    for (size_t n = 1; n < cat.size(); ++n) pairs.emplace_back(cat.substr(0, n), dat);
    for (size_t i = 0; i < cat.size(); ++i) {
        std::string flipped = cat;
        // The scrambling is an XOR, so flipping bits in the stored byte flips the same bits in the
        // text. A blank, 0x20, becomes 0x31, the digit 1: "a.bin 40" turns into "a.bin140", a line
        // without a size, which is skipped.
        flipped[i] = static_cast<char>(flipped[i] ^ 0x11);
        pairs.emplace_back(flipped, dat);
    }
    int refused = 0, opened = 0;
    for (const auto& [index, data] : pairs) {
        Write("t.cat", index);
        Write("t.dat", data);
        CCatFile t;
        const int code = t.Open(P("t"), CATREAD_INDEX, false);
        if (code != CATERR_NONE) {
            ++refused;
            EXPECT_EQ(code, CATERR_MISMATCH);
            Bytes x = B("x");
            EXPECT_FALSE(t.AddData(P("t"), x.data(), 1, "new", false, false));
            EXPECT_EQ(Read("t.cat"), index);
            EXPECT_EQ(Read("t.dat"), data);
            continue;
        }
        ++opened;
        // After a skipped line the remaining offsets are smaller than before, so the bytes may
        // differ from the original ones. What must hold is that the listed entries lie within the
        // data file.
        for (CListNode<SInCatFile>* n = t.GetFiles()->Front(); n; n = n->next)
            EXPECT_NE(ReadEntry(t, n->data->FileName), "<none>") << n->data->FileName;
        Bytes added = B("added bytes");
        ASSERT_TRUE(t.AppendData(added.data(), added.size(), "new", false));
        CCatFile back;
        ASSERT_EQ(back.Open(P("t"), CATREAD_INDEX, false), CATERR_NONE);
        const SInCatFile* entry = back.FindData("new");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(ReadEntry(back, "new"), "added bytes");
        // The new entry ends exactly where the file ends. If the index lost a line, the bytes it
        // no longer accounts for were cut off before the append.
        EXPECT_EQ(static_cast<std::int64_t>(Read("t.dat").size()), entry->Offset + entry->Size);
    }
    // Both outcomes must have occurred, or one half of the loop above would have tested nothing.
    EXPECT_GT(refused, 0);
    EXPECT_GT(opened, 0);
}

// Two objects open on one archive: the second adds an entry, then the first changes the
// archive in each way it can. The first reads the index again before it changes anything,
// so the second's entry stays and every entry reads back its own bytes.
TEST_F(CatFileTest, AChangeBuildsOnWhatAnotherObjectWroteMeanwhile) {
    Write("disk.bin", "from disk");
    {
        CCatFile src;
        Bytes d = B("copied");
        ASSERT_TRUE(src.AddData(P("src"), d.data(), d.size(), "c.bin", false, true));
    }
    const struct {
        const char* what;
        std::function<bool(CCatFile&)> change;
        std::vector<std::pair<std::string, std::string>> entries;  // afterwards, in order
    } cases[] = {
        {"AppendData",
         [](CCatFile& c) {
             Bytes d = B("first");
             return c.AppendData(d.data(), d.size(), "f.bin", false);
         },
         {{"a", "aaa"}, {"s.bin", "second"}, {"f.bin", "first"}}},
        {"AppendFile",
         [&](CCatFile& c) { return c.AppendFile(P("disk.bin"), "f.bin", false); },
         {{"a", "aaa"}, {"s.bin", "second"}, {"f.bin", "from disk"}}},
        {"AppendStream",
         [](CCatFile& c) {
             return c.AppendStream(
                 "f.bin", 5,
                 [](const CCatFile::PutBytes& put) { return put(B("first").data(), 5); }, false);
         },
         {{"a", "aaa"}, {"s.bin", "second"}, {"f.bin", "first"}}},
        {"WriteFromCat",
         [&](CCatFile& c) { return c.WriteFromCat(P("src"), "c.bin"); },
         {{"a", "aaa"}, {"s.bin", "second"}, {"c.bin", "copied"}}},
        {"RemoveFile", [](CCatFile& c) { return c.RemoveFile("a"); }, {{"s.bin", "second"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MakeArchive("01", "01.cat\na 3\n", "aaa");
        // Both objects read the index while it lists just "a". When the second has added "s.bin",
        // the first still has the old list in memory.
        CCatFile first, second;
        ASSERT_EQ(first.Open(P("01"), CATREAD_INDEX, false), CATERR_NONE);
        ASSERT_EQ(second.Open(P("01"), CATREAD_INDEX, false), CATERR_NONE);
        Bytes d = B("second");
        ASSERT_TRUE(second.AppendData(d.data(), d.size(), "s.bin", false));
        // Here the first object's list is out of date. Working from it, an append would take the
        // six bytes of "second" for leftovers behind the last entry and cut them off. Reading the
        // index again puts the new entry at 3 + 6 = 9.
        ASSERT_TRUE(c.change(first)) << first.GetLastErrorMessage();

        CCatFile back;
        ASSERT_EQ(back.Open(P("01"), CATREAD_INDEX, false), CATERR_NONE);
        std::vector<std::pair<std::string, std::string>> entries;
        for (CListNode<SInCatFile>* n = back.GetFiles()->Front(); n; n = n->next)
            entries.emplace_back(n->data->FileName, ReadEntry(back, n->data->FileName));
        EXPECT_EQ(entries, c.entries);
        // The object that made the change must also show the other's entry afterwards, so its list
        // in memory matches the disk.
        EXPECT_EQ(Entries(first), Entries(back));
    }
}

// Bytes behind the last entry, as an append killed part way leaves them, are cut off
// before the next entry goes in.
TEST_F(CatFileTest, AnInterruptedAppendIsCutOffByTheNext) {
    MakeArchive("01", "01.cat\na 3\n", "aaa" + std::string(1000, 'J'));
    CCatFile cat;
    ASSERT_EQ(cat.Open(P("01"), CATREAD_INDEX, false), CATERR_NONE);
    Bytes d = B("bb");
    ASSERT_TRUE(cat.AppendData(d.data(), d.size(), "b", false));
    // The index accounts for 3 bytes, so the file is cut back to 3 and the new entry starts there.
    // Without the cut its bytes would lie at 1003, while readers adding up the sizes would look at
    // 3.
    EXPECT_EQ(Read("01.dat"), "aaabb");
    EXPECT_EQ(ReadEntry(cat, "b"), "bb");
}

std::string EntryBytes(const std::string& name) {
    // The name stands at both ends, so a shifted, shortened or mixed-up entry shows. "p7" gives 2
    // + 97 + 2 = 101 bytes, and longer names give longer entries, which makes the offsets uneven.
    return name + std::string(97, '.') + name;
}

// Two programs adding to one archive at once: each waits for the other, no entry is lost
// and every entry reads back its own bytes. (On Windows the two are threads, each with its
// own handles, whose locks keep each other out as two programs' would.)
TEST_F(CatFileTest, TwoWritersAddingAtOnceLoseNothing) {
    constexpr int kEach = 40;
    const std::string path = P("01");
    std::vector<zeptest::Isolated> writers;
    for (const char* who : {"p", "q"}) {
        // The loop variable is captured by value because the writer runs on after the loop has
        // moved to the next name. The rest is captured by reference and stays alive until both
        // writers have been waited for. The outcome is returned and not asserted, as a failure
        // recorded in a child process would not reach this one.
        writers.push_back(zeptest::Isolated::Start([&, who] {
            for (int i = 0; i < kEach; ++i) {
                const std::string name = who + std::to_string(i);
                const std::string bytes = EntryBytes(name);
                // A new object for each add opens the archive afresh, so the two writers take
                // turns between entries and also compete to create it at the start.
                CCatFile cat;
                if (!cat.AddData(path,
                                 reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                                 bytes.size(), name, false, true))
                    return false;
            }
            return true;
        }));
    }
    for (zeptest::Isolated& writer : writers) EXPECT_EQ(writer.Wait(), 0);
    CCatFile cat;
    ASSERT_EQ(cat.Open(path, CATREAD_INDEX, false), CATERR_NONE);
    EXPECT_EQ(cat.GetFiles()->size(), 2 * kEach);
    for (const char* who : {"p", "q"})
        for (int i = 0; i < kEach; ++i) {
            const std::string name = who + std::to_string(i);
            EXPECT_EQ(ReadEntry(cat, name), EntryBytes(name));
        }
}

// A writer killed at any moment: the archive opens, every recorded entry reads back its
// own bytes, and the next add is right.
TEST_F(CatFileTest, AWriterKilledMidChangeLeavesAnArchiveTheNextAddMends) {
    if (!zeptest::kIsolatedIsProcess) GTEST_SKIP() << zeptest::kNoFork;
    const std::string path = P("01");
    // 3 MiB per entry makes the writing take up a good part of the time, so a kill is likely to
    // fall into the middle of a change.
    const std::string big(3 << 20, 'B');
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        zeptest::Isolated writer = zeptest::Isolated::Start([&] {
            // Has no end of its own: the writer leaves by being killed, or by returning false when
            // an add fails. The check for -1 below would notice the latter.
            for (int i = 0;; ++i) {
                const std::string name = "r" + std::to_string(round) + "-" + std::to_string(i);
                const std::string bytes = EntryBytes(name) + big;
                CCatFile cat;
                if (!cat.AddData(path,
                                 reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                                 bytes.size(), name, false, true))
                    return false;
            }
        });
        // The waits are 30, 47, 64 and 81 milliseconds, so the kills fall at different points. The
        // archive is kept from round to round and has to survive all four.
        std::this_thread::sleep_for(std::chrono::microseconds(30000 + round * 17000));
        writer.Kill();
        EXPECT_EQ(writer.Wait(), -1);

        const std::string name = "after" + std::to_string(round);
        const std::string bytes = EntryBytes(name);
        CCatFile cat;
        // Create is on because the kill may come before the first entry was saved, when there is
        // no complete archive yet.
        ASSERT_TRUE(cat.AddData(path,
                                reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                                bytes.size(), name, false, true));
        CCatFile back;
        ASSERT_EQ(back.Open(path, CATREAD_INDEX, false), CATERR_NONE);
        for (CListNode<SInCatFile>* n = back.GetFiles()->Front(); n; n = n->next) {
            const std::string entry = n->data->FileName;
            const std::string expected =
                entry.rfind("after", 0) == 0 ? EntryBytes(entry) : EntryBytes(entry) + big;
            // Compared outside of EXPECT_EQ, which would print both strings of 3 MiB on a failure.
            // The same is done for the extracted file in the next test.
            EXPECT_TRUE(ReadEntry(back, entry) == expected) << entry;
        }
        const SInCatFile* added = back.FindData(name);
        ASSERT_NE(added, nullptr);
        // Whatever the killed writer left behind the last recorded entry must have been cut off by
        // the add just made.
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(P("01.dat"))),
                  added->Offset + added->Size);
    }
}

// An extraction killed part way leaves the old file or nothing under the final name; the
// next run removes the temporary the killed one left.
TEST_F(CatFileTest, AnExtractionKilledMidWriteLeavesNoCutOffFile) {
    const std::string big = std::string(8 << 20, 'E');
    MakeArchive("01", "01.cat\nbig.bin " + std::to_string(big.size()) + "\n", big);
    Write("out/big.bin", "old");
    if (!zeptest::kIsolatedIsProcess) GTEST_SKIP() << zeptest::kNoFork;
    for (int round = 0; round < 3; ++round) {
        zeptest::Isolated extractor = zeptest::Isolated::Start([&] {
            for (;;) {
                CCatFile cat;
                if (cat.Open(P("01"), CATREAD_INDEX, false) != CATERR_NONE ||
                    !cat.ExtractFile("big.bin", P("out")))
                    return false;
            }
        });
        // Killed after 20, 43 and 66 milliseconds. The extractor writes the same file over and
        // over, so later rounds may interrupt the replacement of a file that is already complete.
        std::this_thread::sleep_for(std::chrono::microseconds(20000 + round * 23000));
        extractor.Kill();
        EXPECT_EQ(extractor.Wait(), -1);
        const std::string now = Read("out/big.bin");
        EXPECT_TRUE(now == "old" || now == big) << now.size();
    }
    // The next run, another program, clears what the killed ones left.
    EXPECT_EQ(zeptest::RunIsolated([&] {
                  CCatFile cat;
                  return cat.Open(P("01"), CATREAD_INDEX, false) == CATERR_NONE &&
                         cat.ExtractFile("big.bin", P("out"));
              }),
              0);
    EXPECT_EQ(Read("out/big.bin"), big);
    // One name in the folder: the temporaries of the three killed runs are gone, and the finished
    // file is all that is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(P("out")), fs::directory_iterator()), 1);
}

}  // namespace
