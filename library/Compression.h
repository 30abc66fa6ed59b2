// Whole-buffer zlib, raw deflate and gzip CRC through libdeflate, and streaming inflate and
// raw deflate through zlib: the capacity rule and "compress or keep plain" used by carried
// data, both sections of a package, multi-package values and PCK members.
#ifndef ZEP_LIBRARY_COMPRESSION_H
#define ZEP_LIBRARY_COMPRESSION_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "Bytes.h"
#include "Status.h"

namespace zep {

// Takes the next `n` bytes of a stream of them, all or none: false refuses them and ends
// the stream. Where bytes go piece by piece without a FILE (which not every system can
// make from a function).
using ByteSink = std::function<bool(const unsigned char* data, size_t n)>;

// Output buffer that zlib is offered for an input of n bytes: 200 bytes up to 99,
// twice the input up to 999, the input's own size from 1000 on. What does not fit is
// kept plain.
size_t ZlibCapacity(size_t n);

// Compresses into a complete zlib stream (libdeflate, level 6) that must fit
// ZlibCapacity(n). False when compression fails or the result does not fit; `out` is
// then left empty. The same bytes always give the same stream, on any thread.
bool CompressWithCapacity(const unsigned char* data, size_t n, std::vector<unsigned char>* out);

// Inflates a complete zlib stream into a buffer of at most `capacity` bytes (the size the
// caller was told, so usually the exact size); the count produced goes to `produced`.
// False when the stream is damaged, incomplete or needs more room. Never allocates more than the
// stream can produce (deflate expands at most about 1032:1), so a lying capacity costs nothing.
bool UncompressZlib(const unsigned char* data, size_t n, size_t capacity,
                    std::unique_ptr<unsigned char[]>* out, size_t* produced);

// Raw deflate (no wrapper) at `level` into `capacity` bytes at `out`; false when it fails
// or does not fit. The same bytes and level always give the same stream.
bool DeflateRaw(const unsigned char* data, size_t n, int level, unsigned char* out, size_t capacity,
                size_t* produced);
// Inflates a complete raw deflate stream into at most `room` bytes at `out`; false when
// the stream is damaged or needs more room.
bool InflateRaw(const unsigned char* data, size_t n, unsigned char* out, size_t room,
                size_t* produced);
// The CRC-32 of gzip; going on from `crc`, the CRC-32 of the bytes before these.
uint32_t Crc32(const unsigned char* data, size_t n, uint32_t crc = 0);

// Raw deflate (no wrapper) made piece by piece with zlib's streaming deflate at `level`,
// with zlib's largest state: the compressed bytes go to `out` as they come, in pieces of
// at most kPiece bytes. Memory stays at that state and one piece whatever the input's size.
class RawDeflater {
  public:
    using Sink = ByteSink;
    static constexpr size_t kPiece = size_t{1} << 18;

    RawDeflater(int level, Sink out);
    ~RawDeflater();
    RawDeflater(const RawDeflater&) = delete;
    RawDeflater& operator=(const RawDeflater&) = delete;

    // Compresses the next bytes; false when the deflater could not be set up, zlib fails or
    // `out` refuses a piece. Nothing is added after a failure.
    bool Add(const unsigned char* data, size_t n);
    // Ends the stream; false as for Add. Nothing may be added after it.
    bool Finish();

  private:
    struct State;
    std::unique_ptr<State> m_state;
};
// Inflates the zlib stream in the next `inBytes` bytes of `in` piece by piece into `out`
// (or nowhere, to count, when `out` is empty), never more than `maxOut` bytes; the count
// produced goes to `produced`. Corruption when the stream is damaged, incomplete or would
// produce more; IOError when `in` cannot be read or `out` refuses a piece. Memory stays at
// two pieces whatever the stream's size.
Status InflateStream(FILE* in, long long inBytes, const ByteSink& out, uint64_t maxOut,
                     uint64_t* produced);
// The first `n` bytes (all of them when it produces fewer) that the zlib stream in the
// next `inBytes` bytes of `in` inflates to, into a buffer `out` owns; inflating stops
// once they are there. Failures as InflateStream's, for the part inflated.
Status InflateHead(FILE* in, long long inBytes, uint64_t maxOut, size_t n, Bytes* out);

}  // namespace zep

#endif  // ZEP_LIBRARY_COMPRESSION_H
