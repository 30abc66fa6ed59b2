// Streams, memory and time on POSIX systems: the C library has them all.

#include <sys/mman.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "IOUtil.h"
#include "PlatformStreams.h"

namespace zep::platform {

// Maps the platform calls onto the C library and builds a read-only FILE over part of another.
// OpenRange takes the base stream's current position as the range's start; stdio then calls
// RangeRead and RangeSeek as the view is used, and RangeClose when it closes. Each view keeps its
// own position but moves the base's, so the base must stay open while the view is read. The
// assertion keeps casts between off_t and std::int64_t lossless.
static_assert(sizeof(off_t) == sizeof(std::int64_t), "stream positions must be 64-bit");

std::int64_t Tell(FILE* stream) {
    return ftello(stream);
}

bool Seek(FILE* stream, std::int64_t offset, int whence) {
    return fseeko(stream, static_cast<off_t>(offset), whence) == 0;
}

FILE* OpenUnnamedTemporary() {
    return tmpfile();
}

FILE* OpenMemoryReader(const void* data, size_t n) {
    return fmemopen(const_cast<void*>(data), n, "rb");
}

MemoryWriter::MemoryWriter() : m_stream(open_memstream(&m_text, &m_size)) {}

MemoryWriter::~MemoryWriter() {
    // Closing comes first because fclose may still update m_text; the buffer then belongs to the
    // caller to free.
    if (m_stream) fclose(m_stream);
    free(m_text);
}

bool MemoryWriter::Contents(std::string* bytes) {
    if (!m_stream || fflush(m_stream) != 0) return false;
    // The flush above brought m_text and m_size up to date; the explicit size keeps embedded zero
    // bytes.
    bytes->assign(m_text ? m_text : "", m_size);
    return true;
}

bool LocalTime(std::time_t t, std::tm* out) {
    return localtime_r(&t, out) != nullptr;
}

void AdviseHugePages(void* data, size_t size) {
    // Only the 2 MiB-aligned interior can be backed by huge pages.
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    // Start rounds up, end rounds down: 5 MiB at 0x300000 gives 0x400000 to 0x800000.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace zep::platform

namespace zep {
namespace {

// OpenRange is a FILE stream with callbacks of its own (fopencookie).

struct Range {
    FILE* base;
    std::int64_t start;
    std::int64_t length;
    // Relative to start; a seek may leave it beyond length, where reads report the end.
    std::int64_t pos;
};

ssize_t RangeRead(void* cookie, char* buf, size_t size) {
    auto* r = static_cast<Range*>(cookie);
    if (r->pos >= r->length) return 0;
    // With length 100 and pos 90, a request for 4096 bytes is cut to 10.
    size_t n = static_cast<size_t>(r->length - r->pos);
    if (size < n) n = size;
    if (!platform::Seek(r->base, r->start + r->pos, SEEK_SET)) return -1;
    size_t got = fread(buf, 1, n, r->base);
    if (got == 0 && ferror(r->base)) return -1;
    r->pos += static_cast<std::int64_t>(got);
    return static_cast<ssize_t>(got);
}

int RangeSeek(void* cookie, off64_t* offset, int whence) {
    auto* r = static_cast<Range*>(cookie);
    off64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r->pos : r->length;
    off64_t to;
    // Rejects overflow and positions before the range; SEEK_END with -10 on length 100 gives 90.
    if (__builtin_add_overflow(from, *offset, &to) || to < 0) return -1;
    r->pos = static_cast<std::int64_t>(to);
    *offset = to;
    return 0;
}

int RangeClose(void* cookie) {
    delete static_cast<Range*>(cookie);
    return 0;
}

}  // namespace

// The view reads `base` in place, seeking it before every read; nothing is copied.
FILE* OpenRange(FILE* base, long long length) {
    if (!base || length < 0) return nullptr;
    const std::int64_t start = platform::Tell(base);
    if (start < 0) return nullptr;
    auto* range = new (std::nothrow) Range{base, start, static_cast<std::int64_t>(length), 0};
    if (!range) return nullptr;
    cookie_io_functions_t io{RangeRead, nullptr, RangeSeek, RangeClose};
    FILE* view = fopencookie(range, "rb", io);
    // Without a view RangeClose never runs, so the cookie is freed here.
    if (!view) delete range;
    return view;
}

}  // namespace zep
