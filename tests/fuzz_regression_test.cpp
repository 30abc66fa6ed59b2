// Replays every input the fuzz harnesses once failed on (fuzz/regressions/<harness>/)
// and every committed seed (fuzz/corpus/<harness>/) through the harnesses' own entry
// code. Under the sanitizer build a fault comes back as a sanitizer report; in every
// build a write outside the chosen folder, or a reader taking bytes not its own, fails
// the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(ZEP_SOURCE_DIR) / "fuzz";

// Every file below <folder>/<harness>/, sorted, for each harness folder there.
std::vector<std::pair<std::string, fs::path>> Inputs(const fs::path& folder) {
    std::vector<std::pair<std::string, fs::path>> inputs;
    if (!fs::is_directory(folder)) return inputs;
    for (const auto& harness : fs::directory_iterator(folder)) {
        if (!harness.is_directory()) continue;
        for (const auto& file : fs::directory_iterator(harness.path()))
            if (file.is_regular_file())
                inputs.emplace_back(harness.path().filename().string(), file.path());
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

// Runs every input below `folder` through its harness and returns how many ran. A folder
// that is missing is a failure: it would replay nothing and pass.
size_t Replay(const fs::path& folder) {
    if (!fs::is_directory(folder)) {
        ADD_FAILURE() << folder << " is missing: nothing is replayed";
        return 0;
    }
    zepfuzz::Workspace ws;
    if (!ws.Valid()) {
        ADD_FAILURE() << "no workspace for the harnesses";
        return 0;
    }
    size_t replayed = 0;
    for (const auto& [harness, path] : Inputs(folder)) {
        SCOPED_TRACE(path.string());
        const zepfuzz::Target* target = zepfuzz::FindTarget(harness);
        if (!target) {
            ADD_FAILURE() << "no harness named " << harness;
            continue;
        }
        const std::vector<unsigned char> bytes = zeptest::ReadBytes(path.string());
        EXPECT_TRUE(target->run(bytes.data(), bytes.size(), ws))
            << "wrote outside the folder it was given, or read bytes not its own";
        ++replayed;
    }
    return replayed;
}

TEST(FuzzRegression, EveryHarnessHasSeedsAndADictionary) {
    size_t count = 0;
    const zepfuzz::Target* targets = zepfuzz::Targets(&count);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(targets[i].name);
        const fs::path corpus = kFuzzDir / "corpus" / targets[i].name;
        EXPECT_TRUE(fs::is_directory(corpus) && !fs::is_empty(corpus));
        EXPECT_TRUE(
            fs::is_regular_file(kFuzzDir / "dict" / (std::string(targets[i].name) + ".dict")));
    }
}

TEST(FuzzRegression, CommittedFindingsRunClean) {
    EXPECT_GT(Replay(kFuzzDir / "regressions"), 0u);
}

TEST(FuzzRegression, SeedsRunClean) {
    size_t count = 0;
    zepfuzz::Targets(&count);
    EXPECT_GE(Replay(kFuzzDir / "corpus"), count);
}

// The workspace notices a file that lands beside the extraction folder.
TEST(FuzzRegression, WorkspaceSeesEscapes) {
    zepfuzz::Workspace ws;
    ASSERT_TRUE(ws.Valid());
    EXPECT_TRUE(ws.CheckAndClean({}));
    std::ofstream(ws.Out() + "/inside.txt") << "x";
    std::ofstream(ws.Work("allowed")) << "x";
    EXPECT_TRUE(ws.CheckAndClean({"allowed"}));
    EXPECT_TRUE(fs::is_empty(ws.Out()));
    std::ofstream(ws.Out() + "/../escaped.txt") << "x";
    EXPECT_FALSE(ws.CheckAndClean({}));
    std::ofstream(ws.Work("unknown")) << "x";
    EXPECT_FALSE(ws.CheckAndClean({}));
    // The layout is restored for the next run.
    EXPECT_TRUE(ws.CheckAndClean({}));
}

}  // namespace
