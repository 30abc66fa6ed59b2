#include "IOUtil.h"

#include <fcntl.h>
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

// One zlib deflate state, set up once and reset for each block: setting up zlib's state
// (a few hundred KiB) for every small file costs more than compressing the file.
class Deflater {
  public:
    Deflater() { m_ok = deflateInit(&m_strm, Z_DEFAULT_COMPRESSION) == Z_OK; }
    ~Deflater() {
        if (m_ok) deflateEnd(&m_strm);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // The same zlib stream as compress() makes, into `capacity` bytes at `out`. False when
    // it does not fit or zlib fails.
    bool Compress(const unsigned char* data, size_t n, unsigned char* out, size_t capacity,
                  size_t* produced) {
        if (!m_ok || deflateReset(&m_strm) != Z_OK) return false;
        const size_t kMax = UINT_MAX;
        static const unsigned char kEmpty = 0;
        m_strm.next_in = const_cast<Bytef*>(n ? data : &kEmpty);
        m_strm.avail_in = 0;
        m_strm.next_out = out;
        m_strm.avail_out = 0;
        size_t inLeft = n, outLeft = capacity;
        int rc;
        do {
            if (m_strm.avail_out == 0) {
                m_strm.avail_out = static_cast<uInt>(outLeft > kMax ? kMax : outLeft);
                outLeft -= m_strm.avail_out;
            }
            if (m_strm.avail_in == 0) {
                m_strm.avail_in = static_cast<uInt>(inLeft > kMax ? kMax : inLeft);
                inLeft -= m_strm.avail_in;
            }
            rc = deflate(&m_strm, inLeft ? Z_NO_FLUSH : Z_FINISH);
        } while (rc == Z_OK);
        *produced = static_cast<size_t>(m_strm.total_out);
        return rc == Z_STREAM_END;
    }

  private:
    z_stream m_strm{};
    bool m_ok = false;
};

}  // namespace

bool CompressWithCapacity(const unsigned char* data, size_t n, std::vector<unsigned char>* out) {
    out->clear();
    size_t capacity = ZlibCapacity(n);
    std::vector<unsigned char> buffer;
    try {
        buffer.resize(capacity);
    } catch (const std::bad_alloc&) {
        return false;
    }
    thread_local Deflater deflater;
    size_t produced = 0;
    if (!deflater.Compress(data, n, buffer.data(), capacity, &produced)) return false;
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
    uLongf got = room;
    static const unsigned char kEmpty = 0;
    if (uncompress(buffer.get(), &got, n ? data : &kEmpty, n) != Z_OK) return false;
    *produced = got;
    *out = std::move(buffer);
    return true;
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
