// Runs the built zeptool as a child process on packages that the built ZEPConvert wrote
// from old-format inputs made with the real LZMA-alone encoder (xz --format=lzma). The
// real gzip tool reads and writes the PCK data independently of the library.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CatFile.h"
#include "tool_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using tooltest::ReadFile;
using tooltest::RunChild;
using tooltest::RunResult;
using tooltest::WriteFile;

// Bytes that zlib cannot shrink, so that the package stores them plain.
std::string NoiseBytes(size_t n, unsigned seed) {
    // The standard fixes the output sequence of mt19937 for a given seed, so the same size and
    // seed give the same bytes on every platform and in every run. Each byte is the low eight bits
    // of one 32-bit draw.
    std::mt19937 rng(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    return bytes;
}

using tooltest::kTime;
// The expected bytes and the package input both come from this constant and the ones below it, so
// a changed text stays consistent by itself. Sizes written out as numbers, such as 3000 in the
// verify test, do not follow along.
const std::string kScript = "<?xml version=\"1.0\"?>\n<script name=\"setup.tool\">\n</script>\n";
const std::string kReadme = "Read me first.\nThen read me again.\n";
// These are 606 bytes: 3 + 600 + 3. The long run of one letter makes the block shrink well, which
// the listing test needs for its zlib check, and the newline and control bytes at the end show
// that a block is not treated as text.
const std::string kMod = std::string("MOD") + std::string(600, 'm') + "\n\x01\x02";
// The size of 3000 is also written into an expected verify message, and the cuts in the damage
// tests count on this block being larger than 2000 bytes. Change them together.
const std::string kNoise = NoiseBytes(3000, 7);

// The fixture writes packages in the old text form, converts them inside dir_ and hands their
// paths to the tests. The two stock packages, Single and Multi, have a fixed file order that many
// tests index by position.
class ZeptoolTest : public tooltest::ToolTest {
  protected:
    ZeptoolTest() : ToolTest("zeptool_test.") {}

    // Converts an old-format text: xz makes the old-format file, ZEPConvert the package.
    // The inputs stay beside it: the text as NAME.txt, the old-format file as NAME.old.
    fs::path Convert(const std::string& text, const std::string& name) {
        // The suffixes are added to the whole name and replace nothing, so single.zep leaves
        // single.zep.txt and single.zep.old beside it. One test converts the .old file again and
        // another counts all three files, so both names matter.
        WriteFile(dir_ / (name + ".txt"), text);
        return ZepConvert(OldFormat(text, dir_ / (name + ".old")), dir_ / name);
    }

    // Builds one sized block: a line with keyword, time, byte count and name, then the raw bytes.
    // With kMod the line starts with $$$Mod: and carries 606 before tool.cat.
    static std::string Block(const std::string& keyword, const std::string& name,
                             const std::string& bytes) {
        // The count comes from the bytes themselves, which lets the data hold newlines and control
        // characters without an end marker. No newline follows the data, so callers add one before
        // the next block.
        return keyword + " " + std::to_string(kTime) + " " + std::to_string(bytes.size()) + " " +
               name + "\n" + bytes;
    }

    // The order is script, readme, mod, noise, and tests use it as indexes 0 to 3. The noise must
    // stay last: the damage tests cut bytes off the end and expect to hit the fourth file. Script
    // and readme state size 0 and run up to their end marker lines, while the two blocks state
    // their real size. In the last block the part before <br> is the folder and the part after it
    // the file name.
    static std::string SingleText() {
        return "Packager: 3.0\n"
               "Name: Tool Test\n"
               "Author: Tester\n"
               "Version: 2.5\n"
               "Date: 03/04/2007\n"
               "Desc: First line.<br>Second line.\n"
               "GameVersion: 3\n"
               "ScriptName: 49:Werkzeugtest\n"
               "InstallBefore: 0 Save first.\n"
               "AnotherMod: Big Mod|Modder\n"
               "PATCH\n"
               "$$$Script: " +
               std::to_string(kTime) + " 0 setup.tool.xml\n" + kScript +
               "-- End of Script --\n"
               "$$$Readme: " +
               std::to_string(kTime) + " 0 readme.txt\n" + kReadme + "-- End of Readme --\n" +
               Block("$$$Mod:", "tool.cat", kMod) + "\n" +
               Block("$$$Extra:", "Extras<br>noise.bin", kNoise) + "\n";
    }

    // Each call writes single.zep and its two inputs anew under the same names, so a test that
    // changes the package on disk should read the good bytes first.
    fs::path Single() { return Convert(SingleText(), "single.zep"); }

    // Alpha holds one text script and beta one compressible mod block. Beta comes last, so the
    // multi-package ends in compressed data, and tests that damage the tail expect beta.zep to be
    // named.
    fs::path Multi() {
        return Convert(
            "MultiPackage: x\n"
            "SelectScript: 1 alpha\n"
            "SelectScript: 1 beta\n"
            "AllowSelection\n"
            "-- Start New Script --\n"
            "Packager: 3.0\nName: Alpha\nAuthor: Ann\nVersion: 1.0\n"
            "$$$Script: " +
                std::to_string(kTime) +
                " 0 alpha.xml\n<script name=\"alpha\"/>\n"
                "-- End of Script --\n"
                "-- Start New Script --\n"
                "Packager: 3.0\nName: Beta\nAuthor: Bob\nVersion: 2.0\n" +
                Block("$$$Mod:", "beta.cat", kMod) + "\n",
            "multi.zep");
    }
};

// ---- info, list ----

TEST_F(ZeptoolTest, InfoShowsThePackageValuesAsTextAndJson) {
    // The values checked below are those of SingleText in the same order, so a changed line there
    // needs the matching change here.
    const fs::path pkg = Single();
    // The text form is checked by substrings, leaving layout and labels free to change. Only the
    // joined form "Big Mod by Modder" fixes a wording, built from the two parts around the bar in
    // the AnotherMod line.
    RunResult text = Tool({"info", pkg.string()});
    ASSERT_EQ(text.status, 0) << text.err;
    for (const char* expected : {"Tool Test", "Tester", "2.5", "03/04/2007", "Werkzeugtest",
                                 "Save first.", "Big Mod by Modder", "patch"})
        EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;

    json info = Json({"info", "--json", pkg.string()});
    EXPECT_EQ(info["kind"], "package");
    EXPECT_EQ(info["name"], "Tool Test");
    EXPECT_EQ(info["author"], "Tester");
    EXPECT_EQ(info["version"], "2.5");
    EXPECT_EQ(info["date"], "03/04/2007");
    // The number must be a JSON number, since a string "3" does not compare equal to 3. The
    // language codes below are the reverse case and must be strings.
    EXPECT_EQ(info["gameVersion"], 3);
    // The <br> in the Desc line comes out as a real newline in JSON.
    EXPECT_EQ(info["description"], "First line.\nSecond line.");
    // The ScriptName value splits at its colon: 49 becomes the language and the rest the name.
    // Comparing the whole array also proves that no second name is reported.
    EXPECT_EQ(info["names"], json::parse(R"([{"language":"49","name":"Werkzeugtest"}])"));
    EXPECT_EQ(info["installText"][0]["language"], "0");
    EXPECT_EQ(info["installText"][0]["before"], "Save first.");
    EXPECT_EQ(info["anotherMod"], json::parse(R"({"name":"Big Mod","author":"Modder"})"));
    EXPECT_EQ(info["flags"]["patch"], true);
    // The input has no line for this flag, yet the key must be present: a missing key would read
    // as null, which is not equal to false.
    EXPECT_EQ(info["flags"]["customStart"], false);
    // Script, readme, mod and extra make four.
    EXPECT_EQ(info["fileCount"], 4);
}

TEST_F(ZeptoolTest, ListDescribesEveryCarriedFile) {
    const fs::path pkg = Single();
    json list = Json({"list", "--json", pkg.string()});
    // This has to stop the test on a mismatch, because the loop below reads four rows by index.
    ASSERT_EQ(list["files"].size(), 4u);
    // One expected row: the type word, the path below the target folder and the unpacked size.
    struct Expected {
        const char* type;
        const char* place;
        size_t size;
    };
    // A patch package's mod goes to Mods/Patch only when installed; the listing shows the
    // place its own folder gives.
    const Expected expected[] = {{"Script", "Scripts/setup.tool.xml", kScript.size()},
                                 {"Readme", "Readme/Tool Test/readme.txt", kReadme.size()},
                                 {"Mod", "Mods/tool.cat", kMod.size()},
                                 {"Extra", "Extras/noise.bin", kNoise.size()}};
    // Rows are matched by position, so the listing must keep the order in which the package
    // carries its files. The readme row also shows that its folder is built from the package name,
    // giving Readme/Tool Test/readme.txt.
    for (size_t i = 0; i < 4; ++i) {
        const json& row = list["files"][i];
        SCOPED_TRACE(expected[i].place);
        EXPECT_EQ(row["type"], expected[i].type);
        EXPECT_EQ(row["place"], expected[i].place);
        EXPECT_EQ(row["size"], expected[i].size);
        // SingleText writes the same time into all four file lines, so a time lost or altered in
        // the conversion shows up in any row.
        EXPECT_EQ(row["time"], kTime);
    }
    // Index 2 is the mod. Its 606 bytes are mostly one repeated letter, so it has to be stored
    // compressed and smaller than its plain size. Both sides of the size comparison are signed to
    // avoid mixing signed and unsigned values.
    EXPECT_EQ(list["files"][2]["compression"], "zlib");
    EXPECT_LT(list["files"][2]["storedSize"].get<std::int64_t>(),
              static_cast<std::int64_t>(kMod.size()));

    // The text listing needs only to contain the places. Two are enough here, one from a text
    // section and one from a sized block.
    RunResult text = Tool({"list", pkg.string()});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("Scripts/setup.tool.xml"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Extras/noise.bin"), std::string::npos) << text.out;
}

// Both commands look into the contained packages: info gives one entry per package, and list gives
// one row per carried file with the package it belongs to.
TEST_F(ZeptoolTest, InfoAndListOfAMultiPackageShowItsEntries) {
    const fs::path multi = Multi();
    json info = Json({"info", "--json", multi.string()});
    EXPECT_EQ(info["kind"], "multi");
    EXPECT_EQ(info["allowSelection"], true);
    // Stops the test before the entries are read by index.
    ASSERT_EQ(info["entries"].size(), 2u);
    EXPECT_EQ(info["entries"][0]["file"], "alpha.zep");
    EXPECT_EQ(info["entries"][0]["name"], "Alpha");
    EXPECT_EQ(info["entries"][1]["file"], "beta.zep");
    EXPECT_EQ(info["entries"][1]["author"], "Bob");
    // Both SelectScript lines carry a 1, which shows as selected. The merge test covers the
    // opposite value through --deselect.
    EXPECT_EQ(info["entries"][1]["selected"], true);
    // The contained packages fill the end of the file.
    const std::int64_t total = info["entries"][0]["size"].get<std::int64_t>() +
                               info["entries"][1]["size"].get<std::int64_t>();
    // The sum must be strictly smaller than the file, because the header line and the list of
    // packages take up space in front of the contained packages.
    EXPECT_LT(total, static_cast<std::int64_t>(fs::file_size(multi)));

    json list = Json({"list", "--json", multi.string()});
    ASSERT_EQ(list["files"].size(), 2u);
    // With one file in each package, the two rows also prove that rows follow the order of the
    // packages.
    EXPECT_EQ(list["files"][0]["package"], "alpha.zep");
    EXPECT_EQ(list["files"][1]["package"], "beta.zep");
    EXPECT_EQ(list["files"][1]["place"], "Mods/beta.cat");
}

// ---- extract ----

TEST_F(ZeptoolTest, ExtractWritesTheOriginalBytes) {
    const fs::path pkg = Single();
    const fs::path out = dir_ / "out";
    // Without names, all four files are written under the same places that the list command
    // reports, with missing folders created on the way.
    RunResult r = Tool({"extract", pkg.string(), out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no progress bar when not on a terminal";
    EXPECT_EQ(ReadFile(out / "Scripts/setup.tool.xml"), kScript);
    EXPECT_EQ(ReadFile(out / "Readme/Tool Test/readme.txt"), kReadme);
    EXPECT_EQ(ReadFile(out / "Mods/tool.cat"), kMod);
    EXPECT_EQ(ReadFile(out / "Extras/noise.bin"), kNoise);

    // Flat, and only the files asked for (by place or by name).
    const fs::path flat = dir_ / "flat";
    // One file is asked for by its full place and the other by its bare name, so both ways of
    // matching are covered in one run.
    r = Tool({"extract", "--flat", pkg.string(), flat.string(), "Mods/tool.cat", "readme.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(flat))
        names.push_back(e.path().lexically_relative(flat).generic_string());
    // Directory iteration has no defined order, hence the sort. The names include folders as well
    // as files, so the comparison also fails if --flat still creates a folder such as Mods.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"readme.txt", "tool.cat"}));
    EXPECT_EQ(ReadFile(flat / "tool.cat"), kMod);

    // A requested name that matches nothing is an error, not an empty success, and the message
    // repeats the name.
    r = Tool({"extract", pkg.string(), flat.string(), "missing.xml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing.xml"), std::string::npos) << r.err;
}

TEST_F(ZeptoolTest, ExtractRefusesNamesLeadingOutsideTheFolder) {
    // Folder and name parts that a hostile package could carry.
    const std::pair<const char*, const char*> cases[] = {
        {"../escape<br>a.xml", ""}, {"sub<br>../../b.xml", "--flat"}, {"sub<br>../../b.xml", ""}};
    // The <br> separates folder from file name, so the first case climbs through the folder part
    // and the other two through the name part. The second runs with --flat to show that dropping
    // the folder does not let the name climb.
    for (const auto& [name, flag] : cases) {
        SCOPED_TRACE(name);
        // Each case starts from an empty folder, since files left by an earlier round would spoil
        // the count below.
        fs::remove_all(dir_ / "work");
        fs::create_directories(dir_ / "work");
        const fs::path pkg = Convert("Packager: 3.0\nName: Bad\n$$$Script: 1 0 " +
                                         std::string(name) + "\n<script/>\n-- End of Script --\n",
                                     "work/bad.zep");
        // The target lies two levels down, so that an escaping file would still land inside work
        // and be counted. From work/in/deep, the name ../../b.xml with --flat would end up as
        // work/b.xml.
        std::vector<std::string> args = {"extract", pkg.string(), (dir_ / "work/in/deep").string()};
        // An empty string in the table stands for no flag. It must not be passed on, because an
        // empty argument would count as one more name.
        if (*flag) args.push_back(flag);
        RunResult r = Tool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(pkg.string()), std::string::npos) << r.err;
        // Only regular files are counted, so the check does not care whether the refused run had
        // already created empty folders.
        size_t files = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir_ / "work"))
            files += e.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, 3u) << "only bad.zep and its inputs";
        // The data itself is intact here. Verify must still fail on the name alone, so that a
        // package of this kind is reported before anyone extracts it.
        RunResult v = Tool({"verify", pkg.string()});
        EXPECT_EQ(v.status, 1);
        EXPECT_NE(v.err.find("outside"), std::string::npos) << v.err;
    }
}

// ---- split, merge, remove ----

TEST_F(ZeptoolTest, SplitThenMergeGivesTheOriginalPackages) {
    const fs::path multi = Multi();
    // The bytes are read before any command runs, because the end of this test removes an entry
    // from the same file.
    const std::string original = ReadFile(multi);
    RunResult r = Tool({"split", multi.string(), (dir_ / "parts").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string alpha = ReadFile(dir_ / "parts/alpha.zep");
    const std::string beta = ReadFile(dir_ / "parts/beta.zep");
    // Two empty parts would make the comparison with the tail pass without proving anything, so
    // both must hold data.
    ASSERT_FALSE(alpha.empty());
    ASSERT_FALSE(beta.empty());
    // The packages are the tail of the multi-package, one after the other.
    EXPECT_EQ(original.substr(original.size() - alpha.size() - beta.size()), alpha + beta);
    // The parts must also stand on their own as complete packages.
    for (const fs::path& part : {dir_ / "parts/alpha.zep", dir_ / "parts/beta.zep"})
        EXPECT_EQ(Tool({"verify", part.string()}).status, 0) << part;

    const fs::path merged = dir_ / "merged.zep";
    // The order of the arguments becomes the order of the entries, which the check of entry 1
    // below relies on. The option may follow the file names.
    r = Tool({"merge", merged.string(), (dir_ / "parts/alpha.zep").string(),
              (dir_ / "parts/beta.zep").string(), "--allow-selection"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Splitting the merged file again gives a comparison byte for byte, which shows that neither
    // merge nor split rewrites a contained package.
    r = Tool({"split", merged.string(), (dir_ / "again").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "again/alpha.zep"), alpha);
    EXPECT_EQ(ReadFile(dir_ / "again/beta.zep"), beta);
    json info = Json({"info", "--json", merged.string()});
    EXPECT_EQ(info["allowSelection"], true);
    EXPECT_EQ(info["entries"][1]["name"], "Beta");

    // An existing target is kept unless --force; MULTI::ENTRY takes one package.
    EXPECT_EQ(Tool({"merge", merged.string(), (dir_ / "parts/alpha.zep").string()}).status, 1);
    // The source is named as the multi-package followed by :: and the entry, so no split is needed
    // first. The value of --deselect is the name that the entry gets in the new file, and --force
    // allows the replacement of merged.zep.
    r = Tool({"merge", "--force", "--deselect", "beta.zep", merged.string(),
              multi.string() + "::beta.zep"});
    ASSERT_EQ(r.status, 0) << r.err;
    info = Json({"info", "--json", merged.string()});
    ASSERT_EQ(info["entries"].size(), 1u);
    EXPECT_EQ(info["entries"][0]["selected"], false);
    r = Tool({"split", merged.string(), (dir_ / "one").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "one/beta.zep"), beta);

    // remove drops one entry and keeps the other package intact.
    r = Tool({"remove", multi.string(), "ALPHA.zep"});
    ASSERT_EQ(r.status, 0) << r.err;
    info = Json({"info", "--json", multi.string()});
    ASSERT_EQ(info["entries"].size(), 1u);
    EXPECT_EQ(info["entries"][0]["file"], "beta.zep");
    // Verify runs over the rewritten file to show that the list and the remaining data still agree
    // after the removal.
    EXPECT_EQ(Tool({"verify", multi.string()}).status, 0);
    // The entry is gone by now, so the same request has to fail and name it.
    r = Tool({"remove", multi.string(), "alpha.zep"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("alpha.zep"), std::string::npos) << r.err;
}

// ---- install ----

TEST_F(ZeptoolTest, InstallPlacesTheFilesInTheGameFolder) {
    // The two files have end markers and size 0, and the script comes first. The exact output
    // below depends on that order.
    const fs::path pkg = Convert(
        "Packager: 3.0\nName: Inst\n"
        "$$$Script: 1 0 inst.xml\n" +
            kScript +
            "-- End of Script --\n"
            "$$$Readme: 1 0 read.txt\n" +
            kReadme + "-- End of Readme --\n",
        "inst.zep");
    const fs::path game = dir_ / "game";
    // The game folder has to exist beforehand: install does not create it, as the last part of
    // this test shows.
    fs::create_directories(game);
    RunResult r = Tool({"install", pkg.string(), game.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(game / "Scripts/inst.xml"), kScript);
    EXPECT_EQ(ReadFile(game / "Readme/Inst/read.txt"), kReadme);
    // The whole output is compared, so an added line or another order fails the test. The paths
    // printed are relative to the game folder and use forward slashes.
    EXPECT_EQ(r.out,
              "installed Scripts/inst.xml\n"
              "installed Readme/Inst/read.txt\n"
              "2 of 2 files installed into " +
                  game.string() + "\n");

    // A second folder keeps the files of the first installation from affecting the disabled one.
    const fs::path other = dir_ / "other";
    fs::create_directories(other);
    r = Tool({"install", pkg.string(), other.string(), "--disabled"});
    ASSERT_EQ(r.status, 0) << r.err;
    // With --disabled the script moves to a Disabled folder below Scripts, while the readme keeps
    // its usual place. The check that Scripts/inst.xml is absent rules out a copy in both places.
    EXPECT_EQ(ReadFile(other / "Scripts/Disabled/inst.xml"), kScript);
    EXPECT_EQ(ReadFile(other / "Readme/Inst/read.txt"), kReadme);
    EXPECT_FALSE(fs::exists(other / "Scripts/inst.xml"));
    EXPECT_NE(r.out.find("installed Scripts/Disabled/inst.xml\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 of 2 files installed into " + other.string() + " (disabled)\n"),
              std::string::npos)
        << r.out;

    // A game folder that does not exist is an error that names it, and the failed run must not
    // leave it behind.
    r = Tool({"install", pkg.string(), (dir_ / "nogame").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nogame"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "nogame"));
}

// What the library did with each file is what zeptool prints: a script whose installed
// copy is newer is kept; a file that cannot be written stops the installation with the
// library's reason, and the files written before it are taken out again.
TEST_F(ZeptoolTest, InstallReportsKeptFilesAndWhyItStopped) {
    // Version 5 here is compared with version 3 in the package, so the copy on disk wins. The
    // difference lies in the script text, not in a file time.
    const std::string newer = "<script>\n<version>5</version>\n</script>\n";
    // The readme stands before the script on purpose for the second half: it is already written
    // when the script fails, so there is something to take back.
    const fs::path pkg = Convert(
        "Packager: 3.0\nName: Ver\n"
        "$$$Readme: 1 0 read.txt\n" +
            kReadme +
            "-- End of Readme --\n"
            "$$$Script: 1 0 v.xml\n<script>\n  <version>3</version>\n</script>\n"
            "-- End of Script --\n",
        "ver.zep");
    const fs::path game = dir_ / "game";
    fs::create_directories(game / "Scripts");
    WriteFile(game / "Scripts/v.xml", newer);
    // A kept file is no failure. The status stays 0 and the summary counts one of two files as
    // installed.
    RunResult r = Tool({"install", pkg.string(), game.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(game / "Scripts/v.xml"), newer);
    // The word "kept" is padded to the width of "installed", so the paths line up: 4 letters and 6
    // spaces against 9 letters and 1 space.
    EXPECT_EQ(r.out,
              "installed Readme/Ver/read.txt\n"
              "kept      Scripts/v.xml (the installed copy is newer)\n"
              "1 of 2 files installed into " +
                  game.string() + "\n");

    const fs::path blocked = dir_ / "blocked";
    fs::create_directories(blocked / "Scripts/v.xml");  // a folder where the file goes
    // The folder standing where the script belongs makes this write fail after the readme has been
    // placed.
    r = Tool({"install", pkg.string(), blocked.string()});
    EXPECT_EQ(r.status, 1);
    // The readme was written and taken back, so no line may claim that it was installed.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Scripts/v.xml: cannot write " + zeptest::Shown(blocked) +
                         "/Scripts/v.xml; nothing was changed"),
              std::string::npos)
        << r.err;
    // The rollback must cover the folder that was created for the readme too, not just the file in
    // it.
    EXPECT_FALSE(fs::exists(blocked / "Readme"));
    EXPECT_TRUE(zeptest::NothingRecorded(blocked));
}

// ---- cat, pck ----

// The gzip member inside PCK data: the first byte XOR 200 is the key, every later byte
// is XORed with it.
std::string Unscramble(const std::string& pck) {
    // The result is one byte shorter than the input, since the first byte carries only the key.
    // For 0x92 as the first byte the key is 0x92 XOR 200 = 0x5a, and a following 0x45 becomes
    // 0x1f, the first byte of a gzip member.
    std::string member;
    // Without this, empty data would be read at index 0 as if it held a key byte.
    if (pck.empty()) return member;
    // The cast makes the XOR work on a value from 0 to 255, even where plain char is signed.
    const char key = static_cast<char>(static_cast<unsigned char>(pck[0]) ^ 200);
    for (size_t i = 1; i < pck.size(); ++i) member += static_cast<char>(pck[i] ^ key);
    return member;
}

// Tests that need the gzip program get a suite name of their own, so they can be selected or left
// out by a test filter. They use everything the base fixture offers.
class ZeptoolGzipTest : public ZeptoolTest {
  protected:
    // What the real gzip makes of a member.
    std::string Gunzip(const std::string& member) {
        // The member goes through a file, and gzip's output is sent to another file and read back
        // as bytes. Each call overwrites both.
        WriteFile(dir_ / "member.gz", member);
        RunResult r = RunChild("gzip", {"-dc", (dir_ / "member.gz").string()},
                               zeptest::RunOptions().StdoutTo(dir_ / "member.out"));
        // This cannot be an ASSERT, which returns without a value and so works only in void
        // functions. gzip checks the stored checksum and length itself, so status 0 also vouches
        // for the end of the member.
        EXPECT_EQ(r.status, 0) << r.err;
        return ReadFile(dir_ / "member.out");
    }
};

TEST_F(ZeptoolGzipTest, PckPackAndUnpackAgreeWithGzip) {
    const std::string plain = "<script>\n" + std::string(2000, 'p') + "\n</script>\n";
    WriteFile(dir_ / "plain.xml", plain);
    // Packing is checked by a reader that shares no code with the library, so an error made
    // equally in packing and unpacking cannot hide.
    RunResult r = Tool({"pck", "pack", (dir_ / "plain.xml").string(), (dir_ / "a.pck").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Gunzip(Unscramble(ReadFile(dir_ / "a.pck"))), plain);

    // A member made by gzip, scrambled with a key of our choosing, unpacks to the plain bytes.
    r = RunChild("gzip", {"-c", (dir_ / "plain.xml").string()},
                 zeptest::RunOptions().StdoutTo(dir_ / "g.gz"));
    ASSERT_EQ(r.status, 0) << r.err;
    // Any byte would do as the key. This one has both set and clear bits, so bytes left
    // unscrambled would show.
    const char key = 0x5a;
    // The first byte is 0x5a XOR 200 = 0x92, from which the unpacker gets the key back. The gzip
    // bytes follow, each XORed with 0x5a.
    std::string pck(1, static_cast<char>(key ^ 200));
    for (char c : ReadFile(dir_ / "g.gz")) pck += static_cast<char>(c ^ key);
    WriteFile(dir_ / "g.pck", pck);
    // By default gzip stores the file name in the header of a member made from a named file, so
    // this also shows that the unpacker copes with a header longer than the minimum.
    r = Tool({"pck", "unpack", (dir_ / "g.pck").string(), (dir_ / "g.xml").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "g.xml"), plain);

    // Plain text is no PCK data: its first byte 0x3c gives the key 0xf4, which turns the next byte
    // 0x73 into 0x87 where a gzip member needs 0x1f. The run must fail and leave no output file.
    r = Tool({"pck", "unpack", (dir_ / "plain.xml").string(), (dir_ / "no.xml").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("plain.xml"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "no.xml"));
}

TEST_F(ZeptoolGzipTest, CatAddListExtractRemoveRoundTrip) {
    // The text has a long run and packs well, while the noise below is added without packing, so
    // the data file holds one entry of each kind.
    const std::string text = "line of text\n" + std::string(500, 't');
    const std::string binary = NoiseBytes(700, 3);
    WriteFile(dir_ / "notes.txt", text);
    WriteFile(dir_ / "blob.bin", binary);
    const fs::path archive = dir_ / "arc/01.cat";
    fs::create_directories(dir_ / "arc");
    // The archive does not exist yet and is created by this first add. With --pack the extension
    // becomes .pck, and the prefix becomes the folder, so notes.txt is recorded as
    // scripts/notes.pck.
    RunResult r = Tool({"cat", "add", archive.string(), (dir_ / "notes.txt").string(), "--pack",
                        "--prefix", "scripts"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The second add has to append to the existing archive and leave the first entry as it was.
    r = Tool({"cat", "add", archive.string(), (dir_ / "blob.bin").string()});
    ASSERT_EQ(r.status, 0) << r.err;

    json list = Json({"cat", "list", "--json", archive.string()});
    ASSERT_EQ(list["files"].size(), 2u);
    EXPECT_EQ(list["files"][0]["name"], "scripts/notes.pck");
    EXPECT_EQ(list["files"][1]["name"], "blob.bin");
    EXPECT_EQ(list["files"][1]["size"], binary.size());
    // The data file holds the entries back to back: the packed one is PCK data that gzip
    // reads, the other is stored as it is.
    const std::string dat = ReadFile(dir_ / "arc/01.dat");
    // The packed size is taken from the index and then used to cut the data file, so a wrong size
    // in the index would break the gzip check below.
    const std::int64_t packedSize = list["files"][0]["size"];
    // The sizes must add up exactly, which leaves no room for padding or a header in the data
    // file.
    ASSERT_EQ(dat.size(), static_cast<size_t>(packedSize) + binary.size());
    EXPECT_EQ(Gunzip(Unscramble(dat.substr(0, static_cast<size_t>(packedSize)))), text);
    EXPECT_EQ(dat.substr(static_cast<size_t>(packedSize)), binary);

    // Extraction unpacks PCK data by default, so a file named .pck on disk holds plain text
    // afterwards.
    r = Tool({"cat", "extract", archive.string(), (dir_ / "ex").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "ex/scripts/notes.pck"), text);  // unpacked, name kept
    EXPECT_EQ(ReadFile(dir_ / "ex/blob.bin"), binary);

    // Removing an unknown name is an error.
    EXPECT_EQ(Tool({"cat", "remove", archive.string(), "nothere"}).status, 1);
    r = Tool({"cat", "remove", archive.string(), "scripts/notes.pck"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Removing the first entry has to close the gap: blob.bin moves to offset 0, and the data file
    // shrinks to its 700 bytes.
    list = Json({"cat", "list", "--json", archive.string()});
    ASSERT_EQ(list["files"].size(), 1u);
    EXPECT_EQ(list["files"][0]["offset"], 0);
    EXPECT_EQ(ReadFile(dir_ / "arc/01.dat"), binary);
}

// extract replaces a link at a file's own place, refuses a folder link that leads out of
// the target folder (naming it) and follows it with --follow-symlinks.
TEST_F(ZeptoolTest, ExtractDoesNotWriteThroughLinksOutside) {
    const fs::path pkg = Single();
    const fs::path out = dir_ / "linked";
    fs::create_directories(dir_ / "outside");
    fs::create_directories(out);
    // The file outside has the same name as the script in the package, so a write through the
    // folder link would replace this text and be noticed.
    WriteFile(dir_ / "outside/setup.tool.xml", "keep");
    zeptest::CreateSymlink(dir_ / "outside", out / "Scripts");

    // The script is the first file in the package and its folder is the link, so the run is
    // refused.
    RunResult r = Tool({"extract", pkg.string(), out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(zeptest::Shown(out / "Scripts") +
                         ": refusing to follow the symbolic link that leads outside"),
              std::string::npos)
        << r.err;
    // The message must also tell the user which option allows the link.
    EXPECT_NE(r.err.find("--follow-symlinks"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "outside/setup.tool.xml"), "keep");

    // With the option the same command succeeds, and the script replaces the file behind the link.
    r = Tool({"extract", "--follow-symlinks", pkg.string(), out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "outside/setup.tool.xml"), kScript);

    // A link at the file's own place is replaced by the file.
    zeptest::RemoveTree(out / "Scripts");
    // A real folder takes the place of the link, so that the only link left is the one at the file
    // itself.
    fs::create_directories(out / "Scripts");
    // The run before wrote the script into this file, so it is set back to make another write
    // visible.
    WriteFile(dir_ / "outside/setup.tool.xml", "keep");
    zeptest::CreateSymlink(dir_ / "outside/setup.tool.xml", out / "Scripts/setup.tool.xml");
    r = Tool({"extract", pkg.string(), out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Three things must hold together: the link is gone, the new file has the script, and the
    // former link target is untouched. Content alone would not do, because reading through a
    // surviving link would give the same bytes.
    EXPECT_FALSE(zeptest::IsSymlink(out / "Scripts/setup.tool.xml"));
    EXPECT_EQ(ReadFile(out / "Scripts/setup.tool.xml"), kScript);
    EXPECT_EQ(ReadFile(dir_ / "outside/setup.tool.xml"), "keep");
}

// install meets links in the game folder: a link at a file's own place is replaced, a
// folder link that leads outside is refused with its name unless --follow-symlinks, and a
// folder link that stays inside is followed.
TEST_F(ZeptoolTest, InstallDoesNotWriteThroughLinksOutside) {
    const fs::path pkg = Convert(
        "Packager: 3.0\nName: Inst\n$$$Script: 1 0 inst.xml\n" + kScript + "-- End of Script --\n",
        "links.zep");
    // One situation in the game folder with its expected end. A null landsAt means that the
    // installation is refused.
    struct Case {
        const char* what;
        const char* linkAt;  // below the game folder
        const char* linkTo;  // below dir_
        bool follow;
        int status;
        const char* landsAt;  // below dir_, where the script is then
    };
    // The four rows cover a link at the file itself, a folder link leading out without and with
    // the option, and a folder link that stays inside. The last one needs no option, because
    // game/real lies within the game folder.
    const Case cases[] = {
        {"file link outside", "Scripts/inst.xml", "outside/inst.xml", false, 0,
         "game/Scripts/inst.xml"},
        {"folder link outside", "Scripts", "outside", false, 1, nullptr},
        {"folder link outside, allowed", "Scripts", "outside", true, 0, "outside/inst.xml"},
        {"folder link inside", "Scripts", "game/real", false, 0, "game/real/inst.xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case rebuilds both folders, because an installation may have replaced the link or
        // written into its target.
        zeptest::RemoveTree(dir_ / "game");
        zeptest::RemoveTree(dir_ / "outside");
        fs::create_directories(dir_ / "game/real");
        fs::create_directories(dir_ / "game/Scripts");
        fs::create_directories(dir_ / "outside");
        WriteFile(dir_ / "outside/inst.xml", "keep");
        // Scripts was created just above so that a link inside it has a parent. Where the link is
        // to be Scripts itself, that folder must go first, and this line does so; for the file
        // link there is nothing to remove.
        zeptest::RemoveTree(dir_ / "game" / c.linkAt);
        zeptest::CreateSymlink(dir_ / c.linkTo, dir_ / "game" / c.linkAt);
        std::vector<std::string> args = {"install", pkg.string(), (dir_ / "game").string()};
        if (c.follow) args.push_back("--follow-symlinks");
        RunResult r = Tool(args);
        // The comparison goes through std::string to compare the text, not two pointers to
        // literals.
        if (zeptest::UnderWine() && c.linkAt == std::string("Scripts/inst.xml")) {
            // Wine shows a link made on the host as the file it leads to, without a reparse
            // point, so the library cannot tell that moving it aside moves the link alone:
            // it refuses, and writes nothing through it.
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("a symbolic link that cannot be moved without its target"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(ReadFile(dir_ / "outside/inst.xml"), "keep");
            // The expectations in the table do not fit this outcome, so the rest of the loop body
            // is skipped.
            continue;
        }
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.landsAt) {
            // The script is read at the place where it should really lie, behind the link in the
            // cases that follow it.
            EXPECT_EQ(ReadFile(dir_ / c.landsAt), kScript);
        } else {
            EXPECT_NE(r.err.find(zeptest::Shown(dir_ / "game/Scripts") +
                                 ": refusing to follow the symbolic link that leads outside"),
                      std::string::npos)
                << r.err;
        }
        // With the option the file outside is meant to be overwritten, so it is checked only in
        // the cases without it.
        if (!c.follow) {
            EXPECT_EQ(ReadFile(dir_ / "outside/inst.xml"), "keep");
        }
    }
}

// cat extract refuses a folder link that leads out of the target folder, names it and
// points to --follow-symlinks; a damaged archive is refused with its reason.
TEST_F(ZeptoolTest, CatExtractRefusesFolderLinksOutsideAndDamagedArchives) {
    // The content is 9 bytes long, and that number appears again in the expected message about the
    // damaged archive.
    WriteFile(dir_ / "a.xml", "<script/>");
    const fs::path archive = dir_ / "arc/01.cat";
    fs::create_directories(dir_ / "arc");
    // The prefix puts the entry at scripts/a.xml, so that extraction has to pass through the link
    // created below.
    RunResult r =
        Tool({"cat", "add", archive.string(), (dir_ / "a.xml").string(), "--prefix", "scripts"});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::create_directories(dir_ / "outside");
    fs::create_directories(dir_ / "ex");
    zeptest::CreateSymlink(dir_ / "outside", dir_ / "ex/scripts");

    r = Tool({"cat", "extract", archive.string(), (dir_ / "ex").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(zeptest::Shown(dir_ / "ex/scripts") +
                         ": refusing to follow the symbolic link that leads outside"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--follow-symlinks"), std::string::npos) << r.err;
    // The refusal must come before anything is written behind the link.
    EXPECT_FALSE(fs::exists(dir_ / "outside/a.xml"));

    r = Tool({"cat", "extract", "--follow-symlinks", archive.string(), (dir_ / "ex").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "outside/a.xml"), "<script/>");

    // The data file cut short: nothing is added and the reason is told.
    fs::resize_file(dir_ / "arc/01.dat", 3);
    // The index still describes 9 bytes while the data file is down to 3. The add must notice this
    // before it appends, since new data would otherwise start at a wrong offset.
    r = Tool({"cat", "add", archive.string(), (dir_ / "a.xml").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("File size mismatch with Dat file: " + zeptest::Shown(archive) +
                         ": the index needs 9 bytes, the data file holds 3"),
              std::string::npos)
        << r.err;
    // The size is still 3, so the refused add did not append to the data file or repair it.
    EXPECT_EQ(fs::file_size(dir_ / "arc/01.dat"), 3u);
}

// A cat add killed at any moment (SIGKILL, TerminateProcess on Windows) leaves an archive
// that opens, whose every recorded entry reads back its own bytes, and the next add is right.
TEST_F(ZeptoolTest, ProcessKillsLeaveAnArchiveTheNextAddMends) {
    const fs::path archive = dir_ / "arc/01.cat";
    fs::create_directories(dir_ / "arc");
    // Maps each entry name to the bytes it must have. It is kept across all rounds, so entries
    // from earlier rounds are checked again after later kills.
    std::map<std::string, std::string> added;
    // The delays in milliseconds are spread widely so that the kill meets different stages of the
    // add, on fast and slow machines alike. The test must hold wherever it lands.
    for (const int wait : {10, 40, 150, 600}) {
        SCOPED_TRACE(wait);
        const std::string big = "big" + std::to_string(wait) + ".bin";
        // 24 shifted left by 20 is 24 MiB, enough to give the add noticeable work. The name in
        // front makes the content of each round different, so entries that were mixed up would be
        // detected.
        WriteFile(dir_ / big, big + std::string(size_t{24} << 20, 'B'));
        zeptest::Child adder = zeptest::StartChild(
            ZEPTOOL_PATH, {"cat", "add", archive.string(), (dir_ / big).string()});
        ASSERT_TRUE(adder.started());
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        // The child gets no chance to clean up, so whatever it had written at this moment stays on
        // disk.
        adder.Kill();
        const RunResult killed = adder.Wait();
        // The add may finish before the kill arrives, so a status of 0 is accepted beside -1.
        EXPECT_TRUE(killed.status == -1 || killed.status == 0) << killed.err;
        // The expected bytes are noted even though the entry may never have been recorded. The
        // loop below goes by the archive's own list, so a missing big file is no failure.
        added[big] = ReadFile(dir_ / big);

        const std::string after = "after" + std::to_string(wait) + ".txt";
        WriteFile(dir_ / after, after);
        added[after] = after;
        // This add works on whatever the killed one left and must succeed without any repair step
        // by the user.
        const RunResult r = Tool({"cat", "add", archive.string(), (dir_ / after).string()});
        ASSERT_EQ(r.status, 0) << r.err;
        // The library reads the archive here directly, which gives the raw bytes of each entry
        // without going through extraction.
        CCatFile back;
        ASSERT_EQ(back.Open(archive.string(), CATREAD_INDEX, false), CATERR_NONE);
        // The small file was added by a run that ended normally, so it must be present, unlike the
        // big one.
        ASSERT_NE(back.FindData(after), nullptr);
        for (CListNode<SInCatFile>* n = back.GetFiles()->Front(); n; n = n->next) {
            const std::string entry = n->data->FileName;
            std::uint64_t size = 0;
            // ReadData returns an array that the caller has to free, which the unique_ptr does on
            // every path, including the early return of the ASSERT below.
            std::unique_ptr<unsigned char[]> bytes(back.ReadData(entry, &size));
            ASSERT_NE(bytes, nullptr) << entry;
            // Comparing inside EXPECT_TRUE keeps a failure short, where EXPECT_EQ would print up
            // to 24 MiB. A name that was never added makes an empty map entry, so its data does
            // not match either.
            EXPECT_TRUE(std::string(reinterpret_cast<char*>(bytes.get()), size) == added[entry])
                << entry;
        }
    }
}

// ---- verify ----

TEST_F(ZeptoolTest, VerifyCatchesTruncatedAndBitFlippedPackages) {
    const fs::path pkg = Single();
    const std::string good = ReadFile(pkg);
    RunResult r = Tool({"verify", pkg.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("OK"), std::string::npos);

    // Bit flips are caught where data is compressed (zlib checks its own stream); the
    // format has no checksum for data stored plain, like the noise here.
    const size_t valuesByte = good.find('\n') + 8;
    // The second search counts from the start of the FileHeader line, so both positions are added.
    // With the line at 200 and its newline 30 characters in, the byte is 200 + 30 + 12 = 242,
    // which lies past the line and inside the files section.
    const size_t filesByte =
        good.find("FileHeader") + good.substr(good.find("FileHeader")).find('\n') + 12;
    // Each case with a part of the line that names where the damage is.
    struct Case {
        std::string what;
        std::string bytes;
        std::string place;
    };
    std::vector<Case> cases = {
        {"last byte missing", good.substr(0, good.size() - 1),
         "files section, line 4: data size 3000 is more than the 2999 bytes left"},
        {"half", good.substr(0, good.size() / 2), ""},
        {"header line only", good.substr(0, good.find('\n') + 1), "values section: "},
        {"one byte too many", good + "x", "1 unexpected bytes after the end"},
    };
    for (size_t offset : {valuesByte, filesByte}) {
        std::string flipped = good;
        // XOR with 0x10 changes one bit and leaves the length alone, so only the contents can give
        // the damage away.
        flipped[offset] = static_cast<char>(flipped[offset] ^ 0x10);
        cases.push_back({"bit flipped at " + std::to_string(offset), flipped,
                         offset == valuesByte ? "values section: " : "files section: "});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path bad = dir_ / "bad.zep";
        WriteFile(bad, c.bytes);
        r = Tool({"verify", bad.string()});
        EXPECT_EQ(r.status, 1);
        // The place must follow directly after the file name and colon, so the reason has to start
        // with it.
        EXPECT_NE(r.err.find(bad.string() + ": " + c.place), std::string::npos) << r.err;
    }

    // A multi-package whose last package (ending in a zlib block) is damaged or cut short.
    const fs::path multi = Multi();
    // All damaged variants are made from this copy, because the file on disk is overwritten from
    // here on.
    const std::string whole = ReadFile(multi);
    // The undamaged file must pass first, or the failures below would prove nothing.
    ASSERT_EQ(Tool({"verify", multi.string()}).status, 0);
    std::string flipped = whole;
    // A zlib stream ends with a four-byte checksum, and the third byte from the end belongs to it.
    // The data still unpacks, so this is found only if the checksum is compared.
    flipped[whole.size() - 3] = static_cast<char>(flipped[whole.size() - 3] ^ 0x01);
    for (const std::string& bytes : {flipped, whole.substr(0, whole.size() - 10)}) {
        WriteFile(multi, bytes);
        r = Tool({"verify", multi.string()});
        EXPECT_EQ(r.status, 1);
        // The message has to name the contained package, since the path of the multi-package alone
        // does not tell which part is broken.
        EXPECT_NE(r.err.find("beta.zep"), std::string::npos) << r.err;
    }
    // Its own values text (the list of packages) damaged.
    std::string listDamaged = whole;
    // The hit lies a few bytes after the header line, in the list and not in a contained package.
    // The damage starts from the good copy, so the cut from the loop is not carried over.
    listDamaged[whole.find('\n') + 8] ^= 0x20;
    WriteFile(multi, listDamaged);
    r = Tool({"verify", multi.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("values section"), std::string::npos) << r.err;
    // Commands that rely on the data refuse it and write nothing.
    EXPECT_EQ(Tool({"split", multi.string(), (dir_ / "parts").string()}).status, 1);
    // The damage must be found before the target folder is created.
    EXPECT_FALSE(fs::exists(dir_ / "parts"));
}

// info and list show what they can read of a damaged file, then its problems, and exit 1.
TEST_F(ZeptoolTest, InfoAndListOfADamagedFileShowWhatTheyReadAndExitOne) {
    const std::string good = ReadFile(Single());
    // Despite its name, this holds what comes before the files section: the header line and the
    // values.
    const std::string filesHeader = good.substr(0, good.find("FileHeader"));
    const fs::path bad = dir_ / "bad.zep";
    struct Case {
        const char* what;
        std::string bytes;
        bool listsFiles;  // the files section is there to list
    } cases[] = {
        {"last byte missing", good.substr(0, good.size() - 1), true},
        {"cut in the data blocks", good.substr(0, good.size() - 2000), true},
        {"cut before the files section", filesHeader, false},
    };
    // Cutting 2000 bytes stays within the 3000 bytes of noise at the end, so the files section is
    // complete in the first two cases and gone in the third.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(bad, c.bytes);
        for (const char* format : {"", "--json"}) {
            std::vector<std::string> args = {"info", bad.string()};
            // The flag goes in behind the command word. The empty string stands for text output
            // and is not passed.
            if (*format) args.insert(args.begin() + 1, format);
            RunResult r = Tool(args);
            EXPECT_EQ(r.status, 1);
            // The values lie in front of all three cuts, so the package name must be shown each
            // time.
            EXPECT_NE(r.out.find("Tool Test"), std::string::npos) << r.out;
            EXPECT_NE(r.err.find("zeptool: " + bad.string() + ": "), std::string::npos) << r.err;

            // Only the command word changes, so list runs with the same format and file.
            args[0] = "list";
            r = Tool(args);
            EXPECT_EQ(r.status, 1);
            // Both directions are checked: the script must be listed when the files section is
            // there and must be absent when it is not.
            EXPECT_EQ(r.out.find("setup.tool.xml") != std::string::npos, c.listsFiles) << r.out;
            EXPECT_NE(r.err.find("zeptool: " + bad.string() + ": "), std::string::npos) << r.err;
        }
    }

    // A multi-package whose last package is cut short: the first is listed, and the
    // problem names the second.
    const fs::path multi = Multi();
    const std::string whole = ReadFile(multi);
    // Ten bytes off the end shorten beta's data block and leave alpha whole.
    WriteFile(multi, whole.substr(0, whole.size() - 10));
    RunResult r = Tool({"list", multi.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("alpha.xml"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("beta.cat"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("beta.zep"), std::string::npos) << r.err;
    // Info must still show the intact package and report the broken one, so damage in one entry
    // does not hide the others.
    r = Tool({"info", multi.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("alpha.zep"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("beta.zep"), std::string::npos) << r.err;

    // The multi-package holds all the bytes it states, but its second package was cut
    // before it went in.
    const std::string cut = good.substr(0, good.size() - 100);
    const std::string list = "ZepFile: 1:" + std::to_string(good.size()) +
                             ":whole.zep\nZepFile: 1:" + std::to_string(cut.size()) + ":cut.zep\n";
    std::string length(4, '\0');
    // Writes the length with its highest byte first, by shifts of 24, 16, 8 and 0. A length of 300
    // gives the bytes 0, 0, 1 and 44.
    for (int i = 0; i < 4; ++i) length[i] = static_cast<char>(list.size() >> (24 - 8 * i));
    // The list goes in uncompressed, so its size appears twice with the same value in the header
    // line. The four length bytes, the list and the two packages follow without gaps.
    WriteFile(multi, "MZEPBrenik;4.00;0;" + std::to_string(list.size()) + ";" +
                         std::to_string(list.size()) + ";0\n" + length + list + good + cut);
    r = Tool({"list", multi.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("whole.zep"), std::string::npos) << r.out;
    // List leaves out the package whose data is incomplete and mentions it only in the error
    // output.
    EXPECT_EQ(r.out.find("cut.zep"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("cut.zep"), std::string::npos) << r.err;
    r = Tool({"info", multi.string()});
    EXPECT_EQ(r.status, 1);
    // Info, unlike list, still shows the broken package, because its name and size stand in the
    // outer list, which is intact.
    EXPECT_NE(r.out.find("cut.zep"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("cut.zep"), std::string::npos) << r.err;
}

// A package without files is a header, values, a FileHeader line and a zero files length.
TEST_F(ZeptoolTest, VerifyAcceptsPackagesWithoutFiles) {
    const fs::path empty = Convert("Packager: 3.0\nName: Empty\n", "empty.zep");
    RunResult r = Tool({"verify", empty.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The counts prove that verify read the package as complete and empty, and did not just give
    // up early without an error.
    EXPECT_NE(r.out.find("OK (1 package, 0 data blocks"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");

    // Also inside a multi-package, before and after a package with files.
    const fs::path single = Single();
    const fs::path multi = dir_ / "both.zep";
    // The empty package comes first here and last in the second merge. Both orders matter, because
    // the start of the next package and the end of the file are found in different ways.
    r = Tool({"merge", multi.string(), empty.string(), single.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Tool({"verify", multi.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The empty package adds no blocks and the other one adds four, one for each file.
    EXPECT_NE(r.out.find("OK (2 packages, 4 data blocks"), std::string::npos) << r.out;
    // The target already exists from the first merge, so --force is needed.
    r = Tool({"merge", "--force", multi.string(), single.string(), empty.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Tool({"verify", multi.string()}).status, 0);
}

// ---- convert ----

TEST_F(ZeptoolTest, ConvertWritesWhatZepConvertWritesWithAConventionalStatus) {
    const fs::path pkg = Single();  // ZEPConvert's output, and single.zep.old its input
    // The same old-format file goes through the tool that made pkg and through this command, so
    // the two results can be compared byte for byte.
    RunResult r =
        Tool({"convert", (dir_ / "single.zep.old").string(), (dir_ / "tool.zep").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir_ / "tool.zep"), ReadFile(pkg));

    // A package that is already converted is refused, and the message says why.
    r = Tool({"convert", pkg.string(), (dir_ / "again.zep").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("new format"), std::string::npos) << r.err;
    // Plain text is no LZMA stream, so this must be reported as the wrong kind of file. The cut
    // stream further down must get a different message.
    WriteFile(dir_ / "garbage.old", "not an lzma stream at all");
    r = Tool({"convert", (dir_ / "garbage.old").string(), (dir_ / "g.zep").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("garbage.old: cannot be decoded: not an old-format package"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "g.zep"));

    // An old package whose stream ends early is called what it is.
    const std::string old = ReadFile(dir_ / "single.zep.old");
    // Half of a real old-format file keeps a valid beginning, so decoding starts and then runs out
    // of input.
    WriteFile(dir_ / "cut.old", old.substr(0, old.size() / 2));
    r = Tool({"convert", (dir_ / "cut.old").string(), (dir_ / "g.zep").string()});
    EXPECT_EQ(r.status, 1);
    // The whole error text is compared, which rules out a second line or an added general message.
    EXPECT_EQ(r.err, "zeptool: " + (dir_ / "cut.old").string() +
                         ": damaged or cut short: the LZMA stream ends early\n");
    // A stream that fails halfway must not leave the part decoded so far as an output file.
    EXPECT_FALSE(fs::exists(dir_ / "g.zep"));
}

// ---- conventions ----

TEST_F(ZeptoolTest, UsageErrorsExitTwoAndHelpExitsZero) {
    // The first entry is empty and stands for a call without a command. The files named here do
    // not exist, so a status of 2 instead of 1 also shows that the arguments are checked before a
    // file is opened.
    const std::vector<std::vector<std::string>> usage = {
        {},
        {"frobnicate"},
        {"info"},
        {"info", "a.zep", "extra"},
        {"extract", "--no-such-flag", "a.zep"},
        {"merge", "out.zep"},
        {"cat"},
        {"cat", "list"},
        {"pck", "pack", "in"},
        {"install", "a.zep"},
    };
    for (const auto& args : usage) {
        SCOPED_TRACE(::testing::PrintToString(args));
        RunResult r = Tool(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(r.err.empty());
        // Usage errors go to the error output alone, so a script that reads the normal output gets
        // nothing it could mistake for a result.
        EXPECT_TRUE(r.out.empty());
    }
    // Help works at all three levels: the tool, a command and a subcommand. None of them needs the
    // arguments that the command itself requires.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"extract", "--help"}, {"cat", "add", "--help"}}) {
        RunResult r = Tool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
    }
}

// Runs the commands on a file that does not exist. Status 1 sets this apart from a usage error,
// and the error output must contain the name of the file.
TEST_F(ZeptoolTest, MissingFilesExitOneNamingTheFile) {
    const std::string missing = (dir_ / "missing.zep").string();
    const std::string out = (dir_ / "out").string();
    // Apart from the missing file the arguments are complete, so nothing else can cause the
    // failure. The install line uses dir_ itself as an existing game folder.
    const std::vector<std::vector<std::string>> commands = {
        {"info", missing},
        {"list", "--json", missing},
        {"verify", missing},
        {"extract", missing, out},
        {"split", missing, out},
        {"merge", (dir_ / "m.zep").string(), missing},
        {"remove", missing, "a.zep"},
        {"install", missing, dir_.string()},
        {"cat", "list", missing},
        {"cat", "extract", missing, out},
        {"cat", "add", (dir_ / "new.cat").string(), missing},
        {"pck", "pack", missing, out},
        {"convert", missing, out},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(::testing::PrintToString(args));
        RunResult r = Tool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("missing.zep"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // The test creates no file of its own, so the folder must still be empty. This catches an
    // output folder, a new archive or a merge target left behind by any of the failed commands.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

}  // namespace
