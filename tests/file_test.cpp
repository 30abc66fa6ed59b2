/*
 * These tests drive one CFile at a time through filling, packing, naming, placing and writing,
 * then compare its getters or the files on disk with expected values. Bytes enter through
 * ReadFromData, a path or an open stream; they leave through the getters, the two forms of
 * UncompressData, or the Write calls. Failure cases matter as much as successes: after a refusal
 * the tests look at what the entry still holds and at what reached the disk. Where several calls
 * share one entry their order counts, because in-place packing and unpacking change its data, type
 * and sizes.
 */
#include "File.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "Bytes.h"
#include "CatFile.h"
#include "PlatformStreams.h"
#include "ZepFile.h"
#include "test_util.h"

namespace {

using zeptest::Bytes;
using zeptest::LzmaAlone;  // unknown size in the header, end marker after the data
using zeptest::RandomBytes;
using zeptest::ReadText;
using zeptest::TempDir;
using zeptest::WriteBytes;

// The error_code overload turns a failed lookup into false, where the plain overload would throw
// and abort the test.
bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The length comes from GetDataSize, so zero bytes inside the data are kept and no terminator is
// needed.
std::string Text(const CFile& f) {
    return std::string(reinterpret_cast<const char*>(f.GetData()),
                       static_cast<size_t>(f.GetDataSize()));
}

// Many callers pass a temporary string that dies at the end of the call, so the tests rely on the
// entry keeping its own copy of the bytes. The cast only satisfies the non-const parameter.
void Load(CFile* f, const std::string& s) {
    f->ReadFromData(const_cast<char*>(s.data()), static_cast<std::int64_t>(s.size()));
}

// An entry holding `block` as its stored data under the given compression type.
void Hold(CFile* f, const Bytes& block, int type, std::int64_t uncompressed) {
    // The bytes go in first and the labels follow. Nothing here checks that type or size fits the
    // block, which is what lets tests build entries with a false size or a damaged stream.
    f->ReadFromData(reinterpret_cast<char*>(const_cast<unsigned char*>(block.data())),
                    static_cast<std::int64_t>(block.size()));
    f->SetCompressionType(type);
    f->SetUncompressedSize(uncompressed);
}

// compressBound gives the worst-case length and compress overwrites n with the real one. The
// resize matters to callers: it makes back() the last byte of the zlib stream instead of unused
// space. The check is an EXPECT because ASSERT macros cannot be used in a function that returns a
// value.
Bytes ZlibOf(const std::string& text) {
    uLongf n = compressBound(text.size());
    Bytes out(n);
    EXPECT_EQ(compress(out.data(), &n, reinterpret_cast<const Bytes::value_type*>(text.data()),
                       text.size()),
              Z_OK);
    out.resize(n);
    return out;
}

// ---------------------------------------------------------------------------------------

TEST(FileTypes, TableBothWays) {
    // The index is the type number, so the order of the names is part of the check. Slot 11 has no
    // name.
    const char* names[] = {"Script",    "Text",      "Readme",    "Map",
                           "Mod",       "Uninstall", "Sound",     "Extra",
                           "Screen",    "Backup",    "Mission",   "",
                           "ShipOther", "ShipModel", "ShipScene", "CockpitScene"};
    for (int t = 0; t <= 15; ++t) {
        EXPECT_EQ(std::string(GetFileTypeString(t)), names[t]) << t;
        // Type 11 cannot make the round trip: its name is empty, and an empty key gives
        // FILETYPE_NONE, as checked below.
        if (t != 11) {
            // The upper-case key shows that the lookup ignores case; line by line it must still
            // return the index it started from.
            EXPECT_EQ(GetFileTypeFromString(String(names[t]).upper()), t) << t;
        }
    }
    // Numbers outside the table must give an empty string and not null, since building a
    // std::string from null is undefined.
    for (int t : {-1, 11, 16, 100}) EXPECT_EQ(std::string(GetFileTypeString(t)), "");
    // Only a whole name matches: "ship" is just the start of ShipOther, "scripts" has one letter
    // too many, and a number written as text is not a name.
    for (const char* key : {"ship", "", "scripts", "11"})
        EXPECT_EQ(GetFileTypeFromString(key), FILETYPE_NONE) << key;
    EXPECT_EQ(GetFileTypeFromString("Mission"), FILETYPE_MISSION);
}

TEST(FileEntry, SetFilenameSplitsPaths) {
    // Backslashes become slashes, runs of separators shrink to one, and the last separator splits
    // folder from name. So "a//b///c.txt" gives "a/b" and "c.txt", and the pointer joins them
    // again as "a/b/c.txt". Without a separator the folder is empty and the pointer has no leading
    // slash.
    struct Case {
        const char* path;
        const char* dir;
        const char* name;
        const char* pointer;
    } cases[] = {
        {"games\\x\\\\readme.txt", "games/x", "readme.txt", "games/x/readme.txt"},
        {"readme.txt", "", "readme.txt", "readme.txt"},
        {"/home/u/readme.txt", "/home/u", "readme.txt", "/home/u/readme.txt"},
        {"a//b///c.txt", "a/b", "c.txt", "a/b/c.txt"},
    };
    for (const Case& c : cases) {
        CFile f(c.path);
        EXPECT_EQ(std::string(f.GetFullDir()), c.dir) << c.path;
        EXPECT_EQ(std::string(f.GetName()), c.name) << c.path;
        EXPECT_EQ(std::string(f.GetFilePointer()), c.pointer) << c.path;
        // Having a source path does not depend on the file existing; being built from a path is
        // enough.
        EXPECT_TRUE(f.HasSourcePath());
    }
}

TEST(FileEntry, SetFilenameReadsSizeAndTime) {
    TempDir dir;
    WriteBytes(dir / "a.txt", "hello");
    struct stat st;
    ASSERT_EQ(stat((dir / "a.txt").c_str(), &st), 0);
    // The file has to exist before this line, because the size and time are expected straight
    // after construction with no further read call. The creation time getter returns the file's
    // modification time.
    CFile f(dir / "a.txt");
    EXPECT_EQ(f.GetFileSize(), 5);
    EXPECT_EQ(f.GetUncompressedSize(), 5);
    EXPECT_EQ(f.GetCreationTime(), st.st_mtime);
    EXPECT_TRUE(f.CheckValidFilePointer());
}

// ---------------------------------------------------------------------------------------
// Compression

TEST(FileCompression, SmallBlockRoundTrip) {
    CFile f;
    Load(&f, "0123456789");
    // Ten different digits leave nothing to squeeze, and zlib adds a two-byte header and a
    // four-byte checksum, so the packed form is longer than the input. Success here means the
    // capacity allows small blocks some room beyond their plain size.
    ASSERT_TRUE(f.CompressData(COMPRESS_ZLIB, nullptr));
    EXPECT_EQ(f.GetCompressionType(), COMPRESS_ZLIB);
    EXPECT_EQ(f.GetUncompressedSize(), 10);
    ASSERT_TRUE(f.UncompressData(nullptr));
    EXPECT_EQ(f.GetCompressionType(), COMPRESS_NONE);
    EXPECT_EQ(Text(f), "0123456789");
}

// Records what the entry reports, as "done/total".
struct RecordingProgress : CProgressInfo {
    void ProgressUpdated(std::int64_t done, std::int64_t total) override {
        reports.push_back(std::to_string(done) + "/" + std::to_string(total));
    }
    void DoingFile(CFile*) override {}
    std::vector<std::string> reports;
};

TEST(FileCompression, ProgressHearsOfWholeBlocksInPlainBytes) {
    const std::string text(3000, 'a');
    CFile f;
    Load(&f, text);
    RecordingProgress progress;
    ASSERT_TRUE(f.CompressData(COMPRESS_ZLIB, &progress));
    std::int64_t size = 0;
    // The copying form runs before the in-place one because it leaves the entry compressed; the
    // other way round there would be nothing left to decode. The decoded buffer belongs to the
    // caller, hence the unique_ptr.
    std::unique_ptr<unsigned char[]> copy(f.UncompressData(&size, &progress));
    ASSERT_TRUE(f.UncompressData(&progress));
    // One report each comes from packing, from the decoded copy and from unpacking in place. All
    // count 3000 plain bytes, not the much smaller packed length.
    EXPECT_EQ(progress.reports, (std::vector<std::string>{"3000/3000", "3000/3000", "3000/3000"}));

    // A block that does not shrink, or that does not decode, is not reported done.
    progress.reports.clear();
    const Bytes noise = RandomBytes(5000, 3);
    CFile plain;
    plain.ReadFromData(reinterpret_cast<char*>(const_cast<unsigned char*>(noise.data())), 5000);
    EXPECT_FALSE(plain.CompressData(COMPRESS_ZLIB, &progress));
    CFile damaged;
    // These bytes fail at the zlib header: the low four bits of the first byte name the method and
    // must be 8, but here they are 1.
    Hold(&damaged, Bytes{1, 2, 3}, COMPRESS_ZLIB, 10);
    EXPECT_FALSE(damaged.UncompressData(&progress));
    EXPECT_TRUE(progress.reports.empty());
}

TEST(FileCompression, RequestsAndCapacityRule) {
    const Bytes noise = RandomBytes(5000, 7);
    const std::string text(4000, 'x');
    {  // incompressible data does not fit the capacity and stays plain
        CFile f;
        Hold(&f, noise, COMPRESS_NONE, 0);
        EXPECT_FALSE(f.CompressData(COMPRESS_ZLIB, nullptr));
        EXPECT_EQ(f.GetCompressionType(), COMPRESS_NONE);
        ASSERT_EQ(f.GetDataSize(), 5000);
        EXPECT_EQ(memcmp(f.GetData(), noise.data(), noise.size()), 0);
        EXPECT_FALSE(f.CompressData(COMPRESS_ZLIB, nullptr));  // asked again: same answer
        // New bytes in the block get their own try.
        Load(&f, text);
        // The earlier refusal belongs to the old bytes, not to the entry, so reusing the object
        // for 4000 equal letters must succeed.
        EXPECT_TRUE(f.CompressData(COMPRESS_ZLIB, nullptr));
    }
    {  // an LZMA request compresses with zlib and records zlib
        CFile f;
        Load(&f, text);
        ASSERT_TRUE(f.CompressData(COMPRESS_LZMA, nullptr));
        EXPECT_EQ(f.GetCompressionType(), COMPRESS_ZLIB);
        EXPECT_LT(f.GetDataSize(), 4000);
        // type 0 on a compressed block: true, still compressed
        const std::int64_t stored = f.GetDataSize();
        // Asking for no compression is not a request to unpack; type and stored length must stay
        // as they were, and only UncompressData brings the text back.
        EXPECT_TRUE(f.CompressData(COMPRESS_NONE, nullptr));
        EXPECT_EQ(f.GetCompressionType(), COMPRESS_ZLIB);
        EXPECT_EQ(f.GetDataSize(), stored);
        ASSERT_TRUE(f.UncompressData(nullptr));
        EXPECT_EQ(Text(f), text);
    }
    {  // an unknown type fails but records the uncompressed size
        CFile f;
        Load(&f, text);
        // The recorded size of 4000 is the one trace this failure leaves; the type stays plain and
        // the bytes are unchanged.
        EXPECT_FALSE(f.CompressData(3, nullptr));
        EXPECT_EQ(f.GetCompressionType(), COMPRESS_NONE);
        EXPECT_EQ(f.GetUncompressedSize(), 4000);
        EXPECT_EQ(Text(f), text);
    }
    {  // no data
        CFile f;
        EXPECT_FALSE(f.CompressData(COMPRESS_ZLIB, nullptr));
    }
}

TEST(FileCompression, AlreadyCompressedWithOtherTypeIsRefused) {
    const Bytes lzma = LzmaAlone(std::string(2000, 'q'));
    CFile f;
    Hold(&f, lzma, COMPRESS_LZMA, 2000);
    // Packing LZMA data again would leave a block whose single type label could not describe both
    // layers. The refusal must therefore leave type, size and bytes alone, and the decode at the
    // end shows the entry is still usable.
    EXPECT_FALSE(f.CompressData(COMPRESS_ZLIB, nullptr));
    EXPECT_EQ(f.GetCompressionType(), COMPRESS_LZMA);
    EXPECT_EQ(f.GetUncompressedSize(), 2000);
    ASSERT_EQ(f.GetDataSize(), static_cast<std::int64_t>(lzma.size()));
    EXPECT_EQ(memcmp(f.GetData(), lzma.data(), lzma.size()), 0);
    ASSERT_TRUE(f.UncompressData(nullptr));
    EXPECT_EQ(Text(f), std::string(2000, 'q'));
}

TEST(FileCompression, UncompressChecksSizesAndCorruption) {
    const std::string text = "some text that is going to be compressed " + std::string(500, 'z');
    const Bytes zlib = ZlibOf(text);
    Bytes badZlib = zlib;
    // The middle byte damages the deflate data and the last one belongs to the Adler-32 checksum,
    // so a stream that still happened to decode would have to match a changed checksum as well.
    badZlib[badZlib.size() / 2] ^= 0x55;
    badZlib.back() ^= 0xFF;
    const Bytes lzma = LzmaAlone(text);
    Bytes badLzma = lzma;
    // The LZMA header takes 13 bytes: one for properties, four for the dictionary size and eight
    // for the length. Starting at 13 keeps it readable, so the failure has to be found in the
    // packed data itself.
    for (size_t i = 13; i < badLzma.size(); i += 3) badLzma[i] ^= 0xA5;
    // Half the block loses the end marker. As the header gives no size, that marker is the only
    // sign that the data is complete, and its absence has to count as an error.
    const Bytes cutLzma(lzma.begin(), lzma.begin() + static_cast<long>(lzma.size() / 2));

    // For zlib the recorded size acts as an upper limit. The text has 41 + 500 = 541 bytes, so 541
    // and 641 both decode to 541 bytes, while 540 and 0 fail. A hugely exaggerated size must also
    // work, so it cannot simply be allocated up front. LZMA entries decode with a recorded size of
    // 0.
    struct Case {
        const char* what;
        const Bytes* block;
        int type;
        std::int64_t uncompressed;
        bool ok;
    } cases[] = {
        {"zlib exact", &zlib, COMPRESS_ZLIB, static_cast<std::int64_t>(text.size()), true},
        {"zlib size too large", &zlib, COMPRESS_ZLIB, static_cast<std::int64_t>(text.size()) + 100,
         true},
        {"zlib size lies by terabytes", &zlib, COMPRESS_ZLIB, zeptest::kHugeLong, true},
        {"zlib size too small", &zlib, COMPRESS_ZLIB, static_cast<std::int64_t>(text.size()) - 1,
         false},
        {"zlib size zero", &zlib, COMPRESS_ZLIB, 0, false},
        {"zlib corrupt", &badZlib, COMPRESS_ZLIB, static_cast<std::int64_t>(text.size()), false},
        {"lzma", &lzma, COMPRESS_LZMA, 0, true},
        {"lzma corrupt", &badLzma, COMPRESS_LZMA, 0, false},
        {"lzma truncated", &cutLzma, COMPRESS_LZMA, 0, false},
        {"unknown type", &zlib, 5, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CFile f;
        Hold(&f, *c.block, c.type, c.uncompressed);

        // Starting at -1 makes the later check for 0 meaningful: a failed call has to write the
        // size itself.
        std::int64_t size = -1;
        std::unique_ptr<unsigned char[]> copy(f.UncompressData(&size, nullptr));
        EXPECT_EQ(copy != nullptr, c.ok);
        if (c.ok)
            EXPECT_EQ(std::string(reinterpret_cast<char*>(copy.get()), static_cast<size_t>(size)),
                      text);
        else
            EXPECT_EQ(size, 0);
        EXPECT_EQ(f.GetCompressionType(), c.type);  // the copy leaves the entry alone
        // Inside the library the decoded bytes come as a buffer the receiver owns.
        const zep::Bytes decoded = zep::UncompressedBytes(f);
        EXPECT_EQ(static_cast<bool>(decoded), c.ok);
        EXPECT_EQ(decoded.owned(), c.ok);

        // Unpacking in place comes last because on success it replaces the block that the two
        // copying calls above need. On failure type, size and bytes must all be as Hold set them,
        // so the caller can still keep or save the original block.
        EXPECT_EQ(f.UncompressData(nullptr), c.ok);
        if (c.ok) {
            EXPECT_EQ(f.GetCompressionType(), COMPRESS_NONE);
            EXPECT_EQ(Text(f), text);
        } else {
            EXPECT_EQ(f.GetCompressionType(), c.type);
            EXPECT_EQ(f.GetUncompressedSize(), c.uncompressed);
            ASSERT_EQ(f.GetDataSize(), static_cast<std::int64_t>(c.block->size()));
            EXPECT_EQ(memcmp(f.GetData(), c.block->data(), c.block->size()), 0);
        }
    }
}

TEST(FileCompression, UncompressPlainAndRefusals) {
    CFile f;
    Load(&f, "plain");
    std::int64_t size = 0;
    // A plain entry hands out its own buffer instead of a copy, so this result must not be deleted
    // or put in a unique_ptr, unlike the decoded one for a compressed entry. Callers have to look
    // at the compression type to know who owns the pointer.
    EXPECT_EQ(f.UncompressData(&size, nullptr), f.GetData());  // still owned by the entry
    EXPECT_EQ(size, 5);
    const zep::Bytes plain = zep::UncompressedBytes(f);
    // Here the ownership is part of the value: a plain entry gives a borrowed view of the same
    // memory, so the entry must outlive it.
    EXPECT_FALSE(plain.owned());
    EXPECT_EQ(plain.data(), f.GetData());
    EXPECT_EQ(plain.size(), 5u);
    EXPECT_TRUE(f.UncompressData(nullptr));

    // This flag alone turns both forms into refusals, although the five plain bytes are still in
    // memory and were returned a moment ago.
    f.SetCompressedToFile(true);
    EXPECT_FALSE(f.UncompressData(nullptr));
    EXPECT_EQ(f.UncompressData(&size, nullptr), nullptr);

    CFile empty;
    EXPECT_FALSE(empty.UncompressData(nullptr));
    EXPECT_FALSE(empty.CompressFile(nullptr));
    EXPECT_FALSE(empty.UncompressToFile("x", nullptr, true, nullptr));
}

// ---------------------------------------------------------------------------------------
// Texts and names

TEST(FileTexts, SizeStrings) {
    // A value moves to the next unit only when it is above 1000, yet the division is by 1024. So
    // 1000 stays "1000B" while 1001 / 1024 gives "0.98KB"; 1024000 is exactly 1000.00KB and stays,
    // while 1025000 is 1000.98KB and becomes "0.98MB". GB is the last unit, so larger sizes just
    // grow there, and negative values print as bytes.
    struct Case {
        long long size;
        const char* text;
    } cases[] = {
        {0, "0B"},
        {999, "999B"},
        {1000, "1000B"},
        {1001, "0.98KB"},
        {1024, "1.00KB"},
        {1024000, "1000.00KB"},
        {1025000, "0.98MB"},
        {1048576, "1.00MB"},
        {1073741824, "1.00GB"},
        {-5, "-5B"},
        {1099511627776LL, "1024.00GB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(CFile::GetSizeString(static_cast<std::int64_t>(c.size))), c.text)
            << c.size;
    }

    CFile f;
    Load(&f, std::string(2048, 'a'));
    EXPECT_EQ(std::string(f.GetDataSizeString()), "2.00KB");
    EXPECT_EQ(std::string(f.GetUncompressedSizeString()), "2.00KB");  // falls back to DataSize
    // The sizes are set from the weakest source to the strongest: 2048 data bytes are used until a
    // file size of 1024 is known, and an uncompressed size of 10 overrides both.
    f.SetFileSize(1024);
    EXPECT_EQ(std::string(f.GetUncompressedSizeString()), "1.00KB");
    f.SetUncompressedSize(10);
    EXPECT_EQ(std::string(f.GetUncompressedSizeString()), "10B");
}

TEST(FileTexts, CreationTimeString) {
    CFile f;
    // A time that was not set prints as nothing, not as a date in 1970.
    EXPECT_EQ(std::string(f.GetCreationTimeString()), "");
    const time_t t = 1700000000;
    f.SetCreationTime(t);
    struct tm local;
    // The expected text goes through the same local time conversion, so the test does not depend
    // on the time zone of the machine.
    ASSERT_TRUE(zep::platform::LocalTime(t, &local));
    char expected[100];
    strftime(expected, sizeof(expected), "(%d/%m/%Y) %H:%M", &local);
    EXPECT_EQ(std::string(f.GetCreationTimeString()), expected);
}

TEST(FileNames, ExtensionsBaseNamesAndMatching) {
    // The last dot decides: "x.y.zip" splits into "x.y" and "ZIP". Without a dot the whole name
    // counts as the extension and the base name is empty, so "readme" gives "README". Extensions
    // come back in upper case.
    struct Case {
        const char* name;
        const char* ext;
        const char* base;
    } cases[] = {
        {"readme", "README", ""},
        {"x.y.zip", "ZIP", "x.y"},
        {"x.XML", "XML", "x"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        CFile f;
        f.SetName(c.name);
        EXPECT_EQ(std::string(f.GetFileExt()), c.ext) << c.name;
        EXPECT_EQ(std::string(f.GetBaseName()), c.base) << c.name;
    }
    CFile x;
    x.SetName("x.XML");
    EXPECT_TRUE(x.CheckFileExt("xml"));
    EXPECT_FALSE(x.CheckFileExt("txt"));

    CFile a, b;
    a.SetName("A.xml");
    a.SetDir("Dir");
    a.SetFileType(FILETYPE_SCRIPT);
    b.SetName("a.XML");
    b.SetDir("dir");
    b.SetFileType(FILETYPE_SCRIPT);
    // Name and folder differ only in case here, so a match shows that case is ignored in both. The
    // steps below then change one property at a time.
    EXPECT_TRUE(a.MatchFile(&b));
    b.SetFileType(FILETYPE_TEXT);
    EXPECT_FALSE(a.MatchFile(&b));
    // The type is put back first, so that the folder is the only difference left for the next
    // check.
    b.SetFileType(FILETYPE_SCRIPT);
    b.SetDir("other");
    EXPECT_FALSE(a.MatchFile(&b));
    EXPECT_FALSE(a.MatchFile(nullptr));
}

// ---------------------------------------------------------------------------------------
// Loading from disk

TEST(FileLoading, ReadFromFileSourceRules) {
    TempDir dir;
    WriteBytes(dir / "data.bin", "0123456789");
    {  // missing file
        CFile f(dir / "missing.bin");
        EXPECT_FALSE(f.ReadFromFile());
        EXPECT_EQ(f.GetLastError(), FILEERR_CANTOPEN);
        EXPECT_EQ(f.GetData(), nullptr);
    }
    {  // an entry that already held data takes the file's content
        CFile f(dir / "data.bin");
        Load(&f, "old");
        // This label is stale on purpose: loading from the entry's own path must reset it, or the
        // plain file content would later be decoded as zlib.
        f.SetCompressionType(COMPRESS_ZLIB);
        ASSERT_TRUE(f.ReadFromFile());
        EXPECT_EQ(f.GetLastError(), FILEERR_NONE);
        EXPECT_EQ(f.GetDataSize(), 10);
        EXPECT_EQ(f.GetCompressionType(), COMPRESS_NONE);
        EXPECT_EQ(Text(f), "0123456789");
    }
    {  // a recorded size the file does not hold is a read failure, not garbage
        CFile f(dir / "data.bin");
        // The file holds 10 bytes, so a recorded 20 cannot be met. The ten bytes that exist are
        // not kept: the entry ends up with no data and size 0.
        f.SetFileSize(20);
        EXPECT_FALSE(f.ReadFromFile());
        EXPECT_EQ(f.GetLastError(), 3);
        EXPECT_EQ(f.GetDataSize(), 0);
        EXPECT_EQ(f.GetData(), nullptr);
    }
    {  // an entry named by package data never reads the disk, even when the file exists
        CFile f;
        // Folder and name are set separately, which gives the entry a path to an existing file
        // without marking it as a source path. That mark, not the existence of the file, decides
        // whether the disk may be read.
        f.SetFullDir(dir.path());
        f.SetName("data.bin");
        EXPECT_FALSE(f.HasSourcePath());
        EXPECT_FALSE(f.ReadFromFile());
        EXPECT_EQ(f.GetLastError(), 2);
        EXPECT_FALSE(f.CheckValidFilePointer());
        f.ReadFileSize();
        EXPECT_EQ(f.GetFileSize(), 0);
        f.SetCreationTime(42);
        // With no source path the stored time is returned as it is, instead of the time of the
        // file on disk.
        EXPECT_EQ(f.ReadLastModified(), 42);
    }
}

TEST(FileLoading, ReadFromStreamIsBounded) {
    TempDir dir;
    WriteBytes(dir / "s.bin", "LLLLabcdefgh");
    // The stream holds 12 bytes and the skip flag passes over the first four. Then 8 bytes fit
    // exactly, while 9 would need 4 + 9 = 13 and fail. Negative and huge sizes are refused, and a
    // size of 0 is a valid empty read.
    struct Case {
        std::int64_t size;
        bool skip;
        bool ok;
        const char* data;
    } cases[] = {
        {8, true, true, "abcdefgh"}, {4, false, true, "LLLL"},
        {9, true, false, ""},  // cut short by the end of the file
        {-1, false, false, ""},      {zeptest::kHugeLong, false, false, ""},
        {0, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        FILE* s = fopen((dir / "s.bin").c_str(), "rb");
        ASSERT_NE(s, nullptr);
        CFile f;
        Load(&f, "previous");
        // Unlike a load from the entry's own path, a stream read keeps the type the caller set
        // beforehand, as the stored bytes may be packed. Only a failed read resets it, along with
        // dropping the previous data.
        f.SetCompressionType(COMPRESS_ZLIB);
        EXPECT_EQ(f.ReadFromFile(s, c.size, c.skip), c.ok);
        // The stream stays the test's to close, whether the read worked or not.
        fclose(s);
        if (c.ok) {
            EXPECT_EQ(f.GetCompressionType(), COMPRESS_ZLIB);  // set by the caller, kept
            EXPECT_EQ(Text(f), c.data);
        } else {
            EXPECT_EQ(f.GetData(), nullptr);
            EXPECT_EQ(f.GetDataSize(), 0);
            EXPECT_EQ(f.GetCompressionType(), COMPRESS_NONE);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Placement

TEST(FilePlacement, FoldersPerTypeAndRule) {
    // The colon is dropped when the name becomes a folder, so the expected paths below contain
    // "MyPack".
    CZepFile package;
    package.SetName("My:Pack");
    package.SetAuthor("Me");
    CZepFile tricky;  // a package name that looks like the other variable is not expanded again
    tricky.SetName("$scriptauthor");
    tricky.SetAuthor("Me");

    // Without a folder of its own an entry goes to the one for its type. A readme ignores its own
    // folder and uses the package name if there is a package. Mod entries keep their folder below
    // Mods, except fake patches, which go to the root and so expect an empty folder. Variables are
    // replaced only in their exact lower-case spelling and only with a package; otherwise the text
    // stays as written.
    struct Case {
        int type;
        const char* name;
        const char* dir;
        CBaseFile* package;
        const char* folder;
        bool fake;
    } cases[] = {
        {FILETYPE_SCRIPT, "a.xml", "", nullptr, "Scripts", false},
        {FILETYPE_TEXT, "01.txt", "", nullptr, "T", false},
        {FILETYPE_README, "r.txt", "", &package, "Readme/MyPack", false},
        {FILETYPE_README, "r.txt", "Docs", &package, "Readme/MyPack", false},
        {FILETYPE_README, "r.txt", "Docs", nullptr, "Readme", false},
        {FILETYPE_MAP, "m", "", nullptr, "Maps", false},
        {FILETYPE_MOD, "00.cat", "", nullptr, "Mods", false},
        {FILETYPE_MOD, "01.cat", "Mods", nullptr, "", true},
        {FILETYPE_MOD, "fakepatch_new.cat", "", nullptr, "", true},
        {FILETYPE_MOD, "FakePatch", "", nullptr, "Mods", false},
        {FILETYPE_MOD, "a.cat", "patch", nullptr, "Mods/Patch", false},
        {FILETYPE_MOD, "a.cat", "Mods\\Extra", nullptr, "Mods/Extra", false},
        {FILETYPE_UNINSTALL, "u.xml", "", nullptr, "Uninstall", false},
        {FILETYPE_SOUND, "s.mp3", "", nullptr, "Soundtrack", false},
        {FILETYPE_EXTRA, "e", "", nullptr, "Extras", false},
        {FILETYPE_SCREEN, "s.jpg", "", nullptr, "loadscr", false},
        {FILETYPE_MISSION, "m.xml", "", nullptr, "Director", false},
        {FILETYPE_BACKUP, "b", "", nullptr, "", false},
        {FILETYPE_SHIPMODEL, "b", "", nullptr, "", false},
        {FILETYPE_NONE, "b", "", nullptr, "", false},
        {FILETYPE_SCRIPT, "a.xml", "addon/$scriptname", &package, "addon/MyPack", false},
        {FILETYPE_SCRIPT, "a.xml", "addon/$scriptname", nullptr, "addon/$scriptname", false},
        {FILETYPE_SCRIPT, "a.xml", "addon/$ScriptName", &package, "addon/$ScriptName", false},
        {FILETYPE_SCRIPT, "a.xml", "$scriptauthor\\$scriptname", &package, "Me/MyPack", false},
        {FILETYPE_SCRIPT, "a.xml", "x/$scriptname", &tricky, "x/$scriptauthor", false},
    };
    for (const Case& c : cases) {
        CFile f;
        f.SetFileType(c.type);
        f.SetName(c.name);
        f.SetDir(c.dir);
        SCOPED_TRACE(std::string(c.name) + " dir " + c.dir);
        EXPECT_EQ(f.IsFakePatch(), c.fake);
        EXPECT_EQ(std::string(f.GetDirectory(c.package)), c.folder);
        // The slash is added only after a non-empty folder; otherwise a file in the root would be
        // expected at an absolute path such as "/01.cat".
        const std::string expectedPath = std::string(c.folder) + (*c.folder ? "/" : "") + c.name;
        EXPECT_EQ(std::string(f.GetNameDirectory(c.package)), expectedPath);
        EXPECT_EQ(std::string(f.GetFullFileToDir("", true, c.package)), expectedPath);
    }
}

TEST(FilePlacement, FullFileToDir) {
    CFile f;
    f.SetFileType(FILETYPE_SCRIPT);
    f.SetName("a.xml");
    EXPECT_EQ(std::string(f.GetFullFileToDir("game", true, nullptr)), "game/Scripts/a.xml");
    // With the flag off the type folder is left out and the name follows the base directly. An
    // empty base adds no slash.
    EXPECT_EQ(std::string(f.GetFullFileToDir("game", false, nullptr)), "game/a.xml");
    EXPECT_EQ(std::string(f.GetFullFileToDir("c:\\game", true, nullptr)), "c:/game/Scripts/a.xml");
    EXPECT_EQ(std::string(f.GetFullFileToDir("", false, nullptr)), "a.xml");
}

// ---------------------------------------------------------------------------------------
// Writing out

TEST(FileWriting, WriteToDirPlacesAndRefusesEscapes) {
    TempDir dir;
    String base = dir / "out";
    {
        CFile f;
        f.SetFileType(FILETYPE_SCRIPT);
        f.SetName("a.xml");
        Load(&f, "<script/>");
        // A null buffer with length 0 means the entry's own data is written. The "out" folder does
        // not exist yet, so the call also has to make the folders it needs.
        ASSERT_TRUE(f.WriteToDir(base, nullptr, true, "", nullptr, 0));
        EXPECT_EQ(ReadText(dir / "out/Scripts/a.xml"), "<script/>");
        // Bytes passed in take the place of the entry's data for this write. The length 5 leaves
        // out the terminator of "given".
        ASSERT_TRUE(f.WriteToDir(base, nullptr, false, "",
                                 reinterpret_cast<unsigned char*>(const_cast<char*>("given")), 5));
        EXPECT_EQ(ReadText(dir / "out/a.xml"), "given");
    }
    CZepFile dots;
    dots.SetName("..");
    // Each row tries another way in: the entry's folder, an absolute folder, the name, the extra
    // folder, backslashes, a package name put in for a variable, and an empty name. The variable
    // has to be expanded before the check, since "addon/$scriptname" looks harmless until it
    // becomes "addon/..". That path would only lead back to the base, and it is refused all the
    // same.
    struct Case {
        const char* name;
        const char* dir;
        const char* extra;
        CBaseFile* package;
    } refused[] = {
        {"a.xml", "../escape", "", nullptr},
        {"a.xml", "/abs", "", nullptr},
        {"../a.xml", "", "", nullptr},
        {"a.xml", "", "../..", nullptr},
        {"a.xml", "x\\..\\..", "", nullptr},
        {"a.xml", "addon/$scriptname", "", &dots},
        {"", "", "", nullptr},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(std::string(c.name) + " | " + c.dir + " | " + c.extra);
        CFile f;
        f.SetFileType(FILETYPE_SCRIPT);
        f.SetName(c.name);
        f.SetDir(c.dir);
        Load(&f, "evil");
        // The base lies two levels down, so a path that climbs one or two steps still ends inside
        // the temporary folder, where the checks after the loop can find it.
        String b = dir / "inner/out";
        EXPECT_FALSE(f.WriteToDir(b, c.package, true, c.extra, nullptr, 0));
    }
    EXPECT_FALSE(Exists(dir / "escape"));
    EXPECT_FALSE(Exists(dir / "inner/escape"));
    EXPECT_FALSE(Exists(dir / "inner/a.xml"));
    EXPECT_FALSE(Exists("/abs"));
}

TEST(FileWriting, WriteToFileAndErrors) {
    TempDir dir;
    CFile f;
    EXPECT_FALSE(f.WriteToFile(dir / "none", nullptr, 0));  // nothing to write
    EXPECT_FALSE(Exists(dir / "none"));
    Load(&f, "own bytes");
    ASSERT_TRUE(f.WriteToFile(String(dir.path()) + "\\own.bin", nullptr, 0));
    EXPECT_EQ(ReadText(dir / "own.bin"), "own bytes");
    // WriteToFile does not make missing folders; that is done by WriteToDir.
    EXPECT_FALSE(f.WriteToFile(dir / "no/such/folder/x", nullptr, 0));
    // The device is named only on some platforms, so both a null name and a missing device skip
    // this check.
    if (zeptest::kFullDevice && Exists(zeptest::kFullDevice)) {
        EXPECT_FALSE(f.WriteToFile(zeptest::kFullDevice, nullptr, 0));
    }

    // WriteFilePointer writes to the entry's path
    CFile target;
    target.SetFilename(dir / "target.bin");
    Load(&target, "pointer");
    ASSERT_TRUE(target.WriteFilePointer(nullptr, 0));
    EXPECT_EQ(ReadText(dir / "target.bin"), "pointer");
}

TEST(FileWriting, FailuresSayWhy) {
    TempDir dir;
    CFile f;
    f.SetFileType(FILETYPE_SCRIPT);
    f.SetName("a.xml");
    EXPECT_FALSE(f.WriteToFile(dir / "none", nullptr, 0));
    // The slash operator binds tighter than plus, so the path is joined first and the reason is
    // appended to it.
    EXPECT_EQ(f.GetLastErrorMessage(), dir / "none" + ": the entry holds no data to write");
    Load(&f, "bytes");
    EXPECT_FALSE(f.WriteToFile(dir / "no/such/x", nullptr, 0));
    EXPECT_EQ(f.GetLastErrorMessage(), dir / "no/such/x" + ": cannot create a file in its folder");
    // The part before "::" names an archive. Its contents go to a .dat file beside the .cat, which
    // is why the message names a path the caller did not pass.
    EXPECT_FALSE(f.WriteToFile(dir / "no/such/01.cat::a.bin", nullptr, 0));
    EXPECT_EQ(f.GetLastErrorMessage(),
              dir / "no/such/01.dat" + ": the data file cannot be opened for writing");

    // A file stands where the entry's folder would be made.
    ASSERT_TRUE(WriteBytes(dir / "blocker", Bytes{'x'}));
    String base = dir / "blocker";
    EXPECT_FALSE(f.WriteToDir(base, nullptr, true, "", nullptr, 0));
    EXPECT_EQ(f.GetLastErrorMessage(), dir / "blocker/Scripts" + ": the folder cannot be made");
    EXPECT_EQ(ReadText(dir / "blocker"), "x");

    ASSERT_TRUE(f.WriteToFile(dir / "ok", nullptr, 0));
    // A success clears the message, so text left from an earlier failure cannot be taken for the
    // result of this call.
    EXPECT_EQ(f.GetLastErrorMessage(), "");

    CFile missing(dir / "missing.txt");
    EXPECT_FALSE(missing.ReadFromFile());
    EXPECT_EQ(missing.GetLastError(), 2);
    EXPECT_EQ(missing.GetLastErrorMessage(),
              dir / "missing.txt" + ": cannot be opened for reading");
}

// A package's file is written below the chosen folder only: a link at its own place is
// replaced, a folder link out of the folder (also the folder of an archive target) is
// refused with its name.
TEST(FileWriting, WriteToDirDoesNotFollowLinksOutside) {
    TempDir dir;
    std::filesystem::create_directories(dir / "outside");
    std::filesystem::create_directories(dir / "game/Scripts");
    ASSERT_TRUE(WriteBytes(dir / "outside/a.xml", Bytes{'k'}));
    // The two links cover different cases: this one stands where the file itself goes, the next
    // one stands for a folder on the way to it.
    zeptest::CreateSymlink(dir / "outside/a.xml", dir / "game/Scripts/a.xml");
    zeptest::CreateSymlink(dir / "outside", dir / "game/Mods");
    CFile f;
    f.SetFileType(FILETYPE_SCRIPT);
    f.SetName("a.xml");
    Load(&f, "bytes");
    String base = dir / "game";
    ASSERT_TRUE(f.WriteToDir(base, nullptr, true, "", nullptr, 0)) << f.GetLastErrorMessage();
    EXPECT_EQ(ReadText(dir / "game/Scripts/a.xml"), "bytes");
    EXPECT_FALSE(zeptest::IsSymlink(dir / "game/Scripts/a.xml"));
    // The old content shows that the write replaced the link and did not go through it.
    EXPECT_EQ(ReadText(dir / "outside/a.xml"), "k");

    // The second name puts the entry into an archive, so the folder check has to cover the place
    // of the archive too, not just that of a plain file.
    for (const char* name : {"b.xml", "x.cat::b.xml"}) {
        SCOPED_TRACE(name);
        CFile mod;
        mod.SetFileType(FILETYPE_MOD);
        mod.SetName(name);
        Load(&mod, "bytes");
        EXPECT_FALSE(mod.WriteToDir(base, nullptr, true, "", nullptr, 0));
        EXPECT_EQ(mod.GetLastErrorMessage(),
                  dir / "game/Mods" + ": refusing to follow the symbolic link that leads outside " +
                      dir / "game");
    }
    // Counting the entries catches stray files under any name: the root still holds just "outside"
    // and "game", and "outside" still holds its one file.
    EXPECT_EQ(dir.Entries().size(), 2u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "outside"),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(FileWriting, WriteIntoArchive) {
    TempDir dir;
    CFile f;
    Load(&f, "archived bytes");
    // The archive does not exist yet, so this write has to create it. Reading back through a
    // separate CCatFile shows that both the index and the data reached the disk.
    ASSERT_TRUE(f.WriteToFile(dir / "01.cat::scripts/a.bin", nullptr, 0));
    CCatFile cat;
    ASSERT_EQ(cat.Open(dir / "01.cat", 1, false), CATERR_NONE);
    SInCatFile* entry = cat.FindData("scripts/a.bin");
    ASSERT_NE(entry, nullptr);
    std::uint64_t size = 0;
    // ReadData returns a new buffer for the caller to free and reports its length separately, so
    // the comparison does not rely on a terminator.
    std::unique_ptr<unsigned char[]> data(cat.ReadData(entry, &size));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), size), "archived bytes");
}

}  // namespace
