// The multi-package reader: files from the writer read back, header and values lines,
// finding contained packages by position, extraction, split and merge, adding packages,
// and hostile files (unsafe names, lying sizes, truncation).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "MultiZepFile.h"
#include "ZepFile.h"
#include "package_fixtures.h"

namespace {

namespace fs = std::filesystem;
using zeptest::B;
using zeptest::Bytes;
using zeptest::ReadBytes;
using zeptest::TempDir;
using zeptest::WriteBytes;

// A package file's bytes, as the package writer produces them.
Bytes PackageBytes(const TempDir& tmp, const std::string& name, const std::string& author,
                   const std::string& version, size_t scriptSize, unsigned seed) {
    // The package takes a round trip through a real file because WriteFile works on a path. The
    // script entry is named after the package, so PackageBytes(tmp_, "Alpha", ...) holds one
    // script called "Alpha.xml".
    CZepFile package;
    package.SetName(name);
    package.SetAuthor(author);
    package.SetVersion(version);
    package.AddFile(
        zeptest::DataEntry(FILETYPE_SCRIPT, name + ".xml", zeptest::RandomBytes(scriptSize, seed)));
    // The same scratch name serves each call, and the file is removed before returning. A leftover
    // would sit in the test's temporary folder and turn up in checks that list it, such as the
    // recursive walk in UnsafeEntryNamesAreRefused, which expects exactly two files.
    const std::string path = tmp / ".package";
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so can't
    // be used in a function that returns Bytes. After a failed write the test is marked as failed
    // but goes on with whatever was read.
    EXPECT_TRUE(package.WriteFile(path, nullptr));
    Bytes bytes = ReadBytes(path);
    fs::remove(path);
    return bytes;
}

// What WriteMulti copies into one entry. There is no size field: the size is taken from the bytes,
// so a file made this way agrees with itself. Tests that need a wrong size build the file with
// RawMulti instead.
struct EntrySpec {
    std::string file;
    bool selected;
    std::string name, author, version;  // name empty: the line carries no package texts
    Bytes bytes;
};

// Writes a multi-package with the library's writer.
void WriteMulti(const std::string& path, const std::vector<EntrySpec>& entries,
                int compression = COMPRESS_ZLIB, bool allowSelection = false,
                const std::string& name = "") {
    CMultiZepFile multi;
    multi.SetName(name);
    multi.SetDataCompression(compression);
    multi.SetAllowSelection(allowSelection);
    for (const EntrySpec& wanted : entries) {
        // The entry is already in the multi-package's list when it comes back, so the fields are
        // filled in place. Entries are added in the order given, which the tests rely on for
        // Get(0), Get(1) and so on.
        SMultiZepFile* e = multi.AddFileEntry(wanted.file);
        e->Selected = wanted.selected;
        e->PackageName = wanted.name;
        e->Author = wanted.author;
        e->Version = wanted.version;
        e->Size = static_cast<std::int64_t>(wanted.bytes.size());
        // The entry receives the array and nothing here deletes it. It has to come from new[] and
        // stay untouched by this function afterwards. Without bytes, one is still allocated while
        // Size stays 0.
        e->Data = new unsigned char[wanted.bytes.size() ? wanted.bytes.size() : 1];
        std::copy(wanted.bytes.begin(), wanted.bytes.end(), e->Data);
    }
    // A failed ASSERT leaves only this helper. The calling test runs on with a missing or partial
    // file, so callers check their own read of the path as well.
    ASSERT_TRUE(multi.WriteFile(path));
}

// A multi-package assembled by hand: a header line, the four-byte length, a plain values
// text, then the bytes given.
Bytes RawMulti(const std::string& values, const Bytes& rest, const std::string& storedField = "",
               uint32_t length = UINT32_MAX) {
    // The stored size can be given as text so that a test can put any number there, even "-20",
    // while the field before it stays true. For the 19 bytes of "ZepFile: 1:1:a.zep\n" and no
    // override the header line is "MZEPBrenik;4.00;0;19;19;0".
    const std::string stored = storedField.empty() ? std::to_string(values.size()) : storedField;
    Bytes out = B("MZEPBrenik;4.00;0;" + std::to_string(values.size()) + ";" + stored + ";0\n");
    // UINT32_MAX stands for "use the real length", so that one value can't be requested as a false
    // length.
    const uint32_t u = length == UINT32_MAX ? static_cast<uint32_t>(values.size()) : length;
    // Most significant byte first: a length of 19 is written as 00 00 00 13.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(u >> shift));
    out.insert(out.end(), values.begin(), values.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The order of the parts matters: packages have no separators between them, so an entry's place
// follows only from the sizes listed before it.
Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An entry whose bytes were not loaded gives an empty result instead of reading through null.
// Comparing it with a package's bytes then fails as an ordinary mismatch.
Bytes EntryBytes(const SMultiZepFile* e) {
    return e->Data ? Bytes(e->Data, e->Data + e->Size) : Bytes();
}

// Supplies three packages and a multi-package made of them. The script sizes differ (300, 700 and
// 1200 bytes), so a mix-up of entries or a wrong offset shows as different bytes. gtest builds a
// new fixture for each test, so the folder and its files are not shared between tests.
class MultiReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        a_ = PackageBytes(tmp_, "Alpha", "Ann", "1.0", 300, 1);
        b_ = PackageBytes(tmp_, "Beta", "Bob", "2.5", 700, 2);
        // The version contains the "|" that separates the package texts in a values line. Reading
        // back "0.9|rc" shows that only the first two bars split, and the rest belongs to the
        // version.
        c_ = PackageBytes(tmp_, "Gamma", "Cy", "0.9|rc", 1200, 3);
    }

    // a.zep (selected, named), b.zep (off, no package texts), c.zep (selected, named).
    std::string WriteThree(int compression = COMPRESS_ZLIB) {
        // The path is fixed within the test's folder, so a second call in one test overwrites the
        // first file, as the loop over compressions in FileFromTheWriterReadsBack does.
        const std::string path = tmp_ / "three.zep";
        WriteMulti(path,
                   {{"a.zep", true, "Alpha", "Ann", "1.0", a_},
                    {"b.zep", false, "", "", "", b_},
                    {"c.zep", true, "Gamma", "Cy", "0.9|rc", c_}},
                   compression, true, "Three Of Them");
        return path;
    }

    TempDir tmp_;
    Bytes a_, b_, c_;
};

TEST_F(MultiReaderTest, FileFromTheWriterReadsBack) {
    for (int compression : {COMPRESS_NONE, COMPRESS_ZLIB}) {
        SCOPED_TRACE(compression);
        const std::string path = WriteThree(compression);
        CMultiZepFile multi;
        // An entry from before the read must be gone afterwards: the list is expected to hold 3
        // entries, not 4.
        multi.AddFileEntry("stale.zep");
        ASSERT_TRUE(multi.ReadFile(path, false));
        EXPECT_EQ(multi.GetName(), String("Three Of Them"));
        EXPECT_EQ(multi.GetFileName(), String(path));
        EXPECT_TRUE(multi.GetAllowSelection());
        EXPECT_EQ(multi.GetDataCompression(), compression);
        EXPECT_FLOAT_EQ(multi.GetVersion(), 4.0f);

        // This pointer is fetched once and used again after the second ReadFile below. The test
        // therefore also requires that reading refills the same list object and does not put
        // another in its place. Entry pointers are fetched anew each time.
        CLinkList<SMultiZepFile>* files = multi.GetFiles();
        ASSERT_EQ(files->size(), 3);
        const struct {
            const char* file;
            bool selected;
            size_t size;
            const char *name, *author, *version;
        } expected[] = {{"a.zep", true, a_.size(), "Alpha", "Ann", "1.0"},
                        {"b.zep", false, b_.size(), "", "", ""},
                        {"c.zep", true, c_.size(), "Gamma", "Cy", "0.9|rc"}};
        for (int i = 0; i < 3; ++i) {
            const SMultiZepFile* e = files->Get(i);
            EXPECT_EQ(std::string(e->FileName), expected[i].file);
            EXPECT_EQ(e->Selected, expected[i].selected);
            EXPECT_EQ(e->Size, static_cast<std::int64_t>(expected[i].size));
            EXPECT_EQ(std::string(e->PackageName), expected[i].name);
            EXPECT_EQ(std::string(e->Author), expected[i].author);
            EXPECT_EQ(std::string(e->Version), expected[i].version);
            // Reading with false only lists the entries. Bytes and parsed packages stay null until
            // they are asked for.
            EXPECT_EQ(e->Data, nullptr);
            EXPECT_EQ(e->Package, nullptr);
        }

        // The second read goes into the same object, now with the bytes. Indexes 0 to 2 must again
        // be the three packages, so the entries of the first read may not remain in front.
        ASSERT_TRUE(multi.ReadFile(path, true));
        EXPECT_EQ(EntryBytes(files->Get(0)), a_);
        EXPECT_EQ(EntryBytes(files->Get(1)), b_);
        EXPECT_EQ(EntryBytes(files->Get(2)), c_);
    }
}

TEST(MultiReaderHeader, Fields) {
    // The fields are the magic word, version, compression, text size, stored size and selection
    // flag. Missing trailing fields read as 0 or false. In the row with runs of semicolons the "2"
    // becomes the version and the "3" the compression, because empty fields are not counted. For
    // refused lines only the version is compared.
    const struct {
        const char* line;
        bool ok;
        float version;
        int compression;
        std::int64_t size, stored;
        bool allow;
    } cases[] = {
        {"MZEPBrenik;4.00;1;120;80;1", true, 4.0f, 1, 120, 80, true},
        {"mzepbrenik;3.50;0;7;7;0", true, 3.5f, 0, 7, 7, false},
        {"MZEPBrenik;4.00;1;120;80;0;1", true, 4.0f, 1, 120, 80, false},  // field 6 decides
        {"MZEPBrenik;;2;;;;;;;;3", true, 2.0f, 3, 0, 0, false},           // runs count as one
        {"MZEPBrenik;4.00", true, 4.0f, 0, 0, 0, false},
        {"MZEPBrenik;4.01;1;1;1;1", false, 4.01f, 0, 0, 0, false},
        {"ZEPBrenik;4.00;1;1;1;1", false, 0, 0, 0, 0, false},
        {"", false, 0, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        CMultiZepFile multi;
        EXPECT_EQ(multi.ParseHeader(c.line), c.ok);
        // The version is checked even when the line is refused: "4.01" is too late to be read but
        // is still reported as 4.01, while a line with the wrong magic word, or an empty one,
        // leaves 0.
        EXPECT_FLOAT_EQ(multi.GetVersion(), c.version);
        if (!c.ok) continue;
        EXPECT_EQ(multi.GetDataCompression(), c.compression);
        EXPECT_EQ(multi.GetDataSize(), c.size);
        EXPECT_EQ(multi.GetDataCompressedSize(), c.stored);
        EXPECT_EQ(multi.GetAllowSelection(), c.allow);
    }
}

TEST(MultiReaderValues, Lines) {
    CMultiZepFile multi;
    // The parts after the key are the selected flag, the size and the file name. The package texts
    // may follow as a fourth part, separated by bars. The return value tells whether the line was
    // recognised.
    EXPECT_TRUE(multi.ParseValueLine("ZepFile: 0:512:a.zep"));
    // Several leniencies at once: the key's case and extra spaces don't matter, a doubled colon
    // counts as one, and a run of spaces inside the name shrinks to one. The flag 1, size 9 and
    // file name "b.zep" must still land in their fields.
    EXPECT_TRUE(multi.ParseValueLine("zepfile:   1:9::b.zep:My  Pack|Someone|1.0|beta"));
    EXPECT_TRUE(multi.ParseValueLine("Name:   A   Multi  "));
    EXPECT_FALSE(multi.ParseValueLine("Author: x"));
    EXPECT_FALSE(multi.ParseValueLine("ZepFile:0:1:c.zep"));  // the key needs its space
    EXPECT_EQ(multi.GetName(), String("A Multi"));

    // Two of the five lines were package lines in the accepted form. The refused
    // "ZepFile:0:1:c.zep" must not have left a half-filled entry behind.
    ASSERT_EQ(multi.GetFiles()->size(), 2);
    const SMultiZepFile* a = multi.GetFiles()->Get(0);
    EXPECT_FALSE(a->Selected);
    EXPECT_EQ(a->Size, 512);
    EXPECT_EQ(std::string(a->FileName), "a.zep");
    EXPECT_TRUE(a->PackageName.empty() && a->Author.empty() && a->Version.empty());
    EXPECT_EQ(a->Data, nullptr);
    const SMultiZepFile* b = multi.GetFiles()->Get(1);
    EXPECT_TRUE(b->Selected);
    EXPECT_EQ(b->Size, 9);
    EXPECT_EQ(std::string(b->FileName), "b.zep");
    EXPECT_EQ(std::string(b->PackageName), "My Pack");
    EXPECT_EQ(std::string(b->Author), "Someone");
    EXPECT_EQ(std::string(b->Version), "1.0|beta");

    // A whole text: empty lines vanish, unknown lines are ignored.
    CMultiZepFile other;
    // ReadValues splits the text at line ends and has no result to check, so the junk line shows
    // its effect only in what follows it: both packages must still be listed, the last one without
    // a closing line end.
    other.ReadValues("\n\nName: N\nJunk here\nZepFile: 1:3:x.zep\n\nZepFile: 0:4:y.zep");
    EXPECT_EQ(other.GetName(), String("N"));
    ASSERT_EQ(other.GetFiles()->size(), 2);
    EXPECT_EQ(std::string(other.GetFiles()->Get(1)->FileName), "y.zep");
}

TEST_F(MultiReaderTest, LzmaValuesBlock) {
    const std::string values = "Name: L\nZepFile: 1:" + std::to_string(a_.size()) + ":a.zep\n";
    // The stream's own header states no size, so the length of the values text has to come from
    // its end marker.
    Bytes block = zeptest::LzmaAlone(values, 1);
    // Builds the file around a given block. The stored size in the header line always matches that
    // block, so the package behind it starts at the right place and a failure can only come from
    // the block's content.
    auto build = [&](const Bytes& stored) {
        Bytes out = B("MZEPBrenik;4.00;2;" + std::to_string(values.size()) + ";" +
                      std::to_string(stored.size()) + ";0\n");
        out.insert(out.end(), {0, 0, 0, 0});  // the length is not used for LZMA
        return Concat({out, stored, a_});
    };
    const std::string path = tmp_ / "lzma.zep";
    ASSERT_TRUE(WriteBytes(path, build(block)));
    CMultiZepFile multi;
    ASSERT_TRUE(multi.ReadFile(path, true));
    EXPECT_EQ(multi.GetName(), String("L"));
    ASSERT_EQ(multi.GetFiles()->size(), 1);
    EXPECT_EQ(EntryBytes(multi.GetFiles()->Get(0)), a_);

    // A block that is no LZMA stream: read, without entries.
    Bytes junk(40, 0x5A);
    ASSERT_TRUE(WriteBytes(path, build(junk)));
    CMultiZepFile broken;
    EXPECT_TRUE(broken.ReadFile(path, false));
    EXPECT_EQ(broken.GetFiles()->size(), 0);
}

TEST_F(MultiReaderTest, ParsingContainedPackagesByPosition) {
    const std::string path = WriteThree();
    CMultiZepFile multi;
    ASSERT_TRUE(multi.ReadFile(path, false));
    ASSERT_EQ(multi.GetFiles()->size(), 3);
    SMultiZepFile* third = multi.GetFiles()->Get(2);
    // The third entry is the telling one, since its place depends on the sizes of both packages
    // before it. Its bytes were not loaded, so they have to be found in the file, and the two
    // other entries must stay unparsed.
    ASSERT_TRUE(multi.ReadZep(third, 0));
    ASSERT_NE(third->Package, nullptr);
    EXPECT_EQ(third->Package->GetName(), String("Gamma"));
    ASSERT_EQ(third->Package->GetFiles()->size(), 1);
    EXPECT_NE(third->Package->GetFiles()->Get(0)->GetData(), nullptr);
    EXPECT_EQ(multi.GetFiles()->Get(0)->Package, nullptr);
    EXPECT_EQ(multi.GetFiles()->Get(1)->Package, nullptr);

    // An entry of another multi-package: nothing to read, no failure; its bytes can't be
    // loaded from here.
    SMultiZepFile stranger;
    // Name and size equal those of a real entry, yet nothing is found: ReadZep and
    // ReadFileToMemory go by the entry object itself, not by its name. ExtractData, tested further
    // down, does look up by name.
    stranger.FileName = "a.zep";
    stranger.Size = static_cast<std::int64_t>(a_.size());
    EXPECT_TRUE(multi.ReadZep(&stranger, 0));
    EXPECT_EQ(stranger.Package, nullptr);
    EXPECT_FALSE(multi.ReadFileToMemory(&stranger));
    EXPECT_EQ(stranger.Data, nullptr);

    // Parses the third entry a second time along with the others. The entry object stays the same,
    // but its Package must be read again through the entry and not kept from before this call.
    ASSERT_TRUE(multi.ReadAllZep(2));
    EXPECT_EQ(multi.GetFiles()->Get(0)->Package->GetAuthor(), String("Ann"));
    EXPECT_EQ(multi.GetFiles()->Get(1)->Package->GetName(), String("Beta"));
    EXPECT_EQ(third->Package->GetName(), String("Gamma"));

    // Loads the bytes of one entry only. The null check on the first entry also shows that
    // ReadAllZep, which has parsed it by now, does not leave the raw bytes behind in Data.
    ASSERT_TRUE(multi.ReadFileToMemory(multi.GetFiles()->Get(1)));
    EXPECT_EQ(EntryBytes(multi.GetFiles()->Get(1)), b_);
    EXPECT_EQ(multi.GetFiles()->Get(0)->Data, nullptr);

    // Without a file to go back to, nothing is found.
    CMultiZepFile memory;
    EXPECT_FALSE(memory.ReadAllFilesToMemory());
    EXPECT_FALSE(memory.ExtractAll(tmp_.path()));
}

TEST_F(MultiReaderTest, ExtractAllIntoTheCurrentFolder) {
    const std::string path = WriteThree();
    const std::string work = tmp_ / "cwd";
    fs::create_directory(work);
    const fs::path previous = fs::current_path();
    // The current folder belongs to the whole process. It is switched before the file is read, so
    // the path has to be valid from any folder, and an empty target must mean this one.
    fs::current_path(work);
    CMultiZepFile multi;
    const bool read = multi.ReadFile(path, false);
    const bool extracted = multi.ExtractAll("");
    // The old folder is restored before anything is asserted, which is why the results are kept in
    // variables. A failed ASSERT leaves the test at once, and later tests would otherwise run
    // inside a temporary folder.
    fs::current_path(previous);

    ASSERT_TRUE(read);
    EXPECT_TRUE(extracted);
    EXPECT_EQ(ReadBytes(work + "/a.zep"), a_);
    EXPECT_EQ(ReadBytes(work + "/b.zep"), b_);
    EXPECT_EQ(ReadBytes(work + "/c.zep"), c_);
    // Counting the folder's entries catches leftovers, such as temporary files, that the three
    // comparisons would miss.
    EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 3);
}

TEST_F(MultiReaderTest, ExtractFileWritesOneEntry) {
    const std::string path = WriteThree();
    CMultiZepFile multi;
    ASSERT_TRUE(multi.ReadFile(path, false));
    ASSERT_EQ(multi.GetFiles()->size(), 3);
    SMultiZepFile* b = multi.GetFiles()->Get(1);
    // The target folder ends in a slash here; the file must still land directly in it under its
    // own name.
    EXPECT_TRUE(multi.ExtractFile(b, tmp_.path() + "/"));
    EXPECT_EQ(ReadBytes(tmp_ / "b.zep"), b_);
    // The chosen target folder has to exist already. It is neither created nor left behind by the
    // failed attempt.
    EXPECT_FALSE(multi.ExtractFile(b, tmp_ / "missing"));
    EXPECT_FALSE(fs::exists(tmp_ / "missing"));
}

// Packages named with a folder are not written through a folder link that leads out of
// the chosen folder unless allowed; a link at a package's own place is replaced.
TEST_F(MultiReaderTest, PackagesAreNotWrittenThroughLinksOutside) {
    const std::string path = tmp_ / "linked.zep";
    WriteMulti(path, {{"sub/a.zep", true, "Alpha", "Ann", "1.0", a_}}, COMPRESS_ZLIB, true, "L");
    fs::create_directories(tmp_ / "outside");
    fs::create_directories(tmp_ / "out");
    // The package's folder part "sub" now leads to "outside", so plain path joining would put
    // out/sub/a.zep into outside/a.zep.
    zeptest::CreateSymlink(tmp_ / "outside", tmp_ / "out/sub");
    CMultiZepFile multi;
    ASSERT_TRUE(multi.ReadFile(path, false));
    SMultiZepFile* a = multi.GetFiles()->Get(0);
    EXPECT_FALSE(multi.ExtractFile(a, tmp_ / "out"));
    EXPECT_NE(multi.GetLastErrorMessage().find(
                  tmp_ / "out/sub: refusing to follow the symbolic link that leads outside"),
              std::string::npos)
        << multi.GetLastErrorMessage();
    EXPECT_FALSE(fs::exists(tmp_ / "outside/a.zep"));
    // With following allowed the same call succeeds, and the bytes arrive at the link's
    // destination. This also shows that the earlier refusal was about the link and not about the
    // package.
    multi.SetFollowLinks(true);
    EXPECT_TRUE(multi.ExtractFile(a, tmp_ / "out")) << multi.GetLastErrorMessage();
    EXPECT_EQ(ReadBytes(tmp_ / "outside/a.zep"), a_);

    // The link at the package's own place gives way to the file.
    zeptest::RemoveTree(tmp_ / "out/sub");
    fs::create_directories(tmp_ / "out/sub");
    // The marker text replaces the package written there a moment ago. If extraction went through
    // the link, "keep" would be overwritten and the last check would notice. This step needs the
    // outside folder to have survived the removal of the link to it.
    ASSERT_TRUE(WriteBytes(tmp_ / "outside/a.zep", B("keep")));
    zeptest::CreateSymlink(tmp_ / "outside/a.zep", tmp_ / "out/sub/a.zep");
    multi.SetFollowLinks(false);
    EXPECT_TRUE(multi.ExtractFile(a, tmp_ / "out")) << multi.GetLastErrorMessage();
    EXPECT_FALSE(zeptest::IsSymlink(tmp_ / "out/sub/a.zep"));
    EXPECT_EQ(ReadBytes(tmp_ / "out/sub/a.zep"), a_);
    EXPECT_EQ(ReadBytes(tmp_ / "outside/a.zep"), B("keep"));
}

TEST_F(MultiReaderTest, RemovingAnEntryKeepsTheOthersOnTheirOwnBytes) {
    // Entries read without their bytes find them by their own place in the file, not by
    // adding up the sizes of the entries now in front of them.
    const std::string path = WriteThree();
    CMultiZepFile multi;
    ASSERT_TRUE(multi.ReadFile(path, false));
    ASSERT_TRUE(multi.RemoveFile(0));
    ASSERT_EQ(multi.GetFiles()->size(), 2);
    SMultiZepFile* c = multi.GetFiles()->Get(1);
    // In the file c.zep lies behind a.zep and b.zep, but only b.zep is still in front of it in the
    // list. Summing the list would start too early by the size of a.zep, and "Gamma" would not be
    // found. The lowered index 1 must not matter.
    ASSERT_TRUE(multi.ReadZep(c, 2));
    ASSERT_NE(c->Package, nullptr);
    EXPECT_EQ(std::string(c->Package->GetName()), "Gamma");
    const std::string out = tmp_ / "after-remove";
    fs::create_directory(out);
    ASSERT_TRUE(multi.ExtractAll(out));
    EXPECT_FALSE(fs::exists(out + "/a.zep"));
    EXPECT_EQ(ReadBytes(out + "/b.zep"), b_);
    EXPECT_EQ(ReadBytes(out + "/c.zep"), c_);
}

TEST_F(MultiReaderTest, SplitThenMergeGivesTheSamePackages) {
    const std::string path = WriteThree();
    const std::string split = tmp_ / "split";
    fs::create_directory(split);
    CMultiZepFile multi;
    ASSERT_TRUE(multi.SplitMulti(path, split));
    EXPECT_EQ(ReadBytes(split + "/a.zep"), a_);
    EXPECT_EQ(ReadBytes(split + "/b.zep"), b_);
    EXPECT_EQ(ReadBytes(split + "/c.zep"), c_);

    CMultiZepFile merged;
    // The split files are added in their original order, so the merged file lists them the same
    // way.
    for (const char* name : {"a.zep", "b.zep", "c.zep"})
        ASSERT_TRUE(merged.AddFile(split + "/" + name, true));
    const std::string mergedPath = tmp_ / "merged.zep";
    ASSERT_TRUE(merged.WriteFile(mergedPath));

    const std::string again = tmp_ / "again";
    fs::create_directory(again);
    CMultiZepFile reread;
    ASSERT_TRUE(reread.SplitMulti(mergedPath, again));
    EXPECT_EQ(ReadBytes(again + "/a.zep"), a_);
    EXPECT_EQ(ReadBytes(again + "/b.zep"), b_);
    EXPECT_EQ(ReadBytes(again + "/c.zep"), c_);
    // The package texts now come from the packages themselves.
    SMultiZepFile* b = reread.FindFile("B.ZEP");
    // The search ignores case. b.zep is the entry to look at because WriteThree stored no texts
    // for it: "Beta", "Bob" and "2.5" can only have been taken from the package when AddFile read
    // it.
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b->PackageName), "Beta");
    EXPECT_EQ(std::string(b->Author), "Bob");
    EXPECT_EQ(std::string(b->Version), "2.5");

    // An empty multi-package writes nothing and says so.
    const std::string empty = tmp_ / "empty.zep";
    WriteMulti(empty, {});
    EXPECT_FALSE(CMultiZepFile().SplitMulti(empty, again));
}

TEST_F(MultiReaderTest, AddingASinglePackageReplacesOlderCopies) {
    const std::string dir = tmp_ / "in";
    fs::create_directory(dir);
    ASSERT_TRUE(WriteBytes(dir + "/a.zep", a_));
    // Same name and author as the first package apart from case, but another version and size. It
    // must count as the same package, so neither the version nor the content may take part in the
    // comparison.
    const Bytes alphaAgain = PackageBytes(tmp_, "ALPHA", "ann", "1.1", 50, 9);
    ASSERT_TRUE(WriteBytes(dir + "/alpha-new.zep", alphaAgain));
    // The start looks like a single package's header, which is enough for the file to be accepted,
    // but what follows can't be read as one. The text file after it lacks even that start.
    ASSERT_TRUE(WriteBytes(dir + "/junk.zep", B("ZEPBrenik;4.00;1;999999\nnot really")));
    ASSERT_TRUE(WriteBytes(dir + "/text.txt", B("hello")));

    CMultiZepFile multi;
    multi.AddFileEntry("A.ZEP");                            // same file name, other case
    multi.AddFileEntry("unnamed.zep");                      // no package texts
    multi.AddFileEntry("keep.zep")->PackageName = "Alpha";  // same name, other author

    ASSERT_TRUE(multi.AddFile(dir + "\\a.zep", false));
    CLinkList<SMultiZepFile>* files = multi.GetFiles();
    // Three entries, less "A.ZEP", plus the new one. "keep.zep" stays although its package name
    // matches, since its author is empty and not "Ann". The path used a backslash, and only the
    // part behind it became the file name.
    ASSERT_EQ(files->size(), 3);
    EXPECT_EQ(multi.FindFile("a.zep"), files->Get(2));
    EXPECT_EQ(std::string(files->Get(0)->FileName), "unnamed.zep");
    SMultiZepFile* added = files->Get(2);
    EXPECT_EQ(std::string(added->FileName), "a.zep");
    // The flag comes from AddFile's second argument.
    EXPECT_FALSE(added->Selected);
    EXPECT_EQ(EntryBytes(added), a_);
    EXPECT_EQ(std::string(added->PackageName), "Alpha");
    EXPECT_EQ(std::string(added->Author), "Ann");
    EXPECT_EQ(std::string(added->Version), "1.0");

    // Same name and author (case ignored) under another file name: the old entry goes,
    // the new one is last, and the stored texts keep their case.
    ASSERT_TRUE(multi.AddFile(dir + "/alpha-new.zep", true));
    // Again one out and one in: a.zep matches by name and author and leaves, while "keep.zep"
    // still has no author and stays.
    ASSERT_EQ(files->size(), 3);
    EXPECT_EQ(multi.FindFile("a.zep"), nullptr);
    EXPECT_EQ(std::string(files->Get(0)->FileName), "unnamed.zep");
    EXPECT_EQ(std::string(files->Get(1)->FileName), "keep.zep");
    EXPECT_EQ(std::string(files->Get(2)->FileName), "alpha-new.zep");
    EXPECT_EQ(std::string(files->Get(2)->PackageName), "ALPHA");
    EXPECT_EQ(std::string(files->Get(1)->PackageName), "Alpha");

    // A package file that does not read is added without texts; it replaces nothing
    // that merely lacks texts too.
    ASSERT_TRUE(multi.AddFile(dir + "/junk.zep", true));
    // This time the list grows, from 3 to 4. Both this entry and "unnamed.zep" have empty texts,
    // and two empty names must not be taken for the same package.
    ASSERT_EQ(files->size(), 4);
    EXPECT_TRUE(files->Get(3)->PackageName.empty());
    EXPECT_EQ(std::string(files->Get(0)->FileName), "unnamed.zep");

    EXPECT_FALSE(multi.AddFile(dir + "/text.txt", true));
    EXPECT_FALSE(multi.AddFile(dir + "/none.zep", true));
    // Neither failed call may have added an entry or removed one on the way.
    EXPECT_EQ(files->size(), 4);
}

TEST_F(MultiReaderTest, AddingFromAnotherMultiPackage) {
    const std::string other = WriteThree();
    CMultiZepFile multi;
    // Text after "::" picks one package out of a multi-package. The lookup ignores case, but the
    // new entry takes the name as it was asked for: "B.zep", not the stored "b.zep".
    ASSERT_TRUE(multi.AddFile(other + "::B.zep", true));
    ASSERT_EQ(multi.GetFiles()->size(), 1);
    SMultiZepFile* b = multi.GetFiles()->Get(0);
    EXPECT_TRUE(b->Selected);  // stored as off
    EXPECT_EQ(std::string(b->FileName), "B.zep");
    EXPECT_EQ(b->Size, static_cast<std::int64_t>(b_.size()));
    EXPECT_EQ(EntryBytes(b), b_);

    EXPECT_FALSE(multi.AddFile(other + "::nothere.zep", true));
    EXPECT_FALSE(multi.AddFile(tmp_ / "nofile.zep::a.zep", true));
    EXPECT_EQ(multi.GetFiles()->size(), 1);

    // A whole multi-package: every entry, in order, with its bytes.
    ASSERT_TRUE(multi.AddFile(other, false));
    // One entry plus three gives four: adding a whole multi-package does not drop the "B.zep"
    // added before, although "b.zep" holds the same package. The list is now B, a, b, c, which
    // explains the indexes below.
    ASSERT_EQ(multi.GetFiles()->size(), 4);
    EXPECT_EQ(EntryBytes(multi.GetFiles()->Get(1)), a_);
    EXPECT_EQ(EntryBytes(multi.GetFiles()->Get(3)), c_);
    EXPECT_EQ(std::string(multi.GetFiles()->Get(3)->Version), "0.9|rc");
    EXPECT_FALSE(multi.GetFiles()->Get(3)->Selected);

    // Entries added with their bytes are parsed from them, no file needed.
    ASSERT_TRUE(multi.ReadZep(multi.GetFiles()->Get(3), 2));
    EXPECT_EQ(multi.GetFiles()->Get(3)->Package->GetName(), String("Gamma"));

    // ExtractData copies the texts and bytes; the target keeps its name.
    CMultiZepFile source;
    // The source is read without bytes, so ExtractData has to fetch them from the file for the
    // target.
    ASSERT_TRUE(source.ReadFile(other, false));
    ASSERT_EQ(source.GetFiles()->size(), 3);
    SMultiZepFile target;
    target.FileName = "C.ZEP";
    ASSERT_TRUE(source.ExtractData(&target));
    EXPECT_EQ(std::string(target.FileName), "C.ZEP");
    EXPECT_EQ(std::string(target.PackageName), "Gamma");
    EXPECT_TRUE(target.Selected);
    EXPECT_EQ(EntryBytes(&target), c_);
    EXPECT_EQ(std::string(source.GetFiles()->Get(2)->FileName), "c.zep");  // not lowered

    // With four entries the valid indexes are 0 to 3, so both calls lie just outside. Neither may
    // change the list.
    EXPECT_FALSE(multi.RemoveFile(-1));
    EXPECT_FALSE(multi.RemoveFile(4));
    EXPECT_EQ(multi.GetFiles()->size(), 4);

    // A multi-package whose last package is cut short adds nothing, and says which.
    const Bytes whole = ReadBytes(other);
    // Only c.zep, at the end, loses bytes; a.zep and b.zep are still complete. The count of 4
    // afterwards shows that adding is all or nothing, with no sound entries left over from the
    // failed attempt.
    ASSERT_TRUE(WriteBytes(other, Bytes(whole.begin(), whole.end() - 10)));
    EXPECT_FALSE(multi.AddFile(other, true));
    EXPECT_NE(multi.GetLastErrorMessage().find("c.zep"), std::string::npos)
        << multi.GetLastErrorMessage();
    EXPECT_EQ(multi.GetFiles()->size(), 4);
}

// Hostile files: names that lead out of the chosen folder.
TEST_F(MultiReaderTest, UnsafeEntryNamesAreRefused) {
    const std::string outside = tmp_ / "outside";
    // The target lies three folders deep so that names leading upwards still end inside the
    // temporary folder, where the walk can see them. From root/out/sub, "../x.zep" would become
    // root/out/x.zep, and the absolute name would become outside/abs.zep.
    fs::create_directories(tmp_ / "root/out/sub");
    fs::create_directory(outside);
    // From the top of the drive: a drive's ":" would end the name in a values line.
    const std::string absolute =
        "/" + fs::path(outside).relative_path().generic_string() + "/abs.zep";
    const std::vector<std::string> bad = {"../x.zep", absolute, "a\\..\\..\\x.zep",
                                          "sub/../../x.zep"};
    std::string values;
    std::vector<Bytes> parts;
    for (const std::string& name : bad) {
        // Each bad entry has a true size and a complete package behind it. That leaves the name as
        // the only reason to refuse it.
        values += "ZepFile: 1:" + std::to_string(a_.size()) + ":" + name + "\n";
        parts.push_back(a_);
    }
    values += "ZepFile: 1:" + std::to_string(b_.size()) + ":good.zep\n";
    parts.push_back(b_);
    const std::string path = tmp_ / "root/hostile.zep";
    ASSERT_TRUE(WriteBytes(path, RawMulti(values, Concat(parts))));
    const std::string dir = tmp_ / "root/out/sub";

    // Lists the regular files anywhere below the temporary folder, so a file written to an
    // unexpected place is found without guessing where. The list is sorted because directory
    // iteration has no fixed order.
    auto onlyGoodWritten = [&] {
        std::vector<std::string> files;
        for (auto& e : fs::recursive_directory_iterator(tmp_.path()))
            if (e.is_regular_file())
                files.push_back(fs::relative(e.path(), tmp_.path()).generic_string());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"root/hostile.zep", "root/out/sub/good.zep"}))
            << "some entry was written elsewhere";
    };

    CMultiZepFile multi;
    ASSERT_TRUE(multi.ReadFile(path, false));
    ASSERT_EQ(multi.GetFiles()->size(), 5);
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(multi.ExtractFile(multi.GetFiles()->Get(i), dir)) << bad[i];
    // Asked for one by one, the bad names fail. As part of the whole they are passed over, and the
    // call still counts as a success with the good package written.
    EXPECT_TRUE(multi.ExtractAll(dir));
    onlyGoodWritten();
    // Removed so that SplitMulti has to write it again. Otherwise the second check would pass on
    // the file left by ExtractAll.
    fs::remove(dir + "/good.zep");
    EXPECT_TRUE(CMultiZepFile().SplitMulti(path, dir));
    onlyGoodWritten();

    // Adding under such a name refuses it; a whole multi-package brings only the safe one.
    CMultiZepFile adder;
    EXPECT_FALSE(adder.AddFile(path + "::../x.zep", true));
    ASSERT_TRUE(adder.AddFile(path, true));
    ASSERT_EQ(adder.GetFiles()->size(), 1);
    EXPECT_EQ(std::string(adder.GetFiles()->Get(0)->FileName), "good.zep");
}

// Hostile files: sizes that the file does not hold.
TEST_F(MultiReaderTest, LyingSizesFailWithoutHandingOutBytes) {
    // 1099511627776 bytes, too large for 32 bits, so a size cut down to an int somewhere would
    // show in the message.
    const std::string big = std::to_string(1LL << 40);
    // Where the second entry's bytes start: behind the header line, the four length bytes
    // and the values text, and the first package.
    auto secondAt = [&](const std::string& values) {
        // RawMulti with nothing behind the values gives exactly the bytes in front of the first
        // package. Adding that package's size gives the offset expected in the messages.
        return std::to_string(RawMulti(values, {}).size() + a_.size());
    };
    const std::string tooBig =
        "ZepFile: 1:" + std::to_string(a_.size()) + ":a.zep\nZepFile: 1:" + big + ":b.zep\n";
    // The boundary case: the second entry claims a single byte more than is left.
    const std::string cutShort = "ZepFile: 1:" + std::to_string(a_.size()) +
                                 ":a.zep\nZepFile: 1:" + std::to_string(b_.size() + 1) + ":b.zep\n";
    const std::string negative =
        "ZepFile: 1:" + std::to_string(a_.size()) + ":a.zep\nZepFile: 1:-5:b.zep\n";
    // A size that runs past the end leaves the list readable, since it matters only once the bytes
    // are wanted. A negative size makes even the listing fail. In the values block case, what is
    // left behind the length bytes is the 19-byte text and the first package.
    const struct {
        const char* what;
        Bytes file;
        bool listReads;       // ReadFile without data
        std::string message;  // why ReadFile with data fails, behind the file's path
    } cases[] = {
        {"entry larger than the file", RawMulti(tooBig, Concat({a_, b_})), true,
         "entry 2 'b.zep': size " + big + " at offset " + secondAt(tooBig) +
             " runs past the end of the file"},
        {"last entry cut short", RawMulti(cutShort, Concat({a_, b_})), true,
         "entry 2 'b.zep': size " + std::to_string(b_.size() + 1) + " at offset " +
             secondAt(cutShort) + " runs past the end of the file"},
        {"negative entry size", RawMulti(negative, Concat({a_, b_})), false,
         "entry 2 'b.zep': size -5 at offset " + secondAt(negative) + " is negative"},
        {"values block larger than the file", RawMulti("ZepFile: 1:1:a.zep\n", a_, big), false,
         "values section: stored size " + big + " runs past the " + std::to_string(19 + a_.size()) +
             " bytes left"},
        {"negative values block", RawMulti("ZepFile: 1:1:a.zep\n", a_, "-20"), false,
         "header line: values size -20 is negative"},
    };
    const std::string path = tmp_ / "lying.zep";
    const std::string out = tmp_ / "out";
    fs::create_directory(out);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteBytes(path, c.file));

        // A failed read leaves the multi-package as it was.
        CMultiZepFile multi;
        // Name and entry are set beforehand so that a failed read which had already cleared or
        // replaced something would be noticed.
        multi.SetName("Before");
        multi.AddFileEntry("kept.zep");
        EXPECT_FALSE(multi.ReadFile(path, true));
        EXPECT_EQ(multi.GetLastErrorMessage(), path + ": " + c.message);
        ASSERT_EQ(multi.GetFiles()->size(), 1);
        EXPECT_EQ(std::string(multi.GetFiles()->Get(0)->FileName), "kept.zep");
        EXPECT_EQ(multi.GetName(), String("Before"));
        EXPECT_TRUE(multi.GetFileName().empty());

        EXPECT_FALSE(CMultiZepFile().SplitMulti(path, out));
        EXPECT_EQ(multi.ReadFile(path, false), c.listReads);
        if (c.listReads) {
            ASSERT_EQ(multi.GetFiles()->size(), 2);
            SMultiZepFile* b = multi.GetFiles()->Get(1);
            EXPECT_FALSE(multi.ReadFileToMemory(b));
            // Both messages say the same but name the file differently. ReadFile puts the path in
            // front and ends in "the file"; ReadFileToMemory has no prefix and ends in the path.
            // Cutting those 8 characters and adding the path turns one into the other.
            const std::string theFile = "the file";
            EXPECT_EQ(multi.GetLastErrorMessage(),
                      c.message.substr(0, c.message.size() - theFile.size()) + path);
            EXPECT_EQ(b->Data, nullptr);
            EXPECT_FALSE(multi.ReadZep(b, 0));
            EXPECT_FALSE(multi.ExtractFile(b, out));
            SMultiZepFile target;
            // The lookup by name succeeds here, so the failure comes from the entry's size. The
            // target must not end up with a pointer to partial bytes.
            target.FileName = "b.zep";
            EXPECT_FALSE(multi.ExtractData(&target));
            EXPECT_EQ(target.Data, nullptr);
            EXPECT_FALSE(multi.ExtractAll(out));
            EXPECT_FALSE(multi.ReadAllFilesToMemory());
            // What precedes the lie is sound.
            EXPECT_TRUE(multi.ReadFileToMemory(multi.GetFiles()->Get(0)));
            EXPECT_EQ(EntryBytes(multi.GetFiles()->Get(0)), a_);
        }
        // Even the sound first package may not be left in the folder after SplitMulti and
        // ExtractAll have failed on the second.
        EXPECT_TRUE(fs::is_empty(out));
    }
}

TEST_F(MultiReaderTest, FailuresSayWhy) {
    const std::string path = tmp_ / "bad.zep";
    // The last row gives its length of 26 explicitly, since a string built from the literal alone
    // would stop at the first zero byte. That is the 24-byte header line plus two of the four
    // length bytes, so the file ends in the middle of the length.
    const struct {
        const char* what;
        Bytes file;  // empty: no file at all
        std::string message;
    } cases[] = {
        {"missing file", {}, path + ": cannot be opened for reading"},
        {"single-package header", B("ZEPBrenik;4.00;0;0;0;0\n"),
         path + ": header line: not a multi-package header"},
        {"later version", B("MZEPBrenik;4.01;0;0;0;0\n"),
         path + ": header line: format version 4.01 is later than this reader's"},
        {"header without its line end", B("MZEPBrenik;4.00;0;0;0;0"),
         path + ": header line: cut off by the end of the file"},
        {"values without their length", B(std::string("MZEPBrenik;4.00;0;5;5;0\n\0\0", 26)),
         path + ": values section: the file ends before its length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the file of the case before. For a case without contents none is written again,
        // which gives the missing file.
        fs::remove(path);
        if (!c.file.empty()) {
            ASSERT_TRUE(WriteBytes(path, c.file));
        }
        CMultiZepFile multi;
        EXPECT_FALSE(multi.ReadFile(path, false));
        EXPECT_EQ(multi.GetLastErrorMessage(), c.message);
    }

    // Asking for what is not there names it; success leaves no message behind.
    const std::string three = WriteThree();
    CMultiZepFile multi;
    ASSERT_TRUE(multi.ReadFile(three, false));
    EXPECT_EQ(multi.GetLastErrorMessage(), "");
    SMultiZepFile target;
    target.FileName = "nothere.zep";
    EXPECT_FALSE(multi.ExtractData(&target));
    EXPECT_EQ(multi.GetLastErrorMessage(), "no package 'nothere.zep'");
    EXPECT_FALSE(multi.RemoveFile(3));
    EXPECT_EQ(multi.GetLastErrorMessage(), "no entry 3 among 3");
    // AddFile puts the path in front of the message, because the search took place in another
    // file. The ExtractData message above has no such prefix.
    EXPECT_FALSE(multi.AddFile(three + "::nothere.zep", true));
    EXPECT_EQ(multi.GetLastErrorMessage(), three + ": no package 'nothere.zep'");
    ASSERT_TRUE(WriteBytes(tmp_ / "text.txt", B("hello")));
    EXPECT_FALSE(multi.AddFile(tmp_ / "text.txt", true));
    EXPECT_EQ(multi.GetLastErrorMessage(),
              tmp_ / "text.txt" + ": neither a package nor a multi-package");
}

TEST_F(MultiReaderTest, PackageShorterThanItsPlaceIsNotReadFromTheNext) {
    // The first entry claims fewer bytes than its package has: the package reader would
    // run into the second package.
    const std::string values = "ZepFile: 1:" + std::to_string(a_.size() - 10) +
                               ":a.zep\nZepFile: 1:" + std::to_string(b_.size() + 10) + ":b.zep\n";
    // The ten bytes taken from the first entry are added to the second, so the sizes still sum to
    // what the file holds. Checks against the end of the file pass, and only a limit at the
    // entry's own end can make the parsing fail.
    const std::string path = tmp_ / "short.zep";
    ASSERT_TRUE(WriteBytes(path, RawMulti(values, Concat({a_, b_}))));
    CMultiZepFile multi;
    ASSERT_TRUE(multi.ReadFile(path, false));
    ASSERT_EQ(multi.GetFiles()->size(), 2);
    EXPECT_FALSE(multi.ReadZep(multi.GetFiles()->Get(0), 0));
    EXPECT_FALSE(multi.ReadAllZep(0));
}

TEST_F(MultiReaderTest, HugeValuesLengthIsBounded) {
    // The four bytes claim a 4 GiB values text for a small zlib block.
    const std::string values = "ZepFile: 1:" + std::to_string(a_.size()) + ":a.zep\n";
    const Bytes block = zeptest::Zlib(B(values));
    Bytes file = B("MZEPBrenik;4.00;1;" + std::to_string(values.size()) + ";" +
                   std::to_string(block.size()) + ";0\n");
    // The bytes are read highest first, so this claims 4294967280. The text size in the header
    // line and the stored size of the block are both true.
    file.insert(file.end(), {0xFF, 0xFF, 0xFF, 0xF0});
    file = Concat({file, block, a_});
    const std::string path = tmp_ / "huge.zep";
    ASSERT_TRUE(WriteBytes(path, file));
    CMultiZepFile multi;
    // The read succeeds even with bytes requested: a values text that can't be unpacked leaves a
    // multi-package without entries, so there is nothing to load.
    EXPECT_TRUE(multi.ReadFile(path, true));
    EXPECT_EQ(multi.GetFiles()->size(), 0);
}

TEST_F(MultiReaderTest, TruncatedAtEveryOffset) {
    const std::string full = WriteThree();
    const Bytes bytes = ReadBytes(full);
    const std::string path = tmp_ / "cut.zep";
    const std::string out = tmp_ / "out";
    fs::create_directory(out);
    // The complete file is left out. In each shorter one at least the last byte of c.zep is
    // missing, which is why reading with bytes and splitting must fail at every step.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        ASSERT_TRUE(WriteBytes(path, Bytes(bytes.begin(), bytes.begin() + static_cast<long>(cut))));
        CMultiZepFile multi;
        EXPECT_FALSE(multi.ReadFile(path, true));
        EXPECT_FALSE(CMultiZepFile().SplitMulti(path, out));
        // Cuts inside the header line or the values block fail here as well, and there is nothing
        // more to try. From the end of the values block on, the list reads and the calls below
        // work with entries whose bytes are partly missing.
        if (!multi.ReadFile(path, false)) continue;
        EXPECT_FALSE(multi.ReadAllFilesToMemory());
        EXPECT_FALSE(multi.ExtractAll(out));
        // The result is not compared. The call is there to run the package parser on each cut.
        multi.ReadAllZep(0);
        // Back() gives the list's node, or null when the list is empty; the entry is the node's
        // data.
        SMultiZepFile* last = multi.GetFiles()->Back() ? multi.GetFiles()->Back()->data : nullptr;
        if (last) {
            EXPECT_FALSE(multi.ReadZep(last, 0));
            EXPECT_FALSE(multi.ExtractFile(last, out));
        }
        // Whatever came out is a whole package.
        for (auto& e : fs::directory_iterator(out)) {
            // c.zep is incomplete at every cut, so a written file can only be a.zep or b.zep, and
            // then with all of its bytes.
            const Bytes written = ReadBytes(e.path());
            EXPECT_TRUE(written == a_ || written == b_) << e.path();
            // Emptied for the next cut, so that a file found there is known to come from that
            // round.
            fs::remove(e.path());
        }
    }
}

}  // namespace
