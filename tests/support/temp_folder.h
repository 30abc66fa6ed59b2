// A new folder with a name of its own, for the tests and the fuzzers alike (which link no
// GoogleTest).
#ifndef ZEP_TESTS_SUPPORT_TEMP_FOLDER_H
#define ZEP_TESTS_SUPPORT_TEMP_FOLDER_H

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace zeptest {

// A new folder in `base` whose name is `prefix` and a random tail; empty when none could be
// made.
inline std::string MakeUniqueFolder(const std::filesystem::path& base, const std::string& prefix) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 gen(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 8; ++i) name += kLetters[gen() % (sizeof kLetters - 1)];
        std::error_code ec;
        // Forward slashes on every system, as the tests join their names with "/".
        const std::string path = (base / name).generic_string();
        if (std::filesystem::create_directory(path, ec)) return path;
        if (ec) return std::string();
    }
    return std::string();
}

}  // namespace zeptest

#endif
