// Helpers every test file may need: byte buffers, temporary folders (plain and as a
// fixture base), whole-file reads and writes, LZMA-alone streams from liblzma's own
// encoder, and the detection of AddressSanitizer builds. What the tests need of the
// system itself is in test_system.h.
#ifndef ZEP_TESTS_SUPPORT_TEST_UTIL_H
#define ZEP_TESTS_SUPPORT_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "temp_folder.h"
#include "test_system.h"

// ZEP_UNDER_ASAN is defined when the tests are built with AddressSanitizer (clang or
// g++) or ThreadSanitizer, which bring their own allocators; tests that replace operator
// new or raise memory limits stand aside then.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEP_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZEP_UNDER_ASAN 1
#endif

namespace zeptest {

using Bytes = std::vector<unsigned char>;

// An absurd size for an API that takes a 64-bit size: 2^40 bytes.
inline constexpr std::int64_t kHugeLong = std::int64_t{1} << 40;

inline Bytes B(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// `n` bytes from a seeded generator: the same seed gives the same bytes.
Bytes RandomBytes(size_t n, unsigned seed = 7);

// `n` bytes repeating `pattern`.
Bytes TextBytes(size_t n, const std::string& pattern = "script line\n");

// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes. The path is empty when the folder could not be made.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "zeptest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Every regular file below the folder, as paths relative to it, sorted.
    std::vector<std::string> Files() const;
    // The names directly in the folder (files and folders), in directory order.
    std::vector<std::string> Entries() const;

  private:
    std::string path_;
};

// A fixture base with a fresh folder per test in `dir_`, removed with everything in it
// after the test. The folder's name starts with `prefix`.
class TempDirTest : public ::testing::Test {
  protected:
    explicit TempDirTest(std::string prefix = "zeptest") : prefix_(std::move(prefix)) {}
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path dir_;

  private:
    std::string prefix_;
};

// A path as the tests give it: UTF-8 text or a std::filesystem::path (whose text is not
// UTF-8 on Windows).
class PathArg {
  public:
    PathArg(const std::string& utf8) : utf8_(utf8) {}
    PathArg(const char* utf8) : PathArg(std::string(utf8)) {}
    PathArg(const std::filesystem::path& path) {
        const std::u8string text = path.u8string();
        utf8_.assign(text.begin(), text.end());
    }
    // The bytes as the library takes a path (on Windows a name that is not UTF-8 has no
    // std::filesystem form).
    const std::string& utf8() const { return utf8_; }
    std::filesystem::path path() const { return std::u8string(utf8_.begin(), utf8_.end()); }

  private:
    std::string utf8_;
};

// A path as the library and the tools print it: UTF-8 with '/' between its parts on every
// system (std::filesystem joins with '\\' on Windows).
inline std::string Shown(const std::filesystem::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// Whole content of a file; empty when it cannot be read.
Bytes ReadBytes(const PathArg& path);
std::string ReadText(const PathArg& path);

// Whole content of a stream, read from its start; empty for no stream.
Bytes ReadStreamBytes(FILE* stream);

// Creates or replaces the file with exactly these bytes; false when that failed.
bool WriteBytes(const PathArg& path, const Bytes& bytes);
bool WriteBytes(const PathArg& path, const std::string& bytes);

// An LZMA-alone stream of `text` from liblzma's encoder at `preset`: the header declares
// the size unknown (all ones) and the data ends with an end marker. Failures of the
// encoder are reported as test failures.
Bytes LzmaAlone(const std::string& text, uint32_t preset = 6);

// Whether the game folder holds no install record: no record folder (not even the lock
// file Windows locks the folder with).
bool NothingRecorded(const std::filesystem::path& game);

// A game folder as a player sees it: every file with its bytes, and every empty folder (as
// "path/" with no bytes), by path relative to `root`; the record folder left out.
std::map<std::string, std::string> GameContents(const std::filesystem::path& root);

// Whether the record folder of a game folder holds what a command at rest leaves: no
// journal, an empty trash, and in kept/ exactly the copies the record names (each once);
// no record at all when nothing is recorded. Empty when it does, else what is wrong.
std::string RecordFolderAtRest(const std::filesystem::path& game);

}  // namespace zeptest

#endif
