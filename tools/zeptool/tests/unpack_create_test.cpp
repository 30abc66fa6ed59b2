// zeptool unpack and create, run as child processes: every package of the test and fuzz
// corpora survives unpack then create, hand-written manifests make packages, and each
// kind of mistake in a manifest is named and leaves nothing behind.

#include <algorithm>
#include <chrono>
#include <random>

#include "test_system.h"
#include "tool_fixture.h"

namespace {

using namespace tooltest;

// The standard fixes the output of std::mt19937 for a given seed, so the same n and seed give the
// same bytes on every run and platform, and a failure can be repeated. Each draw is 32 bits wide
// and the cast keeps its low eight, so zero bytes and line breaks can occur in the result.
std::string NoiseBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    return bytes;
}

// Serves as the content of most script files below. The version element is what the round-trip
// test expects back as "scriptVersion": 3 in the manifest, so the two have to change together.
const std::string kScript =
    "<?xml version=\"1.0\"?>\n<script name=\"setup.rt\">\n<version>3</version>\n</script>\n";

// A package with every value the old format carries, an icon, a shared file, data that
// zlib cannot shrink, two entries with one place in the game folder (the script and an
// extra put in Scripts), and a name that holds a folder.
std::string RichOldText() {
    // The order of the entries matters: the round-trip test looks them up in the manifest by
    // index. The script is 0, the shared text 1, the readme 2, the mod 3, the extra in Scripts 4,
    // the noise 5 and the nested name 6. The icon line announces 6 bytes, which are the letters BM
    // and the four bytes 01 to 04; a longer icon needs a new count here and in the expected
    // manifest.
    return "Packager: 3.0\n"
           "Name: Round Trip\n"
           "Author: Tester\n"
           "Version: 3.1\n"
           "Date: 05/06/2007\n"
           "Desc: First.<br>Second.\n"
           "WebSite: www.example.org\n"
           "WebAddress: dl.example.org\n"
           "Email: a@example.org\n"
           "GameVersion: 2\n"
           "ScriptName: 49:Rundreise\n"
           "InstallBefore: 0 Save first.\n"
           "InstallAfter: 44 Restart.\n"
           "UninstallBefore: 0 Remove the ships.\n"
           "AnotherMod: Big Mod|Modder\n"
           "ScriptType: Fight\n"
           "CustomStart\n"
           "Ware: D:100:2:3:SS_WARE_RT:4\n"
           "WareText: 44 Round Ware|A ware\n"
           "WareText: 49 Ware|Beschreibung\n"
           "Icon: 6 bmp\nBM\x01\x02\x03\x04\n"
           "$$$Script: " +
           std::to_string(kTime) + " 0 setup.rt.xml\n" + kScript +
           "-- End of Script --\n"
           "$$$SharedText: 0 0 447001-L044.xml\n<t/>\n-- End of Script --\n"
           "$$$Readme: " +
           std::to_string(kTime) + " 0 readme.txt\nRead me.\n-- End of Readme --\n" +
           Block("$$$Mod:", "rt.cat", std::string(300, 'm')) +
           Block("$$$Extra:", "Scripts<br>setup.rt.xml", "an extra in Scripts") +
           Block("$$$Extra:", "Extras<br>noise.bin", NoiseBytes(2000, 5)) +
           Block("$$$Extra:", "Extras<br>deep/inner.txt", "a name with a folder of its own");
}

std::string MultiOldText() {
    // The two parts differ in name, author, version and kind of file, and one is marked 1 and the
    // other 0, so parts that were swapped or mixed up would show when the package is compared with
    // its copy.
    return "MultiPackage: x\n"
           "SelectScript: 1 alpha\n"
           "SelectScript: 0 beta\n"
           "AllowSelection\n"
           "-- Start New Script --\n"
           "Packager: 3.0\nName: Alpha\nAuthor: Ann\nVersion: 1.0\n"
           "$$$Script: 1 0 alpha.xml\n<script name=\"alpha\"/>\n-- End of Script --\n"
           "-- Start New Script --\n"
           "Packager: 3.0\nName: Beta\nAuthor: Bob\nVersion: 2.0\n" +
           Block("$$$Mod:", "beta.cat", std::string(400, 'b'));
}

// `info --json` without what names the file or belongs to the writer rather than the
// package: the format version (the writer's is 4.00) and, in a multi-package, the sizes
// of the contained packages (a package that was written otherwise comes back with the
// size this writer gives it; packages this writer made come back byte for byte).
json ComparableInfo(json info) {
    // The argument is a copy, so the caller's value stays whole. Erasing a key that an object
    // lacks does nothing, so both kinds of package can pass through here.
    info.erase("file");
    info.erase("formatVersion");
    // The check comes first because operator[] on a non-const object adds a missing key with a
    // null value, which would change the info of a package without entries.
    if (info.contains("entries"))
        for (json& e : info["entries"]) e.erase("size");
    return info;
}

// `list --json` rows of two packages, without the file name. LZMA data is read but never
// written: such a file comes back zlib-compressed, so its stored form is left out.
void ComparableLists(json* original, json* again) {
    // Both lists are edited in one go because the original's row decides what is dropped from the
    // row at the same index in the other. This relies on create keeping the order of the files.
    original->erase("file");
    again->erase("file");
    json& rows = (*original)["files"];
    json& other = (*again)["files"];
    // Stopping at the shorter list avoids reading past the end. A difference in length is not
    // hidden by this: the arrays stay unequal and the caller's comparison fails.
    for (size_t i = 0; i < rows.size() && i < other.size(); ++i) {
        // Only the original is asked. A row that was zlib before and came back as anything else
        // keeps its fields and fails the comparison. The test has to come before the erasing
        // below, which removes the very field it reads.
        if (rows[i]["compression"] != "lzma") continue;
        for (json* row : {&rows[i], &other[i]}) {
            row->erase("compression");
            row->erase("storedSize");
        }
    }
}

class UnpackCreateTest : public ToolTest {};

// Each input goes through unpack into a, create from a into again.zep, and unpack of that into b.
// The two packages are compared through info and list, the two folders file by file, and the
// packages in `converted` also as raw bytes.
TEST_F(UnpackCreateTest, EveryPackageTheLibraryReadsSurvivesUnpackAndCreate) {
    // The packages of the corpora, and packages that ZEPConvert writes; these last come
    // back byte for byte.
    const fs::path source = fs::absolute(ZEP_SOURCE_DIR);
    std::vector<fs::path> inputs;
    for (const char* corpus : {"fuzz/corpus/zepfile", "fuzz/corpus/multizep",
                               "fuzz/regressions/zepfile", "fuzz/regressions/multizep"}) {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(source / corpus))
            if (e.is_regular_file()) found.push_back(e.path());
        // A directory iterator gives its entries in no fixed order. Sorting keeps the index of an
        // input, and with it the name of its work folder, the same from run to run.
        std::sort(found.begin(), found.end());
        inputs.insert(inputs.end(), found.begin(), found.end());
    }
    // The first two are corpus files that the scan above has already found; they are here only to
    // be marked for the byte comparison. The other three are made now in the test's own folder,
    // and rich.zep is unpacked once more at the end.
    std::vector<fs::path> converted = {
        source / "fuzz/corpus/zepfile/converted", source / "fuzz/corpus/multizep/converted",
        ZepConvert(source / "examples/example.zep", dir_ / "example.zep"),
        ZepConvert(OldFormat(RichOldText(), dir_ / "rich.old"), dir_ / "rich.zep"),
        ZepConvert(OldFormat(MultiOldText(), dir_ / "multi.old"), dir_ / "multi.zep")};
    // Skipping the first two keeps the corpus files from running twice. If another corpus file is
    // put at the front of `converted`, the offset of 2 has to grow with it.
    inputs.insert(inputs.end(), converted.begin() + 2, converted.end());

    // Counts the inputs that got through create, so that the test cannot pass with all of them
    // refused by unpack.
    int roundTrips = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const fs::path& input = inputs[i];
        SCOPED_TRACE(input.string());
        // The folder is named by index and not by file name, because names repeat between the
        // corpora: `converted` exists in both zepfile and multizep.
        const fs::path work = dir_ / ("work" + std::to_string(i));
        // The work folder does not exist yet, so unpack has to make it along with a. The package
        // that create writes next goes into the same folder.
        RunResult r = Tool({"unpack", input.string(), (work / "a").string()});
        // A refusal is accepted only if verify, asked separately, also ends with status 1, and
        // only if the target folder was not left behind. An input that verify accepts but unpack
        // refuses therefore fails the test.
        if (r.status != 0) {
            // Only what the library finds damaged may be refused.
            EXPECT_EQ(Tool({"verify", input.string()}).status, 1) << r.err;
            EXPECT_FALSE(fs::exists(work / "a"));
            continue;
        }
        const fs::path again = work / "again.zep";
        r = Tool({"create", (work / "a").string(), again.string()});
        // An assertion ends the whole test, so the inputs after this one are not tried. The trace
        // set above tells which package it was.
        ASSERT_EQ(r.status, 0) << r.err;
        ++roundTrips;

        EXPECT_EQ(ComparableInfo(Json({"info", "--json", again.string()})),
                  ComparableInfo(Json({"info", "--json", input.string()})));
        json listBefore = Json({"list", "--json", input.string()});
        json listAfter = Json({"list", "--json", again.string()});
        ComparableLists(&listBefore, &listAfter);
        EXPECT_EQ(listAfter, listBefore);

        // The files and the manifest, unpacked again, are the same bytes.
        r = Tool({"unpack", again.string(), (work / "b").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        // Since package.json is part of both trees, this also compares what the manifest holds
        // beyond the output of info and list.
        EXPECT_EQ(Tree(work / "b"), Tree(work / "a"));
        // Paths are compared element by element, so source / "fuzz/corpus/zepfile" / "converted"
        // from the scan equals the path written in one piece in `converted`. Both start from the
        // same absolute source folder, which this match needs.
        if (std::find(converted.begin(), converted.end(), input) != converted.end()) {
            // The comparison is wrapped in EXPECT_TRUE so that a failure prints the short message
            // instead of two whole binary files.
            EXPECT_TRUE(ReadFile(again) == ReadFile(input)) << "not byte for byte";
        }
    }
    // Three of the inputs are made by this test, so reaching ten takes at least seven packages
    // from the corpora. Corpora that are empty or mostly refused would fail here.
    EXPECT_GE(roundTrips, 10);

    // The rich package as a folder: files by their place, the icon beside them, the
    // second file of one place set apart.
    const fs::path rich = dir_ / "work" / "rich";
    ASSERT_EQ(Tool({"unpack", (dir_ / "rich.zep").string(), rich.string()}).status, 0);
    EXPECT_EQ(ReadFile(rich / "Scripts/setup.rt.xml"), kScript);
    // The script and the extra both belong at Scripts/setup.rt.xml. The first in the package keeps
    // that path and the second moves under duplicates/2, so neither overwrites the other.
    EXPECT_EQ(ReadFile(rich / "duplicates/2/Scripts/setup.rt.xml"), "an extra in Scripts");
    EXPECT_EQ(ReadFile(rich / "icon.bmp"), "BM\x01\x02\x03\x04");
    json manifest = json::parse(ReadFile(rich / "package.json"), nullptr, false);
    EXPECT_EQ(manifest["anotherMod"], json::parse(R"({"name":"Big Mod","author":"Modder"})"));
    EXPECT_EQ(manifest["icon"], json::parse(R"({"file":"icon.bmp","extension":"bmp","size":6})"));
    EXPECT_EQ(manifest["files"][0]["scriptVersion"], 3);
    EXPECT_EQ(manifest["files"][1]["shared"], true);
    // The entry still says where the file belongs in the game, while "file" says where it lies in
    // the unpacked folder. Create needs both to put a file that was set apart back in its place.
    EXPECT_EQ(manifest["files"][4]["dir"], "Scripts");
    EXPECT_EQ(manifest["files"][4]["file"], "duplicates/2/Scripts/setup.rt.xml");
    // The folder inside the name stays part of the name and is not moved into "dir", although on
    // disk the two join into one path.
    EXPECT_EQ(manifest["files"][6]["name"], "deep/inner.txt");
    EXPECT_EQ(ReadFile(rich / "Extras/deep/inner.txt"), "a name with a folder of its own");
}

// The byte E9 is é in Latin-1 but not valid UTF-8 where it stands here. It appears in a name, an
// author and a file name, so values and entries are both tested on the way through the manifest
// and back.
TEST_F(UnpackCreateTest, LatinOneTextsComeBackAsTheSameBytes) {
    const fs::path pkg =
        ZepConvert(OldFormat("Packager: 3.0\nName: Caf\xe9\nAuthor: Jos\xe9\n"
                             "$$$Script: 1 0 caf\xe9.xml\n<script/>\n-- End of Script --\n",
                             dir_ / "latin.old"),
                   dir_ / "latin.zep");
    ASSERT_EQ(Tool({"unpack", pkg.string(), (dir_ / "a").string()}).status, 0);
    // With exceptions turned off, text that cannot be parsed gives a discarded value, which the
    // next line checks. The parser refuses invalid UTF-8, so raw Latin-1 bytes copied into the
    // manifest would be caught here.
    json manifest = json::parse(ReadFile(dir_ / "a/package.json"), nullptr, false);
    ASSERT_FALSE(manifest.is_discarded());
    EXPECT_EQ(manifest["encoding"], "latin1");
    // In the manifest the single byte E9 has become the UTF-8 pair C3 A9. The encoding field
    // records that create has to turn it back.
    EXPECT_EQ(manifest["name"], "Caf\xc3\xa9");
    // The file on disk is looked up by the single byte, not by the two-byte form that the manifest
    // uses.
    EXPECT_EQ(ReadFile(dir_ / "a/Scripts/caf\xe9.xml"), "<script/>\n");
    ASSERT_EQ(Tool({"create", (dir_ / "a").string(), (dir_ / "again.zep").string()}).status, 0);
    EXPECT_TRUE(ReadFile(dir_ / "again.zep") == ReadFile(pkg));
}

TEST_F(UnpackCreateTest, AHandWrittenManifestMakesAPackage) {
    // The manifest that 'create --help' shows, with the files it names.
    RunResult help = Tool({"create", "--help"});
    ASSERT_EQ(help.status, 0);
    // The example is found by its outer braces, each alone on a line and indented by two blanks.
    // Inner braces in the help text have to be indented differently, or the search would stop at
    // one of them.
    const size_t open = help.out.find("\n  {\n");
    const size_t close = help.out.find("\n  }\n");
    ASSERT_NE(open, std::string::npos) << help.out;
    ASSERT_NE(close, std::string::npos) << help.out;
    const fs::path src = dir_ / "src";
    // The end is four characters past `close`: the line break, two blanks and the brace. With open
    // at 100 and close at 400 the length is 304, and the last character taken is the brace at 403.
    // The files written next have to be the ones the help text names, so a change to the example
    // there needs a change here.
    WriteFile(src / "package.json", help.out.substr(open, close + 4 - open));
    WriteFile(src / "setup.myscript.xml", kScript);
    WriteFile(src / "docs/readme.txt", "Read me.\n");
    RunResult r = Tool({"create", src.string(), (dir_ / "minimal.zep").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no progress bar when not on a terminal";
    json info = Json({"info", "--json", (dir_ / "minimal.zep").string()});
    EXPECT_EQ(info["name"], "My Script");
    EXPECT_EQ(info["author"], "Me");
    EXPECT_EQ(info["version"], "1.0");
    EXPECT_EQ(info["gameVersion"], 0);
    EXPECT_EQ(info["flags"]["patch"], false);
    json list = Json({"list", "--json", (dir_ / "minimal.zep").string()});
    ASSERT_EQ(list["files"].size(), 2u);
    EXPECT_EQ(list["files"][0]["place"], "Scripts/setup.myscript.xml");
    // The readme lies at docs/readme.txt in the source folder, but its place in the game carries
    // the name of the package.
    EXPECT_EQ(list["files"][1]["place"], "Readme/My Script/My Script.txt");
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it is compared. The package holds whole seconds, hence the rounding down below: 12.9
    // becomes 12.
    const auto modified =
        std::chrono::file_clock::to_sys(fs::last_write_time(src / "setup.myscript.xml"));
    EXPECT_EQ(list["files"][0]["time"],
              std::chrono::floor<std::chrono::seconds>(modified).time_since_epoch().count());
    ASSERT_EQ(Tool({"extract", (dir_ / "minimal.zep").string(), (dir_ / "x").string()}).status, 0);
    EXPECT_EQ(ReadFile(dir_ / "x/Scripts/setup.myscript.xml"), kScript);
    EXPECT_EQ(ReadFile(dir_ / "x/Readme/My Script/My Script.txt"), "Read me.\n");

    // Values in their natural JSON types; "file" defaults to the place in the game.
    const fs::path full = dir_ / "full";
    // The entry in the manifest below gives only the type map and the name galaxy.xml, so the file
    // has to lie at exactly this path to be found.
    WriteFile(full / "Maps/galaxy.xml", "<map/>");
    WriteFile(full / "art/icon.png", "PNG-ish");
    // Languages are given once as the number 49 and once as the string "0", and the type is
    // written in lower case, to show that create takes these forms.
    WriteFile(full / "package.json", R"({
      "name": "Full", "author": "Ann", "version": "2",
      "gameVersion": 3, "description": "Line one.\nLine two.",
      "names": [{"language": 49, "name": "Voll"}],
      "installText": [{"language": "0", "before": "Save first."}],
      "flags": {"patch": true},
      "anotherMod": {"name": "Big", "author": "Bob"},
      "wares": [{"id": "SS_FULL", "type": "D", "values": [1, 2, 3, 4],
                 "texts": [{"language": 44, "name": "Full Ware", "description": "Big"}]}],
      "settings": [{"key": "count", "type": "integer", "value": -12},
                   {"key": "on", "type": "check", "value": true},
                   {"key": "label", "type": "string", "value": "a|b"}],
      "compression": "none",
      "icon": {"file": "art/icon.png", "extension": "png"},
      "files": [{"type": "map", "name": "galaxy.xml", "time": 1234, "shared": true}]
    })");
    r = Tool({"create", full.string(), (dir_ / "full.zep").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    info = Json({"info", "--json", (dir_ / "full.zep").string()});
    EXPECT_EQ(info["gameVersion"], 3);
    EXPECT_EQ(info["description"], "Line one.\nLine two.");
    // The language went in as a number and comes back as a string, since that is the form info
    // prints.
    EXPECT_EQ(info["names"], json::parse(R"([{"language":"49","name":"Voll"}])"));
    EXPECT_EQ(info["installText"][0]["before"], "Save first.");
    EXPECT_EQ(info["flags"]["patch"], true);
    EXPECT_EQ(info["anotherMod"]["author"], "Bob");
    EXPECT_EQ(info["wares"][0]["values"], json::parse("[1,2,3,4]"));
    EXPECT_EQ(info["wares"][0]["texts"][0]["name"], "Full Ware");
    // The settings keep their JSON types, a negative number included, and the bar in "a|b"
    // survives. In a package name a bar is a mistake, as the next test shows.
    EXPECT_EQ(info["settings"], json::parse(R"([{"key":"count","type":"integer","value":-12},
        {"key":"on","type":"check","value":true},{"key":"label","type":"string","value":"a|b"}])"));
    EXPECT_EQ(info["icon"]["extension"], "png");
    list = Json({"list", "--json", (dir_ / "full.zep").string()});
    ASSERT_EQ(list["files"].size(), 1u);
    // The type was written as "map"; what comes back is the tool's own spelling.
    EXPECT_EQ(list["files"][0]["type"], "Map");
    // A time in the manifest takes precedence over the file's modification time, which the first
    // package above fell back on.
    EXPECT_EQ(list["files"][0]["time"], 1234);
    EXPECT_EQ(list["files"][0]["shared"], true);
    EXPECT_EQ(list["files"][0]["compression"], "none");
}

// One mistake in an otherwise good manifest.
struct Mistake {
    const char* what;
    std::string manifest;
    // These are bare pointers, so each text has to outlive the table. Literals do; a computed text
    // needs a named string declared before the table. All of them must appear in the message, in
    // any order.
    std::vector<const char*> expected;  // in the error message
};

// The text goes between the brackets as it is, so it may hold several entries separated by commas;
// the case with the same file twice uses this.
std::string WithFile(const std::string& file) {
    return R"({"name": "X", "author": "Y", "version": "1", "files": [)" + file + "]}";
}

// Takes one "key": value pair without a comma at its end. The file entry that follows is good, so
// the added field is the only thing create can object to.
std::string WithValue(const std::string& field) {
    return R"({"name": "X", "author": "Y", "version": "1", )" + field +
           R"(, "files": [{"type": "Script", "file": "a.xml"}]})";
}

TEST_F(UnpackCreateTest, EachMistakeIsNamedAndNothingIsWritten) {
    // Kept in a variable because the table stores only a pointer to its characters.
    const std::string notFound = zeptest::NotFoundText();
    const std::vector<Mistake> mistakes = {
        {"missing file",
         WithFile(R"({"type": "Script", "file": "gone.xml"})"),
         {"files[0].file", "gone.xml", notFound.c_str()}},
        {"unknown file type",
         WithFile(R"({"type": "Scirpt", "file": "a.xml"})"),
         {"files[0].type", "Scirpt", "known: Script, Text"}},
        {"bad JSON",
         "{\n  \"name\": \"X\",\n  \"author\": \"Y\",\n  \"version\": \"1\",,\n}",
         {"line 4"}},
        {"not an object", "[]", {"is not an object"}},
        {"wrong type of value",
         WithValue(R"("gameVersion": "3")"),
         {"gameVersion is not a whole number (found a string)"}},
        {"wrong type in a list",
         WithFile(R"({"type": "Script", "file": "a.xml", "time": "x"})"),
         {"files[0].time is not a whole number"}},
        {"setting value of another type",
         WithValue(R"("settings": [{"key": "k", "type": "integer", "value": "12"}])"),
         {"settings[0].value is not a whole number"}},
        {"missing name", R"({"author": "Y", "version": "1", "files": []})", {"name is missing"}},
        {"misspelt field", WithValue(R"("descripton": "x")"), {"descripton", "unknown field"}},
        {"half another mod",
         WithValue(R"("anotherMod": {"name": "M"})"),
         {"anotherMod.author", "missing"}},
        {"name climbing out",
         WithFile(R"({"type": "Script", "name": "../x.xml", "file": "a.xml"})"),
         {"files[0].name", "outside"}},
        {"name climbing out with a backslash",
         WithFile(R"({"type": "Script", "name": "..\\x.xml", "file": "a.xml"})"),
         {"files[0].name", "outside"}},
        {"name with a colon",
         WithFile(R"({"type": "Script", "name": "a:b.xml", "file": "a.xml"})"),
         {"files[0].name", "':'"}},
        {"absolute dir",
         WithFile(R"({"type": "Script", "dir": "/etc", "file": "a.xml"})"),
         {"files[0].dir", "outside"}},
        {"dir climbing out",
         WithFile(R"({"type": "Script", "dir": "scripts/../../x", "file": "a.xml"})"),
         {"files[0].dir", "outside"}},
        {"dir climbing out with backslashes",
         WithFile(R"({"type": "Script", "dir": "..\\..\\x", "file": "a.xml"})"),
         {"files[0].dir", "outside"}},
        {"drive letter",
         WithFile(R"({"type": "Script", "dir": "C:\\x", "file": "a.xml"})"),
         {"files[0].dir"}},
        {"place climbing out through the package name",
         R"({"name": "..", "author": "Y", "version": "1",
             "files": [{"type": "Extra", "dir": "$scriptname", "file": "a.xml"}]})",
         {"files[0]", "\"../a.xml\"", "outside"}},
        {"file outside the folder",
         WithFile(R"({"type": "Script", "file": "../outside.xml"})"),
         {"files[0].file", "does not lie inside"}},
        {"absolute file",
         WithFile(R"({"type": "Script", "file": "/etc/hostname"})"),
         {"files[0].file", "does not lie inside"}},
        {"same file twice",
         WithFile(R"({"type": "Script", "file": "a.xml"}, {"type": "script", "name": "A.XML",
                      "file": "a.xml"})"),
         {"files[1]", "files[0]"}},
        {"empty file",
         WithFile(R"({"type": "Script", "file": "empty.xml"})"),
         {"files[0].file", "empty"}},
        {"a folder as file",
         WithFile(R"({"type": "Script", "file": "sub"})"),
         {"files[0].file", "not a file"}},
        {"line break in a one-line value",
         WithValue(R"("date": "1.1.\n2007")"),
         {"date", "cannot hold", "would read back as"}},
        {"blanks the values text drops", WithValue(R"("scriptType": " Fight")"), {"scriptType"}},
        {"a bar in the name",
         R"({"name": "A|B", "author": "Y", "version": "1", "files": []})",
         {"name", "\"AB\""}},
        {"one language twice",
         WithValue(
             R"("names": [{"language": "44", "name": "a"}, {"language": "44", "name": "b"}])"),
         {"names", "1 entry instead of 2"}},
        {"text beyond Latin-1",
         R"({"encoding": "latin1", "name": "\u0100", "author": "Y",
                                   "version": "1", "files": []})",
         {"Latin-1"}},
    };
    // The output folder lies apart from the sources, so a check that it is empty also catches
    // temporary files left beside the target.
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    for (const Mistake& m : mistakes) {
        SCOPED_TRACE(m.what);
        const fs::path src = dir_ / "src";
        // Starts each case from a clean folder. On the first round there is nothing to remove,
        // which is not an error.
        fs::remove_all(src);
        WriteFile(src / "package.json", m.manifest);
        WriteFile(src / "a.xml", kScript);
        WriteFile(src / "empty.xml", "");
        fs::create_directories(src / "sub");
        // This file really exists beside the source folder, so the case that points to it has to
        // fail for its location and not because the file is missing.
        WriteFile(dir_ / "outside.xml", "outside");
        // The folder is passed in the same form in which the manifest's path is searched for in
        // the message below; otherwise the two spellings might differ.
        RunResult r = Tool({"create", zeptest::Shown(src), (out / "new.zep").string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find(zeptest::Shown(src / "package.json")), std::string::npos) << r.err;
        for (const char* expected : m.expected)
            EXPECT_NE(r.err.find(expected), std::string::npos) << expected << " in " << r.err;
        EXPECT_TRUE(fs::is_empty(out)) << "nothing written";
    }

    // The folder itself, and an output that exists.
    RunResult r = Tool({"create", (dir_ / "nowhere").string(), (out / "new.zep").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nowhere"), std::string::npos) << r.err;
    fs::remove_all(dir_ / "src");
    fs::create_directories(dir_ / "src");
    r = Tool({"create", (dir_ / "src").string(), (out / "new.zep").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("package.json"), std::string::npos) << r.err;
    WriteFile(dir_ / "src/package.json", WithFile(R"({"type": "Script", "file": "a.xml"})"));
    WriteFile(dir_ / "src/a.xml", kScript);
    WriteFile(out / "new.zep", "keep me");
    // Manifest and file are good now, so only the existing output can be the reason for the
    // refusal. The message has to name the option that helps, and the old content has to be
    // untouched.
    r = Tool({"create", (dir_ / "src").string(), (out / "new.zep").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(out / "new.zep"), "keep me");
    r = Tool({"create", "--force", (dir_ / "src").string(), (out / "new.zep").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Verify shows that the old text was replaced by a complete package.
    EXPECT_EQ(Tool({"verify", (out / "new.zep").string()}).status, 0);
}

// A package's files line splits its fields at ':' and ends at a line break, so a name,
// folder or icon extension holding one would read back as another place (`a:hidden.xml`
// as `hidden.xml/a`). Every writer refuses it, naming the entry, and writes nothing:
// ZEPConvert (its error line, then the reason; the status of an unwritable output),
// `zeptool convert`, `create`, and `merge` of a package file so named.
TEST_F(UnpackCreateTest, NamesThePackageCannotCarryAreRefusedByEveryWriter) {
    const std::string t = std::to_string(kTime);
    // A case drives up to two halves of the loop. The reason is checked only along with oldLines,
    // and the field only along with the manifest. Where a half is used its expected text must not
    // be empty, since a search for an empty string succeeds at once. A line feed ends a line of
    // the old format, so that case has no oldLines.
    struct Case {
        const char* what;
        std::string oldLines;  // what the old package carries; empty when it cannot say it
        std::string manifest;  // empty when a manifest cannot say it
        std::string reason;    // in the converter's report
        std::string field;     // in the error of create
    } cases[] = {
        {"':' in a name", "$$$Script: " + t + " 0 a:hidden.xml\n<a/>\n-- End of Script --\n",
         WithFile(R"({"type": "Script", "name": "a:hidden.xml", "file": "a.xml"})"),
         "its name 'a:hidden.xml' holds ':'", "files[0].name"},
        {"':' in a folder", Block("$$$Extra:", "Sub:x<br>a.bin", "abc"),
         WithFile(R"({"type": "Extra", "dir": "Sub:x", "file": "a.xml"})"),
         "its folder 'Sub:x' holds ':'", "files[0].dir"},
        {"carriage return in a name",
         "$$$Script: " + t + " 0 a\rb.xml\n<a/>\n-- End of Script --\n",
         WithFile(R"({"type": "Script", "name": "a\rb.xml", "file": "a.xml"})"),
         "its name 'a\\x0db.xml' holds a line break", "files[0].name"},
        {"line feed in a name", "",
         WithFile(R"({"type": "Script", "name": "a\nb.xml", "file": "a.xml"})"), "",
         "files[0].name"},
        {"':' in the icon's extension", "Icon: 4 p:ng\nicon\n",
         R"({"name": "X", "author": "Y", "version": "1", "icon": {"file": "a.xml", "extension": "p:ng"},
             "files": [{"type": "Script", "file": "a.xml"}]})",
         "icon: its extension 'p:ng' holds ':'", "icon.extension"},
        {"':' in a multi-package's entry",
         "MultiPackage: x\nSelectScript: 1 a:b\n-- Start New Script --\n"
         "Name: A\n",
         "", "entry 1 'a:b.zep': its file name holds ':'", ""},
    };
    // Stays empty for the whole test, as each of the writers is expected to fail; the check after
    // each run relies on that.
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.oldLines.empty()) {
            // A good header comes first, so oldLines has to start at the beginning of a line. The
            // file is made once and then given to both ZEPConvert and `zeptool convert`.
            const fs::path old = OldFormat(
                "Packager: 3.0\nName: N\nAuthor: A\nVersion: 1\n" + c.oldLines, dir_ / "in.old");
            RunResult r = RunChild(ZEPCONVERT_PATH, {old.string(), (out / "new.zep").string()});
            EXPECT_EQ(r.status, 0) << "the status of an output that cannot be written";
            const std::string line = "* Writing to " + (out / "new.zep").string() + "... (Error)\n";
            EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
            // This check is needed besides the next one: a reason that is missing gives npos,
            // which is greater than any position, so the comparison of order alone would pass.
            EXPECT_NE(r.out.find(c.reason), r.out.npos) << r.out;
            EXPECT_GT(r.out.find(c.reason), r.out.find(line)) << r.out;
            EXPECT_TRUE(fs::is_empty(out)) << "nothing written";

            // The same reason is expected here, but on the error stream and with status 1, where
            // ZEPConvert prints it to its output and ends with 0.
            r = Tool({"convert", old.string(), (out / "new.zep").string()});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("zeptool: " + old.string() + ": cannot be converted: "),
                      r.err.npos)
                << r.err;
            EXPECT_NE(r.err.find(c.reason), r.err.npos) << r.err;
            EXPECT_TRUE(fs::is_empty(out)) << "nothing written";
        }
        if (!c.manifest.empty()) {
            const fs::path src = dir_ / "src";
            fs::remove_all(src);
            WriteFile(src / "package.json", c.manifest);
            WriteFile(src / "a.xml", kScript);
            RunResult r = Tool({"create", zeptest::Shown(src), (out / "new.zep").string()});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.field), std::string::npos) << r.err;
            EXPECT_TRUE(fs::is_empty(out)) << "nothing written";
        }
    }

    // merge takes an entry's name from its file; one with ':' is refused (a name Windows
    // cannot give a file).
    if (zeptest::kWindows) return;
    // The content is the good rich package; only the file name is at fault, so nothing else can
    // cause the refusal.
    const fs::path pkg = ZepConvert(OldFormat(RichOldText(), dir_ / "rich.old"), dir_ / "a:b.zep");
    RunResult r = Tool({"merge", (out / "new.zep").string(), pkg.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("'a:b.zep': its file name holds ':'"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(out)) << "nothing written";
}

TEST_F(UnpackCreateTest, AMultiPackageIsMadeFromAFolderPerPackage) {
    // The multi.json at the top of the folder makes create build a multi-package. Each part is a
    // folder with a package.json of its own, in the same form as for a single package.
    const fs::path src = dir_ / "bundle";
    WriteFile(src / "alpha/package.json",
              R"({"name": "Alpha", "author": "Ann", "version": "1",
                  "files": [{"type": "Script", "file": "alpha.xml"}]})");
    WriteFile(src / "alpha/alpha.xml", kScript);
    WriteFile(src / "beta/package.json",
              R"({"name": "Beta", "author": "Bob", "version": "2",
                  "files": [{"type": "Mod", "file": "beta.cat"}]})");
    WriteFile(src / "beta/beta.cat", std::string(500, 'b'));
    WriteFile(src / "multi.json", R"({"name": "Bundle", "allowSelection": true,
        "parts": [{"folder": "alpha"},
                  {"folder": "beta", "file": "b.zep", "selected": false}]})");
    RunResult r = Tool({"create", src.string(), (dir_ / "bundle.zep").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    json info = Json({"info", "--json", (dir_ / "bundle.zep").string()});
    EXPECT_EQ(info["kind"], "multi");
    EXPECT_EQ(info["name"], "Bundle");
    EXPECT_EQ(info["allowSelection"], true);
    ASSERT_EQ(info["entries"].size(), 2u);
    // The first part names no file, so its entry is called after its folder, with .zep added. The
    // second sets its own name and is left unselected.
    EXPECT_EQ(info["entries"][0]["file"], "alpha.zep");
    EXPECT_EQ(info["entries"][0]["name"], "Alpha");
    EXPECT_EQ(info["entries"][1]["file"], "b.zep");
    EXPECT_EQ(info["entries"][1]["selected"], false);
    EXPECT_EQ(info["entries"][1]["author"], "Bob");
    EXPECT_EQ(Tool({"verify", (dir_ / "bundle.zep").string()}).status, 0);

    // A mistake in a part names the part's manifest; one in multi.json names that.
    WriteFile(src / "beta/package.json",
              R"({"name": "Beta", "author": "Bob", "version": "2",
                  "files": [{"type": "Mod", "file": "gone.cat"}]})");
    r = Tool({"create", zeptest::Shown(src), (dir_ / "bad.zep").string()});
    EXPECT_EQ(r.status, 1);
    // The path is joined with the field in one search, so the message has to tie the mistake to
    // beta's manifest and not just mention both somewhere.
    EXPECT_NE(r.err.find(zeptest::Shown(src / "beta/package.json") + ": files[0].file"),
              std::string::npos)
        << r.err;
    // Beta's manifest is still broken but no longer listed, so it plays no part here. The first
    // entry gets the default name alpha.zep, which differs from ALPHA.zep only in case, and the
    // later of the two is the one reported.
    WriteFile(src / "multi.json", R"({"parts": [{"folder": "alpha"},
        {"folder": "alpha", "file": "ALPHA.zep"}]})");
    r = Tool({"create", zeptest::Shown(src), (dir_ / "bad.zep").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(zeptest::Shown(src / "multi.json") + ": parts[1].file"), std::string::npos)
        << r.err;
    // Both failed runs were given this path, so one check covers them.
    EXPECT_FALSE(fs::exists(dir_ / "bad.zep"));
}

TEST_F(UnpackCreateTest, UnpackWritesOnlyIntoANewFolderAndOnlyWhenItCan) {
    const fs::path pkg = ZepConvert(OldFormat(RichOldText(), dir_ / "rich.old"), dir_ / "rich.zep");

    // A folder in use is refused; an empty one is taken.
    WriteFile(dir_ / "used/keep.txt", "mine");
    // The package is good, so the refusal can only come from the file already in the folder. The
    // count below shows that nothing was added to it.
    RunResult r = Tool({"unpack", pkg.string(), (dir_ / "used").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not empty"), std::string::npos) << r.err;
    EXPECT_EQ(Tree(dir_ / "used").size(), 1u);
    fs::create_directories(dir_ / "empty");
    EXPECT_EQ(Tool({"unpack", pkg.string(), (dir_ / "empty").string()}).status, 0);
    EXPECT_TRUE(fs::exists(dir_ / "empty/package.json"));

    // Damaged data and names that lead outside leave nothing, not even a part.
    const std::string good = ReadFile(pkg);
    // A changed byte in the values section: the reader would pass over the section.
    std::string damaged = good;
    // Takes the eighth byte after the first line break. Flipping one bit of it always gives a
    // different value and leaves the length alone, so the damage cannot show as a file that is too
    // short.
    const size_t valuesByte = good.find('\n') + 8;
    damaged[valuesByte] = static_cast<char>(damaged[valuesByte] ^ 0x10);
    // The name climbs out of its folder but holds neither ':' nor a line break, so ZEPConvert
    // writes the package. The refusal is therefore left to unpack.
    const fs::path hostile = ZepConvert(
        OldFormat("Packager: 3.0\nName: Bad\n$$$Script: 1 0 sub<br>../../b.xml\n<script/>\n"
                  "-- End of Script --\n",
                  dir_ / "bad.old"),
        dir_ / "bad.zep");
    // The first element spells out the pair type so that the type of the list can be deduced; the
    // others can then be plain braces. The list and its strings live until the loop ends.
    for (const auto& [what, bytes] :
         {std::pair<const char*, std::string>{"cut", good.substr(0, good.size() - 10)},
          {"damaged", damaged},
          {"hostile", ReadFile(hostile)}}) {
        SCOPED_TRACE(what);
        const fs::path input = dir_ / "in" / "input.zep";
        // The same input path is written again for each case. The target beside it has to be
        // absent after each round, so the next one starts with only the input there.
        WriteFile(input, bytes);
        r = Tool({"unpack", input.string(), (dir_ / "in/out").string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(input.string()), std::string::npos) << r.err;
        EXPECT_EQ(Tree(dir_ / "in").size(), 1u) << "only the input";
        // Counts the direct entries of the folder, empty subfolders among them, so an output
        // folder that was made and then left empty would be noticed as well.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "in"), fs::directory_iterator()), 1);
    }
}

}  // namespace
