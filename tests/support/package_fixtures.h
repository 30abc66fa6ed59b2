// Fixtures for reading, extracting and installing packages: entries made from bytes,
// packages written to memory, and package files assembled byte by byte (so that tests can produce
// what the writer never would: lying sizes, unsafe names, plain sections).
#ifndef ZEP_TESTS_SUPPORT_PACKAGE_FIXTURES_H
#define ZEP_TESTS_SUPPORT_PACKAGE_FIXTURES_H

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "File.h"
#include "ZepFile.h"
#include "test_util.h"

namespace zeptest {

// zlib's compress of the bytes.
inline Bytes Zlib(const Bytes& in) {
    uLongf size = compressBound(in.size());
    Bytes out(size);
    compress(out.data(), &size, in.data(), in.size());
    out.resize(size);
    return out;
}

// An entry made from bytes (never from a file on disk).
inline CFile* DataEntry(int type, const std::string& name, const Bytes& data,
                        const std::string& dir = "") {
    auto* file = new CFile;
    file->SetFileType(type);
    file->SetName(name);
    file->SetDir(dir);
    if (!data.empty())
        file->ReadFromData(reinterpret_cast<char*>(const_cast<unsigned char*>(data.data())),
                           static_cast<std::int64_t>(data.size()));
    return file;
}

// Writes the package into a temporary stream and returns the bytes; `ok`, when given,
// receives what the writer answered.
inline Bytes WriteToMemory(CZepFile& package, bool* ok = nullptr) {
    FILE* stream = tmpfile();
    EXPECT_NE(stream, nullptr);
    const bool result = package.WriteData(stream, nullptr);
    if (ok) *ok = result;
    Bytes bytes = ReadStreamBytes(stream);
    if (stream) fclose(stream);
    return bytes;
}

// A package file assembled by hand. Sections are stored compressed or plain as asked;
// every field can be overridden to lie.
struct RawPackage {
    std::string version = "4.00";
    std::string values = "Name: Raw\nAuthor: Me\nVersion: 1\nGameVersion: 0\n";
    bool valuesCompressed = true;
    std::string files;  // the files text
    bool filesCompressed = true;
    int numFiles = -1;  // -1: the number of lines of `files`
    std::vector<Bytes> blocks;

    // Overrides of header fields (empty: the true value).
    std::string valuesSizeField;
    std::string filesSizeField;
    long long valuesLength = -1;  // the four bytes before the values block
    long long filesLength = -1;   // the four bytes before the files block
    // Stored blocks used as they are instead of `values` and `files` compressed (empty:
    // not used); for blocks too large to build from a text each time.
    Bytes valuesStored;
    Bytes filesStored;

    Bytes Build() const {
        Bytes out;
        auto put = [&out](const std::string& s) { out.insert(out.end(), s.begin(), s.end()); };
        auto be32 = [&out](uint32_t v) {
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back(static_cast<unsigned char>(v >> shift));
        };
        const Bytes v = !valuesStored.empty() ? valuesStored
                        : valuesCompressed    ? Zlib(B(values))
                                              : B(values);
        const Bytes f = !filesStored.empty() ? filesStored
                        : files.empty()      ? Bytes()
                        : filesCompressed    ? Zlib(B(files))
                                             : B(files);
        put("ZEPBrenik;" + version + ";" + (valuesCompressed ? "1" : "0") + ";" +
            (valuesSizeField.empty() ? std::to_string(v.size()) : valuesSizeField) + "\n");
        be32(valuesLength >= 0 ? static_cast<uint32_t>(valuesLength)
                               : static_cast<uint32_t>(values.size()));
        out.insert(out.end(), v.begin(), v.end());
        int lines = 0;
        for (char c : files) lines += c == '\n';
        size_t total = 0;
        for (const Bytes& b : blocks) total += b.size() + 4;
        put("FileHeader;" + std::to_string(numFiles >= 0 ? numFiles : lines) + ";" +
            (filesSizeField.empty() ? std::to_string(f.size()) : filesSizeField) + ";" +
            std::to_string(total) + ";" +
            (filesCompressed && (!files.empty() || !filesStored.empty()) ? "1" : "0") + ";1\n");
        be32(filesLength >= 0 ? static_cast<uint32_t>(filesLength)
                              : static_cast<uint32_t>(files.size()));
        out.insert(out.end(), f.begin(), f.end());
        for (const Bytes& b : blocks) {
            be32(static_cast<uint32_t>(b.size()));
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }
};

// A files line for a stored block of `stored` bytes.
inline std::string FileLine(const std::string& type, size_t stored, size_t before, int compression,
                            const std::string& name, const std::string& dir = "") {
    std::string line = type + ":" + std::to_string(stored + 4) + ":" + std::to_string(before) +
                       ":" + std::to_string(compression) + ":0:0:" + name;
    if (!dir.empty()) line += ":" + dir;
    return line + "\n";
}

// Puts `root` in place of the marker "@ABS@" in `text`: tables of unsafe names use it
// for an absolute path into the test's own temporary folder.
inline void ReplaceAbs(std::string* text, const std::string& root) {
    // A drive ("C:") is left out: a files line cannot hold its ":", and "/..." stays a path
    // from the top of the drive.
    const bool drive = root.size() > 1 && root[1] == ':';
    const size_t at = text->find("@ABS@");
    if (at != std::string::npos) text->replace(at, 5, drive ? root.substr(2) : root);
}

}  // namespace zeptest

#endif
