/*
 * Gives the tests their data, their scratch folders and their checks on a game folder. Byte makers
 * and whole-file readers and writers work on plain byte vectors, and files named by a path are
 * opened through the library's platform layer. The temporary folders are made under the system's
 * temporary directory and removed with zeptest::RemoveTree, which takes links as links. Isolated's
 * moving and destruction are here and rest on Wait, which each system's own source defines. The
 * last functions walk a game folder and its .zeptool folder and only read them.
 */
#include "test_util.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include "Platform.h"
#include "test_system.h"

namespace zeptest {

// The standard fixes mt19937's output, so one seed gives the same bytes on every system; each byte
// is the low eight bits of one draw.
Bytes RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes v(n);
    for (auto& b : v) b = static_cast<unsigned char>(gen());
    return v;
}

// The pattern starts again at its end: n = 5 with "abc" gives "abcab". It must not be empty unless
// n is 0, as the index is taken modulo its length.
Bytes TextBytes(size_t n, const std::string& pattern) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(pattern[i % pattern.size()]);
    return v;
}

TempDir::TempDir(const std::string& prefix)
    : path_(MakeUniqueFolder(std::filesystem::temp_directory_path(), prefix)) {}

TempDir::~TempDir() {
    if (!path_.empty()) zeptest::RemoveTree(path_);
}

std::vector<std::string> TempDir::Files() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(path_))
        if (e.is_regular_file())
            out.push_back(std::filesystem::relative(e.path(), path_).generic_string());
    // Folders are iterated in no set order, so sorting lets a test compare the list with a fixed
    // one.
    std::sort(out.begin(), out.end());
    return out;
}

// Unlike Files, this stays at the top level, names folders too and leaves the order as the
// iteration gives it.
std::vector<std::string> TempDir::Entries() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    return names;
}

void TempDirTest::SetUp() {
    const std::string made = MakeUniqueFolder(std::filesystem::temp_directory_path(), prefix_);
    ASSERT_FALSE(made.empty());
    dir_ = made;
}

void TempDirTest::TearDown() {
    zeptest::RemoveTree(dir_);
}

Bytes ReadStreamBytes(FILE* stream) {
    Bytes bytes;
    // Reading starts at the beginning wherever the stream stood, and leaves it at the end. A null
    // stream or a failed seek gives no bytes, just as an empty file does.
    if (!stream || fseek(stream, 0, SEEK_SET) != 0) return bytes;
    unsigned char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, stream)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}

Bytes ReadBytes(const PathArg& path) {
    // Through the library's opening, which takes the long form of a path past 260
    // characters on Windows.
    FILE* stream = zep::platform::OpenPath(path.utf8(), "rb");
    Bytes bytes = ReadStreamBytes(stream);
    if (stream) fclose(stream);
    return bytes;
}

std::string ReadText(const PathArg& path) {
    const Bytes bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

namespace {

bool WriteRaw(const PathArg& path, const void* data, size_t size) {
    FILE* out = zep::platform::OpenPath(path.utf8(), "wb");
    if (!out) return false;
    const bool written = fwrite(data, 1, size, out) == size;
    // fclose stands first so that the stream is closed after a short write too; its result counts
    // because buffered bytes may fail only when flushed there.
    return fclose(out) == 0 && written;
}

}  // namespace

bool WriteBytes(const PathArg& path, const Bytes& bytes) {
    return WriteRaw(path, bytes.data(), bytes.size());
}

bool WriteBytes(const PathArg& path, const std::string& bytes) {
    return WriteRaw(path, bytes.data(), bytes.size());
}

Bytes LzmaAlone(const std::string& text, uint32_t preset) {
    lzma_options_lzma options;
    // lzma_lzma_preset returns true for a preset it does not support, hence the expected false.
    EXPECT_FALSE(lzma_lzma_preset(&options, preset));
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&strm, &options), LZMA_OK);
    // One lzma_code call must finish the stream, so the whole output has to fit: 1000 bytes of
    // text get 1000 + 500 + 1024 = 2524. The spare room covers the header and text that does not
    // shrink.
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

// Moving a plain number leaves it in place, so pid_ is set back to -1 in the source; otherwise
// both objects would wait for the same process.
Isolated::Isolated(Isolated&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), thread_(std::move(other.thread_)) {}

Isolated& Isolated::operator=(Isolated&& other) noexcept {
    if (this != &other) {
        // The part this object already holds is waited for before its pid_ is overwritten, or
        // nothing could wait for that process afterwards.
        Wait();
        pid_ = std::exchange(other.pid_, -1);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Isolated::~Isolated() {
    Wait();
}

int RunIsolated(std::function<bool()> body, size_t memoryCap) {
    // The temporary's destructor calls Wait a second time, so Wait must bear being called again
    // once the status was taken.
    return Isolated::Start(std::move(body), memoryCap).Wait();
}

bool NothingRecorded(const std::filesystem::path& game) {
    return !std::filesystem::exists(game / ".zeptool");
}

std::map<std::string, std::string> GameContents(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    // The iterator is kept by name because disable_recursion_pending is called on it, which a
    // range-for would not allow.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        // Only the .zeptool at the top is left out; "sub/.zeptool" is walked like any other
        // folder.
        if (rel == ".zeptool") {
            it.disable_recursion_pending();
            continue;
        }
        // An empty folder is entered as "name/" with no text, which keeps it apart from an empty
        // file "name". Folders with something in them show only through their contents.
        if (it->is_regular_file())
            files[rel] = ReadText(it->path().string());
        else if (it->is_directory() && fs::is_empty(it->path()))
            files[rel + "/"] = "";
    }
    return files;
}

// An empty result means all is in order. The earlier checks return at the first thing wrong, while
// the comparison of kept copies gathers every mismatch into one text.
std::string RecordFolderAtRest(const std::filesystem::path& game) {
    namespace fs = std::filesystem;
    const fs::path record = game / ".zeptool";
    if (fs::exists(record / "journal")) return "a journal is left";
    if (fs::exists(record / "trash") && !fs::is_empty(record / "trash"))
        return "the trash is not empty";
    if (!fs::exists(record / "installed.json"))
        return NothingRecorded(game) ? "" : "a record folder without a record is left";
    // With exceptions off, broken or empty text parses to a discarded value, which is no object
    // and so is reported below instead of throwing.
    const nlohmann::json doc =
        nlohmann::json::parse(ReadText((record / "installed.json").string()), nullptr, false);
    if (!doc.is_object() || !doc.contains("places")) return "the record cannot be read";
    // A multiset, so that a copy named by two entries counts 2 and is reported, even though its
    // file is there.
    std::multiset<std::string> named;
    for (const auto& place : doc["places"]) {
        if (place.contains("original")) named.insert(place["original"].get<std::string>());
        for (const auto& layer : place["layers"])
            if (layer.contains("kept")) named.insert(layer["kept"].get<std::string>());
    }
    std::multiset<std::string> held;
    if (fs::exists(record / "kept"))
        for (const auto& e : fs::directory_iterator(record / "kept"))
            held.insert(".zeptool/kept/" + e.path().filename().string());
    std::string why;
    for (const std::string& name : named)
        if (named.count(name) > 1 || !held.count(name)) why += " " + name + " named but not held;";
    for (const std::string& name : held)
        if (!named.count(name)) why += " " + name + " held but not named;";
    return why.empty() ? "" : "kept copies:" + why;
}

}  // namespace zeptest
