/*
 * Exercises CFileIO and CreateDirectory against real files in a temporary folder. Most tests
 * prepare a file with MakeFile, act on it through a CFileIO, then read the disk again with
 * Contents, so the result is judged independently of the object under test. The size a CFileIO
 * reports is a remembered measurement: WriteData and WriteString refresh it, while AppendData and
 * TruncateFile leave it stale, and several expectations depend on that difference.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "File.h"
#include "File_IO.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// Byte-exact view of a String (its own == ignores case).
std::string Bytes(const String& s) {
    return s;
}

// A fresh folder under the system's temporary folder, removed afterwards.
class FileIOTest : public zeptest::TempDirTest {
  protected:
    FileIOTest() : TempDirTest("fileio_test_") {}

    std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

    // Calling this again with the same name replaces the content; the shrunk-file and truncate
    // tests rely on that.
    std::string MakeFile(const std::string& name, const std::string& content) const {
        zeptest::WriteBytes(PathOf(name), content);
        return PathOf(name);
    }

    static std::string Contents(const std::string& path) { return zeptest::ReadText(path); }

    // n bytes that differ from their neighbours, so a misplaced piece shows.
    static std::string Pattern(size_t n) {
        std::string s(n, '\0');
        // Values stay within 'A' to 'u'. Without the i / 251 term the text would repeat every 53
        // bytes, and a piece displaced by 53 would look right.
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 251) % 53);
        return s;
    }
};

TEST_F(FileIOTest, OpenTurnsBackslashesIntoSlashesAndMeasures) {
    CFileIO missing;
    // Open succeeds although nothing exists at the path; only Exists tells a missing file from an
    // empty one, since both measure 0.
    EXPECT_TRUE(missing.Open("dir\\sub\\name.txt", false));
    EXPECT_EQ(Bytes(missing.GetPath()), "dir/sub/name.txt");
    EXPECT_EQ(Bytes(missing.GetFileName()), "name.txt");
    EXPECT_FALSE(missing.GetBinary());
    EXPECT_EQ(missing.GetFileSize(), 0);
    EXPECT_FALSE(missing.Exists());

    std::string path = MakeFile("thirty.bin", Pattern(30));
    CFileIO present(path);
    EXPECT_TRUE(present.GetBinary());
    EXPECT_EQ(present.GetFileSize(), 30);
    EXPECT_TRUE(present.Exists());
}

TEST_F(FileIOTest, MeasuresFilesBeyondTwoGigabytes) {
    // 3221225479 bytes, more than a signed 32-bit integer holds. The shift starts from uintmax_t
    // because 3 << 30 would overflow an int.
    const uintmax_t size = (uintmax_t{3} << 30) + 7;
    std::string path = MakeFile("sparse.bin", "");
    std::error_code ec;
    fs::resize_file(path, size, ec);
    if (ec) GTEST_SKIP() << "cannot make a sparse file here: " << ec.message();
    CFileIO file(path);
    EXPECT_EQ(static_cast<uintmax_t>(file.GetFileSize()), size);
}

TEST_F(FileIOTest, WriteAndReadBackWholeFile) {
    CFileIO file(PathOf("data.bin"));
    // The three zero bytes at the end make 1003 in total; code that treated the data as a C string
    // would lose them.
    const std::string data = Pattern(1000) + std::string(3, '\0');
    ASSERT_TRUE(file.WriteData(data.data(), data.size()));
    EXPECT_EQ(file.GetFileSize(), static_cast<std::int64_t>(data.size()));

    std::uint64_t size = 0;
    std::unique_ptr<unsigned char[]> read(file.ReadToData(&size));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(read.get()), size), data);

    // Five bytes over 1003: the old content must vanish entirely, not just its first five bytes.
    ASSERT_TRUE(file.WriteString("short"));
    EXPECT_EQ(file.GetFileSize(), 5);
    EXPECT_EQ(Contents(file.GetPath()), "short");
}

TEST_F(FileIOTest, ReadToDataGivesNothingForEmptyMissingOrShrunkFiles) {
    for (CFileIO file :
         {CFileIO(MakeFile("empty.bin", "")), CFileIO(PathOf("missing.bin")), CFileIO()}) {
        // Starts at 99 so that the check below proves the call itself sets the size to 0 when it
        // returns nothing.
        std::uint64_t size = 99;
        EXPECT_EQ(file.ReadToData(&size), nullptr) << file.GetPath();
        EXPECT_EQ(size, 0u);
    }

    // Measured at 100 bytes, then cut to 50: the missing bytes are not handed out.
    CFileIO shrunk(MakeFile("shrunk.bin", Pattern(100)));
    // Must come after the object is constructed, so that it still remembers 100 bytes while the
    // disk holds 50.
    MakeFile("shrunk.bin", Pattern(50));
    std::uint64_t size = 99;
    EXPECT_EQ(shrunk.ReadToData(&size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(FileIOTest, TruncateFileCutsRanges) {
    struct Case {
        size_t size;
        std::uint64_t start, length;
        bool ok;
    } cases[] = {
        {30, 10, 5, true},        // middle: the tail moves down
        {30, 25, 5, true},        // the last bytes: nothing moves
        {30, 0, 30, true},        // everything
        {30, 7, 0, true},         // nothing
        {30, 20, 11, false},      // passes the end
        {30, 31, 0, false},       // starts past the end
        {1200001, 100, 7, true},  // tail moved in several pieces
    };
    // For {30, 10, 5}, bytes 15 to 29 move down to 10 and the file ends at 25 bytes, yet
    // GetFileSize still says 30.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << ": " << c.start << "+" << c.length);
        const std::string before = Pattern(c.size);
        CFileIO file(MakeFile("cut.bin", before));
        ASSERT_EQ(file.TruncateFile(c.start, c.length), c.ok);
        std::string expected = before;
        // A refused cut must leave the file untouched. The guard also matters to the test itself:
        // erase would throw for start 31 and would quietly shorten the 20+11 range to fit.
        if (c.ok) expected.erase(c.start, c.length);
        EXPECT_TRUE(Contents(file.GetPath()) == expected);
        EXPECT_EQ(file.GetFileSize(), static_cast<std::int64_t>(c.size));  // not re-measured
    }
    EXPECT_FALSE(CFileIO(PathOf("missing.bin")).TruncateFile(0, 0));
}

TEST_F(FileIOTest, AppendInPiecesEqualsOneWrite) {
    const std::string head = Pattern(123);
    const std::string data = Pattern(1200000);
    CFileIO file(MakeFile("append.bin", head));
    ASSERT_TRUE(file.AppendData(data.data(), data.size()));
    EXPECT_TRUE(Contents(file.GetPath()) == head + data);
    EXPECT_EQ(file.GetFileSize(), 123);  // not re-measured

    std::string source = MakeFile("source.bin", Pattern(1100000));
    CFileIO target(MakeFile("target.bin", head));
    ASSERT_TRUE(target.AppendFile(source));
    EXPECT_TRUE(Contents(target.GetPath()) == head + Pattern(1100000));
    EXPECT_FALSE(target.AppendFile(PathOf("missing.bin")));
}

TEST_F(FileIOTest, FailedWritesAreReportedAsFailures) {
    const std::string data = Pattern(5000);
    // On Linux this device opens normally but refuses written data as if the disk were full, so
    // the error arises after a successful open.
    CFileIO full("/dev/full");
    EXPECT_FALSE(full.WriteData(data.data(), data.size()));
    EXPECT_FALSE(full.WriteString("text"));
    EXPECT_FALSE(full.AppendData(data.data(), data.size()));
    EXPECT_FALSE(CFileIO(PathOf("no/such/folder/x")).WriteData("x", 1));

    // A file-size limit makes the append fail part-way; the file is cut back.
    CFileIO limited(MakeFile("limited.bin", Pattern(100)));
    const std::string big = Pattern(1200000);
    bool appended = false;
    {
        // The limit lasts only for this block, and 100 + 1200000 bytes cannot fit under 600000.
        // The result is kept outside so it can be checked once the limit is gone.
        zeptest::FileSizeLimit limit(600000);
        if (!limit.ok()) GTEST_SKIP() << zeptest::kNoFileSizeLimit;
        appended = limited.AppendData(big.data(), big.size());
    }
    EXPECT_FALSE(appended);
    EXPECT_EQ(Contents(limited.GetPath()), Pattern(100));
}

TEST_F(FileIOTest, Extensions) {
    struct Case {
        const char* path;
        const char* extension;
        const char* changed;
    } cases[] = {
        {"a/b.c.txt", "txt", "a/b.c.pck"},
        {"noext", "noext", ".pck"},
        {"./dir/file.txt", "txt", "./dir/file.pck"},
        {"../up.cat", "cat", "../up.pck"},
        {"name.", "", "name.pck"},
        {"", "", ""},
    };
    // Without a dot the whole name counts as the extension, so "noext" changes to ".pck". Dots in
    // folder parts such as "../" are left alone, and an empty path stays empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CFileIO file;
        file.Open(c.path, true);
        EXPECT_EQ(Bytes(file.GetFileExtension()), c.extension);
        EXPECT_EQ(Bytes(file.ChangeFileExtension("pck")), c.changed);
        // ChangeFileExtension only returns the new path; the object keeps its own.
        EXPECT_EQ(Bytes(file.GetPath()), c.path);
    }
}

TEST_F(FileIOTest, CreateDirectoryMakesEveryFolder) {
    const fs::path cwd = fs::current_path();
    // Relative paths resolve against the working directory, which the whole process shares. The
    // checks before it is restored are EXPECT, since a failing ASSERT would return early and leave
    // later tests in this folder.
    fs::current_path(dir_);
    EXPECT_TRUE(CreateDirectory("a/b/c"));
    EXPECT_TRUE(CreateDirectory("d\\e"));
    EXPECT_TRUE(CreateDirectory("f//g\\\\h/"));
    EXPECT_TRUE(CreateDirectory(""));
    fs::current_path(cwd);
    for (const char* made : {"a", "a/b", "a/b/c", "d", "d/e", "f/g/h"})
        EXPECT_TRUE(fs::is_directory(dir_ / made)) << made;

    const std::string absolute = PathOf("x/y");
    ASSERT_TRUE(fs::path(absolute).is_absolute());
    EXPECT_TRUE(CreateDirectory(absolute));
    EXPECT_TRUE(fs::is_directory(absolute));
    EXPECT_TRUE(CreateDirectory(absolute));  // already there: still true

    // A folder that cannot be made (a plain file stands in the way) is reported.
    const std::string blocked = MakeFile("plain", "x") + "/below";
    EXPECT_FALSE(CreateDirectory(blocked));
    EXPECT_FALSE(fs::exists(blocked));
    // A plain file already bearing the final name does not count as an existing folder.
    EXPECT_FALSE(CreateDirectory(MakeFile("file-at-end", "x")));
}

}  // namespace
