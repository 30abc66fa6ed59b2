// zeptool convert with -o, run as a child process: folders of old-format packages are
// converted with one or several jobs, failures are counted and named, existing and
// colliding outputs are left alone.

#include "tool_fixture.h"

namespace {

using namespace tooltest;

std::string OldText(const std::string& name) {
    return "Packager: 3.0\nName: " + name +
           "\nAuthor: Batch\nVersion: 1\n"
           "$$$Script: 1 0 " +
           name + ".xml\n<script name=\"" + name + "\"/>\n-- End of Script --\n" +
           Block("$$$Mod:", name + ".cat", std::string(200, 'c'));
}

class BatchConvertTest : public ToolTest {
  protected:
    // in/: two old-format packages (one in a subfolder, one not named .zep), a package
    // in the new format and a file that is no package. expected/ holds what ZEPConvert
    // makes of the good ones.
    void MakeInputs() {
        OldFormat(OldText("one"), dir_ / "in/one.zep");
        OldFormat(OldText("two"), dir_ / "in/sub/two.old");
        ZepConvert(dir_ / "in/one.zep", dir_ / "in/already.zep");
        WriteFile(dir_ / "in/broken.zep", "not a package at all");
        ZepConvert(dir_ / "in/one.zep", dir_ / "expected/one.zep");
        ZepConvert(dir_ / "in/sub/two.old", dir_ / "expected/sub/two.zep");
    }
};

TEST_F(BatchConvertTest, AFolderIsConvertedWithOneOrManyJobs) {
    MakeInputs();
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const fs::path out = dir_ / (std::string("out") + jobs);
        RunResult r = Tool({"convert", (dir_ / "in").string(), "-o", out.string(), "--jobs", jobs});
        EXPECT_EQ(r.status, 1) << "one input failed";
        EXPECT_NE(r.out.find("2 converted, 1 already in the new format, 1 failed"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find('\r'), std::string::npos) << "plain lines when not on a terminal";
        // A file found in a folder is shown as the folder was given, joined with the
        // system's separator.
        EXPECT_NE(r.out.find("already new  " + (dir_ / "in" / "already.zep").string()),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.err.find((dir_ / "in" / "broken.zep").string() + ": cannot be decoded"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(Tree(out), Tree(dir_ / "expected"));
    }

    // Nothing failing: status 0. Named files go straight into the output folder.
    const fs::path out = dir_ / "named";
    RunResult r = Tool({"convert", (dir_ / "in/one.zep").string(),
                        (dir_ / "in/sub/two.old").string(), "-o", out.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2 converted, 0 already in the new format, 0 failed"), std::string::npos)
        << r.out;
    EXPECT_EQ(ReadFile(out / "two.zep"), ReadFile(dir_ / "expected/sub/two.zep"));
}

TEST_F(BatchConvertTest, ExistingAndCollidingOutputsAreReportedNotOverwritten) {
    MakeInputs();
    const fs::path out = dir_ / "out";
    WriteFile(out / "one.zep", "keep me");
    RunResult r = Tool({"convert", (dir_ / "in").string(), "-o", out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exists already (use --force"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(out / "one.zep"), "keep me");
    EXPECT_EQ(ReadFile(out / "sub/two.zep"), ReadFile(dir_ / "expected/sub/two.zep"));

    r = Tool({"convert", (dir_ / "in").string(), "-o", out.string(), "--force"});
    EXPECT_NE(r.out.find("2 converted"), std::string::npos) << r.out;
    EXPECT_EQ(Tree(out), Tree(dir_ / "expected"));

    // one.zep and one.old would both become one.zep: the first is converted, the
    // second reported.
    OldFormat(OldText("other"), dir_ / "more/one.old");
    const fs::path clash = dir_ / "clash";
    r = Tool({"convert", (dir_ / "in/one.zep").string(), (dir_ / "more/one.old").string(), "-o",
              clash.string(), "--jobs", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find((dir_ / "more/one.old").string() + ": would be converted to"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(clash / "one.zep"), ReadFile(dir_ / "expected/one.zep"));

    // An output folder inside the input folder is not searched for inputs.
    r = Tool({"convert", (dir_ / "in").string(), "-o", (dir_ / "in/converted").string()});
    EXPECT_NE(r.out.find("2 converted, 1 already in the new format, 1 failed"), std::string::npos)
        << r.out;
    r = Tool(
        {"convert", (dir_ / "in").string(), "-o", (dir_ / "in/converted").string(), "--force"});
    EXPECT_NE(r.out.find("2 converted, 1 already in the new format, 1 failed"), std::string::npos)
        << r.out;
}

// The unnamed temporaries of a conversion (each child's report, the converter's report, a
// multi-package's measured entries) go with it: the temporary folder is left empty, after
// failures too. TMPDIR names it on POSIX, TMP and TEMP on Windows.
TEST_F(BatchConvertTest, ConversionsLeaveNothingInTheTemporaryFolder) {
    MakeInputs();
    OldFormat(
        "MultiPackage: x\nSelectScript: 1 alpha\nSelectScript: 1 beta\n"
        "-- Start New Script --\n" +
            OldText("alpha") + "-- Start New Script --\n" + OldText("beta"),
        dir_ / "in/multi.zep");
    const fs::path tmp = dir_ / "tmp";
    fs::create_directories(tmp);
    zeptest::RunOptions options;
    for (const char* variable : {"TMPDIR=", "TMP=", "TEMP="}) options.Env(variable + tmp.string());

    RunResult r = Tool(
        {"convert", (dir_ / "in").string(), "-o", (dir_ / "out").string(), "--jobs", "2"}, options);
    EXPECT_NE(r.out.find("3 converted, 1 already in the new format, 1 failed"), std::string::npos)
        << r.out << r.err;
    r = Tool({"convert", (dir_ / "in/multi.zep").string(), (dir_ / "multi.zep").string()}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    r = RunChild(ZEPCONVERT_PATH,
                 {(dir_ / "in/multi.zep").string(), (dir_ / "multi2.zep").string()}, options);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(ReadFile(dir_ / "multi2.zep"), ReadFile(dir_ / "multi.zep"));

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

TEST_F(BatchConvertTest, TheOptionsOfManyInputsNeedAnOutputFolder) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"convert", "a.old"},
          {"convert", "a.old", "b.zep", "c.zep"},
          {"convert", "a.old", "b.zep", "--jobs", "2"},
          {"convert", "a.old", "b.zep", "--force"},
          {"convert", "a.old", "-o", "out", "--verbose"},
          {"convert", "a.old", "-o", "out", "--jobs", "0"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        RunResult r = Tool(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_FALSE(fs::exists(dir_ / "out"));
}

}  // namespace
