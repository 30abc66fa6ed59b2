#include "IOUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Compression.h"
#include "Platform.h"
#include "PlatformStreams.h"
#include "SafeWrite.h"
#include "TextUtil.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

using zeptest::ReadText;

// A fresh folder per test in `dir_`.
class IOUtil : public zeptest::TempDirTest {
  protected:
    IOUtil() : TempDirTest("ioutil_") {}
};

// What the capacity lets through, at its edges: any small input (its stream is longer than
// itself), bytes that do not shrink while the input is below 1000 bytes, and from 1000 on
// only bytes that shrink. What is let through inflates back to the input.
TEST_F(IOUtil, CapacityRuleAtItsEdges) {
    const struct {
        size_t size;
        bool shrinks;
        bool accepted;
    } cases[] = {
        {0, false, true},     {1, false, true},     {5, false, true},   {99, false, true},
        {100, false, true},   {500, false, true},   {999, false, true}, {1000, false, false},
        {1001, false, false}, {5000, false, false}, {1000, true, true}, {5000, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.shrinks ? " text" : " noise"));
        const zeptest::Bytes input =
            c.shrinks ? zeptest::TextBytes(c.size) : zeptest::RandomBytes(c.size, 11);
        std::vector<unsigned char> packed;
        ASSERT_EQ(zep::CompressWithCapacity(input.data(), input.size(), &packed), c.accepted);
        if (!c.accepted) {
            EXPECT_TRUE(packed.empty());
            continue;
        }
        EXPECT_LE(packed.size(), zep::ZlibCapacity(c.size));
        std::unique_ptr<unsigned char[]> out;
        size_t produced = 0;
        ASSERT_TRUE(zep::UncompressZlib(packed.data(), packed.size(), c.size, &out, &produced));
        EXPECT_EQ(zeptest::Bytes(out.get(), out.get() + produced), input);
    }
}

TEST_F(IOUtil, CompressAndBoundedInflate) {
    std::string text(5000, 'a');
    std::vector<unsigned char> packed;
    ASSERT_TRUE(zep::CompressWithCapacity(reinterpret_cast<const unsigned char*>(text.data()),
                                          text.size(), &packed));
    std::unique_ptr<unsigned char[]> out;
    size_t produced = 0;
    // Exact, larger (a lying size costs nothing) and too small.
    ASSERT_TRUE(zep::UncompressZlib(packed.data(), packed.size(), 5000, &out, &produced));
    EXPECT_EQ(produced, 5000u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.get()), produced), text);
    ASSERT_TRUE(
        zep::UncompressZlib(packed.data(), packed.size(), size_t{1} << 40, &out, &produced));
    EXPECT_EQ(produced, 5000u);
    EXPECT_FALSE(zep::UncompressZlib(packed.data(), packed.size(), 4999, &out, &produced));
    EXPECT_FALSE(zep::UncompressZlib(packed.data(), packed.size() - 1, 5000, &out, &produced));

    // Random bytes do not fit the capacity of their own size.
    std::vector<unsigned char> noise(5000);
    unsigned x = 12345;
    for (auto& b : noise) b = static_cast<unsigned char>((x = x * 1103515245 + 12345) >> 16);
    EXPECT_FALSE(zep::CompressWithCapacity(noise.data(), noise.size(), &packed));
    EXPECT_TRUE(packed.empty());
}

TEST_F(IOUtil, BigEndianLengths) {
    unsigned char b[4];
    zep::PutBE32(b, 1000000);
    EXPECT_EQ(b[0], 0x00);
    EXPECT_EQ(b[1], 0x0F);
    EXPECT_EQ(b[2], 0x42);
    EXPECT_EQ(b[3], 0x40);
    EXPECT_EQ(zep::GetBE32(b), 1000000u);
}

TEST_F(IOUtil, BoundedReadsNeverPassTheEnd) {
    FILE* f = zep::platform::OpenUnnamedTemporary();
    ASSERT_NE(f, nullptr);
    fwrite("0123456789", 1, 10, f);
    rewind(f);
    EXPECT_EQ(zep::BytesLeft(f), 10);
    EXPECT_EQ(zep::ReadExact(f, 11), nullptr);               // more than the file holds
    EXPECT_EQ(zep::ReadExact(f, size_t{1} << 40), nullptr);  // absurd size: no allocation
    auto four = zep::ReadExact(f, 4);
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(four.get()), 4), "0123");
    EXPECT_TRUE(zep::SkipExact(f, 6));
    EXPECT_FALSE(zep::SkipExact(f, 1));
    EXPECT_EQ(zep::BytesLeft(f), 0);
    fclose(f);
}

TEST_F(IOUtil, SafeJoinRefusesEscapes) {
    struct Case {
        const char* name;
        bool safe;
    } cases[] = {
        {"a.txt", true},  {"Scripts/a.xml", true}, {"a..b/c", true},    {"..", false},
        {"../x", false},  {"a/../../x", false},    {"a\\..\\x", false}, {"/etc/passwd", false},
        {"\\abs", false}, {"C:/windows/x", false}, {"a/..", false},     {"", true},
    };
    for (const Case& c : cases) {
        String out;
        EXPECT_EQ(zep::SafeJoin("base", c.name, &out), c.safe) << c.name;
        if (c.safe && *c.name) {
            EXPECT_EQ(out.substr(0, 5), "base/") << c.name;
        }
    }
    String out;
    ASSERT_TRUE(zep::SafeJoin("base\\dir", "sub\\f.txt", &out));
    EXPECT_EQ(out, "base/dir/sub/f.txt");
    ASSERT_TRUE(zep::SafeJoin("", "f.txt", &out));
    EXPECT_EQ(out, "f.txt");
}

TEST_F(IOUtil, AtomicWriterReplacesOnlyOnCommit) {
    const fs::path dir = dir_;
    fs::path target = dir / "out.bin";
    { std::ofstream(target) << "old"; }
    {
        zep::AtomicFileWriter w;
        FILE* f = w.Open(target.string().c_str());
        ASSERT_NE(f, nullptr);
        fputs("half", f);
        // Dropped without Commit: the old file stays, no temporary is left.
    }
    EXPECT_EQ(ReadText(target), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    {
        zep::AtomicFileWriter w;
        FILE* f = w.Open(target.string().c_str());
        ASSERT_NE(f, nullptr);
        fputs("new", f);
        EXPECT_TRUE(w.Commit());
    }
    EXPECT_EQ(ReadText(target), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    zep::AtomicFileWriter missing;
    EXPECT_EQ(missing.Open((dir / "no/such/dir/x").string().c_str()), nullptr);
}

// A writer opened in a folder by its descriptor writes into that folder even when another
// program moves it and puts a link elsewhere in its place before the commit; a name with a
// folder part (or none) is refused.
TEST_F(IOUtil, AtomicWriterOpenedAtAFolderStaysInIt) {
    if (zeptest::UnderWine()) GTEST_SKIP() << zeptest::kWineMovedFolder;
    const fs::path dir = dir_;
    fs::create_directories(dir / "game");
    fs::create_directories(dir / "outside");
    zep::UniqueFd folder;
    ASSERT_TRUE(zep::platform::OpenFolder((dir / "game").string(), &folder).ok());
    zep::AtomicFileWriter w;
    for (const char* bad : {"", ".", "..", "sub/x.txt"})
        EXPECT_EQ(w.OpenAt(folder.get(), bad), nullptr);
    FILE* f = w.OpenAt(folder.get(), "x.txt");
    ASSERT_NE(f, nullptr);
    fs::rename(dir / "game", dir / "moved");
    zeptest::CreateDirectorySymlink(dir / "outside", dir / "game");
    fputs("new", f);
    EXPECT_TRUE(w.Commit());
    EXPECT_EQ(ReadText((dir / "moved/x.txt").string()), "new");
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// In a batch, committed files stay temporaries until the batch finishes; then they are in
// place in commit order (the later of two writes to one name wins) and nothing else is
// left in the folders. Without the batch in use, a commit is final at once.
TEST_F(IOUtil, BatchedCommitsBecomeFinalTogether) {
    const fs::path dir = dir_;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    ASSERT_TRUE(zeptest::WriteBytes((dir / "a/old.txt").string(), "old"));
    auto write = [](const fs::path& path, const char* text) {
        zep::AtomicFileWriter w;
        FILE* f = w.Open(path.string());
        return f && fputs(text, f) >= 0 && w.Commit();
    };
    {
        zep::CommitBatch batch;
        {
            zep::CommitBatch::Use use(&batch);
            ASSERT_TRUE(write(dir / "a/old.txt", "first"));
            ASSERT_TRUE(write(dir / "b/new.txt", "new"));
            ASSERT_TRUE(write(dir / "a/old.txt", "second"));
        }
        ASSERT_TRUE(write(dir / "b/now.txt", "now"));  // the batch is not in use here
        EXPECT_EQ(ReadText((dir / "b/now.txt").string()), "now");
        EXPECT_EQ(ReadText((dir / "a/old.txt").string()), "old");
        EXPECT_FALSE(fs::exists(dir / "b/new.txt"));
        EXPECT_TRUE(batch.Finish());
        EXPECT_EQ(ReadText((dir / "a/old.txt").string()), "second");
        EXPECT_EQ(ReadText((dir / "b/new.txt").string()), "new");
        EXPECT_TRUE(batch.Finish());  // nothing left to do
    }
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.push_back(e.path().lexically_relative(dir).generic_string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "a/old.txt", "b", "b/new.txt", "b/now.txt"}));
}

TEST_F(IOUtil, SafeTargetChecksBothPartsOfAnArchivePlace) {
    struct Case {
        const char* place;
        bool safe;
    } cases[] = {
        {"Scripts/a.xml", true},
        {"", false},
        {"mods/01.cat::x/a.xml", true},
        {"y.cat::", false},
        {"::a.xml", false},
        {"y.cat::../z.xml", false},
        {"../y.cat::a", false},
        {"y.cat::/abs", false},
        {"a\\..\\..\\x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(zep::IsSafeTarget(c.place), c.safe) << c.place;
}

TEST_F(IOUtil, WholeFileWriteIsAtomicAndTakesTheUmask) {
    const fs::path dir = dir_;
    const fs::path target = dir / "f.bin";
    ASSERT_TRUE(zep::WriteWholeFile(target.string(), "abc", 3).ok());
    EXPECT_EQ(ReadText(target), "abc");
    // The permissions are those of a plain open under the process's umask, which the
    // writer must not change even for a moment.
    const int mask = zeptest::SetUmask(027);
    if (mask < 0) GTEST_SKIP() << zeptest::kNoUmask;
    ASSERT_TRUE(zep::WriteWholeFile(target.string(), "de", 2).ok());
    zeptest::SetUmask(mask);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(ReadText(target), "de");
    const zep::Status failed = zep::WriteWholeFile((dir / "none/f.bin").string(), "x", 1);
    EXPECT_FALSE(failed.ok());
    EXPECT_NE(failed.message().find("none/f.bin"), std::string::npos) << failed.message();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A pipe (or a device) is written in place: a file renamed over it would replace it.
TEST_F(IOUtil, WholeFileWriteIntoAPipeWritesThrough) {
    const fs::path dir = dir_;
    const fs::path pipe = dir / "pipe";
    zeptest::Fifo fifo(pipe.string());
    if (!fifo.ok()) GTEST_SKIP() << zeptest::kNoFifo;
    EXPECT_TRUE(zep::WriteWholeFile(pipe.string(), "through", 7).ok());
    EXPECT_EQ(fifo.Read(), "through");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(IOUtil, ReadRestTakesTheStreamToItsEnd) {
    zep::FileHandle stream(zep::platform::OpenUnnamedTemporary());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(zep::WriteAll(stream.get(), "header|body", 11));
    ASSERT_EQ(fseek(stream.get(), 7, SEEK_SET), 0);
    size_t size = 0;
    std::unique_ptr<unsigned char[]> rest = zep::ReadRest(stream.get(), &size);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rest.get()), size), "body");
    rest = zep::ReadRest(stream.get(), &size);
    ASSERT_NE(rest, nullptr);  // nothing left is still a whole read
    EXPECT_EQ(size, 0u);
}

TEST_F(IOUtil, LinesAndFolding) {
    std::vector<std::pair<std::string, int>> lines;
    zep::ForEachLine("a\r\n\nlast", [&](std::string_view line, int number) {
        lines.emplace_back(std::string(line), number);
    });
    const std::vector<std::pair<std::string, int>> expected = {{"a\r", 1}, {"", 2}, {"last", 3}};
    EXPECT_EQ(lines, expected);
    int calls = 0;
    zep::ForEachLine("x\n", [&](std::string_view, int) { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(zep::FoldAscii("AbZ\xC4["), "abz\xC4[");
    EXPECT_EQ(zep::AsciiUpper('a'), 'A');
    EXPECT_EQ(zep::AsciiUpper('\xE4'), '\xE4');
    EXPECT_EQ(zep::AsciiUpper('['), '[');
    EXPECT_TRUE(zep::EqualsFolded("Scripts/A.XML", "scripts/a.xml"));
    EXPECT_FALSE(zep::EqualsFolded("a", "ab"));
    EXPECT_EQ(zep::ToForwardSlashes(std::string("a\\b\\c")), "a/b/c");
}

TEST_F(IOUtil, FileHandleReportsItsClose) {
    const fs::path dir = dir_;
    zep::FileHandle handle = zep::FileHandle::Open((dir / "f").string(), "wb");
    ASSERT_TRUE(handle);
    EXPECT_TRUE(handle.Close());
    EXPECT_FALSE(handle);
    EXPECT_TRUE(handle.Close());  // nothing held: nothing to fail
    // A write that cannot reach the device fails at the latest when the stream closes.
    zep::FileHandle full;
    if (zeptest::kFullDevice) full = zep::FileHandle::Open(zeptest::kFullDevice, "wb");
    if (full) {
        fputs("x", full.get());
        EXPECT_FALSE(full.Close());
    }
    EXPECT_FALSE(zep::FileHandle::Open((dir / "missing").string(), "rb"));
}

// What a write below a chosen folder does with symbolic links on its way: the file's own
// place is replaced, never written through; a folder link is followed when it stays
// inside the folder (or when allowed), and otherwise refused with its name.
TEST_F(IOUtil, WritesBelowAFolderNeverGoThroughALinkOutside) {
    struct Case {
        const char* what;
        const char* linkAt;    // below target/, the link to make
        const char* linkTo;    // where it points: "@" stands for the outside folder
        const char* relative;  // the file written below target/
        bool follow;
        bool written;
        const char* landsAt;  // where the bytes are then, "@" again for outside
    };
    const Case cases[] = {
        {"file link outside", "Scripts/a.xml", "@/victim", "Scripts/a.xml", false, true,
         "target/Scripts/a.xml"},
        {"file link inside", "Scripts/a.xml", "../kept.xml", "Scripts/a.xml", false, true,
         "target/Scripts/a.xml"},
        {"folder link outside", "Scripts", "@", "Scripts/a.xml", false, false, nullptr},
        {"folder link outside, deeper", "Mods", "@", "Mods/sub/b.cat", false, false, nullptr},
        {"folder link outside, allowed", "Scripts", "@", "Scripts/a.xml", true, true, "@/a.xml"},
        {"folder link inside", "Scripts", "real", "Scripts/a.xml", false, true,
         "target/real/a.xml"},
        {"folder link that leads nowhere", "Scripts", "@/missing", "Scripts/a.xml", false, false,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = dir_ / std::to_string(&c - cases);
        const std::string outside = (dir / "outside").string();
        fs::create_directories(dir / "outside");
        fs::create_directories(dir / "target/real");
        fs::create_directories(dir / "target/Scripts");
        ASSERT_TRUE(zeptest::WriteBytes(outside + "/victim", "keep"));
        ASSERT_TRUE(zeptest::WriteBytes((dir / "target/kept.xml").string(), "kept"));
        auto place = [&](const char* p) {
            std::string s = p;
            return s[0] == '@' ? outside + s.substr(1) : (dir / s).string();
        };
        fs::remove_all(dir / "target" / c.linkAt);
        fs::create_directories((dir / "target" / c.linkAt).parent_path());
        std::string to = c.linkTo;
        if (to[0] == '@') to = outside + to.substr(1);
        zeptest::CreateSymlink(to, dir / "target" / c.linkAt);

        const std::string base = (dir / "target").string();
        const zep::Status s = zep::WriteWholeFileBeneath(base, c.relative, "new", 3, c.follow);
        EXPECT_EQ(s.ok(), c.written) << s.message();
        if (c.written) {
            EXPECT_EQ(ReadText(place(c.landsAt)), "new");
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(place(c.landsAt))));
        } else {
            // Messages name paths with "/" on every system.
            const std::string link = (dir / "target" / c.linkAt).generic_string();
            EXPECT_NE(s.message().find(link), std::string::npos) << s.message();
        }
        // Nothing outside changed but what was allowed; nothing was made there.
        EXPECT_EQ(ReadText(outside + "/victim"), "keep");
        EXPECT_EQ(ReadText((dir / "target/kept.xml").string()), "kept");
        size_t outsideEntries =
            std::distance(fs::directory_iterator(outside), fs::directory_iterator());
        EXPECT_EQ(outsideEntries, c.follow && c.written ? 2u : 1u);
    }
}

// OpenFolderBeneath refuses a way up or out by itself, whatever its callers checked
// before: nothing is opened or made outside the chosen folder.
TEST_F(IOUtil, OpenFolderBeneathRefusesWaysOut) {
    const std::string base = (dir_ / "base").string();
    fs::create_directories(dir_ / "base/a");
    for (const char* relative :
         {"..", "../x", "a/..", "a/../..", "a/../../x", "./..", "a\\..\\..", "/abs", "/"}) {
        SCOPED_TRACE(relative);
        zep::UniqueFd out;
        const zep::Status s = zep::OpenFolderBeneath(base, relative, false, &out);
        EXPECT_EQ(s.code(), zep::Status::Code::kInvalidArgument) << s.message();
        EXPECT_FALSE(out);
    }
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
        names.push_back(e.path().lexically_relative(dir_).generic_string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"base", "base/a"}));

    // What stays inside opens, made where missing.
    zep::UniqueFd out;
    ASSERT_TRUE(zep::OpenFolderBeneath(base, "a/./b/c", false, &out).ok());
    EXPECT_TRUE(out);
    EXPECT_TRUE(fs::is_directory(dir_ / "base/a/b/c"));
}

TEST_F(IOUtil, WholeFileWriteReplacesALinkAtItsPlace) {
    // Links to a regular file and to a pipe: the writer's in-place case for devices and
    // pipes looks at the link itself, so neither is written through.
    const fs::path dir = dir_;
    ASSERT_TRUE(zeptest::WriteBytes((dir / "victim").string(), "keep"));
    zeptest::Fifo fifo((dir / "pipe").string());
    for (const char* to : {"victim", "pipe"}) {
        if (!fifo.ok() && std::string(to) == "pipe") continue;  // no named pipes (Windows)
        SCOPED_TRACE(to);
        fs::remove(dir / "link");
        zeptest::CreateSymlink(dir / to, dir / "link");
        ASSERT_TRUE(zep::WriteWholeFile((dir / "link").string(), "new", 3).ok());
        EXPECT_FALSE(zeptest::IsSymlink(dir / "link"));
        EXPECT_EQ(ReadText((dir / "link").string()), "new");
    }
    EXPECT_EQ(ReadText((dir / "victim").string()), "keep");
}

TEST_F(IOUtil, StaleTemporariesOfDeadProcessesAreRemoved) {
    const fs::path dir = dir_;
    // A process that ran and ended: this test program, listing no tests.
    const std::string self = zep::platform::SelfPath();
    zep::platform::File errors;
    ASSERT_TRUE(zep::platform::UnnamedTemporary(&errors).ok());
    zep::platform::Child dead;
    ASSERT_TRUE(
        zep::platform::Spawn({self, "--gtest_filter=-*", "--gtest_list_tests"}, errors.get(), &dead)
            .ok());
    size_t which = 0;
    zep::platform::ExitInfo how;
    ASSERT_TRUE(zep::platform::WaitAny({dead}, &which, &how).ok());
    const std::string staleName = ".zeptmp-" + std::to_string(dead.pid) + "-0-1";
    const std::string liveName = ".zeptmp-" + std::to_string(zeptest::ParentProcessId()) + "-0-1";
    ASSERT_TRUE(zeptest::WriteBytes((dir / staleName).string(), "left by a kill"));
    ASSERT_TRUE(zeptest::WriteBytes((dir / liveName).string(), "still being written"));
    ASSERT_TRUE(zeptest::WriteBytes((dir / ".zeptmp-junk").string(), "not ours"));
    ASSERT_TRUE(zep::WriteWholeFile((dir / "out").string(), "x", 1).ok());
    EXPECT_FALSE(fs::exists(dir / staleName));
    EXPECT_TRUE(fs::exists(dir / liveName));
    EXPECT_TRUE(fs::exists(dir / ".zeptmp-junk"));
    EXPECT_EQ(ReadText((dir / "out").string()), "x");
}

}  // namespace
