// An independent reader of new-format package bytes for tests: it takes a written
// package apart with zlib directly, without any of the library's own reading code, so
// that tests can check what the writers produced.
#ifndef ZEP_TESTS_SUPPORT_ZEP_PACKAGE_READER_H
#define ZEP_TESTS_SUPPORT_ZEP_PACKAGE_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zeptest {

// Inflates a complete zlib stream that should produce exactly `expected` bytes.
// False when the stream is damaged or produces another count.
bool InflateExact(const unsigned char* data, size_t n, size_t expected, std::string* out);

// Splits a text at `sep`, keeping empty fields.
std::vector<std::string> SplitFields(const std::string& text, char sep);

struct PackageDataBlock {
    uint32_t sizeBefore = 0;          // the four bytes in front of the data
    std::vector<unsigned char> data;  // the stored bytes
};

// One package as laid out in the file.
struct ParsedPackage {
    std::string headerLine;     // without its line feed
    uint32_t valuesLength = 0;  // length before compression
    bool valuesCompressed = false;
    size_t valuesStored = 0;
    std::string values;          // the values text, inflated when needed
    std::string fileHeaderLine;  // without its line feed
    uint32_t filesLength = 0;
    bool filesCompressed = false;
    size_t filesStored = 0;
    std::string files;  // the files text, inflated when needed
    std::vector<std::string> fileLines;
    std::vector<PackageDataBlock> blocks;  // one per line of the files text, in order
    size_t end = 0;                        // offset just after the last block
};

// Parses the package that starts at `offset`; false with a message in `error` when the
// bytes do not form a package.
bool ParsePackageBytes(const std::vector<unsigned char>& bytes, size_t offset, ParsedPackage* out,
                       std::string* error);

}  // namespace zeptest

#endif
