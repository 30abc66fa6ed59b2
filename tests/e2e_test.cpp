// Runs the built ZEPConvert on old-format packages made with the real LZMA-alone encoder
// (xz --format=lzma) and takes its output apart with zlib directly.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_util.h"
#include "zep_package_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using zeptest::ParsedPackage;
using zeptest::ReadText;
using zeptest::SplitFields;

// The expected outputs below that are compared whole begin with this line, so a change of the
// banner in ZEPConvert needs one edit here.
const std::string kBanner =
    "ZEPConvert 1.0 - converts old-format script packages to the new format\n";
// These three follow what is printed while the input is decoded. The common part stops just after
// the ">" that opens the progress bar. Success closes the bar at once with "< (Done)", with no "#"
// between, while failure leaves it open and prints a tab and "(Error)". A test that expects
// kDecodeError as the whole rest of the output thereby also proves that the reading of the zep
// data was never announced.
const std::string kLoaded = "* Reading file into memory... \t(Done)\n* Uncompressing file...\n\t>";
const std::string kDecoded = kLoaded + "< (Done)\n";
const std::string kDecodeError = kLoaded + "\t(Error)\n";

using zeptest::RunChild;
using zeptest::RunOptions;
using zeptest::RunResult;

// The helpers share one folder, dir_, with fixed names for input and output. Leftovers() reports
// whatever is there besides the input, so a helper that needs other files has to remove them
// before it returns, as Lzma() does. The fixed names matter too: ZEPConvert prints the output
// path, so two runs can print equal lines only when they write to the same place.
class ConvertTest : public zeptest::TempDirTest {
  protected:
    ConvertTest() : TempDirTest("e2e_test.") {}

    // The old-format package of `text`, made by the real encoder.
    std::string Lzma(const std::string& text) {
        // EXPECT is used instead of ASSERT because a fatal GoogleTest assertion needs a function
        // that returns void. When a step here fails the test is marked as failed but goes on with
        // whatever bytes were read.
        EXPECT_TRUE(zeptest::WriteBytes(dir_ / "plain.txt", text));
        // The packed bytes go straight to a file and are read back from there, since they are
        // binary and may hold any byte value, zeros included.
        RunResult r = RunChild("xz", {"--format=lzma", "--stdout", (dir_ / "plain.txt").string()},
                               RunOptions().StdoutTo(dir_ / "packed.lzma"));
        EXPECT_EQ(r.status, 0) << "xz failed: " << r.err;
        std::string packed = ReadText(dir_ / "packed.lzma");
        // Both helper files must be gone before the converter runs, or Leftovers() would report
        // them as something ZEPConvert left behind.
        fs::remove(dir_ / "plain.txt");
        fs::remove(dir_ / "packed.lzma");
        return packed;
    }

    // The same package with its size stated in the header, as the old packager writes it
    // (xz states none). Such a stream is decoded while the walk and compression follow it.
    static std::string StateSize(std::string packed, size_t size) {
        // An LZMA-alone header is 13 bytes: one of properties, four of dictionary size, then the
        // unpacked size in eight bytes, lowest first. Size 300 is 0x12C, so byte 5 becomes 0x2C,
        // byte 6 becomes 0x01 and bytes 7 to 12 become 0. The second condition keeps a package
        // shorter than its header from being written past its end. The string is taken by value,
        // so the caller keeps the package without a size.
        for (int i = 0; i < 8 && 5 + i < static_cast<int>(packed.size()); ++i)
            packed[5 + i] = static_cast<char>(static_cast<uint64_t>(size) >> (8 * i));
        return packed;
    }

    // Converts `text` again, its size stated, and expects the lines and bytes of the run
    // `first` whose output is in out.zep.
    void ExpectSameWithStatedSize(const std::string& text, const RunResult& first) {
        SCOPED_TRACE("size stated in the header");
        // The first run's output has to be read before it is removed. The removal in turn makes
        // sure that a second run which writes nothing cannot pass by leaving the old file in
        // place.
        const std::vector<unsigned char> written = zeptest::ReadBytes(Out().string());
        fs::remove(Out());
        RunResult r = Convert(StateSize(Lzma(text), text.size()));
        EXPECT_EQ(r.status, first.status);
        EXPECT_EQ(r.out, first.out);
        EXPECT_EQ(r.err, first.err);
        // The comparison is made outside the macro so that a mismatch prints this short note and
        // not both packages byte by byte.
        EXPECT_TRUE(zeptest::ReadBytes(Out().string()) == written) << "not byte for byte";
    }

    // Converts `input` (raw bytes of the old-format file) into out.zep.
    RunResult Convert(const std::string& input) {
        // The input is written under the same name each time, replacing that of an earlier call,
        // so a test can convert several inputs in a row. Tests that write In() themselves and
        // start the program directly do not pass through KeepInput().
        EXPECT_TRUE(zeptest::WriteBytes(In(), input));
        KeepInput(input);
        return RunChild(ZEPCONVERT_PATH, {In().string(), Out().string()});
    }

    // With ZEP_KEEP_INPUTS set to a folder, every input converted is also written there
    // (TEST-N.zep), so that another build of ZEPConvert can be run on the same cases and
    // compared with this one (scripts/test-windows.sh does that under Wine).
    void KeepInput(const std::string& input) {
        // Unset and empty both mean that nothing is kept. The counter tells apart the inputs of
        // one test: the four conversions of MalformedMultiPackageWritesNothing become
        // ConvertTest.MalformedMultiPackageWritesNothing-1.zep to -4.zep.
        const char* keep = std::getenv("ZEP_KEEP_INPUTS");
        if (!keep || !*keep) return;
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string(test->test_suite_name()) + "." + test->name() + "-" +
                                 std::to_string(++kept_) + ".zep";
        EXPECT_TRUE(zeptest::WriteBytes(fs::path(keep) / name, input));
    }

    fs::path In() const { return dir_ / "in.zep"; }
    fs::path Out() const { return dir_ / "out.zep"; }
    // GoogleTest makes a new fixture object for each test, so the numbers start again at 1 and the
    // test's name is what keeps files of different tests apart.
    int kept_ = 0;
    // Files in the folder besides the input: the output and anything left behind.
    std::vector<std::string> Leftovers() const {
        // In() and the folder's entries are both built from dir_, so comparing whole paths is
        // enough to skip the input. Folders are listed as well, but not what is inside them. An
        // empty result means that there is neither an out.zep nor a temporary file next to it.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path() != In()) names.push_back(e.path().filename().string());
        return names;
    }
};

// ---- Early exits ----

// The runs that stop before anything is written: each prints its line, exits with its
// status, says nothing on standard error and leaves no file behind.
TEST_F(ConvertTest, EarlyExitsPrintTheirLineAndWriteNothing) {
    // Nothing creates this file. The path is kept in a variable because the converter is expected
    // to repeat it in its message exactly as it was given.
    const std::string missing = (dir_ / "missing.zep").string();
    const std::string syntax = kBanner + "Syntax, ";
    const std::string refused =
        kBanner + "Zep file is already in the new format, unable to convert\n";
    // The exit status alone does not tell success from failure: wrong arguments and an input
    // already in the new format give 1, as a successful conversion does, while an input that
    // cannot be opened gives 0. That is why each case also states the whole output. The first
    // element of argv is the name the program is started under, so no case may leave argv empty.
    const struct {
        const char* what;
        std::vector<std::string> argv;
        std::string input;  // written to In() first when not empty
        int status;
        std::string out;
    } cases[] = {
        // The program is named by the last part of its path.
        {"no arguments", {"ZEPConvert"}, "", 1, syntax + "ZEPConvert <oldzepfile> <newzepfile>\n"},
        {"one argument",
         {"ZEPConvert", "only-one"},
         "",
         1,
         syntax + "ZEPConvert <oldzepfile> <newzepfile>\n"},
        {"no arguments, long path",
         {"C:\\tools\\bin\\ZEPConvert.exe"},
         "",
         1,
         syntax + "ZEPConvert.exe <oldzepfile> <newzepfile>\n"},
        {"one argument, long path",
         {"C:\\tools\\bin\\ZEPConvert.exe", "only-one"},
         "",
         1,
         syntax + "ZEPConvert.exe <oldzepfile> <newzepfile>\n"},
        {"a package",
         {"ZEPConvert", In().string(), Out().string()},
         "ZEPBrenik;4.00;1;10\nrest",
         1,
         refused},
        {"a multi-package in lower case",
         {"ZEPConvert", In().string(), Out().string()},
         "mzepbrenik;4.00;1;0;8;0\nrest",
         1,
         refused},
        {"a missing input",
         {"ZEPConvert", missing, Out().string()},
         "",
         0,
         kBanner + "Unable to open file: " + missing + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.input.empty()) {
            ASSERT_TRUE(zeptest::WriteBytes(In(), c.input));
        }
        // The program run is the built one in every case; only the name it sees as its own
        // changes. That lets a Windows path with backslashes be tried on any system. The first
        // element goes to Argv0() and the rest become the real arguments.
        RunResult r = RunChild(ZEPCONVERT_PATH, {c.argv.begin() + 1, c.argv.end()},
                               RunOptions().Argv0(c.argv[0]));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(Leftovers().empty());
        // The next case may need the input to be absent. For cases that wrote none this does
        // nothing, as removing a file that does not exist is no error.
        fs::remove(In());
    }
}

TEST_F(ConvertTest, UndecodableInputsStopAfterTheUncompressLine) {
    // The varied first line keeps the packed form from shrinking to almost nothing. Half of it
    // must still be longer than the 13-byte header, because bytes 5 to 12 of that half are written
    // over below.
    const std::string good =
        Lzma("Name: Something long enough to be cut\n" + std::string(3000, 'x') + "\n");
    // A fixed seed gives the same 4096 bytes on each run and each system, so this case cannot pass
    // on one day and fail on another.
    std::mt19937 rng(1234);
    std::string random(4096, '\0');
    for (char& c : random) c = static_cast<char>(rng());
    std::string badProperties = good;
    // The properties byte packs three numbers as (pb * 5 + lp) * 9 + lc, with pb and lp at most 4
    // and lc at most 8. The largest legal value is (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first
    // one a decoder has to refuse.
    badProperties[0] = static_cast<char>(225);
    // Declared sizes far beyond what the cut stream holds: below and above 4 GiB.
    std::string cut = good.substr(0, good.size() / 2);
    std::string gibTruncated = cut;
    // The lowest byte comes first, so 0x40 in the fourth place is 0x40000000, which is 1 GiB. The
    // larger size below reads as 0x7FFFFFFFFF, one byte short of 512 GiB, and does not fit in 32
    // bits.
    const unsigned char oneGib[8] = {0, 0, 0, 0x40, 0, 0, 0, 0};
    std::string hugeTruncated = cut;
    const unsigned char huge[8] = {0xff, 0xff, 0xff, 0xff, 0x7f, 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        gibTruncated[5 + i] = static_cast<char>(oneGib[i]);
        hugeTruncated[5 + i] = static_cast<char>(huge[i]);
    }

    // Twelve bytes is one short of a whole header. The plain "truncated" case still states no
    // size, so there the lack of an end marker is what gives the cut away; the last two differ
    // from it only in the size they claim.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"12 bytes", good.substr(0, 12)},
        {"random", random},
        {"properties 225", badProperties},
        {"truncated", good.substr(0, good.size() / 2)},
        {"declared size 1 GiB, stream cut", gibTruncated},
        {"declared size huge, stream cut", hugeTruncated},
    };
    for (const auto& [what, input] : cases) {
        SCOPED_TRACE(what);
        RunResult r = Convert(input);
        // A failed decode ends with status 0, and the reason goes to standard output, so standard
        // error has to stay empty.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kBanner + kDecodeError);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(Leftovers().empty());
    }
}

TEST_F(ConvertTest, DeclaredSizeLargerThanTheStreamStillConverts) {
    // The stream ends with its end marker long before the size the header claims.
    std::string input = Lzma("Name: Small\n");
    const unsigned char size[8] = {0, 0, 0, 0x40, 0, 0, 0, 0};  // 1 GiB
    // The size claimed is the same 1 GiB as in the cut case of the test before. Here the stream is
    // whole, and reaching its end marker is what must count: the claim alone may not turn the
    // package down.
    for (int i = 0; i < 8; ++i) input[5 + i] = static_cast<char>(size[i]);
    RunResult r = Convert(input);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("ZEP file has been converted successfully\n")) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(ConvertTest, MalformedMultiPackageWritesNothing) {
    // The first text has a separator line but never says that it is a multi-package. The second
    // says so but lists one entry for two separators, so its second package has no entry to belong
    // to.
    const char* texts[] = {
        "Name: A\n-- Start New Script --\nName: B\n",
        "MultiPackage:\nSelectScript: 1 a\n-- Start New Script --\n-- Start New Script --\nName: "
        "B\n",
    };
    for (const char* text : texts) {
        for (bool stated : {false, true}) {
            SCOPED_TRACE(std::string(text) + (stated ? ", size stated" : ""));
            const std::string packed = Lzma(text);
            // Both forms must give the same result. With the size stated the walk may come upon
            // the bad structure while decoding is still running, yet the line that reports
            // decoding as done has to be printed first all the same.
            RunResult r = Convert(stated ? StateSize(packed, strlen(text)) : packed);
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(r.out.starts_with(kBanner + kDecoded + "* Reading zep data...\n")) << r.out;
            EXPECT_TRUE(r.out.ends_with(
                "\nInvalid file format, seems to be multi package file but isn't\n"))
                << r.out;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(Leftovers().empty());
        }
    }
}

TEST_F(ConvertTest, UnwritableOutputIsAFailure) {
    ASSERT_TRUE(
        zeptest::WriteBytes(In(), Lzma("Name: X\n$$$Script: a.xml\n<a/>\n-- End of Script --\n")));
    // The parent folder does not exist, so the output cannot be created even by a user who may
    // write everywhere. Leftovers() would also show the folder if the converter made it.
    std::string target = (dir_ / "no-such-folder" / "out.zep").string();
    RunResult r = RunChild(ZEPCONVERT_PATH, {In().string(), target});
    EXPECT_EQ(r.status, 0);
    // The error line, then the writer's reason.
    EXPECT_TRUE(r.out.ends_with("\n* Writing to " + target + "... (Error)\n" + target +
                                ": cannot be created\n"))
        << r.out;
    EXPECT_EQ(r.out.find("converted successfully"), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Leftovers().empty());
}

// ---- Full conversions ----

// One carried file as it went into the old format.
struct Carried {
    // The values are those expected in the new package, so they double as the description of a
    // line of its files text. For a text section, bytes include the last line break but not the
    // line that ends the section.
    std::string type;  // type name in the files text, "$" in front when shared
    // It is 0 where the old line gave only a name, as in "$$$Script: one.xml".
    long time;
    std::string name;
    // Empty when the file names no folder; the new line then ends after the name, without a last
    // colon.
    std::string dir;
    std::string bytes;
};

// Checks that `pkg` holds exactly `files` (in order) with their bytes, each block a zlib
// stream when its line says so.
void ExpectFiles(const ParsedPackage& pkg, const std::vector<Carried>& files,
                 size_t firstLine = 0) {
    // Line i describes block i, so the two lists must be of equal length before they are walked
    // together. firstLine skips leading entries that have another layout, such as the icon. A
    // failed ASSERT leaves only this function, and the calling test goes on.
    ASSERT_EQ(pkg.fileLines.size(), files.size() + firstLine);
    ASSERT_EQ(pkg.blocks.size(), pkg.fileLines.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const Carried& c = files[i];
        SCOPED_TRACE(c.name);
        const std::string& line = pkg.fileLines[i + firstLine];
        const zeptest::PackageDataBlock& block = pkg.blocks[i + firstLine];
        std::vector<std::string> f = SplitFields(line, ':');
        ASSERT_GE(f.size(), 7u) << line;
        // Whether a block is compressed is taken from the line itself and put back into the
        // expected text, so both forms pass here. A test that cares which one was chosen has to
        // check that field on its own, as the golden test does for the sound track.
        std::string compression = f[3];
        // The stored size counts the four bytes in front of the block as well. If "<one/>\n", 7
        // bytes long, is packed into 15, its line reads "Script:19:7:1:0:0:one.xml".
        std::string expected = c.type + ":" + std::to_string(block.data.size() + 4) + ":" +
                               std::to_string(c.bytes.size()) + ":" + compression + ":" +
                               std::to_string(c.time) + ":0:" + c.name +
                               (c.dir.empty() ? "" : ":" + c.dir);
        EXPECT_EQ(line, expected);
        // The unpacked size is stated twice, in the line and with the block, and both must agree
        // with the bytes that went in.
        EXPECT_EQ(block.sizeBefore, c.bytes.size());
        std::string data;
        if (compression == "1") {
            EXPECT_TRUE(
                zeptest::InflateExact(block.data.data(), block.data.size(), c.bytes.size(), &data));
        } else {
            EXPECT_EQ(compression, "0");
            data.assign(block.data.begin(), block.data.end());
        }
        EXPECT_EQ(data, c.bytes);
    }
}

std::string DataLine(const char* keyword, long time, const std::string& name,
                     const std::string& bytes) {
    // The byte count tells where the data ends, so nothing closes it and the next entry follows
    // directly. The call for notes.txt below gives "$$$Extra: 1136073611 5 extras<br>notes.txt", a
    // line break, and then the five bytes "notes".
    return std::string(keyword) + " " + std::to_string(time) + " " + std::to_string(bytes.size()) +
           " " + name + "\n" + bytes;
}

TEST_F(ConvertTest, SinglePackageGoldenOutputAndContent) {
    std::mt19937 rng(99);
    std::string sound(1500, '\0');  // does not shrink under zlib: stays plain
    for (char& c : sound) c = static_cast<char>(rng());
    const std::string icon = "\x89PNG\r\n"s;
    // These bytes look like the end of a section followed by a new entry, so a reader that
    // searched them for marker lines instead of counting 41 bytes would split the file. The s
    // suffix is needed because of the zero byte: a string made from the plain literal would stop
    // after "CAT".
    const std::string mod = "CAT\0\n-- End of Script --\n$$$Mod: 1 2 x\n\0\xff"s;
    // The text scripts state size 0 and run up to their end line. This one states its 26 bytes and
    // holds such a line in the middle, so it comes out whole only if the count is followed.
    const std::string packed = "\x1f\x8b\n-- End of Script --\nraw"s;
    const std::string extra = "notes";
    const std::string screen = "\xff\xd8\xff\xe0"s;

    // Several lines here are edge cases on purpose: a run of spaces in the name, a "|" in the
    // author, an unknown line, an end marker in lower case, a section without content, and a
    // second Email that must replace the first. The last line has no line break and must be read
    // all the same.
    std::string text =
        "Packager: 3.0\n"
        "Name: Golden   Package\n"
        "Author: Some|One\n"
        "Version: 2.10\n"
        "Date: 24/12/2007\n"
        "Desc: First line.<br>Second line.\n"
        "WebAddress: www.example.org/dl\n"
        "WebMirror1: mirror1.example.org\n"
        "WebMirror2: mirror2.example.org\n"
        "WebSite: www.example.org\n"
        "Email: someone@example.org\n"
        "GameVersion: 1\n"
        "ScriptType: Trade\n"
        "AnotherMod: Base Mod|Base Author\n"
        "CustomStart\n"
        "PATCH\n"
        "Ware: C:1000:2:3:SS_WARE_GOLD:4\n"
        "WareText: 44 Gold|Shiny things\n"
        "ScriptName: 44:Goldpaket\n"
        "InstallBefore: 0 Save first.\n"
        "InstallAfter: 0 Enjoy.\n"
        "UninstallBefore: 0 Remove ships.\n"
        "UninstallAfter: 0 Bye.\n"
        "Ignored line\n"
        "Icon: 6 png\n" +
        icon +
        "$$$Script: 1136073600 0 setup.golden.xml\n<script>\n</script>\n-- End of Script --\n"
        "$$$SharedScript: 1136073601 0 lib.golden.xml\n<lib/>\n-- end of script --\n"
        "$$$Text: 1136073602 0 447001.xml\n<t/>\n-- End of Script --\n"
        "$$$SharedText: 1136073603 0 447002.xml\n<u/>\n-- End of Script --\n"
        "$$$Readme: 1136073604 0 readme.txt\nRead me.\n-- End of Readme --\n"
        "$$$Map: 1136073605 0 x3_universe.xml\n<map/>\n-- End of Map --\n"
        "$$$SharedMap: 1136073606 0 x3_shared.xml\n<smap/>\n-- End of Map --\n"
        "$$$Uninstall: 1136073607 0 empty.xml\n-- End of Uninstall --\n" +
        DataLine("$$$Script:", 1136073608, "setup.packed.pck", packed) +
        DataLine("$$$Mod:", 1136073609, "01.cat", mod) +
        DataLine("$$$Sound:", 1136073610, "<br>track.mp3", sound) +
        DataLine("$$$Extra:", 1136073611, "extras<br>notes.txt", extra) +
        DataLine("$$$Screen:", 1136073612, "shot.jpg", screen) + "Email: last@example.org";

    RunResult r = Convert(Lzma(text));
    // Some values are accepted without a line of their own, among them the script type, the
    // install and uninstall texts and the ware text. "<br>" in the description is printed as a
    // line break. The sound's size is 1500 / 1024 = 1.4648, shown as 1.46KB. Two files end in
    // "(Error)" while being compressed, and the conversion still has to finish with the success
    // line.
    const std::string golden =
        kBanner + kDecoded +
        "* Reading zep data...\n"
        "\tPackager Version: 3.00\n"
        "\tScript Name: Golden Package\n"
        "\tScript Author: Some|One\n"
        "\tScript Version: 2.10\n"
        "\tScript Creation Date: 24/12/2007\n"
        "\tScript Description: First line.\nSecond line.\n"
        "\tWeb Address: www.example.org/dl\n"
        "\tWeb Mirror Address: mirror1.example.org\n"
        "\tWeb Mirror Address: mirror2.example.org\n"
        "\tWeb Site: www.example.org\n"
        "\tAuthor Email Address: someone@example.org\n"
        "\tGame Version: 0\n"
        "\tFor another Mod, Name: Base Mod, Author: Base Author\n"
        "\tPackage is a custom start!!\n"
        "\tPackage is a Patch Mod!!\n"
        "\tAdding Custom Ware\n"
        "\tScript Name Language (44) Goldpaket\n"
        "\tIcon (png) Size: 6B\n"
        "\tFound Script File: setup.golden.xml, Reading...(Done) Size: 19B\n"
        "\tFound Script File (Shared): lib.golden.xml, Reading...(Done) Size: 7B\n"
        "\tFound Text File: 447001.xml, Reading...(Done) Size: 5B\n"
        "\tFound Text File (Shared): 447002.xml, Reading...(Done) Size: 5B\n"
        "\tFound Readme File: readme.txt, Reading...(Done) Size: 9B\n"
        "\tFound Universe Map File: x3_universe.xml, Reading...(Done) Size: 7B\n"
        "\tFound Universe Map File (Shared): x3_shared.xml, Reading...(Done) Size: 8B\n"
        "\tFound Uninstall Script File: empty.xml, Reading...(Done) Size: 0B\n"
        "\tFound Script File: setup.packed.pck, Reading...(Done) Size: 26B\n"
        "\tFound Mod File: 01.cat, Size(41B)\n"
        "\tFound Sound Track File: track.mp3, Size(1.46KB)\n"
        "\tFound Extra File: notes.txt, Size(5B)\n"
        "\tFound Screenshot File: shot.jpg, Size(4B)\n"
        "\tAuthor Email Address: last@example.org\n"
        "* Reading zep data... (Done)\n"
        "\n"
        "Starting to write new zep file\n"
        "* Compressing Scripts/setup.golden.xml...\n\t>####################< (Done)\n"
        "* Compressing Scripts/lib.golden.xml...\n\t>####################< (Done)\n"
        "* Compressing T/447001.xml...\n\t>####################< (Done)\n"
        "* Compressing T/447002.xml...\n\t>####################< (Done)\n"
        "* Compressing Readme/Golden Package/readme.txt...\n\t>####################< (Done)\n"
        "* Compressing Maps/x3_universe.xml...\n\t>####################< (Done)\n"
        "* Compressing Maps/x3_shared.xml...\n\t>####################< (Done)\n"
        "* Compressing Uninstall/empty.xml...\n\t>< (Error)\n"
        "* Compressing Scripts/setup.packed.pck...\n\t>####################< (Done)\n"
        "* Compressing 01.cat...\n\t>####################< (Done)\n"
        "* Compressing Soundtrack/track.mp3...\n\t>< (Error)\n"
        "* Compressing extras/notes.txt...\n\t>####################< (Done)\n"
        "* Compressing loadscr/shot.jpg...\n\t>####################< (Done)\n"
        "* Writing to " +
        Out().string() +
        "... (Done)\n"
        "ZEP file has been converted successfully\n";
    EXPECT_EQ(r.out, golden);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    // This converts again into the same out.zep, so the checks that follow read the file of the
    // second run. They hold for both runs, because the two files have just been compared.
    ExpectSameWithStatedSize(text, r);

    std::vector<unsigned char> bytes = zeptest::ReadBytes(Out().string());
    ParsedPackage pkg;
    std::string error;
    ASSERT_TRUE(zeptest::ParsePackageBytes(bytes, 0, &pkg, &error)) << error;
    // The package must end exactly where the file does, with nothing after its last block.
    EXPECT_EQ(pkg.end, bytes.size());
    // The values are not a copy of the input. They come in an order of their own, "Some|One" loses
    // its "|", the other mod's author now stands before its name, and the install texts have "|"
    // after the number where the old format had a space. The description keeps its "<br>",
    // although the screen showed a line break.
    EXPECT_EQ(pkg.values,
              "Name: Golden Package\n"
              "Author: SomeOne\n"
              "Version: 2.10\n"
              "Date: 24/12/2007\n"
              "WebAddress: www.example.org/dl\n"
              "WebSite: www.example.org\n"
              "Email: last@example.org\n"
              "WebMirror1: mirror1.example.org\n"
              "WebMirror2: mirror2.example.org\n"
              "Desc: First line.<br>Second line.\n"
              "GameVersion: 0\n"
              "UninstallAfter: 0|Bye.\n"
              "UninstallBefore: 0|Remove ships.\n"
              "InstallAfter: 0|Enjoy.\n"
              "InstallBefore: 0|Save first.\n"
              "ScriptName: 44:Goldpaket\n"
              "AnotherMod: Base Author|Base Mod\n"
              "CustomStart\n"
              "Patch\n"
              "ScriptType: Trade\n"
              "Ware: C:1000:2:3:SS_WARE_GOLD:4\n"
              "WareText: 44 Gold|Shiny things\n");

    // The empty uninstall script has nothing to carry and is left out; the sound track
    // that zlib cannot shrink is carried plain.
    ASSERT_EQ(pkg.fileLines.size(), 13u);
    ASSERT_EQ(pkg.blocks.size(), 13u);
    // The icon is the first entry and has a shorter line than a file: five fields, with neither
    // time nor name, ending in the picture's type.
    std::vector<std::string> iconLine = SplitFields(pkg.fileLines[0], ':');
    ASSERT_EQ(iconLine.size(), 5u);
    EXPECT_EQ(iconLine[0], "Icon");
    EXPECT_EQ(iconLine[2], "6");
    EXPECT_EQ(iconLine[4], "png");
    std::string iconData;
    // zlib's header and checksum alone take 6 bytes, so the packed icon is longer than the 6 bytes
    // it holds and is marked as compressed even so. Do not expect every small block to be carried
    // plain.
    ASSERT_EQ(iconLine[3], "1");
    EXPECT_TRUE(
        zeptest::InflateExact(pkg.blocks[0].data.data(), pkg.blocks[0].data.size(), 6, &iconData));
    EXPECT_EQ(iconData, icon);

    ExpectFiles(pkg,
                {
                    {"Script", 1136073600, "setup.golden.xml", "", "<script>\n</script>\n"},
                    {"$Script", 1136073601, "lib.golden.xml", "", "<lib/>\n"},
                    {"Text", 1136073602, "447001.xml", "", "<t/>\n"},
                    {"$Text", 1136073603, "447002.xml", "", "<u/>\n"},
                    {"Readme", 1136073604, "readme.txt", "", "Read me.\n"},
                    {"Map", 1136073605, "x3_universe.xml", "", "<map/>\n"},
                    {"$Map", 1136073606, "x3_shared.xml", "", "<smap/>\n"},
                    {"Script", 1136073608, "setup.packed.pck", "", packed},
                    {"Mod", 1136073609, "01.cat", "", mod},
                    {"Sound", 1136073610, "track.mp3", "", sound},
                    {"Extra", 1136073611, "notes.txt", "extras", extra},
                    {"Screen", 1136073612, "shot.jpg", "", screen},
                },
                1);
    // Entry 10 is the sound because the icon is entry 0 and the empty uninstall script, which
    // would have come before it, is not there. ExpectFiles() accepts either form, so the plain one
    // is demanded here.
    const std::vector<std::string> soundLine = SplitFields(pkg.fileLines[10], ':');
    ASSERT_GE(soundLine.size(), 4u);
    EXPECT_EQ(soundLine[3], "0");  // the sound track
    std::vector<std::string> fh = SplitFields(pkg.fileHeaderLine, ';');
    ASSERT_EQ(fh.size(), 6u);
    EXPECT_EQ(fh[1], "13");
    // The header's total covers the four bytes in front of each block too, as the stored sizes in
    // the lines do.
    size_t total = 0;
    for (const auto& b : pkg.blocks) total += b.data.size() + 4;
    EXPECT_EQ(fh[3], std::to_string(total));
}

// Reads a multi-package file: header, values text, then each listed package at the size
// the values text gives.
struct ParsedMulti {
    // Six fields split at ";". ParseMulti() uses the third as the flag for compressed values, the
    // fourth as their length and the fifth as the size they take up in the file.
    std::vector<std::string> header;
    std::string values;
    // Every line of the values text that is not empty, whether or not it lists a package, so there
    // may be more lines than packages.
    std::vector<std::string> lines;
    std::vector<ParsedPackage> packages;
};

// On failure the reason is left in *error and the result is false; the returns below do both in
// one statement with the comma operator. What was read up to then stays in *out, so it is of use
// only after true.
bool ParseMulti(const std::vector<unsigned char>& bytes, ParsedMulti* out, std::string* error) {
    size_t lf = 0;
    while (lf < bytes.size() && bytes[lf] != '\n') ++lf;
    if (lf >= bytes.size()) return *error = "no header line", false;
    out->header =
        SplitFields(std::string(bytes.begin(), bytes.begin() + static_cast<long>(lf)), ';');
    if (out->header.size() != 6 || out->header[0] != "MZEPBrenik")
        return *error = "bad header", false;
    size_t pos = lf + 1;
    size_t length = std::stoul(out->header[3]);
    size_t stored = std::stoul(out->header[4]);
    // This has to come before the length and the values are read, as both are taken from the bytes
    // by index without another check.
    if (bytes.size() < pos + 4 + stored) return *error = "short values", false;
    // The highest byte comes first, unlike the size in an LZMA header: 00 00 01 2C is 300. Each
    // byte is widened before it is shifted, so that a first byte of 0x80 or more does not end up
    // in the sign of an int.
    size_t be = (size_t(bytes[pos]) << 24) | (size_t(bytes[pos + 1]) << 16) |
                (size_t(bytes[pos + 2]) << 8) | size_t(bytes[pos + 3]);
    if (be != length) return *error = "length mismatch", false;
    pos += 4;
    if (out->header[2] == "1") {
        if (!zeptest::InflateExact(&bytes[pos], stored, length, &out->values))
            return *error = "inflate", false;
    } else {
        out->values.assign(bytes.begin() + static_cast<long>(pos),
                           bytes.begin() + static_cast<long>(pos + stored));
    }
    pos += stored;
    for (const std::string& line : SplitFields(out->values, '\n')) {
        if (line.empty()) continue;
        out->lines.push_back(line);
        // What follows the first space is split at ":". From "ZepFile: 1:412:first.zep" come "1",
        // "412" and "first.zep", and the second one is the size of the package in bytes.
        std::vector<std::string> f = SplitFields(line.substr(line.find(' ') + 1), ':');
        if (line.rfind("ZepFile: ", 0) != 0 || f.size() < 3) continue;
        size_t size = std::stoul(f[1]);
        ParsedPackage pkg;
        if (!zeptest::ParsePackageBytes(bytes, pos, &pkg, error)) return false;
        // The end is an offset from the start of the file. Comparing it with the listed size
        // checks the list against the package's own structure, and the next package is then looked
        // for right behind this one.
        if (pkg.end != pos + size)
            return *error = "package size differs from its listed size", false;
        pos += size;
        out->packages.push_back(pkg);
    }
    if (pos != bytes.size()) return *error = "bytes after the last package", false;
    return true;
}

TEST_F(ConvertTest, MultiPackageGoldenOutputAndContent) {
    // The packages are matched with the SelectScript lines in order, so the third entry stays
    // without one. The Name ahead of the first separator belongs to no package: it is printed but
    // not written. The second MultiPackage line, inside a package, must neither rename the bundle
    // nor start anything new.
    std::string text =
        "Name: Not written\n"
        "MultiPackage: Bundle\n"
        "SelectScript: 1 first\n"
        "SelectScript: 1 second part\n"
        "SelectScript: 1 never filled\n"
        "AllowSelection\n"
        "-- Start New Script --\n"
        "Name: First\n"
        "Author: A\n"
        "$$$Script: one.xml\n<one/>\n-- End of Script --\n"
        "$$$Readme: readme.txt\nRead me.\n-- End of Readme --\n"
        "MultiPackage: again\n"
        "-- Start New Script --\n"
        "Name: Second\n"
        "Version: 2\n"
        "$$$Script: two.xml\n<two/>\n-- End of Script --\n";
    RunResult r = Convert(Lzma(text));
    // The readme's folder is named after the package that holds it, "First", and not after the
    // bundle or the name read ahead of it.
    const std::string golden =
        kBanner + kDecoded +
        "* Reading zep data...\n"
        "\tScript Name: Not written\n"
        "\tScript Name: First\n"
        "\tScript Author: A\n"
        "\tFound Script File: one.xml, Reading...(Done) Size: 7B\n"
        "\tFound Readme File: readme.txt, Reading...(Done) Size: 9B\n"
        "\tScript Name: Second\n"
        "\tScript Version: 2\n"
        "\tFound Script File: two.xml, Reading...(Done) Size: 7B\n"
        "* Reading zep data... (Done)\n"
        "\n"
        "Starting to write new zep file\n"
        "* Compressing Scripts/one.xml...\n\t>####################< (Done)\n"
        "* Compressing Readme/First/readme.txt...\n\t>####################< (Done)\n"
        "* Compressing Scripts/two.xml...\n\t>####################< (Done)\n"
        "* Writing to " +
        Out().string() +
        "... (Done)\n"
        "ZEP file has been converted successfully\n";
    EXPECT_EQ(r.out, golden);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    ExpectSameWithStatedSize(text, r);

    ParsedMulti multi;
    std::string error;
    ASSERT_TRUE(ParseMulti(zeptest::ReadBytes(Out().string()), &multi, &error)) << error;
    EXPECT_EQ(multi.header[1], "4.00");
    EXPECT_EQ(multi.header[5], "1");
    ASSERT_EQ(multi.lines.size(), 2u);  // the entry that got no package is not written
    EXPECT_TRUE(multi.lines[0].starts_with("ZepFile: 1:")) << multi.lines[0];
    // The size in the middle of the line depends on how well zlib packs and is not spelled out
    // here; ParseMulti() has already held it against the package itself.
    EXPECT_TRUE(multi.lines[0].ends_with(":first.zep")) << multi.lines[0];
    EXPECT_TRUE(multi.lines[1].ends_with(":second part.zep")) << multi.lines[1];
    ASSERT_EQ(multi.packages.size(), 2u);

    const ParsedPackage& first = multi.packages[0];
    // Author, Version and GameVersion are written even when the old package did not give them, the
    // first two without a value and the last as 0.
    EXPECT_EQ(first.values, "Name: First\nAuthor: A\nVersion: \nGameVersion: 0\n");
    ExpectFiles(first, {{"Script", 0, "one.xml", "", "<one/>\n"},
                        {"Readme", 0, "readme.txt", "", "Read me.\n"}});
    const ParsedPackage& second = multi.packages[1];
    EXPECT_EQ(second.values, "Name: Second\nAuthor: \nVersion: 2\nGameVersion: 0\n");
    ExpectFiles(second, {{"Script", 0, "two.xml", "", "<two/>\n"}});
}

TEST_F(ConvertTest, BundledExampleConverts) {
    const fs::path source = fs::path(ZEP_SOURCE_DIR) / "examples";
    // The committed package is the committed text, encoded.
    RunResult decoded = RunChild("xz", {"--format=lzma", "-dc", (source / "example.zep").string()},
                                 RunOptions().StdoutTo(dir_ / "decoded.txt"));
    ASSERT_EQ(decoded.status, 0);
    EXPECT_EQ(ReadText(dir_ / "decoded.txt"), ReadText(source / "example.txt"));
    fs::remove(dir_ / "decoded.txt");

    // The input is read from the source tree and not copied to In(), so Convert() and its kept
    // copies are not used.
    RunResult r = RunChild(ZEPCONVERT_PATH, {(source / "example.zep").string(), Out().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with("... (Done)\nZEP file has been converted successfully\n")) << r.out;
    ParsedPackage pkg;
    std::string error;
    std::vector<unsigned char> bytes = zeptest::ReadBytes(Out().string());
    ASSERT_TRUE(zeptest::ParsePackageBytes(bytes, 0, &pkg, &error)) << error;
    EXPECT_EQ(pkg.end, bytes.size());
    EXPECT_TRUE(pkg.values.starts_with("Name: Example Script\nAuthor: Someone\nVersion: 1.02\n"))
        << pkg.values;
    ExpectFiles(pkg, {
                         {"Script", 1136073600, "setup.example.xml", "",
                          "<?xml version=\"1.0\"?>\n<script name=\"setup.example\">\n</script>\n"},
                         {"Readme", 1136073600, "example.txt", "",
                          "This is the readme of the example package.\n"},
                         {"Mod", 1136073600, "example.cat", "", "0123456789ABCDEF"},
                     });
}

// ---- Compression on the worker pool ----

// Runs ZEPConvert with ZEP_THREADS set to `threads`.
RunResult ConvertWithThreads(const fs::path& in, const fs::path& out, const char* threads) {
    // The variable is set for the child alone, so the number of threads chosen here does not carry
    // over to other runs of the test.
    return RunChild(ZEPCONVERT_PATH, {in.string(), out.string()},
                    RunOptions().Env(std::string("ZEP_THREADS=") + threads));
}

TEST_F(ConvertTest, StreamDamagedHalfWayStopsAfterTheUncompressLineWithAnyThreads) {
    // Many carried files, so that a damaged or cut stream fails with work all around it.
    std::string text = "Name: Damaged\n";
    // The names differ and the content changes its letter from script to script, so the packed
    // stream keeps growing over all 200 and its middle falls among the files, well behind the
    // header.
    for (int i = 0; i < 200; ++i)
        text += "$$$Script: s" + std::to_string(i) + ".xml\n" +
                std::string(3000 + i, static_cast<char>('a' + i % 26)) + "\n-- End of Script --\n";
    const std::string good = Lzma(text);
    std::string damaged = good;
    // XOR with a value other than 0 changes each of the 64 bytes. The LZMA-alone format has no
    // checksum, so such damage comes to light only when the decoder meets something impossible or
    // does not end where it should.
    for (size_t k = good.size() / 2; k < good.size() / 2 + 64; ++k) damaged[k] ^= 0x5A;
    const std::string cut = good.substr(0, good.size() / 2);
    // With the size stated, decoding runs beside the walk and the compression of the files
    // it found: all of that must end quietly too.
    const std::pair<const char*, std::string> cases[] = {
        {"damaged half-way", damaged},
        {"cut half-way", cut},
        {"damaged half-way, size stated", StateSize(damaged, text.size())},
        {"cut half-way, size stated", StateSize(cut, text.size())}};
    for (const auto& [what, input] : cases) {
        for (const char* threads : {"1", "8"}) {
            SCOPED_TRACE(std::string(what) + ", threads " + threads);
            ASSERT_TRUE(zeptest::WriteBytes(In(), input));
            RunResult r = ConvertWithThreads(In(), Out(), threads);
            EXPECT_EQ(r.status, 0);
            // Files ahead of the damage may already have been found and compressed by then. None
            // of their lines may show, whatever the number of threads.
            EXPECT_EQ(r.out, kBanner + kDecodeError);
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(Leftovers().empty());
        }
    }
}

TEST_F(ConvertTest, EveryThreadCountWritesTheSameBytesAndLines) {
    // Hundreds of entries of every kind: text sections, compressible and incompressible
    // blocks, empty sections (which fail to compress), tiny and large ones; once as one
    // package and once spread over the entries of a multi-package.
    std::mt19937 rng(5);
    // All calls draw from the one generator, so each block gets different bytes while the whole
    // input stays the same from run to run.
    auto random = [&](size_t n) {
        std::string bytes(n, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        return bytes;
    };
    std::string files;
    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        // Each kind gets 50 of the 300 entries, and sizes grow with i: sounds from 137 to 11015
        // bytes, mods from 3982 to 295336, while the extras stay between 3 and 9. Large and tiny
        // jobs therefore lie next to each other, and workers finish them out of order.
        switch (i % 6) {
            case 0:
                files += "$$$Script: s" + n + ".xml\n<s n=\"" + n + "\"/>\n-- End of Script --\n";
                break;
            case 1:
                files +=
                    DataLine("$$$Sound:", 1136073600 + i, "t" + n + ".mp3", random(100 + 37 * i));
                break;
            case 2:
                files += DataLine("$$$Mod:", 1136073600, "m" + n + ".cat",
                                  std::string(2000 + 991 * i, static_cast<char>('a' + i % 26)));
                break;
            case 3:
                files += "$$$Uninstall: u" + n + ".xml\n-- End of Uninstall --\n";
                break;
            case 4:
                files += DataLine("$$$Extra:", 1136073600, "x<br>e" + n, random(i % 7) + "abc");
                break;
            default:
                files += "$$$Text: 44" + n + ".xml\n" + std::string(i * 50, 'q') + "\n" +
                         "-- End of Script --\n";
        }
    }
    std::string multi = "MultiPackage: Big\n";
    for (int e = 0; e < 4; ++e) multi += "SelectScript: 1 part" + std::to_string(e) + "\n";
    const size_t quarter = files.size() / 4;
    size_t from = 0;
    // Adding 1 leaves the line break with the part before, so the separator written next begins a
    // line of its own. Entries that directly follow counted data usually have no line break in
    // front and are passed over for a later one. The search must find something: npos + 1 would be
    // 0. The last part takes all that remains.
    for (int e = 0; e < 4; ++e) {
        // Cut at the start of an entry's line, so no block is split.
        size_t to = e == 3 ? files.size() : files.find("\n$$$", from + quarter) + 1;
        multi += "-- Start New Script --\nName: Part " + std::to_string(e) + "\n" +
                 files.substr(from, to - from);
        from = to;
    }

    for (const std::string& text : {"Name: Many\n" + files, multi}) {
        ASSERT_TRUE(zeptest::WriteBytes(In(), Lzma(text)));
        // One thread gives the reference. The comparison right after it runs with the default
        // number of threads and the size stated, so it already sets two ways of working against
        // this one.
        RunResult serial = ConvertWithThreads(In(), Out(), "1");
        ASSERT_EQ(serial.status, 1) << serial.out;
        ExpectSameWithStatedSize(text, serial);
        // The reference is made anew with the size stated, so the runs with 2 and 8 threads below
        // take the path where decoding, walking and compressing overlap.
        ASSERT_TRUE(zeptest::WriteBytes(In(), StateSize(Lzma(text), text.size())));
        serial = ConvertWithThreads(In(), Out(), "1");
        ASSERT_EQ(serial.status, 1) << serial.out;
        // Makes sure that the empty sections really do fail to compress, so that the order of
        // error lines among the others is part of what is compared.
        EXPECT_NE(serial.out.find("< (Error)\n"), std::string::npos);
        const std::vector<unsigned char> expected = zeptest::ReadBytes(Out().string());
        // Without this, a file that could not be read would give an empty reference, and another
        // unreadable one would match it.
        ASSERT_FALSE(expected.empty());
        fs::remove(Out());
        for (const char* threads : {"2", "8"}) {
            SCOPED_TRACE(threads);
            RunResult r = ConvertWithThreads(In(), Out(), threads);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, serial.out);
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(zeptest::ReadBytes(Out().string()) == expected) << "not byte for byte";
        }
    }
    // What was written reads back with zlib itself.
    ParsedPackage pkg;
    std::string error;
    // Back to a single package with no size stated, this time with 8 threads, a combination the
    // loop above does not run.
    ASSERT_TRUE(zeptest::WriteBytes(In(), Lzma("Name: Many\n" + files)));
    ASSERT_EQ(ConvertWithThreads(In(), Out(), "8").status, 1);
    std::vector<unsigned char> bytes = zeptest::ReadBytes(Out().string());
    ASSERT_TRUE(zeptest::ParsePackageBytes(bytes, 0, &pkg, &error)) << error;
    EXPECT_EQ(pkg.end, bytes.size());
    // Every entry but the 50 empty sections, which hold no data and are not written.
    EXPECT_EQ(pkg.blocks.size(), 250u);
}

}  // namespace
