// What the tests of zeptool's package-author commands share: running the built tools
// as child processes, files in and out, old-format packages made with the real
// LZMA-alone encoder (xz --format=lzma) and converted by the built ZEPConvert.
#ifndef ZEPTOOL_TESTS_TOOL_FIXTURE_H
#define ZEPTOOL_TESTS_TOOL_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

extern char** environ;

namespace tooltest {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every regular file below `root` by its path relative to it, with its bytes.
inline std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files[e.path().lexically_relative(root).string()] = ReadFile(e.path());
    return files;
}

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `args`, standard input empty; standard output and error are
// captured through files in `scratch`.
inline RunResult RunChild(const std::string& program, const std::vector<std::string>& args,
                          const fs::path& scratch) {
    const fs::path outPath = scratch / ".run.stdout";
    const fs::path errPath = scratch / ".run.stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    RunResult result;
    pid_t pid;
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, raw.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    fs::remove(outPath);
    fs::remove(errPath);
    return result;
}

constexpr long kTime = 1136073600;  // 2006-01-01 00:00 UTC

// A file block of the old format: keyword, time, size and name, then the bytes.
inline std::string Block(const std::string& keyword, const std::string& name,
                         const std::string& bytes) {
    return keyword + " " + std::to_string(kTime) + " " + std::to_string(bytes.size()) + " " + name +
           "\n" + bytes + "\n";
}

class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zeptool_pack_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    RunResult Tool(const std::vector<std::string>& args) {
        return RunChild(ZEPTOOL_PATH, args, dir_);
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
        RunResult xz = RunChild(
            "sh",
            {"-c", "xz --format=lzma --stdout '" + plain.string() + "' > '" + old.string() + "'"},
            dir_);
        EXPECT_EQ(xz.status, 0) << xz.err;
        fs::remove(plain);
        return old;
    }

    // ZEPConvert's conversion of an old-format file.
    fs::path ZepConvert(const fs::path& old, const fs::path& out) {
        if (out.has_parent_path()) fs::create_directories(out.parent_path());
        RunResult conv = RunChild(ZEPCONVERT_PATH, {old.string(), out.string()}, dir_);
        EXPECT_EQ(conv.status, 1) << conv.out;  // ZEPConvert's status after a conversion
        EXPECT_TRUE(fs::exists(out)) << conv.out;
        return out;
    }

    fs::path dir_;
};

}  // namespace tooltest

#endif
