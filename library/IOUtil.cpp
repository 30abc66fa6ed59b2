#include "IOUtil.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "TextUtil.h"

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

uint32_t Crc32(const unsigned char* data, size_t n) {
    return libdeflate_crc32(0, n ? data : nullptr, n);
}

void PutBE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t GetBE32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool WriteBE32(FILE* stream, uint32_t v) {
    unsigned char b[4];
    PutBE32(b, v);
    return WriteAll(stream, b, 4);
}

bool ReadBE32(FILE* stream, uint32_t* v) {
    unsigned char b[4];
    if (!ReadInto(stream, b, 4)) return false;
    *v = GetBE32(b);
    return true;
}

long long BytesLeft(FILE* stream) {
    off_t pos = ftello(stream);
    if (pos < 0) return -1;
    struct stat st;
    if (fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode)) {
        return st.st_size > pos ? static_cast<long long>(st.st_size - pos) : 0;
    }
    // Not a regular file: measure by seeking.
    if (fseeko(stream, 0, SEEK_END) != 0) return -1;
    off_t end = ftello(stream);
    if (fseeko(stream, pos, SEEK_SET) != 0 || end < 0) return -1;
    return end > pos ? static_cast<long long>(end - pos) : 0;
}

bool ReadInto(FILE* stream, unsigned char* dst, size_t n) {
    if (n == 0) return true;
    return fread(dst, 1, n, stream) == n;
}

std::unique_ptr<unsigned char[]> ReadExact(FILE* stream, size_t n) {
    long long left = BytesLeft(stream);
    if (left < 0 || static_cast<unsigned long long>(left) < n) return nullptr;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[n ? n : 1]);
    if (!buffer || !ReadInto(stream, buffer.get(), n)) return nullptr;
    return buffer;
}

std::unique_ptr<unsigned char[]> ReadRest(FILE* stream, size_t* size) {
    *size = 0;
    const long long left = BytesLeft(stream);
    if (left < 0 || static_cast<unsigned long long>(left) > SIZE_MAX) return nullptr;
    std::unique_ptr<unsigned char[]> data = ReadExact(stream, static_cast<size_t>(left));
    if (data) *size = static_cast<size_t>(left);
    return data;
}

bool SkipExact(FILE* stream, long long n) {
    if (n < 0) return false;
    long long left = BytesLeft(stream);
    if (left < 0 || left < n) return false;
    return fseeko(stream, static_cast<off_t>(n), SEEK_CUR) == 0;
}

namespace {

struct Range {
    FILE* base;
    off_t start;
    off_t length;
    off_t pos;
};

ssize_t RangeRead(void* cookie, char* buf, size_t size) {
    auto* r = static_cast<Range*>(cookie);
    if (r->pos >= r->length) return 0;
    size_t n = static_cast<size_t>(r->length - r->pos);
    if (size < n) n = size;
    if (fseeko(r->base, r->start + r->pos, SEEK_SET) != 0) return -1;
    size_t got = fread(buf, 1, n, r->base);
    if (got == 0 && ferror(r->base)) return -1;
    r->pos += static_cast<off_t>(got);
    return static_cast<ssize_t>(got);
}

int RangeSeek(void* cookie, off64_t* offset, int whence) {
    auto* r = static_cast<Range*>(cookie);
    off64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r->pos : r->length;
    off64_t to;
    if (__builtin_add_overflow(from, *offset, &to) || to < 0) return -1;
    r->pos = static_cast<off_t>(to);
    *offset = to;
    return 0;
}

int RangeClose(void* cookie) {
    delete static_cast<Range*>(cookie);
    return 0;
}

}  // namespace

FILE* OpenRange(FILE* base, long long length) {
    if (!base || length < 0) return nullptr;
    const off_t start = ftello(base);
    if (start < 0) return nullptr;
    auto* range = new (std::nothrow) Range{base, start, static_cast<off_t>(length), 0};
    if (!range) return nullptr;
    cookie_io_functions_t io{RangeRead, nullptr, RangeSeek, RangeClose};
    FILE* view = fopencookie(range, "rb", io);
    if (!view) delete range;
    return view;
}

bool WriteAll(FILE* stream, const void* data, size_t n) {
    if (n != 0 && fwrite(data, 1, n, stream) != n) return false;
    return !ferror(stream);
}

bool IsSafeRelativePath(const String& name) {
    const std::string path = ToForwardSlashes<std::string>(name);
    if (!path.empty() && path[0] == '/') return false;
    // A drive letter ("C:") makes a path absolute on the systems packages come from.
    if (path.size() >= 2 && path[1] == ':') return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

bool IsSafeTarget(const String& relative) {
    const size_t sep = relative.find("::");
    if (sep == std::string::npos) return !relative.empty() && IsSafeRelativePath(relative);
    const String archive = relative.substr(0, sep);
    const String inner = relative.substr(sep + 2);
    return !archive.empty() && !inner.empty() && IsSafeRelativePath(archive) &&
           IsSafeRelativePath(inner);
}

bool SafeJoin(const String& dir, const String& name, String* out) {
    if (!IsSafeRelativePath(name)) return false;
    String joined = ToForwardSlashes(dir);
    const std::string rel = ToForwardSlashes<std::string>(name);
    if (!joined.empty() && !rel.empty() && joined.back() != '/') joined += "/";
    joined += rel.c_str();
    *out = joined;
    return true;
}

bool MakeDirectories(const std::string& path) {
    if (path.empty()) return true;
    const std::string clean = ToForwardSlashes(path);
    std::string sofar = clean[0] == '/' ? "/" : "";
    size_t pos = 0;
    while (pos < clean.size()) {
        size_t end = clean.find('/', pos);
        if (end == std::string::npos) end = clean.size();
        if (end > pos) {
            if (!sofar.empty() && sofar.back() != '/') sofar += '/';
            sofar.append(clean, pos, end - pos);
            if (mkdir(sofar.c_str(), 0755) != 0) {
                // Already there is fine when it is a folder; anything else is a failure.
                struct stat info;
                if (stat(sofar.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
            }
        }
        pos = end + 1;
    }
    return true;
}

AtomicFileWriter::~AtomicFileWriter() {
    Discard();
}

FILE* AtomicFileWriter::Open(const String& path) {
    Discard();
    m_target = ToForwardSlashes<std::string>(path);
    struct stat info;
    if (stat(m_target.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        m_stream = fopen(m_target.c_str(), "wb");
        return m_stream;
    }
    std::string dir;
    size_t slash = m_target.rfind('/');
    if (slash != std::string::npos) dir = m_target.substr(0, slash + 1);
    // The temporary is created with 0666 so that the umask gives it the permissions an
    // ordinary "wb" open would; a name already taken is tried again with another suffix.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[48];
        snprintf(suffix, sizeof suffix, ".zeptmp-%ld-%u-%lx", static_cast<long>(getpid()),
                 counter.fetch_add(1), static_cast<unsigned long>(random()));
        std::string name = dir + suffix;
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        m_stream = fdopen(fd, "wb");
        if (!m_stream) {
            close(fd);
            unlink(name.c_str());
            return nullptr;
        }
        m_temp = name;
        return m_stream;
    }
    return nullptr;
}

bool AtomicFileWriter::Commit() {
    if (!m_stream) return false;
    bool ok = fflush(m_stream) == 0 && !ferror(m_stream);
    ok = (fclose(m_stream) == 0) && ok;
    m_stream = nullptr;
    if (m_temp.empty()) return ok;  // written in place
    if (ok) ok = rename(m_temp.c_str(), m_target.c_str()) == 0;
    if (!ok) unlink(m_temp.c_str());
    m_temp.clear();
    return ok;
}

void AtomicFileWriter::Discard() {
    if (m_stream) {
        fclose(m_stream);
        m_stream = nullptr;
    }
    if (!m_temp.empty()) {
        unlink(m_temp.c_str());
        m_temp.clear();
    }
}

Status WriteWholeFile(const String& path, const void* data, size_t n) {
    AtomicFileWriter writer;
    FILE* stream = writer.Open(path);
    if (!stream) return Status::IOError(path + ": cannot create a file in its folder");
    if (!WriteAll(stream, data, n) || !writer.Commit())
        return Status::IOError(path + ": cannot be written");
    return Status::OK();
}

}  // namespace zep
