// Loader for LZMA-alone streams held in memory.
#ifndef ZEP_ANSI7ZIP_7DECODER_H
#define ZEP_ANSI7ZIP_7DECODER_H

#include <cstdint>

// Size of the LZMA-alone header: five property bytes and a 64-bit
// little-endian uncompressed size.
constexpr unsigned long kLzmaAloneHeaderSize = 13;

// Result codes written through LZMADecode_C's optional result pointer.
constexpr int kLzmaResultOk = 0;
constexpr int kLzmaResultDataError = 1;
constexpr int kLzmaResultFail = static_cast<int>(0x80004005u);
constexpr int kLzmaResultOutOfMemory = static_cast<int>(0x8007000Eu);

// Decodes the complete LZMA-alone stream in[0, inSize) into a new buffer.
//
// Returns the decoded bytes (released by the caller with delete[]), or null on
// failure. *outSize is set to 0 on entry and to the number of decoded bytes once
// decoding has run (also when it then fails); read it only when the result is
// not null. No terminating NUL is added.
//
// A declared size below 4 GiB bounds the output; a stream that ends with its
// end marker before that size succeeds with the shorter length, while input
// that runs out first is a failure. A declared size of 4 GiB or more (including
// the all-ones "unknown" size) decodes up to the stream's end marker, which
// must be present.
//
// When result is not null it receives kLzmaResultOk, kLzmaResultDataError
// (corrupt data), kLzmaResultOutOfMemory (memory could not be allocated, or the
// dictionary the header asks for exceeds the decoder's memory limit) or
// kLzmaResultFail (bad properties, short or truncated input, other errors).
unsigned char* LZMADecode_C(unsigned char* in, unsigned long inSize, unsigned long* outSize,
                            int* result);

// The same, failing (kLzmaResultDataError) as soon as the stream would decode to more
// than `bound` bytes, so that memory never grows past the bound whatever the stream
// states.
unsigned char* LZMADecodeBounded(const unsigned char* in, unsigned long inSize, uint64_t bound,
                                 unsigned long* outSize, int* result);

#endif  // ZEP_ANSI7ZIP_7DECODER_H
