#include "Compression.h"

#include <libdeflate.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <new>

#include "IOUtil.h"

namespace zep {

size_t ZlibCapacity(size_t n) {
    if (n <= 99) return 200;
    if (n <= 999) return 2 * n;
    return n;
}

namespace {

// Level of every whole-buffer zlib stream the library writes: libdeflate's 6 compresses at
// least as tightly as zlib's default level, several times faster.
constexpr int kDeflateLevel = 6;

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Levels libdeflate knows.
constexpr int kMaxDeflateLevel = 12;

// One compressor per level and one decompressor per thread, made on first use: setting
// one up costs more than a small block, and a libdeflate state must not be shared
// between threads.
libdeflate_compressor* ThreadCompressor(int level) {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree>
        compressors[kMaxDeflateLevel + 1];
    if (level < 0 || level > kMaxDeflateLevel) return nullptr;
    if (!compressors[level]) compressors[level].reset(libdeflate_alloc_compressor(level));
    return compressors[level].get();
}

libdeflate_decompressor* ThreadDecompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
        libdeflate_alloc_decompressor());
    return decompressor.get();
}

// Inputs up to this size libdeflate stores plain; zlib's fixed-code blocks make them
// smaller, and the first bytes of a stream stay what they always were (an empty text is
// the two-byte block 03 00).
constexpr size_t kShortInput = 55;

// One zlib deflate state, set up once and reset for each short input: setting up zlib's
// state (a few hundred KiB) costs far more than compressing a few bytes.
class ShortDeflater {
  public:
    ShortDeflater(int level, int windowBits, int memLevel) {
        m_ok = deflateInit2(&m_strm, level, Z_DEFLATED, windowBits, memLevel, Z_DEFAULT_STRATEGY) ==
               Z_OK;
    }
    ~ShortDeflater() {
        if (m_ok) deflateEnd(&m_strm);
    }
    ShortDeflater(const ShortDeflater&) = delete;
    ShortDeflater& operator=(const ShortDeflater&) = delete;

    // The whole stream of at most kShortInput bytes into `capacity` bytes at `out`.
    bool Compress(const unsigned char* data, size_t n, unsigned char* out, size_t capacity,
                  size_t* produced) {
        if (!m_ok || n > kShortInput || deflateReset(&m_strm) != Z_OK) return false;
        static const unsigned char kEmpty = 0;
        m_strm.next_in = const_cast<Bytef*>(n ? data : &kEmpty);
        m_strm.avail_in = static_cast<uInt>(n);
        m_strm.next_out = out;
        m_strm.avail_out = static_cast<uInt>(capacity > UINT_MAX ? UINT_MAX : capacity);
        const int rc = deflate(&m_strm, Z_FINISH);
        *produced = static_cast<size_t>(m_strm.total_out);
        return rc == Z_STREAM_END;
    }

  private:
    z_stream m_strm{};
    bool m_ok = false;
};

// zlib's own streaming inflate into `room` bytes: the stream must end within them.
bool InflateStreaming(const unsigned char* data, size_t n, unsigned char* out, size_t room,
                      size_t* produced) {
    z_stream strm{};
    if (inflateInit(&strm) != Z_OK) return false;
    const size_t kMax = UINT_MAX;
    strm.next_in = const_cast<Bytef*>(data);
    strm.next_out = out;
    size_t inLeft = n, outLeft = room;
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (strm.avail_in == 0 && inLeft) {
            strm.avail_in = static_cast<uInt>(inLeft > kMax ? kMax : inLeft);
            inLeft -= strm.avail_in;
        }
        if (strm.avail_out == 0 && outLeft) {
            strm.avail_out = static_cast<uInt>(outLeft > kMax ? kMax : outLeft);
            outLeft -= strm.avail_out;
        }
        rc = inflate(&strm, Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR && (strm.avail_in || inLeft) && (strm.avail_out || outLeft))
            rc = Z_OK;
    }
    *produced = static_cast<size_t>(strm.total_out);
    inflateEnd(&strm);
    return rc == Z_STREAM_END;
}

}  // namespace

bool CompressWithCapacity(const unsigned char* data, size_t n, std::vector<unsigned char>* out) {
    out->clear();
    if (n <= kShortInput) {
        thread_local ShortDeflater deflater(Z_DEFAULT_COMPRESSION, MAX_WBITS, 8);
        unsigned char buffer[kShortInput + 64];
        size_t produced = 0;
        if (!deflater.Compress(data, n, buffer, sizeof buffer, &produced) ||
            produced > ZlibCapacity(n))
            return false;
        try {
            out->assign(buffer, buffer + produced);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    libdeflate_compressor* compressor = ThreadCompressor(kDeflateLevel);
    if (!compressor) return false;
    // libdeflate may give up a few bytes short of a tight buffer; compressing into its
    // worst-case bound and then applying the capacity keeps the rule exact.
    const size_t capacity = ZlibCapacity(n);
    const size_t bound = libdeflate_zlib_compress_bound(compressor, n);
    std::vector<unsigned char> buffer;
    try {
        buffer.resize(bound);
    } catch (const std::bad_alloc&) {
        return false;
    }
    static const unsigned char kEmpty = 0;
    const size_t produced =
        libdeflate_zlib_compress(compressor, n ? data : &kEmpty, n, buffer.data(), bound);
    if (produced == 0 || produced > capacity) return false;
    buffer.resize(produced);
    *out = std::move(buffer);
    return true;
}

bool UncompressZlib(const unsigned char* data, size_t n, size_t capacity,
                    std::unique_ptr<unsigned char[]>* out, size_t* produced) {
    out->reset();
    *produced = 0;
    size_t bound = n > (SIZE_MAX - 64) / 1032 ? SIZE_MAX : n * 1032 + 64;
    size_t room = capacity < bound ? capacity : bound;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[room ? room : 1]);
    if (!buffer) return false;
    static const unsigned char kEmpty = 0;
    const unsigned char* in = n ? data : &kEmpty;
    size_t got = 0;
    // The stream must end within the room: a damaged stream and one that needs more room
    // both fail. Without a decompressor (no memory for one) zlib does the same job.
    if (libdeflate_decompressor* decompressor = ThreadDecompressor()) {
        if (libdeflate_zlib_decompress(decompressor, in, n, buffer.get(), room, &got) !=
            LIBDEFLATE_SUCCESS)
            return false;
    } else if (!InflateStreaming(in, n, buffer.get(), room, &got)) {
        return false;
    }
    *produced = got;
    *out = std::move(buffer);
    return true;
}

bool DeflateRaw(const unsigned char* data, size_t n, int level, unsigned char* out, size_t capacity,
                size_t* produced) {
    *produced = 0;
    if (n <= kShortInput) {
        // Raw streams (PCK members) are made with zlib's largest state, one per level.
        constexpr int kZlibLevels = 10;
        thread_local std::unique_ptr<ShortDeflater> deflaters[kZlibLevels];
        if (level < 0 || level >= kZlibLevels) return false;
        if (!deflaters[level])
            deflaters[level].reset(new (std::nothrow)
                                       ShortDeflater(level, -MAX_WBITS, MAX_MEM_LEVEL));
        return deflaters[level] && deflaters[level]->Compress(data, n, out, capacity, produced);
    }
    libdeflate_compressor* compressor = ThreadCompressor(level);
    if (!compressor) return false;
    static const unsigned char kEmpty = 0;
    const unsigned char* in = n ? data : &kEmpty;
    // libdeflate may give up a few bytes short of a tight buffer: below its bound the
    // stream is made in a scratch buffer of the bound and must then fit.
    const size_t bound = libdeflate_deflate_compress_bound(compressor, n);
    if (capacity >= bound) {
        *produced = libdeflate_deflate_compress(compressor, in, n, out, capacity);
        return *produced != 0;
    }
    std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[bound]);
    if (!scratch) return false;
    const size_t size = libdeflate_deflate_compress(compressor, in, n, scratch.get(), bound);
    if (size == 0 || size > capacity) return false;
    memcpy(out, scratch.get(), size);
    *produced = size;
    return true;
}

bool InflateRaw(const unsigned char* data, size_t n, unsigned char* out, size_t room,
                size_t* produced) {
    *produced = 0;
    libdeflate_decompressor* decompressor = ThreadDecompressor();
    if (!decompressor) return false;
    static const unsigned char kEmpty = 0;
    return libdeflate_deflate_decompress(decompressor, n ? data : &kEmpty, n, out, room,
                                         produced) == LIBDEFLATE_SUCCESS;
}

uint32_t Crc32(const unsigned char* data, size_t n, uint32_t crc) {
    return libdeflate_crc32(crc, n ? data : nullptr, n);
}

struct RawDeflater::State {
    z_stream strm{};
    bool ok = false;
    bool failed = false;
    Sink out;
    std::unique_ptr<unsigned char[]> piece{new (std::nothrow) unsigned char[kPiece]};

    // Runs deflate over the input given until it is all taken (and, to finish, until the
    // stream ends), handing every full piece, and the last, to `out`.
    bool Run(int flush) {
        if (!ok || failed) return false;
        for (;;) {
            strm.next_out = piece.get();
            strm.avail_out = static_cast<uInt>(kPiece);
            const int rc = deflate(&strm, flush);
            const size_t got = kPiece - strm.avail_out;
            // Without input zlib may find nothing to do (Z_BUF_ERROR); finishing always can.
            const bool going =
                rc == Z_OK || rc == Z_STREAM_END || (rc == Z_BUF_ERROR && flush != Z_FINISH);
            if (!going || (got && !out(piece.get(), got))) {
                failed = true;
                return false;
            }
            if (flush == Z_FINISH ? rc == Z_STREAM_END : strm.avail_in == 0 && strm.avail_out)
                return true;
        }
    }
};

RawDeflater::RawDeflater(int level, Sink out) : m_state(new (std::nothrow) State) {
    if (!m_state) return;
    m_state->out = std::move(out);
    m_state->ok = m_state->piece && deflateInit2(&m_state->strm, level, Z_DEFLATED, -MAX_WBITS,
                                                 MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) == Z_OK;
}

RawDeflater::~RawDeflater() {
    if (m_state && m_state->ok) deflateEnd(&m_state->strm);
}

bool RawDeflater::Add(const unsigned char* data, size_t n) {
    if (!m_state) return false;
    // zlib counts its input in uInt: a larger piece goes in parts.
    while (n > 0) {
        const size_t part = n < UINT_MAX ? n : UINT_MAX;
        m_state->strm.next_in = const_cast<Bytef*>(data);
        m_state->strm.avail_in = static_cast<uInt>(part);
        if (!m_state->Run(Z_NO_FLUSH)) return false;
        data += part;
        n -= part;
    }
    return m_state->ok && !m_state->failed;
}

bool RawDeflater::Finish() {
    if (!m_state) return false;
    m_state->strm.next_in = nullptr;
    m_state->strm.avail_in = 0;
    return m_state->Run(Z_FINISH);
}

Status InflateStream(FILE* in, long long inBytes, const ByteSink& out, uint64_t maxOut,
                     uint64_t* produced) {
    constexpr size_t kPiece = 1 << 20;
    *produced = 0;
    std::unique_ptr<unsigned char[]> input(new (std::nothrow) unsigned char[kPiece]);
    std::unique_ptr<unsigned char[]> output(new (std::nothrow) unsigned char[kPiece]);
    z_stream strm{};
    if (!input || !output || inflateInit(&strm) != Z_OK)
        return Status::IOError("no memory to inflate");
    struct End {
        z_stream* s;
        ~End() { inflateEnd(s); }
    } end{&strm};
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (strm.avail_in == 0) {
            if (inBytes <= 0) return Status::Corruption("zlib stream cut short");
            const size_t want =
                inBytes < static_cast<long long>(kPiece) ? static_cast<size_t>(inBytes) : kPiece;
            if (!ReadInto(in, input.get(), want)) return Status::IOError("cannot be read");
            inBytes -= static_cast<long long>(want);
            strm.next_in = input.get();
            strm.avail_in = static_cast<uInt>(want);
        }
        strm.next_out = output.get();
        strm.avail_out = static_cast<uInt>(kPiece);
        rc = inflate(&strm, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) return Status::Corruption("zlib stream damaged");
        const size_t got = kPiece - strm.avail_out;
        if (got > maxOut - *produced)
            return Status::Corruption("zlib stream produces more than stated");
        if (out && got && !out(output.get(), got)) return Status::IOError("cannot be written");
        *produced += got;
    }
    return Status::OK();
}

Status InflateHead(FILE* in, long long inBytes, uint64_t maxOut, size_t n, Bytes* out) {
    *out = Bytes();
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[n ? n : 1]);
    if (!buffer) return Status::IOError("no memory to inflate");
    // The first `n` bytes are kept; a write past them is refused, which ends the inflating.
    size_t held = 0;
    bool full = false;
    const ByteSink keep = [&](const unsigned char* data, size_t size) {
        const size_t take = size < n - held ? size : n - held;
        memcpy(buffer.get() + held, data, take);
        held += take;
        full = take < size;
        return !full;
    };
    uint64_t produced = 0;
    const Status inflated = InflateStream(in, inBytes, keep, maxOut, &produced);
    if (!inflated.ok() && !full) return inflated;
    *out = Bytes::Own(std::move(buffer), held);
    return Status::OK();
}

}  // namespace zep
