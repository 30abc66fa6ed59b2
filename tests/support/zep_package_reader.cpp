/*
 * Takes a package apart strictly front to back: header line, values section, file header line,
 * files section, then one data block per line of the files text. One Cursor carries the position
 * and the error text through all of it, and its readers check what is left before they move on.
 * The sizes stand in the text lines, so a line has to be read before the section or block it
 * describes. The first failure ends the parse and leaves the output partly filled.
 */
#include "zep_package_reader.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace zeptest {

// Succeeds only when one inflate call reaches the stream's end, gives the exact count and leaves
// no input over. With `expected` 300 the buffer has 301 bytes: a stream of 301 ends normally and
// then fails the count. After a failure `out` holds scratch content.
bool InflateExact(const unsigned char* data, size_t n, size_t expected, std::string* out) {
    out->assign(expected + 1, '\0');  // one spare byte shows an overlong stream
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = const_cast<unsigned char*>(data);
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = reinterpret_cast<unsigned char*>(out->data());
    zs.avail_out = static_cast<uInt>(out->size());
    int rc = inflate(&zs, Z_FINISH);
    size_t produced = zs.total_out;
    bool consumedAll = zs.avail_in == 0;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || produced != expected || !consumedAll) return false;
    out->resize(produced);
    return true;
}

// Gives one field more than there are separators: "a;;b" gives three, and an empty text gives one
// empty field.
std::vector<std::string> SplitFields(const std::string& text, char sep) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t pos = text.find(sep, start);
        fields.push_back(
            text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return fields;
}

namespace {

// BE32 and Bytes subtract `pos` from the size, so `pos` must not lie past the end. Parsing starts
// with Line, which fails on such an offset.
struct Cursor {
    const std::vector<unsigned char>& bytes;
    size_t pos;
    std::string* error;

    bool Fail(const std::string& what) {
        *error = what + " at offset " + std::to_string(pos);
        return false;
    }
    bool Line(std::string* line) {
        size_t lf = pos;
        while (lf < bytes.size() && bytes[lf] != '\n') ++lf;
        if (lf >= bytes.size()) return Fail("no line feed");
        line->assign(bytes.begin() + pos, bytes.begin() + lf);
        pos = lf + 1;
        return true;
    }
    bool BE32(uint32_t* v) {
        if (bytes.size() - pos < 4) return Fail("short length");
        *v = (uint32_t(bytes[pos]) << 24) | (uint32_t(bytes[pos + 1]) << 16) |
             (uint32_t(bytes[pos + 2]) << 8) | uint32_t(bytes[pos + 3]);
        pos += 4;
        return true;
    }
    bool Bytes(size_t n, const unsigned char** p) {
        if (bytes.size() - pos < n) return Fail("short block");
        *p = bytes.data() + pos;
        pos += n;
        return true;
    }
    // Length, then a block of `stored` bytes that is a zlib stream when `compressed`.
    bool Section(size_t stored, bool compressed, uint32_t* length, std::string* text) {
        const unsigned char* p = nullptr;
        // `stored` does not count the four length bytes in front of the block.
        if (!BE32(length) || !Bytes(stored, &p)) return false;
        if (!compressed) {
            text->assign(reinterpret_cast<const char*>(p), stored);
            if (text->size() != *length) return Fail("plain length mismatch");
            return true;
        }
        if (!InflateExact(p, stored, *length, text)) return Fail("inflate failed");
        return true;
    }
};

}  // namespace

bool ParsePackageBytes(const std::vector<unsigned char>& bytes, size_t offset, ParsedPackage* out,
                       std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    Cursor c{bytes, offset, error};

    if (!c.Line(&out->headerLine)) return false;
    auto header = SplitFields(out->headerLine, ';');
    if (header.size() != 4 || header[0] != "ZEPBrenik") return c.Fail("bad header line");
    out->valuesCompressed = header[2] == "1";
    out->valuesStored = std::strtoul(header[3].c_str(), nullptr, 10);
    if (!c.Section(out->valuesStored, out->valuesCompressed, &out->valuesLength, &out->values))
        return false;

    if (!c.Line(&out->fileHeaderLine)) return false;
    auto fh = SplitFields(out->fileHeaderLine, ';');
    if (fh.size() != 6 || fh[0] != "FileHeader") return c.Fail("bad FileHeader line");
    out->filesCompressed = fh[4] == "1";
    out->filesStored = std::strtoul(fh[2].c_str(), nullptr, 10);
    if (!c.Section(out->filesStored, out->filesCompressed, &out->filesLength, &out->files))
        return false;

    out->fileLines.clear();
    // The files text ends with a line feed, which leaves an empty last field that is no file line.
    for (const std::string& line : SplitFields(out->files, '\n'))
        if (!line.empty()) out->fileLines.push_back(line);
    out->blocks.clear();
    for (const std::string& line : out->fileLines) {
        auto fields = SplitFields(line, ':');
        if (fields.size() < 2) return c.Fail("bad file line");
        long total = std::strtol(fields[1].c_str(), nullptr, 10);
        // The length in the line includes the four bytes before the data: 5004 means 5000 data
        // bytes. Below 4 the subtraction would go negative and turn into a huge size_t.
        if (total < 4) return c.Fail("bad block length");
        PackageDataBlock block;
        const unsigned char* p = nullptr;
        if (!c.BE32(&block.sizeBefore) || !c.Bytes(size_t(total - 4), &p)) return false;
        block.data.assign(p, p + (total - 4));
        out->blocks.push_back(std::move(block));
    }
    out->end = c.pos;
    return true;
}

}  // namespace zeptest
