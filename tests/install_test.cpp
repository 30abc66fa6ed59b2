// Installing a package into a game folder: places of every kind of file enabled and
// disabled, patch numbers, version checks, moving a disabled copy back (and failing to),
// archive targets, unsafe places, failures with their codes and messages, the outcome of
// every file, and the ownership of entries shared with the installed list.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CatFile.h"
#include "ZepFile.h"
#include "ZepFormat.h"
#include "package_fixtures.h"

namespace {

using namespace zeptest;
namespace fs = std::filesystem;

std::string ScriptText(int version, const std::string& body = "") {
    std::string text = "<script>\n";
    if (version) text += "  <version>" + std::to_string(version) + "</version>\n";
    return text + "  <!-- " + body + " -->\n</script>\n";
}

CFile* Compressed(CFile* file) {
    EXPECT_TRUE(file->CompressData(COMPRESS_ZLIB, nullptr));
    return file;
}

CFile* Script(const std::string& name, int version, const std::string& body = "",
              const std::string& dir = "") {
    return DataEntry(FILETYPE_SCRIPT, name, B(ScriptText(version, body)), dir);
}

// Releases what an installed-files list owns.
struct InstalledList {
    CLinkList<CFile> list;
    ~InstalledList() {
        for (CListNode<CFile>* n = list.Front(); n; n = n->next) delete n->data;
    }
    std::vector<CFile*> Entries() const {
        std::vector<CFile*> out;
        for (CListNode<CFile>* n = list.Front(); n; n = n->next) out.push_back(n->data);
        return out;
    }
};

// An outcome as text, so that a mismatch shows all of it.
std::string Describe(const SInstallOutcome& o) {
    return std::to_string(o.Action) + " " + std::string(o.Path) + " [" + o.Message + "]";
}
std::string Describe(int action, const std::string& path, const std::string& message = "") {
    return Describe(SInstallOutcome{path, action, message});
}
std::vector<std::string> Describe(const std::vector<SInstallOutcome>& outcomes) {
    std::vector<std::string> out;
    for (const SInstallOutcome& o : outcomes) out.push_back(Describe(o));
    return out;
}

TEST(Install, PlacesEveryKindOfFileEnabledAndDisabled) {
    struct Placed {
        int type;
        std::string name;
        std::string dir;
        std::string data;
        std::string place;  // where it lands below the game folder
        bool compressed = false;
    };
    struct Case {
        const char* what;
        bool enabled;
        bool patch;
        std::string package;
        std::vector<Placed> files;
    } cases[] = {
        {"enabled",
         true,
         false,
         "My:Pkg",
         {
             {FILETYPE_SCRIPT, "a.xml", "", ScriptText(3, std::string(3000, 'x')), "Scripts/a.xml",
              true},
             {FILETYPE_TEXT, "t.xml", "", "text", "T/t.xml"},
             {FILETYPE_README, "r.txt", "ignored", "readme", "Readme/MyPkg/r.txt"},
             {FILETYPE_UNINSTALL, "u.xml", "", "uninstall", "Uninstall/u.xml"},
             {FILETYPE_EXTRA, "e.txt", "Extras\\more", "extra", "Extras/more/e.txt"},
             {FILETYPE_MAP, "m.xml", "addon/$scriptname", "map", "addon/MyPkg/m.xml"},
             {FILETYPE_MOD, "FakePatch_a.cat", "", "cat", "01.cat"},
             {FILETYPE_MOD, "FakePatch_a.dat", "", "dat", "01.dat"},
         }},
        // Only readmes, uninstall scripts, extras in Extras/ and a patch package's mods stay
        // enabled; patch numbers are given only when installing enabled.
        {"disabled",
         false,
         true,
         "Pkg",
         {
             {FILETYPE_SCRIPT, "a.xml", "", ScriptText(0), "Scripts/Disabled/a.xml"},
             {FILETYPE_README, "r.txt", "", "readme", "Readme/Pkg/r.txt"},
             {FILETYPE_UNINSTALL, "u.xml", "", "uninstall", "Uninstall/u.xml"},
             {FILETYPE_EXTRA, "e.txt", "extras/x", "extra", "extras/x/e.txt"},
             {FILETYPE_EXTRA, "o.txt", "Other", "other", "Other/Disabled/o.txt"},
             {FILETYPE_MOD, "m.cat", "", "mod", "Mods/Patch/m.cat"},
             {FILETYPE_MOD, "01.cat", "", "fake", "Disabled/01.cat"},
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        const std::string game = root / "game";
        CZepFile p;
        p.SetName(c.package);
        p.SetPatch(c.patch);
        for (const Placed& f : c.files) {
            CFile* entry = DataEntry(f.type, f.name, B(f.data), f.dir);
            p.AddFile(f.compressed ? Compressed(entry) : entry);
        }
        std::vector<SInstallOutcome> outcomes;
        ASSERT_TRUE(p.InstallFiles(game, nullptr, nullptr, c.enabled, &outcomes));
        EXPECT_EQ(p.GetLastError(), ZEPERR_NONE);
        EXPECT_EQ(p.GetLastErrorMessage(), "");

        std::vector<std::string> expected;
        for (const Placed& f : c.files) {
            EXPECT_EQ(ReadText(game + "/" + f.place), f.data) << f.place;
            expected.push_back(Describe(INSTALL_WRITTEN, game + "/" + f.place));
        }
        EXPECT_EQ(Describe(outcomes), expected);
        // Without a list the package keeps its entries, at their new places and without data.
        ASSERT_EQ(p.GetFiles()->size(), static_cast<int>(c.files.size()));
        for (size_t i = 0; i < c.files.size(); ++i) {
            const CFile* entry = p.GetFiles()->Get(static_cast<int>(i));
            EXPECT_EQ(entry->GetData(), nullptr);
            EXPECT_EQ(std::string(entry->GetFilePointer()), game + "/" + c.files[i].place);
        }
    }
}

TEST(Install, DisabledFileOfTheGameFolderItselfStaysBelowIt) {
    TempDir root;
    const fs::path saved = fs::current_path();
    fs::current_path(root.path());
    CZepFile p;
    p.AddFile(DataEntry(FILETYPE_BACKUP, "b.bak", B("backup")));
    const bool ok = p.InstallFiles("", nullptr, nullptr, false);
    fs::current_path(saved);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ReadText(root / "Disabled/b.bak"), "backup");
}

TEST(Install, FakePatchesTakeTheNextFreeNumbers) {
    struct Case {
        int present;  // 01.cat ... NN.cat exist
        bool with99;
        const char* number;
    } cases[] = {{0, false, "01"}, {2, false, "03"}, {98, true, "99"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        TempDir root;
        const std::string game = root / "game";
        fs::create_directories(game);
        char name[16];
        for (int n = 1; n <= c.present; ++n) {
            snprintf(name, sizeof(name), "/%02d.cat", n);
            ASSERT_TRUE(WriteBytes(game + name, B("old")));
        }
        if (c.with99) {
            ASSERT_TRUE(WriteBytes(game + "/99.cat", B("old")));
        }

        CZepFile p;
        p.AddFile(DataEntry(FILETYPE_MOD, "fakepatch_new.cat", B("cat")));
        p.AddFile(DataEntry(FILETYPE_SCRIPT, "s.xml", B("<x/>")));
        p.AddFile(DataEntry(FILETYPE_MOD, "FakePatch_new.dat", B("dat")));
        ASSERT_TRUE(p.InstallFiles(game, nullptr, nullptr, true));
        EXPECT_EQ(ReadText(game + "/" + c.number + ".cat"), "cat");
        EXPECT_EQ(ReadText(game + "/" + c.number + ".dat"), "dat");
        ASSERT_EQ(p.GetFiles()->size(), 3);
        EXPECT_EQ(std::string(p.GetFiles()->Get(0)->GetName()), std::string(c.number) + ".cat");
    }
}

TEST(Install, InstalledScriptWithAHigherVersionStays) {
    struct Case {
        int version;
        bool written;
    } cases[] = {{4, false}, {5, true}, {6, true}, {0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        TempDir root;
        const std::string game = root / "game";
        fs::create_directories(game + "/Scripts");
        ASSERT_TRUE(WriteBytes(game + "/Scripts/a.xml", B(ScriptText(5, "installed"))));
        CZepFile p;
        p.AddFile(Compressed(Script("a.xml", c.version, "package")));
        std::vector<SInstallOutcome> outcomes;
        ASSERT_TRUE(p.InstallFiles(game, nullptr, nullptr, true, &outcomes));
        EXPECT_EQ(ReadText(game + "/Scripts/a.xml"),
                  ScriptText(c.written ? c.version : 5, c.written ? "package" : "installed"));
        EXPECT_EQ(Describe(outcomes),
                  std::vector<std::string>{Describe(
                      c.written ? INSTALL_WRITTEN : INSTALL_KEPT_NEWER, game + "/Scripts/a.xml")});
    }
}

// A package that carries one script twice: the second is compared with the first, which
// is on disk by then (not waiting in a batch of files to be made final).
TEST(Install, SecondCopyOfAPlaceIsComparedWithTheFirst) {
    struct Case {
        int first, second;
        int secondAction;
        int onDisk;
    } cases[] = {{6, 4, INSTALL_KEPT_NEWER, 6}, {4, 6, INSTALL_WRITTEN, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        TempDir root;
        const std::string game = root / "game";
        fs::create_directories(game);
        CZepFile p;
        p.AddFile(Script("a.xml", c.first, "first"));
        p.AddFile(Script("a.xml", c.second, "second", "Scripts"));  // the same place
        std::vector<SInstallOutcome> outcomes;
        ASSERT_TRUE(p.InstallFiles(game, nullptr, nullptr, true, &outcomes));
        EXPECT_EQ(ReadText(game + "/Scripts/a.xml"),
                  ScriptText(c.onDisk, c.onDisk == c.first ? "first" : "second"));
        const std::string path = game + "/Scripts/a.xml";
        EXPECT_EQ(Describe(outcomes), (std::vector<std::string>{Describe(INSTALL_WRITTEN, path),
                                                                Describe(c.secondAction, path)}));
    }
}

// A script installed disabled, then the same place installed enabled by a package of
// another version: the disabled copy comes out of Disabled either way; the list ends up
// with the newer of the two entries.
TEST(Install, EnabledInstallOverADisabledCopy) {
    struct Case {
        int version;
        bool written;
    } cases[] = {{4, false}, {5, true}, {6, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        TempDir root;
        const std::string game = root / "game";
        InstalledList installed;
        CFile* first = Script("a.xml", 5, "first");
        {
            CZepFile p;
            p.AddFile(first);
            ASSERT_TRUE(p.InstallFiles(game, nullptr, &installed.list, false));
            EXPECT_EQ(p.GetFiles()->size(), 0);  // handed over to the list
        }
        ASSERT_TRUE(fs::exists(game + "/Scripts/Disabled/a.xml"));

        CZepFile p;
        CFile* second = Script("a.xml", c.version, "second");
        p.AddFile(second);
        std::vector<SInstallOutcome> outcomes;
        ASSERT_TRUE(p.InstallFiles(game, nullptr, &installed.list, true, &outcomes));
        EXPECT_FALSE(fs::exists(game + "/Scripts/Disabled/a.xml"));
        EXPECT_EQ(ReadText(game + "/Scripts/a.xml"),
                  c.written ? ScriptText(c.version, "second") : ScriptText(5, "first"));
        // The list keeps (and owns) one entry; the package keeps none.
        ASSERT_EQ(installed.Entries(), std::vector<CFile*>{c.written ? second : first});
        EXPECT_EQ(std::string(installed.list.Get(0)->GetFilePointer()), game + "/Scripts/a.xml");
        EXPECT_EQ(p.GetFiles()->size(), 0);
        EXPECT_EQ(Describe(outcomes), std::vector<std::string>{Describe(
                                          c.written ? INSTALL_WRITTEN : INSTALL_MOVED_FROM_DISABLED,
                                          game + "/Scripts/a.xml")});
    }
}

// The disabled copy cannot be moved: a folder stands where it should go, or the copy is
// gone. When the installed copy was to stay, the file is not enabled as asked: the
// installation stops (5) and the installed entry keeps its real path. When the package's
// file is written anyway, the old copy is only left behind, which the outcome says.
TEST(Install, DisabledCopyThatCannotBeMoved) {
    struct Case {
        const char* what;
        bool folderInTheWay;  // otherwise the disabled copy was removed
        int version;
        bool ok;
        const char* reason;
    } cases[] = {
        {"folder, older package", true, 4, false, "Is a directory"},
        {"copy gone, older package", false, 4, false, "No such file or directory"},
        {"copy gone, newer package", false, 6, true, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        const std::string game = root / "game";
        const std::string disabled = game + "/Scripts/Disabled/a.xml";
        const std::string enabled = game + "/Scripts/a.xml";
        InstalledList installed;
        CFile* first = Script("a.xml", 5, "first");
        {
            CZepFile p;
            p.AddFile(first);
            ASSERT_TRUE(p.InstallFiles(game, nullptr, &installed.list, false));
        }
        if (c.folderInTheWay)
            fs::create_directories(enabled);
        else
            fs::remove(disabled);

        CZepFile p;
        CFile* second = Script("a.xml", c.version, "second");
        p.AddFile(second);
        std::vector<SInstallOutcome> outcomes;
        EXPECT_EQ(p.InstallFiles(game, nullptr, &installed.list, true, &outcomes), c.ok);
        const std::string move = "cannot move " + disabled + " out of its Disabled folder to " +
                                 enabled + ": " + c.reason;
        ASSERT_EQ(outcomes.size(), 1u);
        if (c.ok) {
            EXPECT_EQ(p.GetLastError(), ZEPERR_NONE);
            EXPECT_EQ(Describe(outcomes[0]), Describe(INSTALL_WRITTEN, enabled, move));
            EXPECT_EQ(ReadText(enabled), ScriptText(c.version, "second"));
            EXPECT_EQ(installed.Entries(), std::vector<CFile*>{second});
            EXPECT_EQ(p.GetFiles()->size(), 0);
            continue;
        }
        EXPECT_EQ(p.GetLastError(), ZEPERR_WRITEFILE);
        EXPECT_EQ(p.GetLastErrorMessage(), "Scripts/a.xml: " + move);
        EXPECT_EQ(Describe(outcomes[0]),
                  Describe(INSTALL_FAILED, enabled, "Scripts/a.xml: " + move));
        EXPECT_EQ(fs::exists(disabled), c.folderInTheWay);
        // The installed entry still names where its copy really is; the package keeps its
        // own entry.
        EXPECT_EQ(installed.Entries(), std::vector<CFile*>{first});
        EXPECT_EQ(std::string(first->GetFilePointer()), disabled);
        EXPECT_EQ(p.GetFiles()->size(), 1);
    }
}

TEST(Install, ArchiveTargetsAreAddedToTheArchive) {
    TempDir root;
    const std::string game = root / "game";
    fs::create_directories(game);
    CZepFile p;
    p.AddFile(Compressed(DataEntry(FILETYPE_SCRIPT, "a.bin", TextBytes(2000), "01.cat::scripts")));
    p.AddFile(DataEntry(FILETYPE_SCRIPT, "b.xml", B(ScriptText(1)), "01.cat::scripts"));
    std::vector<SInstallOutcome> outcomes;
    ASSERT_TRUE(p.InstallFiles(game, nullptr, nullptr, true, &outcomes));
    EXPECT_FALSE(fs::exists(game + "/01.cat::scripts"));
    EXPECT_EQ(Describe(outcomes), (std::vector<std::string>{
                                      Describe(INSTALL_WRITTEN, game + "/01.cat::scripts/a.bin"),
                                      Describe(INSTALL_WRITTEN, game + "/01.cat::scripts/b.xml")}));

    CCatFile cat;
    ASSERT_EQ(cat.Open(game + "/01.cat", 1, false), CATERR_NONE);
    SInCatFile* plain = cat.FindData("scripts/a.bin");
    ASSERT_NE(plain, nullptr);
    std::uint64_t size = 0;
    std::unique_ptr<unsigned char[]> bytes(cat.ReadData(plain, &size));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(Bytes(bytes.get(), bytes.get() + size), TextBytes(2000));
    // A script is packed on its way in.
    EXPECT_NE(cat.FindData("scripts/b.pck"), nullptr);
}

// A data file of an archive target that is a symbolic link is appended to only when the
// package may follow links; otherwise the installation stops and names the link.
TEST(Install, ArchiveDataFileThatIsALinkNeedsFollowLinks) {
    for (const bool follow : {false, true}) {
        SCOPED_TRACE(follow);
        TempDir root;
        const std::string game = root / "game";
        fs::create_directories(game);
        CCatFile outside;
        Bytes a = B("a");
        ASSERT_TRUE(outside.AddData(root / "real.cat", a.data(), a.size(), "a", false, true));
        zeptest::CreateSymlink(root / "real.dat", game + "/01.dat");
        fs::copy_file(root / "real.cat", game + "/01.cat");
        CZepFile p;
        p.SetFollowLinks(follow);
        p.AddFile(DataEntry(FILETYPE_EXTRA, "b.bin", B("xyz"), "01.cat::extras"));
        EXPECT_EQ(p.InstallFiles(game, nullptr, nullptr, true), follow);
        EXPECT_EQ(ReadText(root / "real.dat"), follow ? "axyz" : "a");
        EXPECT_TRUE(zeptest::IsSymlink(game + "/01.dat"));
        if (!follow) {
            EXPECT_EQ(p.GetLastError(), ZEPERR_WRITEFILE);
            EXPECT_EQ(p.GetLastErrorMessage(), "01.cat::extras/b.bin: " + game +
                                                   "/01.dat: refusing to write through the "
                                                   "symbolic link");
        }
    }
}

// A script of version 7 one byte longer than an entry held in memory at once.
Bytes LargeScript() {
    Bytes plain = B(ScriptText(7));
    const Bytes filler =
        TextBytes(static_cast<size_t>(zep::format::kStreamAbove) + 1 - plain.size(),
                  "  <!-- a line of a large script -->\n");
    plain.insert(plain.end(), filler.begin(), filler.end());
    return plain;
}

// An entry just over the size held in memory at once is inflated piece by piece into its
// file, from the package file or from the block the package holds: a child under an
// address-space limit below the entry's size installs it whole, and the script's version,
// read from its first part, still keeps a newer installed copy. A file-size limit in the
// way leaves nothing under the final name and names the file.
TEST(Install, LargeEntryIsWrittenInBoundedMemory) {
    const Bytes plain = LargeScript();
    TempDir root;
    const std::string path = root / "big.zep";
    {
        CZepFile p;
        p.SetName("Big");
        p.AddFile(Compressed(DataEntry(FILETYPE_SCRIPT, "big.xml", plain)));
        ASSERT_TRUE(p.WriteFile(path, nullptr)) << p.GetLastErrorMessage();
    }
    fs::create_directories(root / "newer/Scripts");
    ASSERT_TRUE(WriteBytes(root / "newer/Scripts/big.xml", B(ScriptText(9, "installed"))));

    struct Case {
        const char* what;
        int mode;
        const char* game;
        int action;
    } cases[] = {
        {"blocks read from the package file", ZEP_READ_FILES, "fromfile", INSTALL_WRITTEN},
        {"blocks held by the package", ZEP_READ_ALL, "held", INSTALL_WRITTEN},
        {"a newer installed copy", ZEP_READ_FILES, "newer", INSTALL_KEPT_NEWER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Apart from the test, holding what it holds now and 48 MiB more.
        EXPECT_EQ(RunIsolated(
                      [&] {
                          CZepFile p;
                          std::vector<SInstallOutcome> outcomes;
                          const bool ok =
                              p.ReadFile(path, c.mode, nullptr) &&
                              p.InstallFiles(root / c.game, nullptr, nullptr, true, &outcomes) &&
                              outcomes.size() == 1 && outcomes[0].Action == c.action;
                          if (!ok) fprintf(stderr, "%s\n", p.GetLastErrorMessage().c_str());
                          return ok;
                      },
                      size_t{48} << 20),
                  0);
        const std::string installed = root / c.game + "/Scripts/big.xml";
        if (c.action == INSTALL_WRITTEN) {
            EXPECT_TRUE(ReadBytes(installed) == plain);
        } else {
            EXPECT_EQ(ReadText(installed), ScriptText(9, "installed"));
        }
    }

    CZepFile p;
    ASSERT_TRUE(p.ReadFile(path, ZEP_READ_FILES, nullptr));
    {
        zeptest::FileSizeLimit limit(10 << 20);
        if (!limit.ok()) GTEST_SKIP() << "the file-size limit: " << zeptest::kNoFileSizeLimit;
        EXPECT_FALSE(p.InstallFiles(root / "full", nullptr, nullptr, true));
    }
    EXPECT_EQ(p.GetLastError(), ZEPERR_WRITEFILE);
    EXPECT_EQ(p.GetLastErrorMessage(),
              "Scripts/big.xml: cannot write " + root / "full/Scripts/big.xml");
    EXPECT_TRUE(fs::is_empty(root / "full/Scripts"));
}

// Such an entry goes into an archive piece by piece too: onto the end of the data file,
// packed on the way when its name asks for it, replacing the entry of its name, under an
// address-space limit below its size. Damaged data or a file-size limit in the way leave
// data file and index byte for byte as they were.
TEST(Install, LargeEntryGoesIntoAnArchiveInBoundedMemory) {
    const Bytes plain = LargeScript();
    TempDir root;
    const std::string game = root / "game";

    struct Case {
        const char* what;
        const char* name;
        const char* stored;  // its entry in the archive
        int error;
        std::string message;
    } cases[] = {
        {"plain", "big.bin", "scripts/big.bin", ZEPERR_NONE, ""},
        {"packed", "big.xml", "scripts/big.pck", ZEPERR_NONE, ""},
        // A byte near the end of the block changed: found once most of the entry went in.
        {"damaged", "big.xml", "", ZEPERR_UNCOMPRESS,
         "01.cat::scripts/big.xml: cannot decompress its data"},
        {"file-size limit", "big.bin", "", ZEPERR_WRITEFILE,
         "01.cat::scripts/big.bin: cannot write " + game + "/01.cat::scripts/big.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A package of its own for each case: an installation lets go of the entry's block,
        // and where the part is a thread of this process the next case would see that.
        CZepFile p;
        CFile* big = Compressed(DataEntry(FILETYPE_SCRIPT, "big.xml", plain, "01.cat::scripts"));
        p.AddFile(big);
        fs::remove_all(game);
        fs::create_directories(game);
        {
            CCatFile cat;
            ASSERT_EQ(cat.Open(game + "/01.cat", CATREAD_INDEX, true), CATERR_CREATED);
            for (const char* old : {"scripts/big.bin", "scripts/big.pck", "scripts/other.txt"}) {
                Bytes bytes = B(old);
                ASSERT_TRUE(cat.AppendData(bytes.data(), bytes.size(), old, false));
            }
        }
        const Bytes catBefore = ReadBytes(game + "/01.cat");
        const Bytes datBefore = ReadBytes(game + "/01.dat");

        if (c.error == ZEPERR_WRITEFILE && !kHasFileSizeLimit) continue;  // skipped below
        // Apart from the test, holding what it holds now and 48 MiB more. The damage is
        // undone after, for where the part is a thread of this process.
        EXPECT_EQ(RunIsolated(
                      [&] {
                          std::optional<FileSizeLimit> limit;
                          if (c.error == ZEPERR_WRITEFILE && !limit.emplace(10 << 20).ok())
                              return false;
                          unsigned char* damaged = c.error == ZEPERR_UNCOMPRESS
                                                       ? big->GetData() + big->GetDataSize() - 1000
                                                       : nullptr;
                          if (damaged) *damaged ^= 0x55;
                          big->SetName(c.name);
                          const bool ok =
                              p.InstallFiles(game, nullptr, nullptr, true) == !c.error &&
                              p.GetLastError() == c.error && p.GetLastErrorMessage() == c.message;
                          if (damaged) *damaged ^= 0x55;
                          if (!ok)
                              fprintf(stderr, "%d %s\n", p.GetLastError(),
                                      p.GetLastErrorMessage().c_str());
                          return ok;
                      },
                      size_t{48} << 20),
                  0);

        if (c.error) {
            EXPECT_TRUE(ReadBytes(game + "/01.cat") == catBefore);
            EXPECT_TRUE(ReadBytes(game + "/01.dat") == datBefore);
            continue;
        }
        CCatFile cat;
        ASSERT_EQ(cat.Open(game + "/01.cat", CATREAD_INDEX, false), CATERR_NONE);
        ASSERT_EQ(cat.GetFiles()->size(), 3);
        SInCatFile* entry = cat.GetFiles()->Get(2);
        EXPECT_EQ(std::string(entry->FileName), c.stored);
        ASSERT_TRUE(cat.ReadFileToData(entry)) << cat.GetLastErrorMessage();
        std::uint64_t size = 0;
        unsigned char* back = cat.UnpackFile(entry, &size);
        ASSERT_NE(back, nullptr);
        EXPECT_TRUE(Bytes(back, back + size) == plain);
        if (back != entry->Data) delete[] back;
        std::uint64_t otherSize = 0;
        std::unique_ptr<unsigned char[]> other(cat.ReadData("scripts/other.txt", &otherSize));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(other.get()), otherSize),
                  "scripts/other.txt");
    }
    if (!kHasFileSizeLimit) GTEST_SKIP() << "the file-size limit row: " << kNoFileSizeLimit;
}

// An installation lets go of every block it used, whether it completes or stops part-way,
// for blocks the package holds and for blocks read from the package file on demand:
// afterwards no entry holds data and each keeps the size and compression of its files line,
// so the package installs again once what stopped it is gone, and again after that. A
// package built in memory has no other copy of its data: after a stop it keeps it.
TEST(Install, EntriesLetGoOfTheirBlocksWhetherCompleteOrStopped) {
    TempDir root;
    const std::string path = root / "p.zep";
    const Bytes text = TextBytes(5000);
    const Bytes map = RandomBytes(300);  // stays stored plain
    auto build = [&](CZepFile& p) {
        p.SetName("P");
        p.AddFile(Compressed(Script("a.xml", 1)));
        p.AddFile(Compressed(DataEntry(FILETYPE_TEXT, "t.xml", text)));
        p.AddFile(DataEntry(FILETYPE_MAP, "m.bin", map));
    };
    {
        CZepFile p;
        build(p);
        ASSERT_TRUE(p.WriteFile(path, nullptr)) << p.GetLastErrorMessage();
    }
    CZepFile listed;
    ASSERT_TRUE(listed.ReadFile(path, ZEP_READ_FILES, nullptr));
    std::vector<std::string> asListed;
    for (CListNode<CFile>* n = listed.GetFiles()->Front(); n; n = n->next)
        asListed.push_back(std::to_string(n->data->GetDataSize()) + " " +
                           std::to_string(n->data->GetCompressionType()) + " " +
                           std::to_string(n->data->GetUncompressedSize()));
    ASSERT_EQ(asListed.size(), 3u);
    // Sizes and compression of the entries, and how many still hold data.
    auto entries = [](CZepFile& p, int* holding) {
        std::vector<std::string> out;
        *holding = 0;
        for (CListNode<CFile>* n = p.GetFiles()->Front(); n; n = n->next) {
            if (n->data->GetData()) ++*holding;
            out.push_back(std::to_string(n->data->GetDataSize()) + " " +
                          std::to_string(n->data->GetCompressionType()) + " " +
                          std::to_string(n->data->GetUncompressedSize()));
        }
        return out;
    };
    auto installedWhole = [&](const std::string& game) {
        EXPECT_EQ(ReadText(game + "/Scripts/a.xml"), ScriptText(1));
        EXPECT_TRUE(ReadBytes(game + "/T/t.xml") == text);
        EXPECT_TRUE(ReadBytes(game + "/Maps/m.bin") == map);
    };

    struct Case {
        const char* what;
        int mode;  // -1: built in memory
    } cases[] = {
        {"blocks held", ZEP_READ_ALL},
        {"blocks read on demand", ZEP_READ_FILES},
        {"built in memory", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CZepFile p;
        if (c.mode < 0) {
            build(p);
        } else {
            ASSERT_TRUE(p.ReadFile(path, c.mode, nullptr)) << p.GetLastErrorMessage();
        }
        const std::string game = root / (std::string("game") + std::to_string(c.mode));
        fs::create_directories(game);
        ASSERT_TRUE(WriteBytes(game + "/T", "a file where the second entry's folder goes"));
        EXPECT_FALSE(p.InstallFiles(game, nullptr, nullptr, true));
        EXPECT_EQ(p.GetLastError(), ZEPERR_CREATEDIR);
        int holding = 0;
        const std::vector<std::string> stopped = entries(p, &holding);
        if (c.mode < 0) {
            EXPECT_EQ(holding, 3);
        } else {
            EXPECT_EQ(holding, 0);
            EXPECT_EQ(stopped, asListed);
        }

        fs::remove(game + "/T");
        const bool again = p.InstallFiles(game, nullptr, nullptr, true);
        EXPECT_TRUE(again) << p.GetLastErrorMessage();
        if (!again) continue;
        installedWhole(game);
        const std::vector<std::string> complete = entries(p, &holding);
        EXPECT_EQ(holding, 0);
        if (c.mode < 0) continue;
        EXPECT_EQ(complete, asListed);
        EXPECT_TRUE(p.InstallFiles(game + "-again", nullptr, nullptr, true))
            << p.GetLastErrorMessage();
        installedWhole(game + "-again");
    }
}

// The files list states the size an entry decodes to; data that decodes to fewer bytes is
// damaged (as verify reports it), so it stops the installation as data that does not
// decode does, whether it goes to a file or into an archive, held whole or inflated piece
// by piece. Nothing is written: no file, and the archive stays byte for byte as it was. A
// large entry is made cheaply by stating a size above the piece-by-piece threshold for a
// small block.
TEST(Install, DataShorterThanItsStatedSizeIsDamaged) {
    const Bytes plain = TextBytes(3000);
    const std::int64_t large = zep::format::kStreamAbove + 1;
    struct Case {
        const char* what;
        const char* dir;
        std::int64_t stated;
    } cases[] = {
        {"file, held whole", "", static_cast<std::int64_t>(plain.size()) + 1},
        {"file, in pieces", "", large},
        {"archive, held whole", "01.cat::extras", static_cast<std::int64_t>(plain.size()) + 1},
        {"archive, in pieces", "01.cat::extras", large},
        // More bytes than stated are damage too, as always.
        {"file, longer", "", static_cast<std::int64_t>(plain.size()) - 1},
        {"archive, longer", "01.cat::extras", static_cast<std::int64_t>(plain.size()) - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        const std::string game = root / "game";
        fs::create_directories(game);
        {
            CCatFile cat;
            ASSERT_EQ(cat.Open(game + "/01.cat", CATREAD_INDEX, true), CATERR_CREATED);
            Bytes other = B("other");
            ASSERT_TRUE(cat.AppendData(other.data(), other.size(), "extras/other.bin", false));
        }
        const Bytes catBefore = ReadBytes(game + "/01.cat");
        const Bytes datBefore = ReadBytes(game + "/01.dat");
        CZepFile p;
        CFile* entry = Compressed(DataEntry(FILETYPE_EXTRA, "a.bin", plain, c.dir));
        entry->SetUncompressedSize(c.stated);
        p.AddFile(entry);
        EXPECT_FALSE(p.InstallFiles(game, nullptr, nullptr, true));
        EXPECT_EQ(p.GetLastError(), ZEPERR_UNCOMPRESS);
        EXPECT_EQ(p.GetLastErrorMessage(),
                  entry->GetNameDirectory(&p) + ": cannot decompress its data");
        EXPECT_EQ(root.Files(), (std::vector<std::string>{"game/01.cat", "game/01.dat"}));
        EXPECT_TRUE(ReadBytes(game + "/01.cat") == catBefore);
        EXPECT_TRUE(ReadBytes(game + "/01.dat") == datBefore);
    }
}

TEST(Install, PlacesOutsideTheGameFolderAreRefused) {
    struct Case {
        int type;
        std::string name;
        std::string dir;
        std::string package;
    } cases[] = {
        {FILETYPE_SCRIPT, "../x.xml", "", "P"},
        {FILETYPE_BACKUP, "@ABS@/x.bak", "", "P"},
        {FILETYPE_SCRIPT, "a\\..\\..\\x.xml", "", "P"},
        {FILETYPE_SCRIPT, "x.xml", "..", "P"},
        {FILETYPE_TEXT, "x.xml", "../../up", "P"},
        {FILETYPE_SCRIPT, "x.xml", "$scriptname", ".."},
        {FILETYPE_README, "r.txt", "", ".."},
        {FILETYPE_SCRIPT, "x.xml", "../x.cat::s", "P"},
        {FILETYPE_SCRIPT, "x.xml", "x.cat::../../y", "P"},
        {FILETYPE_SCRIPT, "x.xml", "x.cat::@ABS@", "P"},
    };
    for (Case c : cases) {
        TempDir root;
        for (std::string* s : {&c.name, &c.dir}) ReplaceAbs(s, root.path());
        SCOPED_TRACE(c.name + " in " + c.dir);
        const std::string game = root / "a/b/game";
        for (bool enabled : {true, false}) {
            InstalledList installed;
            CZepFile p;
            p.SetName(c.package);
            CFile* refused = DataEntry(c.type, c.name, B(ScriptText(2)), c.dir);
            p.AddFile(refused);
            p.AddFile(DataEntry(FILETYPE_TEXT, "later.xml", B("later")));
            std::vector<SInstallOutcome> outcomes;
            EXPECT_FALSE(p.InstallFiles(game, nullptr, &installed.list, enabled, &outcomes));
            EXPECT_EQ(p.GetLastError(), ZEPERR_WRITEFILE);
            const std::string place = refused->GetNameDirectory(&p);
            const std::string message = place + ": refused: its place lies outside the game folder";
            EXPECT_EQ(p.GetLastErrorMessage(), message);
            EXPECT_EQ(Describe(outcomes), std::vector<std::string>{Describe(
                                              INSTALL_FAILED, game + "/" + place, message)});
            EXPECT_TRUE(root.Files().empty());
            // The refused entry was not handed to the list; the package still owns both.
            EXPECT_EQ(installed.list.size(), 0);
            EXPECT_EQ(p.GetFiles()->size(), 2);
        }
    }
}

TEST(Install, FailuresStopWithTheirCodesAndSayWhy) {
    struct Case {
        const char* what;
        std::function<void(CZepFile&, const std::string& game)> setup;
        bool withList;
        int code;
        std::string message;               // "@GAME@" stands for the game folder
        std::vector<std::string> written;  // files in the game folder afterwards
        int listed;                        // entries in the installed list afterwards
        int kept;                          // entries left in the package
    } cases[] = {
        {"an entry without data",
         [](CZepFile& p, const std::string&) {
             p.AddFile(DataEntry(FILETYPE_TEXT, "first.xml", B("first")));
             p.AddFile(DataEntry(FILETYPE_TEXT, "empty.xml", Bytes()));
             p.AddFile(DataEntry(FILETYPE_TEXT, "never.xml", B("never")));
         },
         false,
         ZEPERR_UNCOMPRESS,
         "T/empty.xml: cannot decompress its data",
         {"game/T/first.xml"},
         0,
         3},
        {"damaged compressed data",
         [](CZepFile& p, const std::string&) {
             CFile* broken = DataEntry(FILETYPE_TEXT, "bad.xml", B("not zlib"));
             broken->SetCompressionType(COMPRESS_ZLIB);
             broken->SetUncompressedSize(100);
             p.AddFile(broken);
         },
         false,
         ZEPERR_UNCOMPRESS,
         "T/bad.xml: cannot decompress its data",
         {},
         0,
         1},
        {"a file where the folder goes",
         [](CZepFile& p, const std::string& game) {
             fs::create_directories(game);
             ASSERT_TRUE(WriteBytes(game + "/Scripts", B("a file")));
             p.AddFile(DataEntry(FILETYPE_SCRIPT, "a.xml", B("<x/>")));
         },
         false,
         ZEPERR_CREATEDIR,
         "Scripts/a.xml: cannot make the folder @GAME@/Scripts",
         {"game/Scripts"},
         0,
         1},
        // The entry was recorded before the write failed; the list owns it alone.
        {"a folder where the file goes",
         [](CZepFile& p, const std::string& game) {
             fs::create_directories(game + "/Scripts/a.xml");
             p.AddFile(DataEntry(FILETYPE_SCRIPT, "a.xml", B("<x/>")));
         },
         true,
         ZEPERR_WRITEFILE,
         "Scripts/a.xml: cannot write @GAME@/Scripts/a.xml",
         {},
         1,
         0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        const std::string game = root / "game";
        InstalledList installed;
        CZepFile p;
        c.setup(p, game);
        std::vector<SInstallOutcome> outcomes;
        EXPECT_FALSE(
            p.InstallFiles(game, nullptr, c.withList ? &installed.list : nullptr, true, &outcomes));
        EXPECT_EQ(p.GetLastError(), c.code);
        std::string message = c.message;
        if (message.find("@GAME@") != std::string::npos)
            message.replace(message.find("@GAME@"), 6, game);
        EXPECT_EQ(p.GetLastErrorMessage(), message);
        ASSERT_FALSE(outcomes.empty());
        EXPECT_EQ(outcomes.back().Action, INSTALL_FAILED);
        EXPECT_EQ(outcomes.back().Message, message);
        for (size_t i = 0; i + 1 < outcomes.size(); ++i)
            EXPECT_EQ(outcomes[i].Action, INSTALL_WRITTEN);
        EXPECT_EQ(root.Files(), c.written);
        EXPECT_EQ(installed.list.size(), c.listed);
        EXPECT_EQ(p.GetFiles()->size(), c.kept);
    }
}

TEST(Install, ListSharedAcrossTwoInstallsOwnsWhatItHolds) {
    TempDir root;
    const std::string game = root / "game";
    InstalledList installed;
    auto a = std::make_unique<CZepFile>();
    a->SetName("A");
    CFile* aScript = Script("a.xml", 5, "a");
    CFile* aOther = Script("b.xml", 5, "a");
    CFile* aText = DataEntry(FILETYPE_TEXT, "t.xml", B("t"));
    CFile* aReadme = DataEntry(FILETYPE_README, "r.txt", B("ra"));
    for (CFile* f : {aScript, aOther, aText, aReadme}) a->AddFile(f);
    ASSERT_TRUE(a->InstallFiles(game, nullptr, &installed.list, true));
    EXPECT_EQ(installed.Entries(), (std::vector<CFile*>{aScript, aOther, aText, aReadme}));
    EXPECT_EQ(a->GetFiles()->size(), 0);
    a.reset();  // the list's entries outlive the package

    auto b = std::make_unique<CZepFile>();
    b->SetName("A");
    CFile* bScript = Script("a.xml", 6, "b");  // newer: replaces aScript in the list
    CFile* bOther = Script("b.xml", 4, "b");   // older: the package takes aOther instead
    CFile* bReadme = DataEntry(FILETYPE_README, "r.txt", B("rb"));
    for (CFile* f : {bScript, bOther, bReadme}) b->AddFile(f);
    std::vector<SInstallOutcome> outcomes;
    ASSERT_TRUE(b->InstallFiles(game, nullptr, &installed.list, true, &outcomes));
    EXPECT_EQ(installed.Entries(), (std::vector<CFile*>{bScript, aOther, aText, aReadme, bReadme}));
    EXPECT_EQ(b->GetFiles()->size(), 0);
    EXPECT_EQ(ReadText(game + "/Scripts/a.xml"), ScriptText(6, "b"));
    EXPECT_EQ(ReadText(game + "/Scripts/b.xml"), ScriptText(5, "a"));
    EXPECT_EQ(ReadText(game + "/Readme/A/r.txt"), "rb");
    EXPECT_EQ(Describe(outcomes), (std::vector<std::string>{
                                      Describe(INSTALL_WRITTEN, game + "/Scripts/a.xml"),
                                      Describe(INSTALL_KEPT_NEWER, game + "/Scripts/b.xml"),
                                      Describe(INSTALL_WRITTEN, game + "/Readme/A/r.txt"),
                                  }));
    // Leaks or double releases of aScript and bOther show up under the sanitizer.
}

}  // namespace
