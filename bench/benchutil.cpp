/*
 * Generates synthetic benchmark data, packs it as an LZMA stream, and writes and parses the text
 * side files that describe a package's layout. The Append functions extend the caller's string and
 * advance the caller's Rng, so the bytes of one call depend on the draws made before it.
 * WriteLzmaAlone then compresses such a string in memory and streams the result to disk. Each
 * manifest writer and its reader share one line format and have to change together. Files being
 * written are closed explicitly, because a failed close means that buffered data was lost.
 */
#include "benchutil.h"

#include <lzma.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

namespace bench {

namespace {

const char* const kWords[] = {
    "ship",  "sector", "station", "trade",  "ware",    "fleet",   "convoy", "pilot",
    "cargo", "dock",   "jump",    "gate",   "patrol",  "escort",  "mining", "asteroid",
    "price", "credit", "loop",    "target", "wing",    "command", "signal", "shield",
    "laser", "rocket", "factory", "yield",  "product", "sleep",   "wait",   "distance",
};
constexpr uint32_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

}  // namespace

void AppendScriptText(Rng& rng, size_t bytes, std::string* out) {
    const size_t end = out->size() + bytes;
    char line[256];
    // Depth stays between 1 and 6: an opening tag drawn at 6, or a closing tag drawn at 1, becomes
    // a cmd line instead. The indent is thus at most 12 columns, and the longest line fits in the
    // 256-byte buffer.
    int depth = 1;
    while (out->size() < end) {
        uint32_t pick = rng.Below(8);
        int n;
        const char* a = kWords[rng.Below(kWordCount)];
        const char* b = kWords[rng.Below(kWordCount)];
        if (pick == 0 && depth < 6) {
            n = snprintf(line, sizeof line, "%*s<block name=\"%s.%s\">\n", depth * 2, "", a, b);
            ++depth;
        } else if (pick == 1 && depth > 1) {
            --depth;
            n = snprintf(line, sizeof line, "%*s</block>\n", depth * 2, "");
        } else {
            n = snprintf(line, sizeof line,
                         "%*s<cmd id=\"%u\" call=\"%s.%s\" arg=\"%u\" value=\"%s\"/>\n", depth * 2,
                         "", rng.Below(4000), a, b, rng.Below(100000),
                         kWords[rng.Below(kWordCount)]);
        }
        out->append(line, static_cast<size_t>(n));
    }
    // The last line usually overshoots, so it is cut to the exact length and its final byte
    // becomes the line feed. Blocks still open at that point stay unclosed.
    out->resize(end);
    if (bytes) out->back() = '\n';
}

void AppendCompressible(Rng& rng, size_t bytes, std::string* out) {
    const size_t end = out->size() + bytes;
    static const char kTags[8][9] = {"VERTEX__", "NORMAL__", "TEXCOORD", "MATERIAL",
                                     "BONE____", "FRAME___", "LIGHT___", "EFFECT__"};
    uint32_t id = 0;
    // Bytes not written below stay zero: 18 and 19, and 24 to 31. The counter, which restarts at 1
    // in each call, keeps records from being identical.
    unsigned char rec[32];
    while (out->size() < end) {
        memset(rec, 0, sizeof rec);
        ++id;
        memcpy(rec, &id, 4);
        memcpy(rec + 4, kTags[rng.Below(8)], 8);
        // Quantised coordinates: a few distinct values, like model data.
        for (int i = 0; i < 3; ++i) {
            // Gives multiples of 16 from -512 to 496; a draw of 40 becomes (40 - 32) * 16 = 128.
            int16_t v = static_cast<int16_t>((rng.Below(64) - 32) * 16);
            memcpy(rec + 12 + 2 * i, &v, 2);
        }
        uint32_t flags = rng.Below(4) == 0 ? rng.Below(65536) : 0x0101u;
        memcpy(rec + 20, &flags, 4);
        // The last record is cut to fit: for 40 bytes, one whole record and the first 8 bytes of a
        // second.
        size_t take = end - out->size() < sizeof rec ? end - out->size() : sizeof rec;
        out->append(reinterpret_cast<const char*>(rec), take);
    }
}

void AppendNoise(Rng& rng, size_t bytes, std::string* out) {
    size_t start = out->size();
    out->resize(start + bytes);
    char* p = out->data() + start;
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t v = rng.Next();
        memcpy(p + i, &v, 8);
    }
    // The tail takes one draw per byte, so 13 bytes use one draw for the first eight and five more
    // for the rest.
    for (; i < bytes; ++i) p[i] = static_cast<char>(rng.Next());
}

bool WriteLzmaAlone(const std::string& data, uint32_t preset, const std::string& path) {
    lzma_options_lzma options;
    // lzma_lzma_preset returns true on failure, unlike the functions here.
    if (lzma_lzma_preset(&options, preset)) return false;
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&strm, &options) != LZMA_OK) return false;
    File out(fopen(path.c_str(), "wb"));
    bool ok = out != nullptr;
    std::vector<uint8_t> buffer(1 << 20);
    strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
    strm.avail_in = data.size();
    while (ok) {
        strm.next_out = buffer.data();
        strm.avail_out = buffer.size();
        // All input is present from the start, so every call passes LZMA_FINISH; LZMA_OK only
        // means that the output buffer must be emptied and the call repeated.
        lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
        size_t produced = buffer.size() - strm.avail_out;
        if (produced && fwrite(buffer.data(), 1, produced, out.get()) != produced) ok = false;
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK) ok = false;
    }
    lzma_end(&strm);
    // The encoder writes the "unknown" size; old packages state theirs, so the header
    // gets the real one (the end marker stays, as a stated size allows).
    unsigned char size[8];
    // Least significant byte first: a size of 300 is stored as 44, 1 and six zeros, right after
    // the five property bytes.
    for (int i = 0; i < 8; ++i)
        size[i] = static_cast<unsigned char>(uint64_t{data.size()} >> (8 * i));
    if (ok && (fseek(out.get(), 5, SEEK_SET) != 0 || fwrite(size, 1, 8, out.get()) != 8))
        ok = false;
    if (out && fclose(out.release()) != 0) ok = false;
    return ok;
}

bool ReadWholeFile(const std::string& path, std::string* out) {
    File in(fopen(path.c_str(), "rb"));
    if (!in) return false;
    if (fseeko(in.get(), 0, SEEK_END) != 0) return false;
    off_t size = ftello(in.get());
    if (size < 0 || fseeko(in.get(), 0, SEEK_SET) != 0) return false;
    out->resize(static_cast<size_t>(size));
    return fread(out->data(), 1, out->size(), in.get()) == out->size();
}

bool WriteOldManifest(const std::string& path, const OldManifest& m) {
    File out(fopen(path.c_str(), "w"));
    if (!out) return false;
    fprintf(out.get(), "decoded %" PRIu64 "\n", m.decodedSize);
    for (const auto& r : m.carried)
        fprintf(out.get(), "carried %" PRIu64 " %" PRIu64 "\n", r.offset, r.length);
    return fclose(out.release()) == 0;
}

bool ReadOldManifest(const std::string& path, OldManifest* m) {
    File in(fopen(path.c_str(), "r"));
    if (!in) return false;
    if (fscanf(in.get(), "decoded %" SCNu64 "\n", &m->decodedSize) != 1) return false;
    OldManifest::Range r;
    while (fscanf(in.get(), "carried %" SCNu64 " %" SCNu64 "\n", &r.offset, &r.length) == 2) {
        // Testing the offset first keeps the subtraction from wrapping, and no sum can overflow.
        // With 100 decoded bytes, offset 90 and length 20 fail because 20 > 10.
        if (r.offset > m->decodedSize || r.length > m->decodedSize - r.offset) return false;
        m->carried.push_back(r);
    }
    return feof(in.get());
}

bool WriteNewManifest(const std::string& path, const NewManifest& m) {
    File out(fopen(path.c_str(), "w"));
    if (!out) return false;
    fprintf(out.get(), "first %" PRIu64 "\n", m.firstBlock);
    for (const auto& b : m.blocks)
        fprintf(out.get(), "block %" PRIu64 " %" PRIu64 " %d %s\n", b.stored, b.plain,
                b.compression, b.path.c_str());
    return fclose(out.release()) == 0;
}

bool ReadNewManifest(const std::string& path, NewManifest* m) {
    File in(fopen(path.c_str(), "r"));
    if (!in) return false;
    if (fscanf(in.get(), "first %" SCNu64 "\n", &m->firstBlock) != 1) return false;
    NewManifest::Block b;
    char name[4096];
    // The path comes last and runs to the line feed, so it may contain spaces; 4095 characters
    // leave room for the terminating NUL.
    while (fscanf(in.get(), "block %" SCNu64 " %" SCNu64 " %d %4095[^\n]\n", &b.stored, &b.plain,
                  &b.compression, name) == 4) {
        b.path = name;
        m->blocks.push_back(b);
    }
    return feof(in.get());
}

bool MakeDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        // Acts at each slash and at the end, so "a/b/c" makes "a", "a/b", then "a/b/c". Starting
        // at 1 skips a leading slash, and an empty path succeeds without making anything.
        if (i < path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace bench
