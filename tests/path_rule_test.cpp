// The library's one path rule at every way a name comes in. A package whose file name,
// folder, name or author (through $scriptname and $scriptauthor) or either part of an
// archive place holds a NUL with more after it (the system would open only the part before
// it) or another control byte is refused by every command that writes, with a message that
// names the entry, before anything is written. Also: what list shows of such names, cat
// add, split, and the rule itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "CatFile.h"
#include "MultiZepFile.h"
#include "Platform.h"
#include "SafeWrite.h"
#include "TextUtil.h"
#include "ZepFile.h"
#include "package_fixtures.h"
#include "tool_fixture.h"

namespace {

using namespace zeptest;
namespace fs = std::filesystem;
using tooltest::RunChild;
using tooltest::RunResult;
using zep::Escaped;

// ".." followed by a NUL and more: a check of the whole name sees "..\0x", the system opens
// "..".
const std::string kNulTail("..\0x", 4);
const std::string kControl = "a\x01z";

// Where a hostile value sits in a package.
enum class Part { kFileName, kFolder, kScriptName, kScriptAuthor, kArchive, kInner };

struct HostileName {
    const char* what;
    Part part;
    std::string value;
};

// The part names a place in the game folder only through the folder (which --flat leaves out).
bool ThroughFolder(Part part) {
    return part != Part::kFileName;
}

// A package file of a good script and then an entry whose `part` holds `value`: the good
// one is not written either when the package is refused. Built byte
// by byte: the writer refuses nothing, but the files line is ours to choose.
Bytes PackageWith(const HostileName& h) {
    std::string name = "a.xml", dir, package = "P", author = "A";
    switch (h.part) {
        case Part::kFileName:
            name = h.value;
            break;
        case Part::kFolder:
            dir = h.value;
            break;
        case Part::kScriptName:
            dir = "$scriptname";
            package = h.value;
            break;
        case Part::kScriptAuthor:
            dir = "$scriptauthor";
            author = h.value;
            break;
        case Part::kArchive:
            dir = "$scriptauthor";
            author = h.value + "/y.cat::in";
            break;
        case Part::kInner:
            dir = "$scriptauthor";
            author = "y.cat::" + h.value;
            break;
    }
    RawPackage raw;
    raw.values = "Name: " + package + "\nAuthor: " + author + "\nVersion: 1\nGameVersion: 0\n";
    raw.files = FileLine("Script", 4, 4, 0, "good.xml") + FileLine("Script", 4, 4, 0, name, dir);
    raw.blocks = {B("good"), B("evil")};
    return raw.Build();
}

// A command that writes. `run` works in `root` (the package is root/p.zep, the target
// root/a/b/out, deep enough that ".." stays inside root) and returns whether it succeeded
// and what it said.
struct Command {
    const char* what;
    bool flat;  // writes by file names alone
    std::function<bool(const std::string& root, std::string* said)> run;
};

bool Tool(const std::vector<std::string>& args, std::string* said) {
    const RunResult r = RunChild(ZEPTOOL_PATH, args);
    *said = r.err;
    return r.status == 0;
}

const Command kCommands[] = {
    {"library extract", false,
     [](const std::string& root, std::string* said) {
         CZepFile p;
         const bool ok = p.ReadFile(root + "/p.zep", ZEP_READ_FILES, nullptr) &&
                         p.ExtractAll(root + "/a/b/out", true, nullptr);
         *said = p.GetLastErrorMessage();
         return ok;
     }},
    {"library extract without folders", true,
     [](const std::string& root, std::string* said) {
         CZepFile p;
         const bool ok = p.ReadFile(root + "/p.zep", ZEP_READ_FILES, nullptr) &&
                         p.ExtractAll(root + "/a/b/out", false, nullptr);
         *said = p.GetLastErrorMessage();
         return ok;
     }},
    {"library install", false,
     [](const std::string& root, std::string* said) {
         CZepFile p;
         const bool ok = p.ReadFile(root + "/p.zep", ZEP_READ_FILES, nullptr) &&
                         p.InstallFiles(root + "/a/b/out", nullptr, nullptr, true);
         *said = p.GetLastErrorMessage();
         return ok;
     }},
    {"zeptool extract", false,
     [](const std::string& root, std::string* said) {
         return Tool({"extract", root + "/p.zep", root + "/a/b/out"}, said);
     }},
    {"zeptool extract --flat", true,
     [](const std::string& root, std::string* said) {
         return Tool({"extract", "--flat", root + "/p.zep", root + "/a/b/out"}, said);
     }},
    {"zeptool install", false,
     [](const std::string& root, std::string* said) {
         return Tool({"install", root + "/p.zep", root + "/a/b/out"}, said);
     }},
};

TEST(PathRule, EveryCommandRefusesHostileNamesInEveryPart) {
    const HostileName names[] = {
        {"file name with a NUL", Part::kFileName, kNulTail},
        {"folder with a NUL", Part::kFolder, kNulTail},
        {"$scriptname with a NUL", Part::kScriptName, kNulTail},
        {"$scriptauthor with a NUL", Part::kScriptAuthor, kNulTail},
        {"archive part with a NUL", Part::kArchive, kNulTail},
        {"inner part with a NUL", Part::kInner, kNulTail},
        {"file name with a control byte", Part::kFileName, kControl},
        {"folder with a control byte", Part::kFolder, kControl},
        {"$scriptname with DEL", Part::kScriptName, "a\x7fz"},
        {"$scriptauthor with a tab", Part::kScriptAuthor, "a\tz"},
        {"archive part with a control byte", Part::kArchive, kControl},
        {"inner part with a control byte", Part::kInner, kControl},
    };
    for (const HostileName& h : names) {
        for (const Command& command : kCommands) {
            SCOPED_TRACE(std::string(h.what) + ", " + command.what);
            TempDir root;
            ASSERT_TRUE(WriteBytes(root / "p.zep", PackageWith(h)));
            fs::create_directories(root / "a/b/out");
            std::string said;
            const bool ok = command.run(root.path(), &said);
            // Without folders only the file name is a place.
            const bool refused = !(command.flat && ThroughFolder(h.part));
            EXPECT_EQ(ok, !refused) << said;
            if (refused) {
                EXPECT_NE(said.find(Escaped(h.value)), std::string::npos) << said;
            }
            // Refused, nothing at all is written; else only below the chosen folder.
            for (const std::string& f : root.Files())
                EXPECT_TRUE(f == "p.zep" || (!refused && f.rfind("a/b/out/", 0) == 0)) << f;
        }
    }
}

// cat extract: an archive's index can hold no NUL (its text ends there), but other control
// bytes in an entry's name are refused before anything is written.
TEST(PathRule, CatExtractRefusesControlBytesInEntryNames) {
    for (const std::string& name : {kControl + ".txt", "sub/" + kControl + "/b.txt"}) {
        SCOPED_TRACE(Escaped(name));
        TempDir root;
        std::string index = "01.cat\nok.txt 2\n" + name + " 4\n";
        CCatFile scrambler;
        scrambler.DecryptData(reinterpret_cast<unsigned char*>(index.data()), index.size());
        ASSERT_TRUE(WriteBytes(root / "01.cat", index));
        ASSERT_TRUE(WriteBytes(root / "01.dat", "okevil"));
        const RunResult r =
            RunChild(ZEPTOOL_PATH, {"cat", "extract", root / "01.cat", root / "out"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("'" + Escaped(name) + "': the name holds a control byte"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(root.Files(), (std::vector<std::string>{"01.cat", "01.dat"}));
    }
}

// cat add names an entry after the file added, below --prefix: a control byte in the name
// is refused before the archive is made, in the library as in zeptool. Windows file names
// cannot hold one, so there it comes only through the prefix.
TEST(PathRule, CatAddRefusesControlBytesInEntryNames) {
    struct Case {
        std::string file;    // the source file's name
        std::string prefix;  // --prefix, when not empty
        std::string entry;   // the entry name the file would get
    };
    std::vector<Case> cases = {{"x.txt", "dir" + kControl, "dir" + kControl + "/x.txt"}};
    if (!zeptest::kWindows) cases.push_back({"x" + kControl + ".txt", "", "x" + kControl + ".txt"});
    for (const Case& c : cases) {
        SCOPED_TRACE(Escaped(c.entry));
        TempDir root;
        const std::string source = root / c.file;
        ASSERT_TRUE(WriteBytes(source, "data"));
        std::vector<std::string> args = {"cat", "add", root / "01.cat", source};
        if (!c.prefix.empty()) args.insert(args.end(), {"--prefix", c.prefix});
        const RunResult r = RunChild(ZEPTOOL_PATH, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("'" + Escaped(c.entry) + "': the name holds a control byte"),
                  std::string::npos)
            << r.err;
        CCatFile cat;
        ASSERT_EQ(cat.Open(root / "02.cat", CATREAD_INDEX, true), CATERR_CREATED);
        EXPECT_FALSE(cat.AppendFile(source, c.entry, false));
        EXPECT_FALSE(cat.AppendData(reinterpret_cast<unsigned char*>(const_cast<char*>("d")), 1,
                                    "sub//d.txt", false));
        EXPECT_EQ(root.Files(), std::vector<std::string>{c.file});
    }
}

// list and info show a refused place whole, control bytes as \xNN, and mark it; JSON
// carries the bytes as they are and says it is refused.
TEST(PathRule, ListShowsRefusedPlacesEscapedAndMarked) {
    TempDir root;
    ASSERT_TRUE(WriteBytes(root / "p.zep", PackageWith({"", Part::kScriptAuthor, kNulTail})));
    const RunResult text = RunChild(ZEPTOOL_PATH, {"list", root / "p.zep"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find(" Scripts/good.xml\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" ..\\x00x/a.xml  [refused]\n"), std::string::npos) << text.out;
    const RunResult json = RunChild(ZEPTOOL_PATH, {"list", "--json", root / "p.zep"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto rows = nlohmann::json::parse(json.out)["files"];
    EXPECT_EQ(rows[0]["refused"], false);
    EXPECT_EQ(rows[1]["place"], kNulTail + "/a.xml");
    EXPECT_EQ(rows[1]["refused"], true);
    const RunResult info = RunChild(ZEPTOOL_PATH, {"info", root / "p.zep"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Author:         ..\\x00x\n"), std::string::npos) << info.out;
}

// split writes each contained package under its own name: one with a control byte or a NUL
// is refused by name, and nothing is written.
TEST(PathRule, SplitRefusesHostilePackageNames) {
    for (const std::string& bad : {kNulTail + ".zep", kControl + ".zep"}) {
        SCOPED_TRACE(Escaped(bad));
        TempDir root;
        CZepFile a;
        a.SetName("A");
        a.AddFile(DataEntry(FILETYPE_SCRIPT, "a.xml", B("a")));
        ASSERT_TRUE(a.WriteFile(root / "a.zep", nullptr));
        CMultiZepFile multi;
        ASSERT_TRUE(multi.AddFile(root / "a.zep", true));
        multi.GetFiles()->Front()->data->FileName = bad;
        ASSERT_TRUE(multi.WriteFile(root / "m.zep"));
        fs::remove(root / "a.zep");
        const RunResult r = RunChild(ZEPTOOL_PATH, {"split", root / "m.zep", root / "parts"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(Escaped(bad) + ": package file name is not a plain file name"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(root.Files(), std::vector<std::string>{"m.zep"});
        // The library passes over the entry and says why.
        CMultiZepFile read;
        ASSERT_TRUE(read.ReadFile(root / "m.zep", true));
        read.ExtractAll(root / "parts");
        EXPECT_NE(read.GetLastErrorMessage().find("'" + Escaped(bad) + "'"), std::string::npos)
            << read.GetLastErrorMessage();
        EXPECT_EQ(root.Files(), std::vector<std::string>{"m.zep"});
    }
}

TEST(PathRule, RefusesControlBytesAbsoluteDrivesClimbsAndEmptyTargetParts) {
    struct Case {
        std::string name;
        bool relative;       // IsSafeRelativePath
        bool target;         // IsSafeTarget
        const char* normal;  // NormalRelativePath; null when refused
    } cases[] = {
        {"Scripts/a.xml", true, true, "Scripts/a.xml"},
        {"", true, false, nullptr},
        {".", true, true, nullptr},
        {"a/", true, false, "a"},
        {"a//b", true, false, "a/b"},
        {"a\\\\b", true, false, "a/b"},
        {"a\\b", true, true, "a/b"},
        {"./a//b/", true, false, "a/b"},
        {"./a", true, true, "a"},
        {kNulTail, false, false, nullptr},
        {"a.xml" + std::string(1, '\0'), false, false, nullptr},
        {"a\nb", false, false, nullptr},
        {"a\x01"
         "b",
         false, false, nullptr},
        {"a\x1f", false, false, nullptr},
        {"a\x7f", false, false, nullptr},
        {"a\x80\xff", true, true, "a\x80\xff"},  // not controls: names in other encodings
        {"/abs", false, false, nullptr},
        {"C:x", false, false, nullptr},
        {"a/../b", false, false, nullptr},
        {"y.cat::s/a.xml", true, true, "y.cat::s/a.xml"},
        {"y.cat::", true, false, "y.cat::"},
        {"y.cat::" + kNulTail, false, false, nullptr},
        {kNulTail + ".cat::a", false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Escaped(c.name));
        EXPECT_EQ(zep::IsSafeRelativePath(c.name), c.relative);
        EXPECT_EQ(zep::IsSafeTarget(c.name), c.target);
        std::string normal = "untouched";
        EXPECT_EQ(zep::NormalRelativePath(c.name, &normal), c.normal != nullptr);
        EXPECT_EQ(normal, c.normal ? c.normal : "untouched");
    }
}

// The writer's own checks, for callers that come past the rule: the bytes opened are the
// bytes checked.
TEST(PathRule, WritersRefuseNamesTheSystemWouldCutShort) {
    TempDir root;
    const std::string out = root / "a/out";
    fs::create_directories(out);
    EXPECT_FALSE(zep::WriteWholeFileBeneath(out, kNulTail + "/x", "x", 1, false).ok());
    zep::UniqueFd folder;
    EXPECT_FALSE(zep::OpenFolderBeneath(out, kNulTail, false, &folder).ok());
    EXPECT_FALSE(zep::WriteWholeFile(out + "/" + kNulTail, "x", 1).ok());
    zep::UniqueFd outFolder;
    ASSERT_TRUE(zep::platform::OpenFolder(out, &outFolder).ok());
    EXPECT_FALSE(
        zep::WriteWholeFileAt(outFolder.get(), "b" + std::string(1, '\0') + "c", "b", "x", 1).ok());
    String joined;
    EXPECT_FALSE(zep::SafeJoin(out, kNulTail, &joined));
    EXPECT_EQ(root.Files(), std::vector<std::string>{});
}

}  // namespace

namespace {

// How a row of the Windows table sets up the target folder.
enum class Target { kPlain, kSymlinkedFolder, kJunctionFolder, kLongPath };

struct WindowsRow {
    const char* what;
    std::vector<std::string> names;  // entries of the package, in Scripts/
    Target target;
    bool refusedOnWindows;  // refused there, naming the entry; written elsewhere
    bool refusedElsewhere;
    // The entries' folder in place of Scripts/. A files line cannot hold a ":" in a name,
    // but the package's author can, and "$scriptauthor" puts it into the folder.
    std::string dir = "";
    std::string author = "A";
};

// A package of the good script and an entry for each of `names` in `dir`.
Bytes PackageOf(const std::vector<std::string>& names, const std::string& dir,
                const std::string& author = "A") {
    RawPackage raw;
    raw.values = "Name: P\nAuthor: " + author + "\nVersion: 1\nGameVersion: 0\n";
    raw.files = FileLine("Script", 4, 4, 0, "good.xml");
    raw.blocks = {B("good")};
    for (const std::string& name : names) {
        raw.files += FileLine("Script", 4, 4, 0, name, dir);
        raw.blocks.push_back(B("evil"));
    }
    return raw.Build();
}

// Sets up the target of `row` below `root` (the outside folder is root/outside); the
// folder to extract into, empty with `why` set when the system cannot make it.
std::string MakeTarget(const TempDir& root, Target target, std::string* why) {
    const std::string out = root / "a/b/out";
    fs::create_directories(out);
    fs::create_directories(root / "outside");
    std::error_code ec;
    switch (target) {
        case Target::kPlain:
            return out;
        case Target::kSymlinkedFolder:
            zeptest::CreateDirectorySymlink(root / "outside", out + "/Scripts", ec);
            if (ec) *why = "a symbolic link cannot be made here: " + ec.message();
            return ec ? std::string() : out;
        case Target::kJunctionFolder:
            return zeptest::MakeJunction(out + "/Scripts", root / "outside", why) ? out
                                                                                  : std::string();
        case Target::kLongPath: {
            // 300 characters and more in all, in folders of 50.
            std::string deep = out;
            while (deep.size() < 300) deep += "/" + std::string(50, 'd');
            fs::create_directories(deep, ec);
            if (ec) *why = "the long folder cannot be made: " + ec.message();
            return ec ? std::string() : deep;
        }
    }
    return out;
}

}  // namespace

// What Windows cannot hold as written is refused there, naming the entry, and nothing is
// written in its place or outside; elsewhere such names are plain names and are written.
// Links and junctions in the target lead outside and are refused everywhere; a target past
// 260 characters works.
TEST(PathRule, WindowsHostileNamesAndTargets) {
    const WindowsRow rows[] = {
        {"reserved CON", {"CON"}, Target::kPlain, true, false},
        {"reserved PRN", {"PRN"}, Target::kPlain, true, false},
        {"reserved AUX", {"AUX"}, Target::kPlain, true, false},
        {"reserved NUL", {"NUL"}, Target::kPlain, true, false},
        {"reserved COM1", {"COM1"}, Target::kPlain, true, false},
        {"reserved LPT1", {"lpt1"}, Target::kPlain, true, false},
        {"reserved with an extension", {"nul.txt"}, Target::kPlain, true, false},
        {"reserved with a blank and an extension", {"Con .xml"}, Target::kPlain, true, false},
        {"trailing dot", {"a.xml."}, Target::kPlain, true, false},
        {"trailing blank", {"a.xml "}, Target::kPlain, true, false},
        {"alternate data stream",
         {"a.xml"},
         Target::kPlain,
         true,
         false,
         "$scriptauthor",
         "Al:hidden"},
        {"forbidden <", {"a<b.xml"}, Target::kPlain, true, false},
        {"forbidden >", {"a>b.xml"}, Target::kPlain, true, false},
        {"forbidden |", {"a|b.xml"}, Target::kPlain, true, false},
        {"forbidden ?", {"a?b.xml"}, Target::kPlain, true, false},
        {"forbidden *", {"a*b.xml"}, Target::kPlain, true, false},
        {"forbidden quote", {"a\"b.xml"}, Target::kPlain, true, false},
        {"names differing only in case", {"Same.xml", "same.XML"}, Target::kPlain, true, false},
        {"symbolic link in the target", {"a.xml"}, Target::kSymlinkedFolder, true, true},
        {"junction in the target", {"a.xml"}, Target::kJunctionFolder, true, true},
        {"target of 300 characters", {"a.xml"}, Target::kLongPath, false, false},
    };
    for (const WindowsRow& row : rows) {
        for (const bool tool : {false, true}) {
            SCOPED_TRACE(std::string(row.what) +
                         (tool ? ", zeptool extract" : ", library extract"));
            TempDir root;
            ASSERT_TRUE(WriteBytes(root / "p.zep", PackageOf(row.names, row.dir, row.author)));
            std::string why;
            const std::string out = MakeTarget(root, row.target, &why);
            if (out.empty()) {
                std::cout << "[ SKIPPED  ] " << row.what << ": " << why << "\n";
                continue;
            }
            std::string said;
            bool ok = false;
            if (tool) {
                ok = Tool({"extract", root / "p.zep", out}, &said);
            } else {
                CZepFile p;
                ok = p.ReadFile(root / "p.zep", ZEP_READ_FILES, nullptr) &&
                     p.ExtractAll(out, true, nullptr);
                said = p.GetLastErrorMessage();
            }
            const bool refused = zeptest::kWindows ? row.refusedOnWindows : row.refusedElsewhere;
            EXPECT_EQ(ok, !refused) << said;
            if (refused && row.target == Target::kPlain) {
                const std::string entry = row.dir.empty()              ? row.names.back()
                                          : row.dir == "$scriptauthor" ? row.author
                                                                       : row.dir;
                EXPECT_NE(said.find(Escaped(entry)), std::string::npos) << said;
            }
            EXPECT_TRUE(fs::is_empty(root / "outside"));
            if (!refused) {
                // Each entry is a file of its own in its place below the target (read by
                // its path: a listing of folders past 260 characters fails on Windows).
                const std::string folder = row.dir.empty()              ? "Scripts"
                                           : row.dir == "$scriptauthor" ? row.author
                                                                        : row.dir;
                for (const std::string& name : row.names)
                    EXPECT_EQ(ReadText(out + "/" + folder + "/" + name), "evil") << name;
            }
        }
    }
}
