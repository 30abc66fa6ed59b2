#ifndef ZEP_BENCH_BENCHUTIL_H
#define ZEP_BENCH_BENCHUTIL_H

// Shared pieces of the benchmark programs: a seeded generator of test data (script text,
// compressible binaries, noise), the LZMA-alone encoder that makes old-format packages,
// and the side files ("manifests") through which a generator tells the baseline programs
// where the carried bytes lie. Depends on zlib and liblzma only, so the baselines link
// nothing of the package library.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// splitmix64: small, fast and the same on every machine, so inputs are reproducible.
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n).
    uint32_t Below(uint32_t n) { return n ? static_cast<uint32_t>(Next() % n) : 0; }

  private:
    uint64_t state_;
};

// Appends about `bytes` bytes of script-like XML lines (each ended by a line feed). No
// line starts with "--", so no line can be taken for a section's end marker.
void AppendScriptText(Rng& rng, size_t bytes, std::string* out);
// Appends `bytes` bytes of structured binary records that zlib shrinks about 3 to 5 times.
void AppendCompressible(Rng& rng, size_t bytes, std::string* out);
// Appends `bytes` bytes of noise that no compressor shrinks (sound tracks, images).
void AppendNoise(Rng& rng, size_t bytes, std::string* out);

// Encodes `data` as an LZMA-alone stream (the old package format's container) with the
// given preset and writes it to `path`, its header stating the size as old packages do.
// False on any failure.
bool WriteLzmaAlone(const std::string& data, uint32_t preset, const std::string& path);

// Reads a whole file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* out);

// Where the carried files of an old-format package lie in its decoded text.
struct OldManifest {
    uint64_t decodedSize = 0;
    struct Range {
        uint64_t offset;
        uint64_t length;
    };
    std::vector<Range> carried;
};
bool WriteOldManifest(const std::string& path, const OldManifest& m);
bool ReadOldManifest(const std::string& path, OldManifest* m);

// The data blocks of a new-format package, in file order, starting at `firstBlock` (each
// block is four length bytes and `stored` bytes), and where each is extracted to.
struct NewManifest {
    uint64_t firstBlock = 0;
    struct Block {
        uint64_t stored;
        uint64_t plain;
        int compression;   // 0 plain, 1 zlib
        std::string path;  // relative to the extraction folder
    };
    std::vector<Block> blocks;
};
bool WriteNewManifest(const std::string& path, const NewManifest& m);
bool ReadNewManifest(const std::string& path, NewManifest* m);

// Makes every folder of `path` (like mkdir -p); false when one cannot be made.
bool MakeDirs(const std::string& path);

// Seconds on a monotonic clock.
double Now();

}  // namespace bench

#endif
