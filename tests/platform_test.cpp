// The platform layer's contract, as every system must keep it: names below an open folder,
// links refused unless allowed, atomic replace, locks, positioned I/O and child processes.
#include "Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "child_process.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
namespace p = zep::platform;
using Code = zep::Status::Code;

class Platform : public zeptest::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_TRUE(p::OpenFolder(dir_.string(), &root_).ok());
    }

    // Makes `name` in the root holding `text`, through the layer.
    void Make(const std::string& name, const std::string& text) {
        p::File file;
        ASSERT_TRUE(
            p::OpenFileAt(root_.get(), name, p::OpenMode::kWriteNew, p::Links::kRefuse, &file)
                .ok());
        ASSERT_TRUE(p::Write(file.get(), text.data(), text.size()).ok());
    }

    p::Folder root_;
};

TEST_F(Platform, NamesBelowAFolder) {
    bool made = false;
    EXPECT_TRUE(p::MakeFolderAt(root_.get(), "sub", &made).ok() && made);
    EXPECT_TRUE(p::MakeFolderAt(root_.get(), "sub", &made).ok() && !made);
    Make("a", "first");
    Make("b", "second!");
    p::File again;
    bool taken = false;
    EXPECT_FALSE(
        p::OpenFileAt(root_.get(), "a", p::OpenMode::kWriteNew, p::Links::kRefuse, &again, &taken)
            .ok());
    EXPECT_TRUE(taken);

    std::vector<std::string> names;
    ASSERT_TRUE(p::ListFolder(root_.get(), &names).ok());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "sub"}));

    // Renamed over an existing name in one step.
    ASSERT_TRUE(p::ReplaceAt(root_.get(), "b", root_.get(), "a").ok());
    p::EntryInfo info;
    ASSERT_TRUE(p::InfoAt(root_.get(), "a", &info).ok());
    EXPECT_EQ(info.kind, p::EntryKind::kFile);
    EXPECT_EQ(info.size, 7);
    EXPECT_EQ(p::InfoAt(root_.get(), "b", &info).code(), Code::kNotFound);

    // Moved into another folder; a folder goes only empty, and only as a folder.
    Make("moving", "x");
    p::Folder sub;
    ASSERT_TRUE(p::OpenFolderAt(root_.get(), "sub", p::Links::kRefuse, &sub).ok());
    ASSERT_TRUE(p::ReplaceAt(root_.get(), "moving", sub.get(), "moved").ok());
    EXPECT_FALSE(p::RemoveAt(root_.get(), "sub", false).ok());
    EXPECT_FALSE(p::RemoveAt(root_.get(), "sub", true).ok());
    EXPECT_TRUE(p::RemoveAt(sub.get(), "moved", false).ok());
    EXPECT_TRUE(p::RemoveAt(root_.get(), "sub", true).ok());
    EXPECT_TRUE(p::RemoveAt(root_.get(), "a", false).ok());

    // ".." leads back to the folder itself.
    ASSERT_TRUE(p::MakeFolderAt(root_.get(), "down").ok());
    p::Folder down, up;
    ASSERT_TRUE(p::OpenFolderAt(root_.get(), "down", p::Links::kRefuse, &down).ok());
    ASSERT_TRUE(p::OpenFolderAt(down.get(), "..", p::Links::kFollow, &up).ok());
    p::FileId a, b;
    ASSERT_TRUE(p::IdentityOf(up.get(), &a).ok() && p::IdentityOf(root_.get(), &b).ok());
    EXPECT_TRUE(a.SameFile(b));
}

TEST_F(Platform, LinksAreRefusedUnlessAllowed) {
    zeptest::TempDir outside;
    std::error_code ec;
    zeptest::CreateDirectorySymlink(outside.path(), dir_ / "folder-link", ec);
    if (!ec) zeptest::CreateSymlink(outside / "file", dir_ / "file-link", ec);
    if (ec) GTEST_SKIP() << "links cannot be made here: " << ec.message();
    ASSERT_TRUE(zeptest::WriteBytes(outside / "file", std::string("kept")));

    p::Folder folder;
    EXPECT_EQ(p::OpenFolderAt(root_.get(), "folder-link", p::Links::kRefuse, &folder).code(),
              Code::kRefused);
    EXPECT_TRUE(p::OpenFolderAt(root_.get(), "folder-link", p::Links::kFollow, &folder).ok());
    p::File file;
    EXPECT_EQ(p::OpenFileAt(root_.get(), "file-link", p::OpenMode::kRead, p::Links::kRefuse, &file)
                  .code(),
              Code::kRefused);
    p::EntryInfo info;
    ASSERT_TRUE(p::InfoAt(root_.get(), "file-link", &info).ok());
    EXPECT_EQ(info.kind, p::EntryKind::kLink);
    // Removing the link never touches what it leads to.
    (void)p::RemoveAt(root_.get(), "file-link", false);
    EXPECT_EQ(zeptest::ReadText(outside / "file"), "kept");
}

TEST_F(Platform, LockHeldElsewhereIsBusy) {
    Make("lock", "");
    p::File first, second;
    ASSERT_TRUE(
        p::OpenFileAt(root_.get(), "lock", p::OpenMode::kReadWrite, p::Links::kRefuse, &first)
            .ok());
    ASSERT_TRUE(
        p::OpenFileAt(root_.get(), "lock", p::OpenMode::kRead, p::Links::kRefuse, &second).ok());
    bool busy = false;
    ASSERT_TRUE(p::LockFile(first.get(), p::LockKind::kExclusive, false, &busy).ok());
    EXPECT_FALSE(p::LockFile(second.get(), p::LockKind::kShared, false, &busy).ok());
    EXPECT_TRUE(busy);
    first.Reset();  // closing releases the lock
    EXPECT_TRUE(p::LockFile(second.get(), p::LockKind::kShared, false, &busy).ok());
}

TEST_F(Platform, PositionedIOAndStreams) {
    p::File file;
    ASSERT_TRUE(
        p::OpenFileAt(root_.get(), "data", p::OpenMode::kReadWriteMaking, p::Links::kRefuse, &file)
            .ok());
    ASSERT_TRUE(p::WriteAt(file.get(), "world", 5, 6).ok());
    ASSERT_TRUE(p::WriteAt(file.get(), "hello ", 6, 0).ok());
    char buffer[16] = {};
    size_t got = 0;
    ASSERT_TRUE(p::ReadAt(file.get(), buffer, sizeof buffer, 0, &got).ok());
    EXPECT_EQ(std::string(buffer, got), "hello world");
    ASSERT_TRUE(p::ReadAt(file.get(), buffer, sizeof buffer, 11, &got).ok());
    EXPECT_EQ(got, 0u);
    ASSERT_TRUE(p::Truncate(file.get(), 5).ok());
    p::EntryInfo info;
    ASSERT_TRUE(p::InfoOf(file.get(), &info).ok());
    EXPECT_EQ(info.size, 5);

    FILE* stream = p::StreamOf(std::move(file), "rb+");
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(file);
    EXPECT_NE(p::NativeOf(stream), p::kNone);
    EXPECT_EQ(fread(buffer, 1, sizeof buffer, stream), 5u);
    fclose(stream);
}

TEST_F(Platform, ChildEndsWithItsCodeAndErrors) {
    p::File errors;
    ASSERT_TRUE(p::UnnamedTemporary(&errors).ok());
    p::Child child;
    // The converter, given no files, prints its usage on its output (the null device here,
    // not the error file) and fails.
    ASSERT_TRUE(p::Spawn({ZEPCONVERT_PATH}, errors.get(), &child).ok());
    size_t which = 1;
    p::ExitInfo how;
    ASSERT_TRUE(p::WaitAny({child}, &which, &how).ok());
    EXPECT_EQ(which, 0u);
    EXPECT_EQ(how.signal, 0);
    EXPECT_EQ(how.code, 1);
    char buffer[64];
    size_t got = 1;
    ASSERT_TRUE(p::ReadAt(errors.get(), buffer, sizeof buffer, 0, &got).ok());
    EXPECT_EQ(got, 0u);
}

// The tests' child runner tells why a child gave no exit status: here the call that could
// not start it, with the system's error, on a last line of its error text.
TEST(ChildRunner, SaysWhyAChildDidNotStart) {
    const zeptest::RunResult r = zeptest::RunChild("no-such-program-of-zep", {});
    EXPECT_EQ(r.status, -1);
#ifdef _WIN32
    EXPECT_NE(r.err.find("[child process: CreateProcessW failed: Windows error 2]"),
              std::string::npos)
        << r.err;
#else
    EXPECT_NE(r.err.find("[child process: posix_spawnp failed: No such file or directory]"),
              std::string::npos)
        << r.err;
#endif
}

}  // namespace
