// The PCK codec: recognising, unpacking and packing the game's scrambled gzip members.
// It knows deflate (through IOUtil) and the I/O utilities and nothing of packages or archives.

#include "Pck.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "Bytes.h"
#include "Compression.h"
#include "IOUtil.h"

namespace {

// The first byte of PCK data is the scramble key XOR this.
constexpr unsigned char kKeyMask = 200;
constexpr unsigned char kGzipId1 = 0x1F;
constexpr unsigned char kGzipId2 = 0x8B;
constexpr std::uint64_t kGzipHeaderSize = 10;
constexpr std::uint64_t kGzipTrailerSize = 8;  // CRC-32 and ISIZE
// Header flags that announce optional fields, in the order the fields follow.
constexpr unsigned char kFlagHeaderCrc = 2;
constexpr unsigned char kFlagExtra = 4;
constexpr unsigned char kFlagName = 8;
constexpr unsigned char kFlagComment = 16;
constexpr unsigned char kOsByte = 11;
constexpr unsigned char kDeflateMethod = 8;
// The game's own files are packed tightly; the writer does the same.
constexpr int kPckLevel = 9;
// Deflate expands at most about 1032:1; a larger ISIZE is a lie and buys nothing.
constexpr unsigned long long kMaxInflateRatio = 1032;

// Largest input the writer takes: its working buffer of 2n + 20 bytes must not overflow
// and ISIZE keeps 32 bits.
constexpr std::uint64_t kMaxPCKInput = (UINT_MAX - 20UL) / 2;

std::uint64_t GetLE32(const unsigned char* p) {
    return static_cast<std::uint64_t>(p[0]) | (static_cast<std::uint64_t>(p[1]) << 8) |
           (static_cast<std::uint64_t>(p[2]) << 16) | (static_cast<std::uint64_t>(p[3]) << 24);
}

void PutLE32(unsigned char* p, std::uint64_t v) {
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
    p[2] = static_cast<unsigned char>((v >> 16) & 0xFF);
    p[3] = static_cast<unsigned char>((v >> 24) & 0xFF);
}

// The header of every member the writer makes, with `mtime` as its time stamp.
void PutHeader(unsigned char* p, std::uint64_t mtime) {
    const unsigned char header[kGzipHeaderSize] = {kGzipId1, kGzipId2, kDeflateMethod, 0, 0, 0, 0,
                                                   0,        0,        kOsByte};
    memcpy(p, header, sizeof header);
    PutLE32(p + 4, mtime);
}

// The trailer behind the deflate data: CRC-32 and length, little-endian.
void PutTrailer(unsigned char* p, uint32_t crc, std::uint64_t size) {
    PutLE32(p, crc);
    PutLE32(p + 4, size);
}

// The key new PCK data is scrambled with: any key makes valid data, as readers take it from
// the first byte.
unsigned char NewKey() {
    return static_cast<unsigned char>(clock() & 0xFF);
}

void Scramble(unsigned char key, const unsigned char* in, unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(in[i] ^ key);
}

// Where the deflate data of an unscrambled member of `m` bytes starts, past the optional
// fields its flags announce; false when they run into the trailer or a text has no NUL.
bool DeflateStart(const unsigned char* member, std::uint64_t m, std::uint64_t* start) {
    const std::uint64_t end = m - kGzipTrailerSize;
    const unsigned char flags = member[3];
    std::uint64_t p = kGzipHeaderSize;
    if (flags & kFlagExtra) {
        if (end - p < 2) return false;
        const std::uint64_t xlen = member[p] | (static_cast<std::uint64_t>(member[p + 1]) << 8);
        p += 2;
        if (end - p < xlen) return false;
        p += xlen;
    }
    for (unsigned char text : {kFlagName, kFlagComment}) {
        if (!(flags & text)) continue;
        const void* nul = p < end ? memchr(member + p, 0, end - p) : nullptr;
        if (!nul) return false;
        p = static_cast<std::uint64_t>(static_cast<const unsigned char*>(nul) - member) + 1;
    }
    if (flags & kFlagHeaderCrc) {
        if (end - p < 2) return false;
        p += 2;
    }
    *start = p;
    return true;
}

// Inflates an unscrambled gzip member of `m` bytes into a buffer of its ISIZE (never more
// than the deflate data can produce). The stream must end within that room.
zep::Bytes InflateMember(const unsigned char* member, std::uint64_t m) {
    if (m < kGzipHeaderSize + kGzipTrailerSize) return {};
    std::uint64_t start = 0;
    if (!DeflateStart(member, m, &start)) return {};
    const std::uint64_t end = m - kGzipTrailerSize;
    const std::uint64_t isize = GetLE32(member + end + 4);
    const std::uint64_t deflateLen = end - start;
    if (deflateLen > UINT_MAX) return {};

    const unsigned long long bound =
        static_cast<unsigned long long>(deflateLen) * kMaxInflateRatio + 64;
    const std::uint64_t room =
        static_cast<unsigned long long>(isize) < bound ? isize : static_cast<std::uint64_t>(bound);
    std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[room ? room : 1]);
    if (!out) return {};

    size_t produced = 0;
    if (!zep::InflateRaw(member + start, deflateLen, out.get(), room, &produced)) return {};
    return zep::Bytes::Own(std::move(out), produced);
}

// Hands an unpacked result out through the raw-pointer API.
unsigned char* HandOut(zep::Bytes plain, std::uint64_t* outSize) {
    if (outSize) *outSize = plain ? static_cast<std::uint64_t>(plain.size()) : 0;
    return plain.Release();
}

}  // namespace

bool IsDataPCK(const unsigned char* data, std::uint64_t size) {
    if (!data || size < 3) return false;
    const unsigned char key = data[0] ^ kKeyMask;
    return (data[1] ^ key) == kGzipId1 && (data[2] ^ key) == kGzipId2;
}

unsigned char* UnPCKData(unsigned char* data, std::uint64_t size, std::uint64_t* outSize) {
    if (outSize) *outSize = 0;
    if (!data || size == 0) return nullptr;
    const unsigned char key = data[0] ^ kKeyMask;
    for (std::uint64_t i = 0; i < size; ++i) data[i] ^= key;
    return HandOut(InflateMember(data + 1, size - 1), outSize);
}

namespace zep {

Bytes UnpackPck(const unsigned char* data, size_t size) {
    if (!data || size == 0) return {};
    std::vector<unsigned char> member;
    try {
        member.resize(size - 1);
    } catch (const std::bad_alloc&) {
        return {};
    }
    const unsigned char key = data[0] ^ kKeyMask;
    for (size_t i = 1; i < size; ++i) member[i - 1] = data[i] ^ key;
    return InflateMember(member.data(), static_cast<std::uint64_t>(member.size()));
}

}  // namespace zep

unsigned char* UnPCKFile(const char* path, std::uint64_t* outSize) {
    if (outSize) *outSize = 0;
    if (!path) return nullptr;
    zep::FileHandle file = zep::FileHandle::Open(path, "rb");
    if (!file) return nullptr;
    size_t size = 0;
    std::unique_ptr<unsigned char[]> data = zep::ReadRest(file.get(), &size);
    if (!data) return nullptr;
    return UnPCKData(data.get(), static_cast<std::uint64_t>(size), outSize);
}

unsigned char* CompressPCKData(unsigned char* data, std::uint64_t size, std::uint64_t* outSize,
                               std::uint64_t mtime) {
    if (outSize) *outSize = 0;
    if ((!data && size) || size > kMaxPCKInput) return nullptr;

    // 2n + 20 bytes hold header, trailer and the deflate stream of any n.
    const std::uint64_t capacity = 2 * size + 20;
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[capacity]);
    if (!work) return nullptr;
    unsigned char* buf = work.get();
    PutHeader(buf, mtime);

    size_t d = 0;
    if (!zep::DeflateRaw(data, size, kPckLevel, buf + kGzipHeaderSize, capacity - kGzipHeaderSize,
                         &d) ||
        d > capacity - kGzipHeaderSize - kGzipTrailerSize)
        return nullptr;
    PutTrailer(buf + kGzipHeaderSize + d, zep::Crc32(data, size), size);

    const std::uint64_t total = kGzipHeaderSize + d + kGzipTrailerSize;
    unsigned char* result = new (std::nothrow) unsigned char[total];
    if (!result) return nullptr;
    memcpy(result, buf, total);
    if (outSize) *outSize = total;
    return result;
}

unsigned char* PCKData(unsigned char* data, std::uint64_t size, std::uint64_t* outSize) {
    if (outSize) *outSize = 0;
    std::uint64_t memberSize = 0;
    std::unique_ptr<unsigned char[]> member(
        CompressPCKData(data, size, &memberSize, static_cast<std::uint64_t>(time(nullptr))));
    if (!member) return nullptr;

    const unsigned char key = NewKey();
    unsigned char* result = new (std::nothrow) unsigned char[memberSize + 1];
    if (!result) return nullptr;
    result[0] = static_cast<unsigned char>(key ^ kKeyMask);
    Scramble(key, member.get(), result + 1, memberSize);
    if (outSize) *outSize = memberSize + 1;
    return result;
}

namespace zep {

struct PckPacker::State {
    explicit State(Sink sink) : out(std::move(sink)) {}

    Sink out;
    const unsigned char key = NewKey();
    uint32_t crc = 0;
    unsigned long long size = 0;
    bool started = false;
    bool failed = false;
    RawDeflater deflater{kPckLevel,
                         [this](const unsigned char* data, size_t n) { return Emit(data, n); }};
    // Scrambled bytes on their way to `out`.
    unsigned char scrambled[1 << 16];

    // Scrambles member bytes and hands them on.
    bool Emit(const unsigned char* data, size_t n) {
        while (n > 0) {
            const size_t part = n < sizeof scrambled ? n : sizeof scrambled;
            Scramble(key, data, scrambled, part);
            if (!out(scrambled, part)) return false;
            data += part;
            n -= part;
        }
        return true;
    }

    // The key byte and the member's header, before the first deflate bytes.
    bool Start() {
        if (started) return true;
        started = true;
        unsigned char head[1 + kGzipHeaderSize];
        head[0] = static_cast<unsigned char>(key ^ kKeyMask);
        PutHeader(head + 1, static_cast<std::uint64_t>(time(nullptr)));
        return out(head, 1) && Emit(head + 1, kGzipHeaderSize);
    }
};

PckPacker::PckPacker(Sink out) : m_state(new (std::nothrow) State(std::move(out))) {}

PckPacker::~PckPacker() = default;

bool PckPacker::Add(const unsigned char* data, size_t n) {
    if (!m_state || m_state->failed) return false;
    State& s = *m_state;
    s.failed = n > kMaxPCKInput - s.size || !s.Start() || !s.deflater.Add(data, n);
    if (s.failed) return false;
    s.crc = Crc32(data, n, s.crc);
    s.size += n;
    return true;
}

bool PckPacker::Finish() {
    if (!m_state || m_state->failed) return false;
    State& s = *m_state;
    unsigned char trailer[kGzipTrailerSize];
    PutTrailer(trailer, s.crc, static_cast<std::uint64_t>(s.size));
    s.failed = !s.Start() || !s.deflater.Finish() || !s.Emit(trailer, sizeof trailer);
    return !s.failed;
}

}  // namespace zep
