// PCK data: the game's compressed files. A gzip member whose every byte is scrambled with a
// one-byte key; the key, XOR 200, is the first byte. Every function that returns a buffer
// returns a new[] one that the caller releases with delete[]; failures give null and a
// length of 0.
#ifndef ZEP_PCK_H
#define ZEP_PCK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// Whether the bytes are PCK data: at least three, the second and third unscrambling to the
// gzip magic 1F 8B.
bool IsDataPCK(const unsigned char* data, std::uint64_t size);

// Unscrambles `data` in place (so it stays unscrambled also when unpacking then fails) and
// inflates the member; the plain length goes to `outSize`.
unsigned char* UnPCKData(unsigned char* data, std::uint64_t size, std::uint64_t* outSize);

// Reads the whole file at `path` and unpacks it as UnPCKData does.
unsigned char* UnPCKFile(const char* path, std::uint64_t* outSize);

// A plain (unscrambled) gzip member of the bytes with `mtime` as its time stamp: deflated at
// level 9 without a zlib wrapper, OS byte 11, CRC-32 and length behind.
unsigned char* CompressPCKData(unsigned char* data, std::uint64_t size, std::uint64_t* outSize,
                               std::uint64_t mtime);

// PCK data of the bytes: a member made with the current time, scrambled with a key taken
// from the processor clock.
unsigned char* PCKData(unsigned char* data, std::uint64_t size, std::uint64_t* outSize);

namespace zep {

// PCK data made piece by piece, for inputs too large to hold whole: the member PCKData
// makes (gzip header with the current time and OS byte 11, raw deflate at level 9, CRC-32
// and length) scrambled with a key from the processor clock, handed to `out` as it comes.
// The deflate stream is zlib's, so the bytes differ from those PCKData makes, and unpack
// to the same. PCKData's limit on the input's size holds here too. Memory stays at the
// deflate state and a piece whatever the input's size.
class PckPacker {
  public:
    using Sink = std::function<bool(const unsigned char* data, size_t n)>;

    explicit PckPacker(Sink out);
    ~PckPacker();
    PckPacker(const PckPacker&) = delete;
    PckPacker& operator=(const PckPacker&) = delete;

    // Packs the next bytes; false when packing fails, `out` refuses a piece or the input
    // grows past the limit. Nothing is packed after a failure.
    bool Add(const unsigned char* data, size_t n);
    // Ends the data with the trailer; false as for Add. Nothing may be added after it.
    bool Finish();

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace zep

#endif  // ZEP_PCK_H
