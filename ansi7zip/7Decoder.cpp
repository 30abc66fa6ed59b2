#include "7Decoder.h"

#include <lzma.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "PlatformStreams.h"

namespace {

// Property bytes at the start of the header; the 64-bit size follows them.
constexpr std::uint64_t kPropertiesSize = 5;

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
        case LZMA_BUF_ERROR:  // no progress possible: the input is used up
            return kLzmaResultTruncated;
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

// A stream's header read and its decoder's options settled.
struct Prepared {
    lzma_options_lzma options;
    uint64_t declared = 0;
    // Declared sizes below 4 GiB bound the output; larger ones (and the all-ones
    // "unknown" size) are decoded up to the end marker.
    bool hasLimit = false;
    const unsigned char* body = nullptr;
    size_t bodySize = 0;
};

// Reads the header of in[0, inSize). False (with *code) when it is too short or invalid.
bool Prepare(const unsigned char* in, std::uint64_t inSize, Prepared* p, int* code) {
    *code = kLzmaResultFail;
    if (!in || inSize < kLzmaAloneHeaderSize) return false;
    if (!DecodeProperties(in, &p->options)) return false;
    for (int i = 7; i >= 0; --i) p->declared = (p->declared << 8) | in[kPropertiesSize + i];
    p->hasLimit = p->declared < (uint64_t{1} << 32);
    // Matches never reach further back than the output produced, so a
    // dictionary larger than a known output size is never needed.
    if (p->hasLimit && p->options.dict_size > p->declared) {
        p->options.dict_size = p->declared < LZMA_DICT_SIZE_MIN
                                   ? LZMA_DICT_SIZE_MIN
                                   : static_cast<uint32_t>(p->declared);
    }
    p->body = in + kLzmaAloneHeaderSize;
    p->bodySize = inSize - kLzmaAloneHeaderSize;
    return true;
}

// Starts liblzma's raw LZMA1 decoder for the prepared stream. False (with *code) when the
// header asks for more decoder memory than allowed or the decoder cannot start.
bool StartDecoder(const Prepared& p, lzma_stream* strm, int* code) {
    lzma_options_lzma used = p.options;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &used}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder_memusage(filters) > kDecoderMemLimit) {
        *code = kLzmaResultOutOfMemory;
        return false;
    }
    // The header's dictionary is allowed; only as much of it as the stream can reach
    // is allocated.
    if (used.dict_size > Reach(p.bodySize))
        used.dict_size = static_cast<uint32_t>(Reach(p.bodySize));
    lzma_ret ret = lzma_raw_decoder(strm, filters);
    if (ret != LZMA_OK) {
        *code = MapLzmaError(ret);
        return false;
    }
    strm->next_in = p.body;
    strm->avail_in = p.bodySize;
    return true;
}

// Runs the raw LZMA1 decoder over the body. With a limit, output stops at the declared
// size (an earlier end marker also ends it); without it, the end marker is required.
// Output beyond `bound` bytes is a failure: the buffer never grows past bound + 1.
Decoded DecodeBody(const Prepared& p, uint64_t bound) {
    const bool hasLimit = p.hasLimit;
    const uint64_t limit = p.declared;
    // One byte more than allowed shows a stream that goes on.
    const uint64_t room = bound == UINT64_MAX ? bound : bound + 1;
    Decoded out;
    uint64_t capacity = kInitialRatio * p.bodySize;
    if (capacity < kInitialOutput) capacity = kInitialOutput;
    if (capacity > Reach(p.bodySize)) capacity = Reach(p.bodySize);
    if (hasLimit && capacity > limit) capacity = limit;
    if (capacity > room) capacity = room;
    lzma_stream strm = LZMA_STREAM_INIT;
    if (!StartDecoder(p, &strm, &out.code)) return out;
    std::unique_ptr<unsigned char[]> buffer(
        new (std::nothrow) unsigned char[capacity ? capacity : 1]);
    if (!buffer) {
        lzma_end(&strm);
        out.code = kLzmaResultOutOfMemory;
        return out;
    }
    strm.next_out = buffer.get();
    strm.avail_out = capacity;

    lzma_ret ret;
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

unsigned char* LZMADecode_C(unsigned char* in, std::uint64_t inSize, std::uint64_t* outSize,
                            int* result) {
    return LZMADecodeBounded(in, inSize, UINT64_MAX, outSize, result);
}

unsigned char* LZMADecodeBounded(const unsigned char* in, std::uint64_t inSize, uint64_t bound,
                                 std::uint64_t* outSize, int* result) {
    if (outSize) *outSize = 0;
    Prepared prepared;
    int code = kLzmaResultFail;
    Decoded decoded;
    if (Prepare(in, inSize, &prepared, &code))
        decoded = DecodeBody(prepared, bound);
    else
        decoded.code = code;
    if (outSize) *outSize = static_cast<std::uint64_t>(decoded.size);
    if (result) *result = decoded.code;
    return decoded.data;
}

struct LzmaStepDecoder::State {
    lzma_stream strm = LZMA_STREAM_INIT;
    bool started = false;
    std::unique_ptr<unsigned char[]> buffer;
    uint64_t capacity = 0;
    uint64_t decoded = 0;
    int result = kLzmaStepMore;

    ~State() {
        if (started) lzma_end(&strm);
    }
};

LzmaStepDecoder::LzmaStepDecoder() = default;
LzmaStepDecoder::~LzmaStepDecoder() = default;

std::unique_ptr<LzmaStepDecoder> LzmaStepDecoder::Create(const unsigned char* in,
                                                         std::uint64_t inSize) {
    Prepared prepared;
    int code = kLzmaResultFail;
    if (!Prepare(in, inSize, &prepared, &code)) return nullptr;
    // The buffer is allocated once, so its size must be known and within what the
    // input can decode to.
    if (!prepared.hasLimit || prepared.declared > Reach(prepared.bodySize) ||
        prepared.declared >= SIZE_MAX)
        return nullptr;
    std::unique_ptr<LzmaStepDecoder> decoder(new (std::nothrow) LzmaStepDecoder());
    if (!decoder) return nullptr;
    decoder->m_state.reset(new (std::nothrow) State());
    State* s = decoder->m_state.get();
    if (!s) return nullptr;
    s->capacity = prepared.declared;
    s->buffer.reset(new (std::nothrow) unsigned char[s->capacity ? s->capacity : 1]);
    if (!s->buffer || !StartDecoder(prepared, &s->strm, &code)) return nullptr;
    s->started = true;
    // Huge pages over the large output buffer: far fewer page faults while it fills.
    zep::platform::AdviseHugePages(s->buffer.get(), static_cast<size_t>(s->capacity));
    return decoder;
}

int LzmaStepDecoder::Step(size_t maxBytes) {
    State* s = m_state.get();
    if (s->result != kLzmaStepMore) return s->result;
    uint64_t want = s->capacity - s->decoded;
    if (maxBytes > 0 && want > maxBytes) want = maxBytes;
    s->strm.next_out = s->buffer.get() + s->decoded;
    s->strm.avail_out = want;
    lzma_ret ret = LZMA_OK;
    while (true) {
        if (s->strm.avail_out == 0) {
            s->decoded = s->strm.total_out;
            if (s->decoded < s->capacity) return kLzmaStepMore;
            ret = LZMA_STREAM_END;  // the declared size is reached
            break;
        }
        ret = lzma_code(&s->strm, LZMA_FINISH);
        // As in DecodeBody: LZMA_OK with room left means the input is used up, and the
        // next call reports the cut-short stream.
        if (ret != LZMA_OK) break;
    }
    s->decoded = s->strm.total_out;
    lzma_end(&s->strm);
    s->started = false;
    s->result = ret == LZMA_STREAM_END ? kLzmaResultOk : MapLzmaError(ret);
    return s->result;
}

uint64_t LzmaStepDecoder::Decoded() const {
    return m_state->decoded;
}

unsigned char* LzmaStepDecoder::Data() const {
    return m_state->buffer.get();
}

std::unique_ptr<unsigned char[]> LzmaStepDecoder::Release() {
    if (m_state->result == kLzmaStepMore) {
        if (m_state->started) lzma_end(&m_state->strm);
        m_state->started = false;
        m_state->result = kLzmaResultFail;
    }
    return std::move(m_state->buffer);
}
