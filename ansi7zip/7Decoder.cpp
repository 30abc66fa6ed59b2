#include "7Decoder.h"

#include <lzma.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Property bytes at the start of the header; the 64-bit size follows them.
constexpr unsigned long kPropertiesSize = 5;

// Upper bound on the memory the decoder itself (mainly its dictionary) may
// use. Headers can ask for dictionaries of gigabytes; beyond this the stream is
// refused as an allocation failure.
constexpr uint64_t kDecoderMemLimit = uint64_t{512} << 20;

// The output buffer starts at min(declared size, max(this, kInitialRatio *
// input size)) and doubles as output arrives, so a tiny stream that declares
// a huge size fails before much memory is committed.
constexpr uint64_t kInitialOutput = uint64_t{4} << 20;
constexpr uint64_t kInitialRatio = 8;

// No LZMA stream expands beyond about 7100:1: every coded decision costs at least
// 0.022 bits and one match carries at most 273 bytes. Output, and so the reach of any
// match, stays below (body + 1) << 16 bytes; a dictionary or first output buffer larger
// than that is never used, and a few bytes cannot make the decoder allocate hundreds of
// megabytes.
constexpr int kMaxExpansionShift = 16;

uint64_t Reach(size_t bodySize) {
    const uint64_t reach = (static_cast<uint64_t>(bodySize) + 1) << kMaxExpansionShift;
    return reach < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : reach;
}

struct Decoded {
    unsigned char* data = nullptr;
    uint64_t size = 0;
    int code = kLzmaResultFail;
};

int MapLzmaError(lzma_ret ret) {
    switch (ret) {
        case LZMA_DATA_ERROR:
            return kLzmaResultDataError;
        case LZMA_MEM_ERROR:
        case LZMA_MEMLIMIT_ERROR:
            return kLzmaResultOutOfMemory;
        default:
            return kLzmaResultFail;
    }
}

// Reads the five property bytes into LZMA1 options. False for invalid ones.
bool DecodeProperties(const unsigned char* in, lzma_options_lzma* options) {
    lzma_filter filter{LZMA_FILTER_LZMA1, nullptr};
    if (lzma_properties_decode(&filter, nullptr, in, kPropertiesSize) != LZMA_OK) return false;
    auto* decoded = static_cast<lzma_options_lzma*>(filter.options);
    *options = *decoded;
    free(decoded);  // allocated by liblzma with its default allocator
    return true;
}

// Replaces *buffer (holding `used` bytes) by one of `capacity` bytes.
bool Grow(std::unique_ptr<unsigned char[]>* buffer, uint64_t used, uint64_t capacity) {
    std::unique_ptr<unsigned char[]> bigger(new (std::nothrow) unsigned char[capacity]);
    if (!bigger) return false;
    if (used) memcpy(bigger.get(), buffer->get(), used);
    *buffer = std::move(bigger);
    return true;
}

// Runs the raw LZMA1 decoder over `body`. With `limit` set, output stops at
// that many bytes (an earlier end marker also ends it); without it, the end
// marker is required. Output beyond `bound` bytes is a failure: the buffer never
// grows past bound + 1.
Decoded DecodeBody(const lzma_options_lzma& options, const unsigned char* body, size_t bodySize,
                   bool hasLimit, uint64_t limit, uint64_t bound) {
    // One byte more than allowed shows a stream that goes on.
    const uint64_t room = bound == UINT64_MAX ? bound : bound + 1;
    Decoded out;
    lzma_options_lzma used = options;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &used}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder_memusage(filters) > kDecoderMemLimit) {
        out.code = kLzmaResultOutOfMemory;
        return out;
    }
    // The header's dictionary is allowed; only as much of it as the stream can reach
    // is allocated.
    if (used.dict_size > Reach(bodySize)) used.dict_size = static_cast<uint32_t>(Reach(bodySize));

    uint64_t capacity = kInitialRatio * bodySize;
    if (capacity < kInitialOutput) capacity = kInitialOutput;
    if (capacity > Reach(bodySize)) capacity = Reach(bodySize);
    if (hasLimit && capacity > limit) capacity = limit;
    if (capacity > room) capacity = room;
    std::unique_ptr<unsigned char[]> buffer(
        new (std::nothrow) unsigned char[capacity ? capacity : 1]);
    if (!buffer) {
        out.code = kLzmaResultOutOfMemory;
        return out;
    }

    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_raw_decoder(&strm, filters);
    if (ret != LZMA_OK) {
        out.code = MapLzmaError(ret);
        return out;
    }
    strm.next_in = body;
    strm.avail_in = bodySize;
    strm.next_out = buffer.get();
    strm.avail_out = capacity;

    while (true) {
        if (strm.avail_out == 0) {
            if (hasLimit && capacity == limit) {
                ret = LZMA_STREAM_END;  // the declared size is reached
                break;
            }
            if (capacity >= room) {
                ret = LZMA_DATA_ERROR;  // more output than allowed
                break;
            }
            uint64_t next = capacity * 2;
            if (next < capacity || next > SIZE_MAX) {
                ret = LZMA_MEM_ERROR;
                break;
            }
            if (hasLimit && next > limit) next = limit;
            if (next > room) next = room;
            if (!Grow(&buffer, capacity, next)) {
                ret = LZMA_MEM_ERROR;
                break;
            }
            strm.next_out = buffer.get() + capacity;
            strm.avail_out = next - capacity;
            capacity = next;
        }
        ret = lzma_code(&strm, LZMA_FINISH);
        // LZMA_OK with room left in the output means the input is used up;
        // the next call then reports LZMA_BUF_ERROR (a cut-short stream).
        if (ret != LZMA_OK) break;
    }
    out.size = strm.total_out;
    lzma_end(&strm);
    if (ret == LZMA_STREAM_END && out.size > bound) ret = LZMA_DATA_ERROR;

    if (ret == LZMA_STREAM_END) {
        out.code = kLzmaResultOk;
        out.data = buffer.release();
    } else {
        out.code = MapLzmaError(ret);
    }
    return out;
}

}  // namespace

unsigned char* LZMADecode_C(unsigned char* in, unsigned long inSize, unsigned long* outSize,
                            int* result) {
    return LZMADecodeBounded(in, inSize, UINT64_MAX, outSize, result);
}

unsigned char* LZMADecodeBounded(const unsigned char* in, unsigned long inSize, uint64_t bound,
                                 unsigned long* outSize, int* result) {
    if (outSize) *outSize = 0;
    auto fail = [result](int code) -> unsigned char* {
        if (result) *result = code;
        return nullptr;
    };
    if (!in || inSize < kLzmaAloneHeaderSize) return fail(kLzmaResultFail);

    lzma_options_lzma options;
    if (!DecodeProperties(in, &options)) return fail(kLzmaResultFail);

    uint64_t declared = 0;
    for (int i = 7; i >= 0; --i) declared = (declared << 8) | in[kPropertiesSize + i];
    // Sizes of 4 GiB and more (and the all-ones "unknown" size) are decoded up
    // to the end marker; smaller ones bound the output.
    const bool hasLimit = declared < (uint64_t{1} << 32);
    // Matches never reach further back than the output produced, so a
    // dictionary larger than a known output size is never needed.
    if (hasLimit && options.dict_size > declared) {
        options.dict_size =
            declared < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : static_cast<uint32_t>(declared);
    }

    Decoded decoded = DecodeBody(options, in + kLzmaAloneHeaderSize, inSize - kLzmaAloneHeaderSize,
                                 hasLimit, declared, bound);
    if (outSize) *outSize = static_cast<unsigned long>(decoded.size);
    if (result) *result = decoded.code;
    return decoded.data;
}
