// The multi-package writer: the values text, the file layout read back with zlib
// directly, and the refusals that keep a broken file off the disk.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ConvertPipeline.h"
#include "IOUtil.h"
#include "MultiZepFile.h"
#include "OldFormat.h"
#include "PlatformStreams.h"
#include "ZepFile.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

using zeptest::B;
using zeptest::ReadBytes;

// A fresh folder per test, removed afterwards.
class MultiWriterTest : public zeptest::TempDirTest {
  protected:
    MultiWriterTest() : TempDirTest("multizep_test.") {}

    fs::path Path(const char* name) const { return dir_ / name; }
    // Counts direct children of the test folder without descending, so the tests can tell a
    // finished file from leftovers: 1 means the target stands alone, 0 means a failed write left
    // nothing.
    size_t EntriesInDir() const {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    // Adds an entry that holds `bytes` as its package file.
    static SMultiZepFile* AddDataEntry(CMultiZepFile& multi, const char* name,
                                       const std::string& bytes) {
        // Size is a separate field that nothing derives from Data here, so the two are set
        // together. The array comes from new[] and stays with the entry; no test deletes it.
        SMultiZepFile* e = multi.AddFileEntry(name);
        e->Data = new unsigned char[bytes.size()];
        std::copy(bytes.begin(), bytes.end(), e->Data);
        e->Size = static_cast<std::int64_t>(bytes.size());
        return e;
    }
};

// The parts of a written multi-package file.
struct Written {
    // The first line without its line feed; fields holds the same text split at ';', six parts in
    // a well-formed file.
    std::string header;
    std::vector<std::string> fields;
    // Byte count of the values text before compression, read from the four bytes that follow the
    // header line.
    uint32_t length = 0;
    std::string values;
    // What follows the stored values: the entries' package bytes, back to back in list order.
    std::vector<unsigned char> rest;
};

// Takes a file apart without the library's own reader, so a mistake shared by writer and reader
// would still show. Input that is too short or has the wrong number of fields comes back partly
// filled, which is why callers check fields or header as well as the contents.
Written Parse(const std::vector<unsigned char>& bytes) {
    Written w;
    size_t lf = 0;
    while (lf < bytes.size() && bytes[lf] != '\n') ++lf;
    w.header.assign(bytes.begin(), bytes.begin() + static_cast<long>(lf));
    size_t start = 0;
    // Runs one step past the last character, because the final field has no ';' after it and would
    // otherwise be dropped.
    for (size_t i = 0; i <= w.header.size(); ++i) {
        if (i == w.header.size() || w.header[i] == ';') {
            w.fields.push_back(w.header.substr(start, i - start));
            start = i + 1;
        }
    }
    // With no line feed at all, lf equals the file size, so pos lies past the end and the size
    // check below returns before any byte is read.
    size_t pos = lf + 1;
    if (w.fields.size() != 6 || bytes.size() < pos + 4) return w;
    // Most significant byte first: 00 00 00 28 in hex gives 40. Each byte is widened to uint32_t
    // before the shift, since a plain int could overflow when the top byte is 0x80 or more.
    w.length = (uint32_t(bytes[pos]) << 24) | (uint32_t(bytes[pos + 1]) << 16) |
               (uint32_t(bytes[pos + 2]) << 8) | uint32_t(bytes[pos + 3]);
    pos += 4;
    // The fifth field is the size of the values as they lie in the file, compressed or not, so it
    // also marks where the entry bytes begin.
    size_t stored = std::stoul(w.fields[4]);
    if (bytes.size() < pos + stored) return w;
    if (w.fields[2] == "1") {
        // The buffer has exactly the stated length: if the stream held more, uncompress would not
        // return Z_OK, and if it held less, the resize below would expose the difference to the
        // caller's comparison.
        std::string out(w.length, '\0');
        uLongf got = w.length;
        EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &got, &bytes[pos], stored),
                  Z_OK);
        out.resize(got);
        w.values = out;
    } else {
        w.values.assign(bytes.begin() + static_cast<long>(pos),
                        bytes.begin() + static_cast<long>(pos + stored));
    }
    w.rest.assign(bytes.begin() + static_cast<long>(pos + stored), bytes.end());
    return w;
}

TEST(MultiZepValues, ListsEntriesWithSizesAndOptionalNames) {
    CMultiZepFile multi;
    // With no name and no entries the text is empty; there is no bare "Name: " line.
    EXPECT_EQ(multi.CreateData(), String(""));
    multi.SetName("Bundle");
    SMultiZepFile* a = multi.AddFileEntry("myscript.zep");
    a->Size = 912;
    a->PackageName = "My Script";
    a->Author = "Someone";
    a->Version = "1.02";
    SMultiZepFile* b = multi.AddFileEntry("other.zep");
    b->Selected = false;
    b->Size = 7;
    // Author and version are set but PackageName is not, and the expected line stops after the
    // file name: the part with the '|' separators depends on the package name.
    b->Author = "not shown";
    b->Version = "9";
    EXPECT_TRUE(a->Selected);
    EXPECT_EQ(std::string(multi.CreateData()),
              "Name: Bundle\n"
              "ZepFile: 1:912:myscript.zep:My Script|Someone|1.02\n"
              "ZepFile: 0:7:other.zep\n");
}

TEST_F(MultiWriterTest, WritesHeaderValuesAndEntryBytes) {
    // LZMA is expected to give the same "1" in the header as zlib, and Parse unpacks both with
    // zlib: the setting does not bring another format to the values text.
    for (int compression : {COMPRESS_NONE, COMPRESS_ZLIB, COMPRESS_LZMA}) {
        SCOPED_TRACE(compression);
        CMultiZepFile multi;
        multi.SetDataCompression(compression);
        multi.SetAllowSelection(compression != COMPRESS_NONE);
        AddDataEntry(multi, "a.zep", "first package bytes");
        // The explicit length of 12 (6 + 1 + 5) keeps the bytes after the NUL, which a plain C
        // string would lose. It shows that entry bytes are copied by size and not as text.
        AddDataEntry(multi, "b.zep", std::string("second\0bytes", 12));
        ASSERT_TRUE(multi.WriteFile(Path("out.zep").string()));

        Written w = Parse(ReadBytes(Path("out.zep")));
        // Each line is 20 bytes, so the fourth field and the length after the header must both be
        // 40. The fifth field is not compared here, as it depends on how well zlib does.
        std::string values = "ZepFile: 1:19:a.zep\nZepFile: 1:12:b.zep\n";
        ASSERT_EQ(w.fields.size(), 6u) << w.header;
        EXPECT_EQ(w.fields[0], "MZEPBrenik");
        EXPECT_EQ(w.fields[1], "4.00");
        EXPECT_EQ(w.fields[2], compression == COMPRESS_NONE ? "0" : "1");
        EXPECT_EQ(w.fields[3], std::to_string(values.size()));
        EXPECT_EQ(w.fields[5], compression == COMPRESS_NONE ? "0" : "1");
        EXPECT_EQ(w.length, values.size());
        EXPECT_EQ(w.values, values);
        // 19 + 12 = 31 bytes with nothing between the packages, so the sizes in the values are the
        // way to find where one ends and the next begins.
        EXPECT_EQ(w.rest, B(std::string("first package bytessecond\0bytes", 31)));
        EXPECT_EQ(EntriesInDir(), 1u);
    }
}

TEST_F(MultiWriterTest, EmptyMultiPackage) {
    CMultiZepFile plain;
    plain.SetDataCompression(COMPRESS_NONE);
    ASSERT_TRUE(plain.WriteFile(Path("plain.zep").string()));
    // 24 bytes of header line plus four zero bytes of length make 28; the explicit count is needed
    // because the literal contains NULs.
    EXPECT_EQ(ReadBytes(Path("plain.zep")),
              B(std::string("MZEPBrenik;4.00;0;0;0;0\n\0\0\0\0", 28)));

    CMultiZepFile zlib;  // zlib by default
    ASSERT_TRUE(zlib.WriteFile(Path("zlib.zep").string()));
    Written w = Parse(ReadBytes(Path("zlib.zep")));
    // Compressing nothing still yields an 8-byte zlib stream, larger than its input, yet it is
    // stored as compressed. The fallback to plain storage tested below does not apply to empty
    // values.
    EXPECT_EQ(w.header, "MZEPBrenik;4.00;1;0;8;0");
    EXPECT_EQ(w.values, "");
    EXPECT_TRUE(w.rest.empty());
}

TEST_F(MultiWriterTest, ValuesThatDoNotShrinkAreStoredPlain) {
    CMultiZepFile multi;
    // A fixed seed gives the same bytes on each run, and random bytes are what zlib cannot make
    // smaller.
    std::mt19937 rng(7);
    std::string name(993, ' ');
    for (char& c : name) {
        c = static_cast<char>(rng());
        if (c == '\n') c = 'x';  // a line feed would end the name's line
    }
    multi.SetName(name);  // "Name: " + 993 bytes + "\n" is 1000 bytes
    ASSERT_EQ(multi.CreateData().size(), 1000u);
    ASSERT_TRUE(multi.WriteFile(Path("out.zep").string()));
    Written w = Parse(ReadBytes(Path("out.zep")));
    // The multi-package still has its zlib default, so the "0" reports what was really stored and
    // not what was asked for. Both sizes are then equal.
    EXPECT_EQ(w.header, "MZEPBrenik;4.00;0;1000;1000;0");
    EXPECT_EQ(w.values, std::string(multi.CreateData()));
}

TEST_F(MultiWriterTest, PackagesAreWrittenAtTheirMeasuredSize) {
    CMultiZepFile multi;
    SMultiZepFile* e = multi.AddFileEntry("p.zep");
    e->Package = new CZepFile();
    e->Package->SetName("Inner");
    FILE* tmp = zep::platform::OpenUnnamedTemporary();
    ASSERT_NE(tmp, nullptr);
    ASSERT_TRUE(e->Package->WriteData(tmp, nullptr));
    // The package was written from the start of an empty stream, so the position afterwards is its
    // size.
    e->Size = ftell(tmp);
    std::vector<unsigned char> expected(static_cast<size_t>(e->Size));
    // Besides going back to the start, this is the repositioning that C requires between writing
    // to a stream and reading from it.
    rewind(tmp);
    ASSERT_EQ(fread(expected.data(), 1, expected.size(), tmp), expected.size());
    fclose(tmp);

    // Data, when present, wins over the package.
    SMultiZepFile* both = AddDataEntry(multi, "d.zep", "raw");
    // Size stays 3, the length of "raw". Writing the package instead would give other bytes in the
    // file, or a refusal for not matching that size.
    both->Package = new CZepFile();

    ASSERT_TRUE(multi.WriteFile(Path("out.zep").string()));
    Written w = Parse(ReadBytes(Path("out.zep")));
    EXPECT_EQ(w.values, "ZepFile: 1:" + std::to_string(e->Size) + ":p.zep\nZepFile: 1:3:d.zep\n");
    expected.insert(expected.end(), {'r', 'a', 'w'});
    EXPECT_EQ(w.rest, expected);
}

TEST_F(MultiWriterTest, RefusesEntriesItCannotWriteFaithfully) {
    // An existing target must survive every refusal untouched.
    {
        FILE* f = fopen(Path("out.zep").string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("old", f);
        fclose(f);
    }
    {
        CMultiZepFile multi;
        AddDataEntry(multi, "ok.zep", "x");
        // The entry before it is valid, so the refusal must also hold when good entries come
        // first. Messages count entries from 1, hence "entry 2".
        multi.AddFileEntry("empty.zep");  // neither Data nor Package
        EXPECT_FALSE(multi.WriteFile(Path("out.zep").string()));
        EXPECT_EQ(multi.GetLastErrorMessage(),
                  "entry 2 'empty.zep': holds neither its bytes nor a package");
    }
    {
        CMultiZepFile multi;
        SMultiZepFile* e = multi.AddFileEntry("p.zep");
        e->Package = new CZepFile();
        e->Size = 3;  // not what the package writes
        EXPECT_FALSE(multi.WriteFile(Path("out.zep").string()));
        const std::string message = multi.GetLastErrorMessage();
        // rfind with position 0 tests for a prefix. The real byte count in the middle of the
        // message is left open, so the test does not depend on the package format's size.
        EXPECT_EQ(message.rfind("entry 1 'p.zep': the package came out ", 0), 0u) << message;
        EXPECT_NE(message.find("bytes, not the 3 stated for it"), std::string::npos) << message;
    }
    EXPECT_EQ(ReadBytes(Path("out.zep")), B("old"));
    EXPECT_EQ(EntriesInDir(), 1u);

    // The writer does not create a missing parent folder. This failure belongs to no entry, so the
    // message starts with the path.
    CMultiZepFile multi;
    const std::string missing = (dir_ / "missing" / "out.zep").string();
    EXPECT_FALSE(multi.WriteFile(missing));
    EXPECT_EQ(multi.GetLastErrorMessage(), missing + ": cannot create a file in its folder");
}

// An entry's file name is a field of the list of packages that ends at ':', and every line
// of the list ends at a line feed: a text that would read back as another (or add an entry
// of its own) is refused and nothing is written. A package name keeps its ':'.
TEST_F(MultiWriterTest, TextsTheListCannotCarryAreRefused) {
    struct Case {
        const char* what;
        std::string file, packageName, multiName;
        // The start of the message; control bytes appear in it as \x0a or \x0d text, so the
        // message itself stays on one line.
        std::string expected;
    } cases[] = {
        {"':' in a file name", "a:b.zep", "", "", "entry 1 'a:b.zep': its file name holds ':'"},
        {"line feed in a file name", "a\nb.zep", "", "",
         "entry 1 'a\\x0ab.zep': its file name holds a line break"},
        {"carriage return in a file name", "a.zep\r", "", "",
         "entry 1 'a.zep\\x0d': its file name holds a line break"},
        {"line feed in a package name", "a.zep", "P\nZepFile: 1:1:x.zep", "",
         "entry 1 'a.zep': its package name holds a line break"},
        {"line feed in the multi-package's name", "a.zep", "", "M\nZepFile: 1:1:x.zep",
         "the multi-package's name holds a line break"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CMultiZepFile multi;
        multi.SetName(c.multiName);
        AddDataEntry(multi, c.file.c_str(), "x")->PackageName = c.packageName;
        EXPECT_FALSE(multi.WriteFile(Path("out.zep").string()));
        EXPECT_EQ(multi.GetLastErrorMessage().rfind(c.expected, 0), 0u)
            << multi.GetLastErrorMessage();
        // No target existed beforehand in this test, so not even an empty out.zep may appear.
        EXPECT_EQ(EntriesInDir(), 0u);
    }
    // The other side of the rule: a ':' in either name and a blank in a file name must survive a
    // write and a read unchanged.
    CMultiZepFile multi;
    multi.SetName("M: N");
    AddDataEntry(multi, "a b.zep", "x")->PackageName = "P: Q";
    ASSERT_TRUE(multi.WriteFile(Path("out.zep").string())) << multi.GetLastErrorMessage();
    CMultiZepFile read;
    ASSERT_TRUE(read.ReadFile(Path("out.zep").string(), false)) << read.GetLastErrorMessage();
    ASSERT_NE(read.FindFile("a b.zep"), nullptr);
    EXPECT_EQ(read.FindFile("a b.zep")->PackageName, String("P: Q"));
    EXPECT_EQ(read.GetName(), String("M: N"));
}

// The converter learns each contained package's exact size by writing it to a scratch
// stream and reading the bytes back; bytes that do not read back are no measurement.
TEST_F(MultiWriterTest, MeasuringAnEntryNeedsItsBytesBack) {
    SMultiZepFile entry;
    entry.Package = new CZepFile();
    entry.Package->SetName("Inner");
    {
        // The package can be written to this stream but not read from it, so measuring fails after
        // the write. Size and Data must stay unset, and the same entry is then measured
        // successfully below.
        zep::FileHandle writeOnly = zep::FileHandle::Open(Path("scratch").string(), "wb");
        ASSERT_TRUE(writeOnly);
        EXPECT_FALSE(MeasureEntry(&entry, writeOnly.get()));
        EXPECT_EQ(entry.Size, 0);
        EXPECT_EQ(entry.Data, nullptr);
    }
    zep::FileHandle scratch(zep::platform::OpenUnnamedTemporary());
    ASSERT_TRUE(scratch);
    ASSERT_TRUE(MeasureEntry(&entry, scratch.get()));
    const std::vector<unsigned char> written = zeptest::ReadStreamBytes(scratch.get());
    // Checked before the contents, because Size bounds the range read from Data two lines further
    // on.
    ASSERT_EQ(entry.Size, static_cast<std::int64_t>(written.size()));
    ASSERT_NE(entry.Data, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(entry.Data, entry.Data + entry.Size), written);
}

TEST_F(MultiWriterTest, WriteErrorsAreReported) {
    // A file-size limit makes the writes fail part way; the writer must notice and leave
    // nothing behind.
    std::string target = Path("big.zep").string();
    CMultiZepFile multi;
    SMultiZepFile* e = multi.AddFileEntry("big.zep");
    e->Size = 100000;
    // The trailing parentheses zero the array, so the writer reads defined bytes. At 100000 bytes
    // it is far over the 4096 limit, while the header and values fit well within it.
    e->Data = new unsigned char[100000]();
    // Declared outside the braces so that the result outlives the limit, and the checks run after
    // it has gone out of scope.
    bool written = false;
    {
        zeptest::FileSizeLimit limit(4096);
        if (!limit.ok()) GTEST_SKIP() << zeptest::kNoFileSizeLimit;
        written = multi.WriteFile(target);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(EntriesInDir(), 0u);
}

TEST(MultiZepEntries, FindRemoveAndClear) {
    CMultiZepFile multi;
    SMultiZepFile* a = multi.AddFileEntry("A.zep");
    SMultiZepFile* b = multi.AddFileEntry("b.zep");
    multi.AddFileEntry("a.zep");  // same name again: both stay
    ASSERT_EQ(multi.GetFiles()->size(), 3);
    // The lookup ignores case and returns the first match in list order: "A.zep" and not the later
    // "a.zep".
    EXPECT_EQ(multi.FindFile("a.ZEP"), a);
    EXPECT_EQ(multi.FindFile("c.zep"), nullptr);
    EXPECT_EQ(multi.GetFiles()->Get(0)->FileName, String("A.zep"));  // stored case kept

    EXPECT_FALSE(multi.RemoveFile(-1));
    // Valid indexes are 0 to 2 here, so 3 is the first one past the end.
    EXPECT_FALSE(multi.RemoveFile(3));
    // An entry that was never added is refused, and being a local object it must not be deleted by
    // the attempt.
    SMultiZepFile stranger;
    EXPECT_FALSE(multi.RemoveFile(&stranger));
    EXPECT_TRUE(multi.RemoveFile(b));
    EXPECT_EQ(multi.GetFiles()->size(), 2);
    // With b gone the list is "A.zep", "a.zep"; index 0 takes the first, and the later duplicate
    // moves up to its place.
    EXPECT_TRUE(multi.RemoveFile(0));
    ASSERT_EQ(multi.GetFiles()->size(), 1);
    EXPECT_EQ(multi.GetFiles()->Get(0)->FileName, String("a.zep"));
    multi.ClearFiles();
    EXPECT_EQ(multi.GetFiles()->size(), 0);
    // Neither setting was touched in this test, so these are the defaults, still in force after
    // ClearFiles.
    EXPECT_FALSE(multi.GetAllowSelection());
    EXPECT_EQ(multi.GetDataCompression(), COMPRESS_ZLIB);
}

}  // namespace
