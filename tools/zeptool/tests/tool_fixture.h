// What the tests of zeptool's package-author commands share on top of the test support
// library: the paths of the built tools, files in and out, old-format packages made with
// the real LZMA-alone encoder (xz --format=lzma) and converted by the built ZEPConvert.
#ifndef ZEPTOOL_TESTS_TOOL_FIXTURE_H
#define ZEPTOOL_TESTS_TOOL_FIXTURE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "test_util.h"

namespace tooltest {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string ReadFile(const fs::path& path) {
    return zeptest::ReadText(path);
}

// Writes the file, making its folders first.
inline void WriteFile(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    zeptest::WriteBytes(path, bytes);
}

// Every regular file below `root` by its path relative to it, with its bytes.
inline std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files[e.path().lexically_relative(root).generic_string()] = ReadFile(e.path());
    return files;
}

using zeptest::RunChild;
using zeptest::RunResult;

constexpr long kTime = 1136073600;  // 2006-01-01 00:00 UTC

// A file block of the old format: keyword, time, size and name, then the bytes.
inline std::string Block(const std::string& keyword, const std::string& name,
                         const std::string& bytes) {
    return keyword + " " + std::to_string(kTime) + " " + std::to_string(bytes.size()) + " " + name +
           "\n" + bytes + "\n";
}

// A fresh folder per test in `dir_`, and the built tools run on what is in it.
class ToolTest : public zeptest::TempDirTest {
  protected:
    explicit ToolTest(std::string prefix = "zeptool_pack_test.") : TempDirTest(std::move(prefix)) {}

    RunResult Tool(const std::vector<std::string>& args, const zeptest::RunOptions& options = {}) {
        return RunChild(ZEPTOOL_PATH, args, options);
    }

    json Json(const std::vector<std::string>& args) {
        RunResult r = Tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out, nullptr, false);
    }

    // The old-format file of a decoded text, made by xz.
    fs::path OldFormat(const std::string& text, const fs::path& old) {
        const fs::path plain = dir_ / ".plain.txt";
        WriteFile(plain, text);
        if (old.has_parent_path()) fs::create_directories(old.parent_path());
        RunResult xz = RunChild("xz", {"--format=lzma", "--stdout", plain.string()},
                                zeptest::RunOptions().StdoutTo(old));
        EXPECT_EQ(xz.status, 0) << xz.err;
        fs::remove(plain);
        return old;
    }

    // ZEPConvert's conversion of an old-format file.
    fs::path ZepConvert(const fs::path& old, const fs::path& out) {
        if (out.has_parent_path()) fs::create_directories(out.parent_path());
        RunResult conv = RunChild(ZEPCONVERT_PATH, {old.string(), out.string()});
        EXPECT_EQ(conv.status, 1) << conv.out;  // ZEPConvert's status after a conversion
        EXPECT_TRUE(fs::exists(out)) << conv.out;
        return out;
    }
};

}  // namespace tooltest

#endif
