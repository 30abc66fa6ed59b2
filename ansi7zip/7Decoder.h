// Loader for LZMA-alone streams held in memory.
#ifndef ZEP_ANSI7ZIP_7DECODER_H
#define ZEP_ANSI7ZIP_7DECODER_H

#include <cstddef>
#include <cstdint>
#include <memory>

// Size of the LZMA-alone header: five property bytes and a 64-bit
// little-endian uncompressed size.
constexpr std::uint64_t kLzmaAloneHeaderSize = 13;

// Result codes written through LZMADecode_C's optional result pointer.
constexpr int kLzmaResultOk = 0;
constexpr int kLzmaResultDataError = 1;
// The input ran out before the stream's end: it was cut short.
constexpr int kLzmaResultTruncated = 3;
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
// (corrupt data), kLzmaResultTruncated (the body ends before the stream does),
// kLzmaResultOutOfMemory (memory could not be allocated, or the dictionary the
// header asks for exceeds the decoder's memory limit) or kLzmaResultFail (bad
// properties, a header cut short, other errors).
unsigned char* LZMADecode_C(unsigned char* in, std::uint64_t inSize, std::uint64_t* outSize,
                            int* result);

// The same, failing (kLzmaResultDataError) as soon as the stream would decode to more
// than `bound` bytes, so that memory never grows past the bound whatever the stream
// states.
unsigned char* LZMADecodeBounded(const unsigned char* in, std::uint64_t inSize, uint64_t bound,
                                 std::uint64_t* outSize, int* result);

// Returned by LzmaStepDecoder::Step while the stream has more to decode.
constexpr int kLzmaStepMore = 2;

// Decodes an LZMA-alone stream whose header states its size a step at a time, into one
// buffer of that size allocated before the first step. The buffer never moves and the
// bytes earlier steps decoded never change, so they can be used (by another thread, under
// the caller's own synchronisation) while later steps run. Running every step gives
// exactly what LZMADecode_C gives for the same stream: the same bytes, the same length
// (an end marker before the stated size ends the stream early), the same result code.
// One thread at a time may call the decoder.
class LzmaStepDecoder {
  public:
    // Prepares to decode in[0, inSize), which must stay unchanged and alive as long as the
    // decoder. Null when the stream cannot be decoded this way: its header is short or
    // invalid, its stated size is unknown (4 GiB or more) or more than its body can decode
    // to, its dictionary is over the decoder's memory limit, or memory ran out.
    // LZMADecode_C then decodes it, or gives the reason it cannot.
    static std::unique_ptr<LzmaStepDecoder> Create(const unsigned char* in, std::uint64_t inSize);
    ~LzmaStepDecoder();
    LzmaStepDecoder(const LzmaStepDecoder&) = delete;
    LzmaStepDecoder& operator=(const LzmaStepDecoder&) = delete;

    // Decodes up to `maxBytes` more bytes (0: everything left). Returns kLzmaStepMore while
    // the stream goes on; then kLzmaResultOk when it is complete (Decoded() is its length)
    // or one of LZMADecode_C's failure codes, and the same again on every later call.
    int Step(size_t maxBytes);
    // Bytes decoded so far; the first Decoded() bytes of Data() are final.
    uint64_t Decoded() const;
    // The output buffer, the stated size long (at least one byte); it stays the decoder's.
    // Null after Release().
    unsigned char* Data() const;
    // Hands the buffer over (release with delete[]). A decode still under way ends with
    // kLzmaResultFail.
    std::unique_ptr<unsigned char[]> Release();

  private:
    LzmaStepDecoder();
    struct State;
    std::unique_ptr<State> m_state;
};

#endif  // ZEP_ANSI7ZIP_7DECODER_H
