#include "test_util.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <system_error>

namespace zeptest {

Bytes RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes v(n);
    for (auto& b : v) b = static_cast<unsigned char>(gen());
    return v;
}

Bytes TextBytes(size_t n, const std::string& pattern) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(pattern[i % pattern.size()]);
    return v;
}

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    const char* made = mkdtemp(pattern.data());
    path_ = made ? made : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::Files() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(path_))
        if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), path_).string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> TempDir::Entries() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    return names;
}

void TempDirTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix_ + "XXXXXX")).string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
}

void TempDirTest::TearDown() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

Bytes ReadStreamBytes(FILE* stream) {
    Bytes bytes;
    if (!stream || fseek(stream, 0, SEEK_SET) != 0) return bytes;
    unsigned char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, stream)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}

Bytes ReadBytes(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return Bytes();
    Bytes bytes = ReadStreamBytes(f);
    fclose(f);
    return bytes;
}

std::string ReadText(const std::string& path) {
    const Bytes bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

namespace {

bool WriteRaw(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

}  // namespace

bool WriteBytes(const std::string& path, const Bytes& bytes) {
    return WriteRaw(path, bytes.data(), bytes.size());
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
    return WriteRaw(path, bytes.data(), bytes.size());
}

Bytes LzmaAlone(const std::string& text, uint32_t preset) {
    lzma_options_lzma options;
    EXPECT_FALSE(lzma_lzma_preset(&options, preset));
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&strm, &options), LZMA_OK);
    Bytes out(text.size() + text.size() / 2 + 1024);
    strm.next_in = reinterpret_cast<const uint8_t*>(text.data());
    strm.avail_in = text.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(strm.total_out);
    lzma_end(&strm);
    return out;
}

bool CapAddressSpace(size_t extra) {
    long pages = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
        if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
        fclose(statm);
    }
    if (pages == 0) return false;
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + extra;
    const rlimit as{limit, limit};
    return setrlimit(RLIMIT_AS, &as) == 0;
}

FileSizeLimit::FileSizeLimit(unsigned long long bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (sigaction(SIGXFSZ, &ignore, &m_oldAction) != 0) return;
    if (getrlimit(RLIMIT_FSIZE, &m_oldLimit) != 0) {
        sigaction(SIGXFSZ, &m_oldAction, nullptr);
        return;
    }
    const rlimit small{static_cast<rlim_t>(bytes), m_oldLimit.rlim_max};
    m_ok = setrlimit(RLIMIT_FSIZE, &small) == 0;
    if (!m_ok) sigaction(SIGXFSZ, &m_oldAction, nullptr);
}

FileSizeLimit::~FileSizeLimit() {
    if (!m_ok) return;
    setrlimit(RLIMIT_FSIZE, &m_oldLimit);
    sigaction(SIGXFSZ, &m_oldAction, nullptr);
}

}  // namespace zeptest
