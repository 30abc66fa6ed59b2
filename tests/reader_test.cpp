// The package reader: round trips of what the writer produces at every read depth, the
// header and section variants, on-demand loading and extraction, adding files from disk,
// and hostile files (unsafe names and folders, truncation at every offset, lying sizes).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "CatFile.h"
#include "PlatformStreams.h"
#include "ZepFile.h"
#include "package_fixtures.h"
#include "test_util.h"

// Outside the sanitizer, every operator new of this test program goes through here so
// that a test can see the largest single request made while it reads a hostile file.
namespace {
// Both variables are atomic because operator new can be called from any thread. They stand outside
// the sanitizer condition so that the size test compiles in both builds; under the sanitizer
// nothing updates them.
std::atomic<size_t> g_largestRequest{0};
std::atomic<bool> g_trackRequests{false};
}  // namespace

#ifndef ZEP_UNDER_ASAN
namespace {
// Runs inside operator new, so it must not allocate memory itself, or it would call itself again.
// While tracking is off it returns at once and the recorded maximum stays as it was.
void NoteRequest(size_t n) {
    if (!g_trackRequests) return;
    size_t seen = g_largestRequest.load();
    // A failed exchange reloads seen with the current maximum, so the loop ends either when n has
    // been stored or when another thread has stored something at least as large. The weak form may
    // fail without a reason, which only costs one more round.
    while (n > seen && !g_largestRequest.compare_exchange_weak(seen, n)) {
    }
}
}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// malloc(0) may return null, which would look like a lack of memory here, so a request for zero
// bytes asks for one. The size is noted before malloc is tried, so a huge request that fails is
// still seen by the test.
void* operator new(size_t n) {
    NoteRequest(n);
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Goes through the single-object form, which notes the size, so an array request is counted once
// and fails with the same exception.
void* operator new[](size_t n) {
    return operator new(n);
}
// This form reports failure by returning null and must not throw. It notes the size as well, so
// code that allocates with std::nothrow cannot slip past the measurement.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    NoteRequest(n);
    return malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept {
    return operator new(n, tag);
}
// All the replaced forms of new take their memory from malloc, so each form of delete must give it
// back with free. Replacing only some of them would mix two allocators.
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete[](void* p) noexcept {
    free(p);
}
void operator delete(void* p, size_t) noexcept {
    free(p);
}
void operator delete[](void* p, size_t) noexcept {
    free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace {

using namespace zeptest;

// Packages as the writer gets them: defaults only; every kind of value with an icon and
// files of several types (one of them incompressible, so stored plain); plain sections.
std::unique_ptr<CZepFile> MakePackage(int which) {
    // Package 0 returns at once with nothing set. Packages 1 and 2 share all values and entries
    // below and differ only in the compression of the values section.
    auto p = std::make_unique<CZepFile>();
    if (which == 0) return p;
    p->SetName("Round Trip");
    p->SetAuthor("Author");
    p->SetVersion("2.5");
    p->SetCreationDate("01/02/2003");
    p->SetWebAddress("http://example.invalid/dl");
    p->SetWebSite("http://example.invalid");
    p->SetEmail("me@example.invalid");
    p->SetDescription("First line\nsecond line");
    p->SetGameVersion(3);
    p->AddInstallBeforeText("44", "before");
    p->AddUninstallAfterText("49", "after");
    p->AddLanguageName("44", "Rundreise");
    p->SetAnotherMod("other", "someone");
    p->SetPatch(true);
    p->SetCustomStart(true);
    p->SetScriptType("Trade");
    // AddSetting gives back the setting it made, and ConvertSetting then fills it from text, so
    // the written values include a typed setting as well as plain strings.
    p->ConvertSetting(p->AddSetting("count", SETTING_INTEGER), "12");
    p->AddWare("a:1:2:3:ID1:4");
    p->AddWareText("44 Ware|Description");
    // Only package 2 takes this path. The entries added below are the same as in package 1, so the
    // two differ in how the values are stored and not in what they say.
    if (which == 2) p->SetValuesCompression(COMPRESS_NONE);

    p->SetIcon(DataEntry(FILETYPE_NONE, "", TextBytes(300, "icon")), "bmp");
    p->AddFile(DataEntry(FILETYPE_SCRIPT, "a.xml", TextBytes(2000)));
    // Random bytes do not shrink under zlib, which is what makes this entry end up stored plain.
    // Its folder is written with a backslash, and the extraction test below expects it as the
    // nested folder t/sub.
    CFile* plain = DataEntry(FILETYPE_TEXT, "random.bin", RandomBytes(5000), "t\\sub");
    plain->SetCreationTime(1234567);
    p->AddFile(plain);
    CFile* shared = DataEntry(FILETYPE_README, "readme.txt", TextBytes(50, "read me "));
    shared->SetShared(true);
    p->AddFile(shared);
    p->AddFile(DataEntry(FILETYPE_MOD, "01.cat", TextBytes(120, "cat")));
    p->AddFile(DataEntry(FILETYPE_EXTRA, "e.txt", TextBytes(10, "e"), "Extras/x"));
    return p;
}

// Writes the package to memory and returns the bytes. A failed write is reported as a test
// failure, but the bytes are returned all the same, so callers go on with whatever was written.
Bytes WritePackageBytes(CZepFile& p) {
    bool written = false;
    Bytes out = WriteToMemory(p, &written);
    EXPECT_TRUE(written);
    return out;
}

// Gives a copy of the bytes as they are held, still compressed if the entry is. An entry without
// data gives an empty result, so tests that care about the difference check GetData itself.
Bytes DataOf(const CFile* f) {
    if (!f->GetData()) return {};
    return Bytes(f->GetData(), f->GetData() + f->GetDataSize());
}

// Fields a files line carries, without the data.
void ExpectSameEntry(const CFile* want, const CFile* got) {
    EXPECT_EQ(got->GetFileType(), want->GetFileType());
    EXPECT_EQ(std::string(got->GetName()), std::string(want->GetName()));
    EXPECT_EQ(std::string(got->GetDir()), std::string(want->GetDir()));
    // The stored size and the size before compression are compared separately, since they differ
    // for a compressed entry. A reader that mixed up the two fields would pass only for entries
    // stored plain.
    EXPECT_EQ(got->GetDataSize(), want->GetDataSize());
    EXPECT_EQ(got->GetUncompressedSize(), want->GetUncompressedSize());
    EXPECT_EQ(got->GetCompressionType(), want->GetCompressionType());
    EXPECT_EQ(got->GetShared(), want->GetShared());
    EXPECT_EQ(got->GetCreationTime(), want->GetCreationTime());
}

TEST(ReadRoundTrip, EveryDepthGivesBackWhatWasWritten) {
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        TempDir dir;
        const std::string path = dir / "p.zep";
        std::unique_ptr<CZepFile> original = MakePackage(which);
        ASSERT_TRUE(original->WriteFile(path, nullptr));
        // Kept for the last step of the loop, where the package read from this file is written
        // again and compared with it byte for byte.
        const Bytes written = ReadBytes(path);

        CZepFile header;
        ASSERT_TRUE(header.ReadFile(path, ZEP_READ_HEADER, nullptr));
        EXPECT_FLOAT_EQ(header.GetFileVersion(), 4.0f);
        // The header depth stops before the values section, so the name stays empty even for the
        // packages that have one. The format version is all that is checked from the header
        // itself.
        EXPECT_EQ(std::string(header.GetName()), "");

        CZepFile values;
        ASSERT_TRUE(values.ReadFile(path, ZEP_READ_VALUES, nullptr));
        // CreateValuesLine puts the values into one text, so this single comparison covers the
        // many fields MakePackage sets without asking for each one.
        EXPECT_EQ(std::string(values.CreateValuesLine()),
                  std::string(original->CreateValuesLine()));
        EXPECT_EQ(values.GetFiles()->size(), 0);

        CZepFile lines;
        ASSERT_TRUE(lines.ReadFile(path, ZEP_READ_FILES, nullptr));
        EXPECT_EQ(std::string(lines.GetPackageFilename()), path);
        EXPECT_EQ(lines.GetNumFiles(), original->GetNumFiles());
        ASSERT_EQ(lines.GetFiles()->size(), original->GetFiles()->size());
        for (int i = 0; i < lines.GetFiles()->size(); ++i) {
            ExpectSameEntry(original->GetFiles()->Get(i), lines.GetFiles()->Get(i));
            // At this depth an entry knows its sizes and names but holds no bytes; they are loaded
            // on demand or by an extraction.
            EXPECT_EQ(lines.GetFiles()->Get(i)->GetData(), nullptr);
        }
        // Compared as two booleans because package 0 has no icon. Its icon must stay absent after
        // reading, and for the other two it must be present.
        ASSERT_EQ(lines.GetIcon() != nullptr, original->GetIcon() != nullptr);
        EXPECT_EQ(std::string(lines.GetIconExt()), std::string(original->GetIconExt()));

        CZepFile all;
        ASSERT_TRUE(all.ReadFile(path, ZEP_READ_ALL, nullptr));
        for (int i = 0; i < all.GetFiles()->size(); ++i)
            EXPECT_EQ(DataOf(all.GetFiles()->Get(i)), DataOf(original->GetFiles()->Get(i)));
        if (original->GetIcon()) {
            EXPECT_EQ(DataOf(all.GetIcon()), DataOf(original->GetIcon()));
        }
        // Written again, the package read back gives the very same bytes.
        EXPECT_EQ(WritePackageBytes(all), written);
    }
}

TEST(ReadDepth, HeaderOnlyAndValuesOnlyLeaveTheRestAlone) {
    TempDir dir;
    const std::string path = dir / "p.zep";
    ASSERT_TRUE(MakePackage(1)->WriteFile(path, nullptr));

    // One object takes both reads in turn, after being given a name and an entry of its own, so
    // that whatever a read leaves alone can be told from what it replaces.
    CZepFile p;
    p.SetName("Kept");
    p.AddFile(DataEntry(FILETYPE_MAP, "m.xml", B("map")));
    ASSERT_TRUE(p.ReadFile(path, ZEP_READ_HEADER, nullptr));
    EXPECT_EQ(std::string(p.GetName()), "Kept");
    ASSERT_TRUE(p.ReadFile(path, ZEP_READ_VALUES, nullptr));
    EXPECT_EQ(std::string(p.GetName()), "Round Trip");
    // Reading the values replaced the name but did not touch the list of entries: the map file
    // added above is still the only one.
    ASSERT_EQ(p.GetFiles()->size(), 1);
    EXPECT_EQ(std::string(p.GetFiles()->Get(0)->GetName()), "m.xml");
}

TEST(ReadDepth, FilesAndEverythingReplaceTheEntriesHeld) {
    TempDir dir;
    const std::string path = dir / "p.zep";
    std::unique_ptr<CZepFile> original = MakePackage(1);
    ASSERT_TRUE(original->WriteFile(path, nullptr));
    for (int depth : {ZEP_READ_FILES, ZEP_READ_ALL}) {
        SCOPED_TRACE(depth);
        CZepFile p;
        p.AddFile(DataEntry(FILETYPE_MAP, "m.xml", B("map")));
        // This entry has the type and name of the package's first one but other bytes. If old
        // entries were kept or merged, either the count or the data compared below would differ.
        p.AddFile(DataEntry(FILETYPE_SCRIPT, "a.xml", B("older a.xml")));
        ASSERT_TRUE(p.ReadFile(path, depth, nullptr));
        ASSERT_EQ(p.GetFiles()->size(), original->GetFiles()->size());
        for (int i = 0; i < p.GetFiles()->size(); ++i)
            ExpectSameEntry(original->GetFiles()->Get(i), p.GetFiles()->Get(i));
        if (depth == ZEP_READ_ALL) {
            EXPECT_EQ(DataOf(p.GetFiles()->Get(0)), DataOf(original->GetFiles()->Get(0)));
        }
    }
}

// Version 4.00 and older ones are accepted, newer ones are not, and the first word may be in lower
// case. The text nan has its own case because each ordered comparison with a NaN is false: a bare
// test for greater than 4.00 would let it through.
TEST(ReadHeader, VersionsAndMagic) {
    struct Case {
        std::string version;
        bool lowerMagic;
        bool accepted;
    } cases[] = {{"4.01", false, false},
                 {"3.50", false, true},
                 {"4.00", false, true},
                 {"4.00", true, true},
                 {"nan", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version + (c.lowerMagic ? " lower" : ""));
        TempDir dir;
        RawPackage raw;
        raw.version = c.version;
        Bytes bytes = raw.Build();
        // The nine bytes changed are the letters of ZEPBrenik at the front of the file; the rest
        // of the header line stays as built.
        if (c.lowerMagic)
            for (int i = 0; i < 9; ++i) bytes[i] = static_cast<unsigned char>(tolower(bytes[i]));
        ASSERT_TRUE(WriteBytes(dir / "p.zep", bytes));
        CZepFile p;
        EXPECT_EQ(p.ReadFile(dir / "p.zep", ZEP_READ_ALL, nullptr), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(std::string(p.GetName()), "Raw");
        }
    }
}

TEST(ReadSections, PlainAndCompressedBlocksInEveryCombination) {
    const Bytes data = TextBytes(700);
    const Bytes stored = Zlib(data);
    // Bit 0 of the mask compresses the values section and bit 1 the files section. Mask 2, for
    // example, gives plain values followed by compressed file lines, so the four rounds cover each
    // combination.
    for (int mask = 0; mask < 4; ++mask) {
        SCOPED_TRACE(mask);
        TempDir dir;
        RawPackage raw;
        raw.valuesCompressed = mask & 1;
        raw.filesCompressed = mask & 2;
        raw.files = FileLine("Script", stored.size(), data.size(), 1, "s.xml", "addon");
        raw.blocks = {stored};
        ASSERT_TRUE(WriteBytes(dir / "p.zep", raw.Build()));
        CZepFile p;
        ASSERT_TRUE(p.ReadFile(dir / "p.zep", ZEP_READ_ALL, nullptr));
        EXPECT_EQ(std::string(p.GetAuthor()), "Me");
        ASSERT_EQ(p.GetFiles()->size(), 1);
        EXPECT_EQ(std::string(p.GetFiles()->Get(0)->GetDir()), "addon");
        // Reading everything loads the block but does not inflate it: the entry holds the zlib
        // bytes exactly as stored, not the 700 bytes they came from.
        EXPECT_EQ(DataOf(p.GetFiles()->Get(0)), stored);
    }
}

TEST(ReadSections, DamagedValuesBlockIsSkipped) {
    TempDir dir;
    RawPackage raw;
    raw.valuesCompressed = false;
    // The header line begins with ZEPBrenik;4.00; which is 9 + 1 + 4 + 1 = 15 characters, so index
    // 15 is the first character after it, the field that says how the values block is stored.
    Bytes bytes = raw.Build();
    // Say the plain values block is a zlib stream: it does not inflate and is skipped.
    bytes[15] = '1';
    ASSERT_TRUE(WriteBytes(dir / "p.zep", bytes));
    CZepFile p;
    EXPECT_TRUE(p.ReadFile(dir / "p.zep", ZEP_READ_ALL, nullptr));
    EXPECT_EQ(std::string(p.GetName()), "");
}

TEST(ReadSections, LinesAreSplitAtRunsOfLineFeeds) {
    CZepFile p;
    // Covers a run at the start, one in the middle, and a last line without a line feed. None of
    // the runs may count as an empty line, and the unfinished last line must still be read.
    p.ReadValues("\n\nName: A\n\n\nAuthor: B");
    EXPECT_EQ(std::string(p.GetName()), "A");
    EXPECT_EQ(std::string(p.GetAuthor()), "B");
    p.ReadFiles("Script:8:4:0:0:0:a\n\n\nText:8:4:0:0:0:b\n");
    EXPECT_EQ(p.GetFiles()->size(), 2);
}

TEST(ReadCount, MismatchWithNumFilesIsError7) {
    TempDir dir;
    RawPackage raw;
    // The icon line counts towards the number in the FileHeader line although the icon is not kept
    // in the list of files. Here that makes three lines against a stated 2, and with 3 stated the
    // same package reads.
    raw.files = "Icon:8:4:0:bmp\n" + FileLine("Script", 4, 4, 0, "a.xml") +
                FileLine("Text", 4, 4, 0, "b.txt");
    raw.numFiles = 2;
    raw.blocks = {B("icon"), B("aaaa"), B("bbbb")};
    ASSERT_TRUE(WriteBytes(dir / "p.zep", raw.Build()));
    CZepFile p;
    EXPECT_FALSE(p.ReadFile(dir / "p.zep", ZEP_READ_ALL, nullptr));
    EXPECT_EQ(p.GetLastError(), ZEPERR_NUMFILES);
    // The count is compared after the lines were parsed, so the two entries remain in the object.
    // The package file name stays empty, which marks that the read did not succeed.
    EXPECT_EQ(p.GetFiles()->size(), 2);
    EXPECT_EQ(std::string(p.GetPackageFilename()), "");

    // The next read starts with a clean error code.
    raw.numFiles = 3;
    ASSERT_TRUE(WriteBytes(dir / "p.zep", raw.Build()));
    CZepFile q;
    // Sets an old error code by hand, so that the zero checked below can only come from the read
    // having cleared it.
    q.SetLastError(ZEPERR_NUMFILES);
    EXPECT_TRUE(q.ReadFile(dir / "p.zep", ZEP_READ_ALL, nullptr));
    EXPECT_EQ(q.GetLastError(), 0);
}

TEST(ReadOnDemand, LoadsTheRightBlockAndKeepsLoadedData) {
    TempDir dir;
    const std::string path = dir / "p.zep";
    std::unique_ptr<CZepFile> original = MakePackage(1);
    ASSERT_TRUE(original->WriteFile(path, nullptr));

    CZepFile p;
    ASSERT_TRUE(p.ReadFile(path, ZEP_READ_FILES, nullptr));
    // The second entry is asked for first, so the reader has to skip the icon's and the first
    // entry's blocks to reach the right bytes.
    CFile* second = p.GetFiles()->Get(1);
    ASSERT_TRUE(p.ReadFileToMemory(second));
    EXPECT_EQ(DataOf(second), DataOf(original->GetFiles()->Get(1)));
    EXPECT_EQ(p.GetFiles()->Get(0)->GetData(), nullptr);

    // Data already held needs no file.
    ASSERT_EQ(remove(path.c_str()), 0);
    EXPECT_TRUE(p.ReadFileToMemory(second));
    // The first entry was not loaded before the file was removed, so this has to open the file and
    // fails. A null entry is refused as well.
    EXPECT_FALSE(p.ReadFileToMemory(p.GetFiles()->Get(0)));
    EXPECT_FALSE(p.ReadFileToMemory(nullptr));

    CFile stranger;
    CZepFile q;
    // The file is put back because q has to read it and load blocks from it; the removal above was
    // only for p.
    ASSERT_TRUE(original->WriteFile(path, nullptr));
    ASSERT_TRUE(q.ReadFile(path, ZEP_READ_FILES, nullptr));
    // An entry that is not in this package's list has no block in its file, so the request is
    // refused even though the file is there and readable.
    EXPECT_FALSE(q.ReadFileToMemory(&stranger));

    // Everything at once: the icon and the entries that were still without data.
    q.ReadAllFilesToMemory();
    EXPECT_EQ(DataOf(q.GetIcon()), DataOf(original->GetIcon()));
    for (int i = 0; i < q.GetFiles()->size(); ++i)
        EXPECT_EQ(DataOf(q.GetFiles()->Get(i)), DataOf(original->GetFiles()->Get(i)));
    EXPECT_TRUE(q.UncompressAllFiles(nullptr));
    // The script is held inflated now, so its data is the original text and its compression type
    // has changed to plain. Before the call it held the zlib bytes compared above.
    EXPECT_EQ(DataOf(q.GetFiles()->Get(0)), TextBytes(2000));
    EXPECT_EQ(q.GetFiles()->Get(0)->GetCompressionType(), COMPRESS_NONE);
}

TEST(ReadOnDemand, BlocksAreFoundWhereTheFileHasThemWhateverChangedSince) {
    TempDir dir;
    const std::string path = dir / "p.zep";
    std::unique_ptr<CZepFile> original = MakePackage(1);
    ASSERT_TRUE(original->WriteFile(path, nullptr));

    CZepFile p;
    ASSERT_TRUE(p.ReadFile(path, ZEP_READ_FILES, nullptr));
    // Uncompressing the first entry changes its size; the blocks after it stay found.
    CFile* first = p.GetFiles()->Get(0);
    ASSERT_TRUE(p.ReadFileToMemory(first));
    ASSERT_TRUE(first->UncompressData(nullptr));
    // Drops the data and then gives the entry an invented size. If the place of a later block were
    // worked out by adding up the entries' current sizes, the third entry would be read from the
    // wrong place.
    first->DeleteData();
    first->SetDataSize(12345);
    CFile* third = p.GetFiles()->Get(2);
    ASSERT_TRUE(p.ReadFileToMemory(third));
    EXPECT_EQ(DataOf(third), DataOf(original->GetFiles()->Get(2)));

    // An entry added after reading has no block in the file: nothing is loaded for it,
    // least of all another entry's bytes.
    CFile* added = new CFile;
    added->SetFileType(FILETYPE_SCRIPT);
    added->SetName("late.xml");
    // A size without data makes this look just like an entry read from a list whose block has not
    // been loaded yet, so only the missing block can tell the two apart.
    added->SetDataSize(10);
    p.AddFile(added);
    EXPECT_FALSE(p.ReadFileToMemory(added));
    EXPECT_EQ(added->GetData(), nullptr);
}

TEST(ReadOnDemand, WithoutAPackageFileNothingLoads) {
    CZepFile p;
    // The entry goes straight into the list and states ten bytes, but this package was never read
    // from a file, so there is no place to load them from. Loading and extracting must fail
    // without making any data up.
    p.GetFiles()->push_back(new CFile);
    p.GetFiles()->Get(0)->SetDataSize(10);
    EXPECT_FALSE(p.ReadFileToMemory(p.GetFiles()->Get(0)));
    p.ReadAllFilesToMemory();
    EXPECT_EQ(p.GetFiles()->Get(0)->GetData(), nullptr);
    EXPECT_FALSE(p.ExtractAll("/nonexistent", true, nullptr));
}

TEST(Extract, OneEntryByIndexWithAndWithoutGameFolder) {
    TempDir dir;
    const std::string path = dir / "p.zep";
    ASSERT_TRUE(MakePackage(1)->WriteFile(path, nullptr));
    CZepFile p;
    ASSERT_TRUE(p.ReadFile(path, ZEP_READ_FILES, nullptr));
    const int n = p.GetFiles()->size();
    // The valid indexes run from 0 to n - 1, so -1 and n are the nearest values outside them on
    // either side.
    EXPECT_FALSE(p.ExtractFile(-1, dir / "out", true, nullptr));
    EXPECT_FALSE(p.ExtractFile(n, dir / "out", true, nullptr));

    // With the game folder, the type decides where the file goes, here Scripts. Without it only
    // the bare name is used: random.bin lands directly in flat although its entry has the folder
    // t\sub.
    ASSERT_TRUE(p.ExtractFile(0, dir / "out", true, nullptr));
    EXPECT_EQ(ReadBytes(dir / "out/Scripts/a.xml"), TextBytes(2000));
    ASSERT_TRUE(p.ExtractFile(1, dir / "flat", false, nullptr));
    EXPECT_EQ(ReadBytes(dir / "flat/random.bin"), RandomBytes(5000));
    // The entry itself stays as stored.
    EXPECT_EQ(p.GetFiles()->Get(0)->GetCompressionType(), COMPRESS_ZLIB);
}

TEST(Extract, AllAfterTheFirstEntryWasLoaded) {
    TempDir dir;
    const std::string path = dir / "p.zep";
    ASSERT_TRUE(MakePackage(1)->WriteFile(path, nullptr));
    CZepFile p;
    ASSERT_TRUE(p.ReadFile(path, ZEP_READ_FILES, nullptr));
    // Leaves the package with one entry in memory and the others still on disk, so the extraction
    // has to use both sources and remember which data it loaded itself.
    ASSERT_TRUE(p.ReadFileToMemory(p.GetFiles()->Get(0)));

    ASSERT_TRUE(p.ExtractAll(dir / "out", true, nullptr));
    // The places show how type and folder combine. Scripts go below Scripts, a readme below Readme
    // and the package's name, and the text entry goes by its own folder, whose backslash separates
    // two levels. The mod and the extra entry keep their own places below the target.
    const std::pair<const char*, Bytes> written[] = {
        {"out/Scripts/a.xml", TextBytes(2000)},
        {"out/t/sub/random.bin", RandomBytes(5000)},
        {"out/Readme/Round Trip/readme.txt", TextBytes(50, "read me ")},
        {"out/01.cat", TextBytes(120, "cat")},
        {"out/Extras/x/e.txt", TextBytes(10, "e")},
    };
    for (const auto& [file, bytes] : written) EXPECT_EQ(ReadBytes(dir / file), bytes) << file;

    // The entry loaded before keeps its data; the ones loaded by the extraction let go of
    // theirs but can still be found and loaded again.
    EXPECT_NE(p.GetFiles()->Get(0)->GetData(), nullptr);
    CFile* second = p.GetFiles()->Get(1);
    EXPECT_EQ(second->GetData(), nullptr);
    EXPECT_GT(second->GetDataSize(), 0);
    ASSERT_TRUE(p.ExtractFile(second, dir / "again", false, nullptr));
    EXPECT_EQ(ReadBytes(dir / "again/random.bin"), RandomBytes(5000));
}

// A package that carries an archive and also an entry that goes into it: the archive is
// in place before the entry is added, and the entry is there afterwards with the
// archive's own.
TEST(Extract, AllAddsToAnArchiveThePackageCarries) {
    TempDir dir;
    {
        // Makes a small archive on disk, the pair 01.cat and 01.dat holding own.bin. The inner
        // block ends the archive object's life before the two files are read back as package
        // entries.
        CCatFile made;
        Bytes own = B("own bytes");
        ASSERT_TRUE(made.AddData(dir / "01", own.data(), own.size(), "own.bin", false, true));
    }
    CZepFile p;
    p.SetName("Carries An Archive");
    // A files line splits at ':', so the archive place comes in through $scriptauthor.
    p.SetAuthor("01.cat::extras");
    p.AddFile(DataEntry(FILETYPE_MOD, "01.cat", ReadBytes(dir / "01.cat")));
    p.AddFile(DataEntry(FILETYPE_MOD, "01.dat", ReadBytes(dir / "01.dat")));
    // The folder $scriptauthor is replaced by the author when the entry is extracted. The author
    // set above is 01.cat::extras, so added.bin goes into the archive 01.cat under the name
    // extras/added.bin.
    p.AddFile(DataEntry(FILETYPE_EXTRA, "added.bin", B("added bytes"), "$scriptauthor"));
    ASSERT_TRUE(p.WriteFile(dir / "p.zep", nullptr));

    CZepFile read;
    ASSERT_TRUE(read.ReadFile(dir / "p.zep", ZEP_READ_FILES, nullptr));
    ASSERT_TRUE(read.ExtractAll(dir / "out", true, nullptr)) << read.GetLastErrorMessage();
    CCatFile cat;
    ASSERT_EQ(cat.Open(dir / "out/01", CATREAD_INDEX, false), CATERR_NONE);
    std::vector<std::string> names;
    for (CListNode<SInCatFile>* n = cat.GetFiles()->Front(); n; n = n->next)
        names.push_back(n->data->FileName);
    // The order matters: the archive's own file stands first and the added one after it. Had the
    // entry been handled before the archive was in place, own.bin would be missing or the order
    // would differ.
    EXPECT_EQ(names, (std::vector<std::string>{"own.bin", "extras/added.bin"}));
    for (const auto& [name, bytes] : {std::pair<const char*, const char*>{"own.bin", "own bytes"},
                                      {"extras/added.bin", "added bytes"}}) {
        std::uint64_t size = 0;
        // ReadData hands over an array that the caller has to delete; the unique_ptr takes it at
        // once, so the assertion below can leave the test without losing it.
        std::unique_ptr<unsigned char[]> data(cat.ReadData(String(name), &size));
        ASSERT_NE(data, nullptr) << name;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), size), bytes);
    }
}

// A package of three plain entries whose second one claims zlib data it does not hold.
bool WriteWithDamagedSecond(const std::string& path, const char* lastType, const char* lastName) {
    RawPackage raw;
    // The middle entry is marked as zlib data and states 100 bytes before compression, but its
    // block is the five characters notzl. The entries on either side are plain, so they can be
    // extracted whatever happens to it.
    raw.files = FileLine("Script", 4, 4, 0, "good.xml") + FileLine("Script", 5, 100, 1, "bad.xml") +
                FileLine(lastType, 4, 4, 0, lastName);
    raw.blocks = {B("good"), B("notzl"), B("late")};
    return WriteBytes(path, raw.Build());
}

TEST(Extract, UndecodableEntryStopsExtractAll) {
    TempDir dir;
    ASSERT_TRUE(WriteWithDamagedSecond(dir / "p.zep", "Script", "later.xml"));
    CZepFile p;
    ASSERT_TRUE(p.ReadFile(dir / "p.zep", ZEP_READ_FILES, nullptr));
    EXPECT_FALSE(p.ExtractAll(dir / "out", false, nullptr));
    // Entries are written in list order and the extraction ends at the first failure: the file
    // before the damaged one is there, and the one after it is not.
    EXPECT_EQ(ReadBytes(dir / "out/good.xml"), B("good"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out/later.xml"));
    EXPECT_FALSE(p.UncompressAllFiles(nullptr));
}

// Chosen entries, in the order asked for, past a damaged one; without the game's folders
// nothing but the files appears in the target.
TEST(Extract, ChosenEntriesGoOnPastAFailureInTheirOrder) {
    TempDir dir;
    ASSERT_TRUE(WriteWithDamagedSecond(dir / "p.zep", "Readme", "later.txt"));
    CZepFile p;
    ASSERT_TRUE(p.ReadFile(dir / "p.zep", ZEP_READ_FILES, nullptr));
    ASSERT_EQ(p.GetFiles()->size(), 3);
    // The three entries are asked for from last to first, so an extraction that followed the
    // package's own order would be noticed in what the callback hears.
    const std::vector<CFile*> chosen = {p.GetFiles()->Get(2), p.GetFiles()->Get(1),
                                        p.GetFiles()->Get(0)};
    std::vector<std::pair<std::string, bool>> heard;
    // The return value counts the failures, and the callback is told of each entry in turn with an
    // empty text for success. In contrast to ExtractAll, the entry after the damaged one is still
    // written.
    const int failures =
        p.ExtractFiles(chosen, dir / "out", false, [&](CFile* f, const std::string& failure) {
            heard.emplace_back(f->GetName(), failure.empty());
        });
    EXPECT_EQ(failures, 1);
    const std::vector<std::pair<std::string, bool>> expected = {
        {"later.txt", true}, {"bad.xml", false}, {"good.xml", true}};
    EXPECT_EQ(heard, expected);
    std::vector<std::string> names;
    // The iterator does not go into subfolders, so a Readme folder would show up as a name of its
    // own. The last entry has that type to prove that no such folder is made.
    for (const auto& e : std::filesystem::directory_iterator(dir / "out"))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"good.xml", "later.txt"}));
    EXPECT_EQ(ReadBytes(dir / "out/later.txt"), B("late"));
    // Blocks loaded for the extraction are let go again.
    for (CFile* f : chosen) EXPECT_EQ(f->GetData(), nullptr);
}

TEST(Extract, EveryThreadCountWritesTheSameAndStopsAtTheSameEntry) {
    // Hundreds of zlib entries, one whose recorded size is larger than its data (it
    // decodes), one whose recorded size is too small (it fails, naming its block), and
    // entries after it that are never written.
    TempDir dir;
    RawPackage raw;
    std::vector<std::pair<std::string, Bytes>> good;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "e" + std::to_string(i) + ".txt";
        // Each third entry holds random bytes and the others repeating text, so stored size and
        // work differ from one block to the next and threads are likely to finish out of order.
        // The index also serves as the seed, so the content is the same on each run.
        Bytes plain = i % 3 ? TextBytes(100 + 97 * i, "line " + std::to_string(i) + "\n")
                            : RandomBytes(50 + i, i);
        const Bytes packed = Zlib(plain);
        // Entry 150 claims twice its size.
        const size_t before = i == 150 ? 2 * plain.size() : plain.size();
        raw.files += FileLine("Script", packed.size(), before, 1, name);
        raw.blocks.push_back(packed);
        good.emplace_back(name, plain);
    }
    // This stream decodes to 4000 bytes while its line states 3000, so it does not fit its stated
    // size and fails. It is block 301 because the 300 entries above come first and blocks are
    // counted from 1.
    const Bytes liar = Zlib(TextBytes(4000));
    raw.files += FileLine("Script", liar.size(), 3000, 1, "short.xml");
    raw.blocks.push_back(liar);
    raw.files += FileLine("Script", 4, 4, 0, "later.xml");
    raw.blocks.push_back(B("late"));
    ASSERT_TRUE(WriteBytes(dir / "p.zep", raw.Build()));

    for (const char* threads : {"1", "2", "8"}) {
        SCOPED_TRACE(threads);
        // The environment variable sets the number of threads for this round. Each round writes to
        // a folder of its own, so files of an earlier round cannot hide a missing one.
        zeptest::SetEnv("ZEP_THREADS", threads);
        CZepFile p;
        ASSERT_TRUE(p.ReadFile(dir / "p.zep", ZEP_READ_FILES, nullptr));
        const std::string out = dir / (std::string("out") + threads);
        EXPECT_FALSE(p.ExtractAll(out, false, nullptr));
        // With several threads later blocks may be worked on early, but the failure reported must
        // be the first in list order, so the message is the same for each thread count.
        EXPECT_EQ(p.GetLastErrorMessage(),
                  "data block 301 (Scripts/short.xml): zlib stream damaged");
        for (const auto& [name, bytes] : good)
            EXPECT_EQ(ReadBytes(out + "/" + name), bytes) << name;
        EXPECT_FALSE(std::filesystem::exists(out + "/short.xml"));
        EXPECT_FALSE(std::filesystem::exists(out + "/later.xml"));
        // Blocks loaded ahead of the failure were let go again.
        for (CListNode<CFile>* node = p.GetFiles()->Front(); node; node = node->next)
            EXPECT_EQ(node->data->GetData(), nullptr);
    }
    // Removes the variable again, so that later tests in this process run with the default number
    // of threads.
    zeptest::SetEnv("ZEP_THREADS", nullptr);
}

TEST(Extract, CheckNotesTheSameProblemsInTheSameOrderForEveryThreadCount) {
    // Damage spread over hundreds of blocks: lying sizes, a damaged stream, a length in
    // front that disagrees, an unsafe place, and a last block the file does not hold.
    TempDir dir;
    RawPackage raw;
    for (int i = 0; i < 300; ++i) {
        // Entry 120 gets a name that leads up one level. Below the folder for scripts it becomes
        // Scripts/../up.txt, which the check refuses as a place although the block itself is in
        // order.
        const std::string name = i == 120 ? "../up.txt" : "e" + std::to_string(i) + ".txt";
        const Bytes plain = TextBytes(200 + 31 * i, "text " + std::to_string(i) + "\n");
        Bytes packed = Zlib(plain);
        if (i == 200) packed[packed.size() / 2] ^= 0x55;
        size_t before = plain.size();
        // Entry 10 holds 200 + 31 * 10 = 510 bytes and states 517, so it decodes and the check can
        // name both sizes. Entry 150 states seven bytes too few; its stream does not fit, so it is
        // reported as damaged instead.
        if (i == 10) before += 7;
        if (i == 150) before -= 7;
        raw.files += FileLine("Script", packed.size(), before, 1, name);
        raw.blocks.push_back(packed);
    }
    raw.files += FileLine("Script", 1000, 1000, 0, "missing.xml");
    Bytes bytes = raw.Build();
    ASSERT_TRUE(WriteBytes(dir / "p.zep", bytes));

    // Filled by the first round, which uses one thread. The later rounds must give the very same
    // list, in content and in order.
    std::vector<std::string> serial;
    for (const char* threads : {"1", "2", "8"}) {
        SCOPED_TRACE(threads);
        zeptest::SetEnv("ZEP_THREADS", threads);
        CZepFile p;
        std::vector<std::string> problems;
        EXPECT_FALSE(p.CheckPackage(dir / "p.zep", &problems, nullptr));
        if (serial.empty()) {
            serial = problems;
            // Each in block order, the block the file does not hold last.
            const char* expected[] = {
                "data block 11 (Scripts/e10.txt): decodes to 510 bytes, 517 stated",
                "files section, line 121: its place 'Scripts/../up.txt' leads outside",
                "data block 151 (Scripts/e150.txt): zlib stream damaged",
                "data block 201 (Scripts/e200.txt): zlib stream damaged",
                "files section, line 301: data size 1000 is more than the 0 bytes left"};
            // The expected texts are looked for as a subsequence, because other problems may stand
            // between them: each block here also has a length in front that disagrees with its
            // line. The position only moves forward, which checks the order as well.
            size_t at = 0;
            for (const char* text : expected) {
                while (at < serial.size() && serial[at].find(text) == std::string::npos) ++at;
                EXPECT_LT(at, serial.size()) << text;
            }
            // The last text found must also be the last problem noted, so nothing may follow the
            // entry whose block is missing.
            EXPECT_EQ(at + 1, serial.size());
        }
        EXPECT_EQ(problems, serial);
    }
    zeptest::SetEnv("ZEP_THREADS", nullptr);
}

TEST(AddFromDisk, MissingPathsAndRealFiles) {
    TempDir dir;
    CZepFile p;
    // The two ways of adding differ when the file is missing. AppendFile returns null and leaves
    // the list alone, while AddFileNow returns false but still leaves an entry without data.
    EXPECT_EQ(p.AppendFile(dir / "missing.xml", FILETYPE_SCRIPT, "", nullptr), nullptr);
    EXPECT_EQ(p.GetFiles()->size(), 0);

    EXPECT_FALSE(p.AddFileNow(dir / "missing.xml", "", FILETYPE_SCRIPT, nullptr));
    ASSERT_EQ(p.GetFiles()->size(), 1);
    EXPECT_EQ(p.GetFiles()->Get(0)->GetData(), nullptr);

    ASSERT_TRUE(WriteBytes(dir / "real.xml", TextBytes(3000)));
    CFile* entry = p.AppendFile(dir / "real.xml", FILETYPE_SCRIPT, "addon", nullptr);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetCompressionType(), COMPRESS_ZLIB);
    EXPECT_EQ(entry->GetUncompressedSize(), 3000);
    EXPECT_TRUE(p.AddFileNow(dir / "real.xml", "other", FILETYPE_TEXT, nullptr));
    // The three are the entry without data, the script and the text file. The last two share a
    // name but differ in type and folder, so neither replaced the other.
    EXPECT_EQ(p.GetFiles()->size(), 3);

    // A file that cannot be read leaves the entry it would have replaced as it was.
    ASSERT_TRUE(std::filesystem::remove(dir / "real.xml"));
    EXPECT_EQ(p.AppendFile(dir / "real.xml", FILETYPE_SCRIPT, "addon", nullptr), nullptr);
    ASSERT_EQ(p.GetFiles()->size(), 3);
    // The same address is expected, so the old entry must not even have been replaced by an equal
    // one. The new file has to be read before the old entry is given up.
    EXPECT_EQ(p.FindFile("real.xml", FILETYPE_SCRIPT, "addon"), entry);
    EXPECT_EQ(entry->GetUncompressedSize(), 3000);
    EXPECT_NE(entry->GetData(), nullptr);
}

// ---------------------------------------------------------------------------
// Hostile files

TEST(HostileNames, ExtractionNeverWritesOutsideTheChosenFolder) {
    // The two flags differ for the cases where only the folder leads away: extracting without the
    // game folder ignores the entry's folder and uses the bare name, so those succeed there.
    struct Case {
        std::string name;
        std::string dir;
        bool refusedWithGameFolder;
        bool refusedFlat;
    } cases[] = {
        {"../x.xml", "", true, true},
        // Below the game folder an absolute name leaves an empty part ("Scripts//..."):
        // no place either.
        {"@ABS@/abs.xml", "", true, true},
        {"a\\..\\..\\x.xml", "", true, true},
        {"x.xml", "..", true, false},
        {"x.xml", "../../up", true, false},
        {"x.xml", "@ABS@", true, false},
    };
    for (Case c : cases) {
        TempDir root;
        // Puts the path of this round's own folder in place of the marker. An absolute name that
        // got through would therefore land inside root, where the search below finds it, and not
        // elsewhere on the machine. The loop copies each case because the text is changed here.
        for (std::string* s : {&c.name, &c.dir}) ReplaceAbs(s, root.path());
        SCOPED_TRACE(c.name + " in " + c.dir);
        RawPackage raw;
        raw.files = FileLine("Script", 4, 4, 0, c.name, c.dir);
        raw.blocks = {B("evil")};
        ASSERT_TRUE(WriteBytes(root / "p.zep", raw.Build()));
        // The target lies three levels below root, so that names climbing one or two levels still
        // end up inside root and are seen by the search at the end.
        const std::string out = root / "a/b/out";
        std::filesystem::create_directories(out);

        for (bool withGameFolder : {true, false}) {
            const bool refused = withGameFolder ? c.refusedWithGameFolder : c.refusedFlat;
            CZepFile p;
            ASSERT_TRUE(p.ReadFile(root / "p.zep", ZEP_READ_FILES, nullptr));
            EXPECT_EQ(p.ExtractFile(0, out, withGameFolder, nullptr), !refused);
            EXPECT_EQ(p.ExtractAll(out, withGameFolder, nullptr), !refused);
            // Looks at all files below root after both extractions: besides the package itself,
            // only files inside the target folder are allowed, whether the extraction was refused
            // or not.
            for (const std::string& f : root.Files())
                EXPECT_TRUE(f == "p.zep" || f.rfind("a/b/out/", 0) == 0) << f;
        }
    }
}

// Archive targets ("archive::name") cannot come from a files line (":" separates its
// fields), but an entry renamed in memory can carry them: both parts are checked, by
// ExtractFile and by ExtractAll alike.
TEST(HostileNames, ArchiveTargetsMustBeSafeInBothParts) {
    // The cases lead away in the part inside the archive, in the path of the archive itself, or
    // leave one of the two parts empty, as in ::s and y.cat::. With the game folder the entry's
    // folder carries the target, without it the name does.
    struct Case {
        std::string name;
        std::string dir;
        bool withGameFolder;
    } cases[] = {
        {"x.xml", "x.cat::../../y", true},
        {"x.xml", "../x.cat::s", true},
        {"y.cat::/abs.xml", "", false},
        {"y.cat::..\\..\\z.xml", "", false},
        {"x.xml", "::s", true},
        {"y.cat::", "", false},
        {"y.cat::../z.xml", "", false},
    };
    TempDir source;
    CZepFile original;
    original.AddFile(DataEntry(FILETYPE_SCRIPT, "x.xml", B("evil")));
    ASSERT_TRUE(original.WriteFile(source / "p.zep", nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " in " + c.dir);
        TempDir root;
        const std::string out = root / "a/b/out";
        CZepFile p;
        // Everything is read before the entry is renamed, so its data is in memory and the refusal
        // cannot come from a block that was not found.
        ASSERT_TRUE(p.ReadFile(source / "p.zep", ZEP_READ_ALL, nullptr));
        CFile* entry = p.GetFiles()->Get(0);
        ASSERT_NE(entry, nullptr);
        entry->SetName(c.name);
        entry->SetDir(c.dir);
        EXPECT_FALSE(p.ExtractFile(0, out, c.withGameFolder, nullptr));
        EXPECT_NE(p.GetLastErrorMessage().find("leads outside"), std::string::npos)
            << p.GetLastErrorMessage();
        EXPECT_FALSE(p.ExtractAll(out, c.withGameFolder, nullptr));
        EXPECT_NE(p.GetLastErrorMessage().find("leads outside"), std::string::npos)
            << p.GetLastErrorMessage();
        // Refusal has to come before anything is written: not even an empty archive may be left
        // below root.
        EXPECT_TRUE(root.Files().empty()) << ::testing::PrintToString(root.Files());
    }
}

// A small package: icon, a compressed script and a stored (incompressible) text.
Bytes SmallPackage(std::vector<Bytes>* contents) {
    CZepFile p;
    p.SetName("Small");
    p.SetIcon(DataEntry(FILETYPE_NONE, "", TextBytes(40, "ic")), "bmp");
    p.AddFile(DataEntry(FILETYPE_SCRIPT, "a.xml", TextBytes(300)));
    // Random bytes are stored plain, and this entry comes last. Each shorter copy of the file
    // therefore lacks at least its final byte, which is why the cut test can expect b.bin never to
    // appear.
    p.AddFile(DataEntry(FILETYPE_TEXT, "b.bin", RandomBytes(1200)));
    *contents = {TextBytes(300), RandomBytes(1200)};
    return WritePackageBytes(p);
}

TEST(HostileTruncation, EveryCutIsAFailureAndNoUnreadBytesAreHandedOut) {
    std::vector<Bytes> contents;
    const Bytes full = SmallPackage(&contents);
    // The uncut package, read completely, serves as the reference for the data any cut copy may
    // hold.
    CZepFile whole;
    TempDir dir;
    const std::string path = dir / "p.zep";
    ASSERT_TRUE(WriteBytes(path, full));
    ASSERT_TRUE(whole.ReadFile(path, ZEP_READ_ALL, nullptr));

    // Every cut, except under Windows: there each file open and extraction costs far more
    // (the loop ran past the test timeout under Wine), so there every eighth cut and the
    // last one are taken: the header, the lines and every data block are still cut.
    const size_t step = zeptest::kWindows ? 8 : 1;
    std::vector<size_t> cuts;
    for (size_t cut = 0; cut < full.size(); cut += step) cuts.push_back(cut);
    // With a step of eight the last position may be passed over. The cut that lacks only one byte
    // is added then, since it is the one most easily taken for a whole file.
    if (cuts.back() != full.size() - 1) cuts.push_back(full.size() - 1);
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        ASSERT_TRUE(WriteBytes(path, Bytes(full.begin(), full.begin() + cut)));
        // Whatever data an entry holds is the data of the whole file.
        auto expectWholeData = [&whole](CZepFile& p) {
            for (int i = 0; i < p.GetFiles()->size(); ++i) {
                const CFile* f = p.GetFiles()->Get(i);
                // An entry without data is fine in a cut file; an entry with data must have all of
                // it. A buffer filled only in part would differ from the reference.
                if (f->GetData()) {
                    EXPECT_EQ(DataOf(f), DataOf(whole.GetFiles()->Get(i)));
                }
            }
        };
        CZepFile all;
        EXPECT_FALSE(all.ReadFile(path, ZEP_READ_ALL, nullptr));
        EXPECT_FALSE(all.GetLastErrorMessage().empty());
        expectWholeData(all);
        CZepFile checked;
        EXPECT_FALSE(checked.CheckPackage(path, nullptr, nullptr));

        CZepFile lines;
        // Short cuts fail here already because the lines are not complete. Once the cut lies
        // behind them the list reads, and the rest of the round tries the data blocks.
        if (!lines.ReadFile(path, ZEP_READ_FILES, nullptr)) continue;
        // There is no result to check: the entries whose blocks are whole get their data, the
        // others must stay without.
        lines.ReadAllFilesToMemory();
        expectWholeData(lines);
        CZepFile extract;
        ASSERT_TRUE(extract.ReadFile(path, ZEP_READ_FILES, nullptr));
        const std::string out = dir / ("out" + std::to_string(cut));
        EXPECT_FALSE(extract.ExtractAll(out, false, nullptr));
        // Whether a.xml appears depends on the cut, as its block lies before that of b.bin. If it
        // is there, it must be complete.
        if (std::filesystem::exists(out + "/a.xml")) {
            EXPECT_EQ(ReadBytes(out + "/a.xml"), contents[0]);
        }
        EXPECT_FALSE(std::filesystem::exists(out + "/b.bin"));
        EXPECT_FALSE(extract.ExtractFile(1, out, false, nullptr));
        // Each cut has a folder of its own; removing it keeps the number of files from growing
        // with the number of cuts.
        std::filesystem::remove_all(out);
    }
}

TEST(HostileSizes, LyingSizesFailWithoutHugeAllocations) {
    const Bytes small = TextBytes(600);
    const Bytes stored = Zlib(small);
    struct Case {
        const char* what;
        RawPackage raw;
        bool readsAll;   // ReadFile at ZEP_READ_ALL
        bool readsList;  // ReadFile at ZEP_READ_FILES
    };
    std::vector<Case> cases;
    // Gives each case a fresh, correct package, in which one field is then made to lie, so a
    // failure can be traced to that field alone.
    auto base = [&]() {
        RawPackage raw;
        raw.files = FileLine("Script", stored.size(), small.size(), 1, "a.xml");
        raw.blocks = {stored};
        return raw;
    };
    cases.push_back({"values size beyond the file", base(), false, false});
    cases.back().raw.valuesSizeField = "2000000000";
    cases.push_back({"negative values size", base(), false, false});
    cases.back().raw.valuesSizeField = "-5";
    cases.push_back({"files size beyond the file", base(), false, false});
    cases.back().raw.filesSizeField = "4000000000";
    // A wrong length in front of the values does no harm to a small section: it inflates to what
    // it holds, and the package reads. The measurement below shows that the stated length is not
    // allocated.
    cases.push_back({"values length of 4 GiB", base(), true, true});
    cases.back().raw.valuesLength = 0xFFFFFFFFLL;
    // The sizes in the file lines are not needed to read the list, so this case and the next read
    // as a list and fail only when the block itself is wanted.
    cases.push_back({"data size of 2 GB", base(), false, true});
    cases.back().raw.files = "Script:2000000000:600:1:0:0:a.xml\n";
    cases.push_back({"negative data size", base(), false, true});
    cases.back().raw.files = "Script:-100:600:1:0:0:a.xml\n";
    // The stated size is larger than what the stream decodes to. That is accepted, and the
    // extracted file has its true 600 bytes, but two gigabytes must not be reserved for it.
    cases.push_back({"uncompressed size of 2 GB", base(), true, true});
    cases.back().raw.files = FileLine("Script", stored.size(), 2000000000, 1, "a.xml");

    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "p.zep";
        ASSERT_TRUE(WriteBytes(path, c.raw.Build()));
        // The maximum is cleared for each case, and tracking is on only around the package calls,
        // so that building and writing the test file does not count.
        g_largestRequest = 0;
        g_trackRequests = true;
        CZepFile all;
        const bool readAll = all.ReadFile(path, ZEP_READ_ALL, nullptr);
        CZepFile list;
        const bool readList = list.ReadFile(path, ZEP_READ_FILES, nullptr);
        bool extracted = false;
        if (readList) extracted = list.ExtractAll(dir / "out", false, nullptr);
        g_trackRequests = false;

        EXPECT_EQ(readAll, c.readsAll);
        EXPECT_EQ(readList, c.readsList);
        if (readList) {
            // A list that reads does not yet mean that the blocks can be loaded. Extraction must
            // succeed for just those cases in which reading everything does.
            EXPECT_EQ(extracted, c.readsAll);
            if (extracted) {
                EXPECT_EQ(ReadBytes(dir / "out/a.xml"), small);
            }
        }
#ifndef ZEP_UNDER_ASAN
        // The limit is 64 * 1024 * 1024 = 67108864 bytes, far below the sizes of two gigabytes and
        // more stated above, so reserving memory by a stated size would show.
        EXPECT_LT(g_largestRequest.load(), size_t{64} << 20);
#endif
    }
}

// Section bombs: a small zlib block that inflates to 160 MiB, with stated sizes far from
// that. Reading, listing, checking and extracting stay within a small address-space limit
// (in a child process), because no section inflates past its stated size and no section
// may state more than 64 MiB.
TEST(HostileSizes, SectionBombsStayInBoundedMemory) {
    // A single repeated byte compresses extremely well, so the stored block stays small. The 160
    // MiB it is made from are freed at the end of this statement, before any child starts.
    const Bytes bomb = Zlib(Bytes(size_t{160} << 20, '\n'));
    const Bytes small = TextBytes(600);
    struct Case {
        const char* what;
        bool inValues;
        long long stated;
    };
    // The stated sizes cover three situations: far above the actual size, just above the 64 MiB a
    // section may state, and far below what the block inflates to. The last shows that inflating
    // ends at the stated size.
    const Case cases[] = {
        {"values stating 4 GiB", true, 0xFFFFFFFFLL}, {"values stating 65 MiB", true, 65LL << 20},
        {"values stating 1 MiB", true, 1LL << 20},    {"files stating 4 GiB", false, 0xFFFFFFFFLL},
        {"files stating 1 MiB", false, 1LL << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        RawPackage raw;
        raw.files = FileLine("Script", Zlib(small).size(), small.size(), 1, "a.xml");
        raw.blocks = {Zlib(small)};
        // The compressed bomb takes the place of one section only and the other stays correct. The
        // file entry is valid in each case, so any problem found comes from that section.
        if (c.inValues) {
            raw.valuesStored = bomb;
            raw.valuesLength = c.stated;
        } else {
            raw.filesStored = bomb;
            raw.filesLength = c.stated;
        }
        const std::string path = dir / "p.zep";
        ASSERT_TRUE(WriteBytes(path, raw.Build()));

        // Apart from the test, holding what it holds now and 96 MiB more; a check that
        // finds the package clean fails.
        EXPECT_EQ(zeptest::RunIsolated(
                      [&] {
                          for (int mode : {ZEP_READ_ALL, ZEP_READ_FILES, ZEP_READ_VALUES}) {
                              CZepFile p;
                              // The result is ignored on purpose. What counts is that each depth,
                              // and the extraction after the list, gets along with the limited
                              // memory.
                              p.ReadFile(path, mode, nullptr);
                              if (mode == ZEP_READ_FILES) p.ExtractAll(dir / "out", true, nullptr);
                          }
                          CZepFile checked;
                          std::vector<std::string> problems;
                          // The body reports success only if the check finds something wrong, so a
                          // section bomb that goes unnoticed fails the test just as running out of
                          // memory does.
                          return !checked.CheckPackage(path, &problems, nullptr);
                      },
                      size_t{96} << 20),
                  0);
    }
}

// An entry larger than what is held in memory at once (80 MiB of text) is extracted and
// checked by inflating it piece by piece: a child under an address-space limit far below
// the entry's size gets the whole file. A file-size limit in the way leaves nothing under
// the final name and names the file.
TEST(LargeEntries, ExtractAndCheckInBoundedMemory) {
    const Bytes plain = TextBytes(size_t{80} << 20, "a line of a large script\n");
    const Bytes stored = Zlib(plain);
    TempDir dir;
    RawPackage raw;
    raw.files = FileLine("Script", stored.size(), plain.size(), 1, "big.xml");
    raw.blocks = {stored};
    Bytes bytes = raw.Build();
    // The length in front of the block is the size before compression, as the writer puts it.
    const size_t lengthAt = bytes.size() - stored.size() - 4;
    // Writes the size as four bytes, highest first, into the space before the last block. For 80
    // MiB, which is 83886080, the shifts by 24, 16, 8 and 0 give 5, 0, 0, 0. The check compares
    // this length with the file line and would otherwise note a problem.
    for (int i = 0; i < 4; ++i)
        bytes[lengthAt + i] = static_cast<unsigned char>(plain.size() >> (24 - 8 * i));
    const std::string path = dir / "p.zep";
    ASSERT_TRUE(WriteBytes(path, bytes));

    // Apart from the test, holding what it holds now and 48 MiB more.
    auto inChild = [&](std::function<bool()> body) {
        // The allowance of 48 MiB is well below the 80 MiB of the entry, so holding the whole file
        // in memory even once would fail.
        return zeptest::RunIsolated(std::move(body), size_t{48} << 20);
    };
    EXPECT_EQ(inChild([&] {
                  CZepFile p;
                  std::vector<std::string> problems;
                  // The steps are joined so that the first failure ends the chain and its message
                  // is still there to print. The check runs on an object of its own and fills the
                  // list of problems instead.
                  const bool ok = p.ReadFile(path, ZEP_READ_FILES, nullptr) &&
                                  p.ExtractAll(dir / "all", true, nullptr) &&
                                  p.ExtractFile(0, dir / "one", false, nullptr) &&
                                  CZepFile().CheckPackage(path, &problems, nullptr);
                  if (!ok) fprintf(stderr, "%s\n", p.GetLastErrorMessage().c_str());
                  for (const std::string& problem : problems)
                      fprintf(stderr, "%s\n", problem.c_str());
                  return ok;
              }),
              0);
    EXPECT_TRUE(ReadBytes(dir / "all/Scripts/big.xml") == plain);
    EXPECT_TRUE(ReadBytes(dir / "one/big.xml") == plain);

    // Too little room for the file: the failure names it, nothing is left behind.
    if (!zeptest::kHasFileSizeLimit) GTEST_SKIP() << "the full disk: " << zeptest::kNoFileSizeLimit;
    std::string message;
    EXPECT_EQ(inChild([&] {
                  // The limit of 10 MiB is set inside the child, so it does not affect the test
                  // program itself. It is reached long before the 80 MiB are written.
                  zeptest::FileSizeLimit limit(10 << 20);
                  CZepFile p;
                  if (!p.ReadFile(path, ZEP_READ_FILES, nullptr)) return false;
                  return !p.ExtractAll(dir / "full", true, nullptr) &&
                         p.GetLastErrorMessage().find(
                             dir / "full/Scripts/big.xml: cannot be written") != std::string::npos;
              }),
              0);
    // The folder was made before writing began and stays, but no partial or temporary file may be
    // left in it.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "full/Scripts"));
}

TEST(HostileSizes, GarbageAfterTheMagicIsRefused) {
    TempDir dir;
    // The last input contains zero bytes, so its length is given explicitly; otherwise the string
    // would end at the first one. The 34 bytes are 19 for the header line, 4 for the length, 3 for
    // the section, and 8 that stop in the middle of the word FileHeader.
    const std::string inputs[] = {"", "ZEPBrenik", "ZEPBrenik;4.00;1;10\n",
                                  "FileHeader;1;1;1;1;1\n",
                                  std::string("ZEPBrenik;4.00;1;3\n\0\0\0\3abcFileHeader;", 34)};
    for (const std::string& input : inputs) {
        ASSERT_TRUE(WriteBytes(dir / "p.zep", B(input)));
        for (int mode : {ZEP_READ_ALL, ZEP_READ_FILES}) {
            CZepFile p;
            EXPECT_FALSE(p.ReadFile(dir / "p.zep", mode, nullptr)) << input << " mode " << mode;
        }
    }
    CZepFile p;
    EXPECT_FALSE(p.ReadFile(dir / "missing.zep", ZEP_READ_ALL, nullptr));
    // The cast picks the overload that takes a stream; a bare nullptr would not say which kind of
    // source is meant.
    EXPECT_FALSE(p.ReadFile(static_cast<FILE*>(nullptr), ZEP_READ_ALL, nullptr));
}

// ---------------------------------------------------------------------------
// Failures that say why, and the check that finds every problem

// Counts the entries a check or an extraction announces.
struct CountingProgress : CProgressInfo {
    void ProgressUpdated(std::int64_t, std::int64_t) override {}
    // Notes the names in the order they are announced, so a test can compare their number with the
    // entries of the package.
    void DoingFile(CFile* file) override { seen.push_back(std::string(file->GetName())); }
    std::vector<std::string> seen;
};

TEST(ReadMessages, HostilePackagesSayWhatAndWhere) {
    auto base = [] {
        RawPackage raw;
        raw.files = FileLine("Script", 4, 4, 0, "a.xml") + FileLine("Script", 4, 4, 0, "b.xml");
        raw.blocks = {B("aaaa"), B("bbbb")};
        return raw;
    };
    const Bytes good = base().Build();
    struct Case {
        const char* what;
        Bytes bytes;
        std::string readMessage;  // ReadFile at ZEP_READ_ALL; empty: it reads
        std::vector<std::string> problems;
    };
    std::vector<Case> cases;
    cases.push_back({"clean", good, "", {}});
    cases.push_back({"not a package",
                     B("PK\x03\x04 an archive\n"),
                     "header line: not a package ('ZEPBrenik' expected)",
                     {"header line: not a package ('ZEPBrenik' expected)"}});
    {
        RawPackage raw = base();
        raw.version = "4.01";
        cases.push_back({"newer version",
                         raw.Build(),
                         "header line: format version 4.01 is newer than 4.00",
                         {"header line: format version 4.01 is newer than 4.00"}});
    }
    {
        RawPackage raw = base();
        raw.valuesSizeField = "4096";
        Bytes bytes = raw.Build();
        const size_t header = std::string(bytes.begin(), bytes.end()).find('\n') + 1;
        // What the file holds for the section is everything after the header line except the four
        // length bytes in front of the block. The expected message is worked out from the built
        // bytes, so it stays right if the fixture changes.
        const std::string held = std::to_string(bytes.size() - header - 4);
        const std::string message = "values section: stated 4096 bytes, the file holds " + held;
        cases.push_back({"values size beyond the file", bytes, message, {message}});
    }
    {
        Bytes bytes = good;
        bytes.insert(bytes.begin() + static_cast<long>(
                                         std::string(good.begin(), good.end()).find("FileHeader")),
                     {'x', '\n'});
        const std::string message = "FileHeader line: missing or damaged ('FileHeader' expected)";
        cases.push_back({"files header line damaged", bytes, message, {message}});
    }
    {
        RawPackage raw = base();
        raw.numFiles = 3;
        const std::string message = "files section: 2 entries listed, the FileHeader line states 3";
        cases.push_back({"count", raw.Build(), message, {message}});
    }
    {
        // One bad line has several effects, and the check lists each. The line gives no entry, so
        // 1 is counted against 2; its block of 4 + 4 = 8 bytes is missing from the sum of 16; and
        // 8 bytes are left over at the end.
        RawPackage raw = base();
        raw.files = FileLine("Bogus", 4, 4, 0, "x.xml") + FileLine("Script", 4, 4, 0, "a.xml");
        cases.push_back({"unknown type",
                         raw.Build(),
                         "files section: 1 entry listed, the FileHeader line states 2 (line 1: "
                         "unknown file type 'Bogus')",
                         {"files section, line 1: unknown file type 'Bogus'",
                          "files section: 1 entry listed, the FileHeader line states 2",
                          "data blocks take 8 bytes, the FileHeader line states 16",
                          "8 unexpected bytes after the end"}});
    }
    cases.push_back({"last block cut short",
                     Bytes(good.begin(), good.end() - 2),
                     "data block 2 (Scripts/b.xml): stated 4 bytes, the file holds 2",
                     {"files section, line 2: data size 4 is more than the 2 bytes left"}});
    {
        // Extra bytes do not disturb a read, which stops after the last block. Only the check
        // looks at what follows.
        Bytes bytes = good;
        for (char c : std::string("xyz")) bytes.push_back(static_cast<unsigned char>(c));
        cases.push_back({"bytes after the end", bytes, "", {"3 unexpected bytes after the end"}});
    }
    {
        RawPackage raw = base();
        raw.valuesCompressed = false;
        Bytes bytes = raw.Build();
        bytes[15] = '1';  // the plain values block claims to be a zlib stream
        cases.push_back(
            {"values block damaged", bytes, "", {"values section: zlib stream damaged"}});
    }
    {
        RawPackage raw = base();
        Bytes damaged = Zlib(TextBytes(100));
        // Flips one bit in the middle of the stream, leaving its size as it was. Reading does not
        // inflate the block and so succeeds; only the check finds the damage.
        damaged[damaged.size() / 2] ^= 0x40;
        raw.files = FileLine("Script", damaged.size(), 100, 1, "a.xml");
        raw.blocks = {damaged};
        const std::string front = "data block 1 (Scripts/a.xml): the length in front says " +
                                  std::to_string(damaged.size()) + " bytes, the files line 100";
        cases.push_back({"data block damaged",
                         raw.Build(),
                         "",
                         {front, "data block 1 (Scripts/a.xml): zlib stream damaged"}});
    }

    // One package object reads them all: each read replaces the message of the one before.
    CZepFile read;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "p.zep";
        ASSERT_TRUE(WriteBytes(path, c.bytes));
        EXPECT_EQ(read.ReadFile(path, ZEP_READ_ALL, nullptr), c.readMessage.empty());
        EXPECT_EQ(read.GetLastErrorMessage(), c.readMessage);

        CZepFile checked;
        // The entry put in beforehand shows that the check adds to the caller's list and does not
        // clear it.
        std::vector<std::string> problems = {"kept"};
        EXPECT_EQ(checked.CheckPackage(path, &problems, nullptr), c.problems.empty());
        ASSERT_FALSE(problems.empty());
        EXPECT_EQ(problems.front(), "kept");
        EXPECT_EQ(std::vector<std::string>(problems.begin() + 1, problems.end()), c.problems);
        // However many problems are listed, the message kept in the object is the first one, or
        // empty if there are none.
        EXPECT_EQ(checked.GetLastErrorMessage(), c.problems.empty() ? "" : c.problems.front());
    }
}

TEST(ReadMessages, ExtractionNamesTheBlockThatDoesNotDecode) {
    TempDir dir;
    RawPackage raw;
    raw.files = FileLine("Script", 4, 4, 0, "good.xml") + FileLine("Script", 5, 100, 1, "bad.xml");
    raw.blocks = {B("good"), B("notzl")};
    ASSERT_TRUE(WriteBytes(dir / "p.zep", raw.Build()));
    CZepFile p;
    ASSERT_TRUE(p.ReadFile(dir / "p.zep", ZEP_READ_FILES, nullptr));
    const std::string message = "data block 2 (Scripts/bad.xml): zlib stream damaged";
    EXPECT_FALSE(p.ExtractFile(1, dir / "out", true, nullptr));
    EXPECT_EQ(p.GetLastErrorMessage(), message);
    // A successful extraction in between has to clear the message, so the next failure cannot be
    // confirmed by a text left over from the last one.
    EXPECT_TRUE(p.ExtractFile(0, dir / "out", true, nullptr));
    EXPECT_EQ(p.GetLastErrorMessage(), "");
    EXPECT_FALSE(p.ExtractAll(dir / "out", true, nullptr));
    EXPECT_EQ(p.GetLastErrorMessage(), message);
    // Loading succeeds for the damaged entry because the bytes are only copied from the file. The
    // damage shows when they are inflated, with the same message as in an extraction.
    ASSERT_TRUE(p.ReadFileToMemory(p.GetFiles()->Get(1)));
    EXPECT_FALSE(p.UncompressAllFiles(nullptr));
    EXPECT_EQ(p.GetLastErrorMessage(), message);

    // Setting a code clears the message.
    p.SetLastError(ZEPERR_NONE);
    EXPECT_EQ(p.GetLastErrorMessage(), "");
}

TEST(Check, PackagesTheWriterMakesCheckClean) {
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        TempDir dir;
        const std::string path = dir / "p.zep";
        std::unique_ptr<CZepFile> original = MakePackage(which);
        ASSERT_TRUE(original->WriteFile(path, nullptr));
        CZepFile p;
        CountingProgress progress;
        std::vector<std::string> problems;
        EXPECT_TRUE(p.CheckPackage(path, &problems, &progress));
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
        // It reads what a read at ZEP_READ_FILES reads, and looks at every entry's block.
        EXPECT_EQ(std::string(p.CreateValuesLine()), std::string(original->CreateValuesLine()));
        ASSERT_EQ(p.GetFiles()->size(), original->GetFiles()->size());
        // The icon has a block too but is not announced, so the count equals the size of the list
        // of files.
        EXPECT_EQ(progress.seen.size(), static_cast<size_t>(p.GetFiles()->size()));
        for (int i = 0; i < p.GetFiles()->size(); ++i) {
            ExpectSameEntry(original->GetFiles()->Get(i), p.GetFiles()->Get(i));
            EXPECT_EQ(p.GetFiles()->Get(i)->GetData(), nullptr);
        }
    }
    CZepFile missing;
    std::vector<std::string> problems;
    EXPECT_FALSE(missing.CheckPackage("/nonexistent/p.zep", &problems, nullptr));
    EXPECT_EQ(problems, std::vector<std::string>{"cannot be opened"});
}

// A package inside a larger file: only the bytes of its range count.
TEST(Check, ARangeOfALargerFile) {
    std::unique_ptr<CZepFile> original = MakePackage(1);
    const Bytes package = WritePackageBytes(*original);
    const long long size = static_cast<long long>(package.size());
    // The last block decides the message for the range that is one byte short: the line states the
    // full data size, and one byte less is left.
    const std::string last = std::to_string(original->GetFiles()->Back()->data->GetDataSize());
    const std::string held = std::to_string(original->GetFiles()->Back()->data->GetDataSize() - 1);
    FILE* stream = zep::platform::OpenUnnamedTemporary();
    ASSERT_NE(stream, nullptr);
    fwrite("before", 1, 6, stream);
    fwrite(package.data(), 1, package.size(), stream);
    fwrite("after", 1, 5, stream);

    // The package starts at offset 6, after the word before. A range two bytes too long takes in
    // part of the word after, and a negative length runs to the end of the stream and meets all
    // five of its letters. The icon and five files make the last line number 6.
    struct Case {
        long long length;
        bool clean;
        std::string first;  // the first problem
    } cases[] = {
        {size, true, ""},
        {size + 2, false, "2 unexpected bytes after the end"},
        {-1, false, "5 unexpected bytes after the end"},  // to the end of the stream
        {size - 1, false,
         "files section, line 6: data size " + last + " is more than the " + held + " bytes left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // The check moves the stream, so each case has to go back to the start of the package
        // first.
        ASSERT_EQ(fseek(stream, 6, SEEK_SET), 0);
        CZepFile p;
        std::vector<std::string> problems;
        EXPECT_EQ(p.CheckPackage(stream, c.length, &problems, nullptr), c.clean);
        EXPECT_EQ(problems.empty() ? "" : problems.front(), c.first);
        if (c.length >= 0) {
            // The position must be right even when problems were found, so that a caller can go on
            // reading after the package.
            EXPECT_EQ(ftell(stream), 6 + c.length);  // after the range
        }
    }
    fclose(stream);
}

// The writer stores blocks up to 4 GiB, so files lines state sizes beyond 2^31.
TEST(FilesLines, SizesBeyondTwoGigabytesReadBackWhole) {
    CZepFile p;
    // The first number in a line includes the four length bytes in front of the block: 3000000004
    // stands for 3000000000 bytes of data. These values do not fit a signed 32-bit integer, which
    // would turn them negative.
    ASSERT_TRUE(p.ParseFilesLine("Icon:3000000004:3000000001:1:bmp"));
    ASSERT_TRUE(p.ParseFilesLine("Script:3000000004:4000000000:1:0:0:big.xml"));
    ASSERT_NE(p.GetIcon(), nullptr);
    EXPECT_EQ(p.GetIcon()->GetDataSize(), 3000000000L);
    EXPECT_EQ(p.GetIcon()->GetUncompressedSize(), 3000000001L);
    ASSERT_EQ(p.GetFiles()->size(), 1);
    EXPECT_EQ(p.GetFiles()->Get(0)->GetDataSize(), 3000000000L);
    EXPECT_EQ(p.GetFiles()->Get(0)->GetUncompressedSize(), 4000000000L);

    // In a package file: the list reads, and the check tells the block is not there.
    TempDir dir;
    RawPackage raw;
    // The line promises a block of three billion bytes, but no block is added. That keeps the test
    // file small and lets the check compare the promise with the 0 bytes left.
    raw.files = "Script:3000000004:3000000000:1:0:0:big.xml\n";
    ASSERT_TRUE(WriteBytes(dir / "p.zep", raw.Build()));
    CZepFile q;
    ASSERT_TRUE(q.ReadFile(dir / "p.zep", ZEP_READ_FILES, nullptr));
    ASSERT_EQ(q.GetFiles()->size(), 1);
    EXPECT_EQ(q.GetFiles()->Get(0)->GetDataSize(), 3000000000L);
    std::vector<std::string> problems;
    // The list alone reads without touching the blocks, so the missing data comes to light only
    // here, once in the sum of the blocks and once for the line itself.
    EXPECT_FALSE(q.CheckPackage(dir / "p.zep", &problems, nullptr));
    EXPECT_EQ(problems, (std::vector<std::string>{
                            "data blocks take 3000000004 bytes, the FileHeader line states 0",
                            "files section, line 1: data size 3000000000 is more than the 0 "
                            "bytes left"}));
}

}  // namespace
