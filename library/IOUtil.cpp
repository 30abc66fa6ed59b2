#include "IOUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <signal.h>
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

Status InflateStream(FILE* in, long long inBytes, FILE* out, uint64_t maxOut, uint64_t* produced) {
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
        if (out && got && !WriteAll(out, output.get(), got))
            return Status::IOError("cannot be written");
        *produced += got;
    }
    return Status::OK();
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

bool WriteAllAt(int fd, const void* data, size_t n, long long at) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const ssize_t put = pwrite(fd, p, n, static_cast<off_t>(at));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
        at += put;
    }
    return true;
}

bool CopyToFdAt(FILE* in, int fd, long long at, long long* copied) {
    constexpr size_t kPiece = 500000;
    *copied = 0;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kPiece]);
    if (!buffer) return false;
    for (;;) {
        const size_t got = fread(buffer.get(), 1, kPiece, in);
        if (got > 0 && !WriteAllAt(fd, buffer.get(), got, at + *copied)) return false;
        *copied += static_cast<long long>(got);
        if (got < kPiece) return !ferror(in);
    }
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

void UniqueFd::Reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
}

namespace {

constexpr char kTempPrefix[] = ".zeptmp-";

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the opened folder `dir` is `base` or lies below it: walks up by ".." until it
// meets `base` or the root. Works on what was opened, never on a path looked up again.
bool FolderIsInside(int dir, const struct stat& base) {
    struct stat here;
    if (fstat(dir, &here) != 0) return false;
    UniqueFd current;
    for (int depth = 0; depth < 4096; ++depth) {
        if (SameFile(here, base)) return true;
        UniqueFd up(
            openat(current ? current.get() : dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat parent;
        if (!up || fstat(up.get(), &parent) != 0) return false;
        if (SameFile(parent, here)) return false;  // the root: base was not on the way
        current = std::move(up);
        here = parent;
    }
    return false;
}

// Opens the folder `name` inside the open folder `parent`, making it when missing and
// `make` is set.
// A symbolic link gives errno ELOOP or ENOTDIR and -1, and is left to the caller.
int OpenChildFolder(int parent, const std::string& name, bool make) {
    if (make && mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool IsLinkIn(int parent, const std::string& name) {
    struct stat info;
    return fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

Status OpenFolderBeneath(const std::string& base, const std::string& relative, bool followLinks,
                         UniqueFd* out, bool make) {
    out->Reset();
    const std::string root = base.empty() ? "." : ToForwardSlashes(base);
    if (make && !MakeDirectories(root))
        return Status::IOError(root + ": the folder cannot be made");
    UniqueFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat rootInfo;
    if (!dir || fstat(dir.get(), &rootInfo) != 0)
        return Status::IOError(root + ": the folder cannot be opened");
    const std::string rel = ToForwardSlashes(relative);
    std::string sofar = root;
    size_t pos = 0;
    while (pos < rel.size()) {
        size_t end = rel.find('/', pos);
        if (end == std::string::npos) end = rel.size();
        const std::string name = rel.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") return Status::InvalidArgument(relative + ": leads outside " + root);
        sofar += (sofar.back() == '/' ? "" : "/") + name;
        UniqueFd child(OpenChildFolder(dir.get(), name, make));
        if (!child) {
            if (!IsLinkIn(dir.get(), name))
                return Status::IOError(sofar + ": the folder cannot be made");
            // A link: opened through, then judged by where it really led.
            child.Reset(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!child) return Status::IOError(sofar + ": the symbolic link leads to no folder");
            if (!followLinks && !FolderIsInside(child.get(), rootInfo))
                return Status::InvalidArgument(sofar +
                                               ": refusing to follow the symbolic link "
                                               "that leads outside " +
                                               root);
        }
        dir = std::move(child);
    }
    *out = std::move(dir);
    return Status::OK();
}

void RemoveStaleTemporaries(int folder) {
    UniqueFd listing(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;
    DIR* dir = fdopendir(listing.get());
    if (!dir) return;
    listing.Release();  // the DIR owns it now
    const size_t prefix = sizeof kTempPrefix - 1;
    while (struct dirent* entry = readdir(dir)) {
        if (strncmp(entry->d_name, kTempPrefix, prefix) != 0) continue;
        char* end = nullptr;
        const long pid = strtol(entry->d_name + prefix, &end, 10);
        if (pid <= 0 || !end || *end != '-' || pid == static_cast<long>(getpid())) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

namespace {

// Clears stale temporaries from a folder once per thread and folder in a row, so that
// writing many files into one folder lists it once.
void SweepOnce(int folder) {
    thread_local dev_t lastDev = 0;
    thread_local ino_t lastIno = 0;
    struct stat info;
    if (fstat(folder, &info) != 0) return;
    if (info.st_dev == lastDev && info.st_ino == lastIno) return;
    lastDev = info.st_dev;
    lastIno = info.st_ino;
    RemoveStaleTemporaries(folder);
}

}  // namespace

AtomicFileWriter::~AtomicFileWriter() {
    Discard();
}

FILE* AtomicFileWriter::Open(const String& path) {
    Discard();
    const std::string target = ToForwardSlashes<std::string>(path);
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty()) return nullptr;
    UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return nullptr;
    return OpenIn(std::move(folder), name);
}

Status AtomicFileWriter::OpenBeneath(const String& base, const String& relative, bool followLinks,
                                     bool makeFolders) {
    Discard();
    const std::string rel = ToForwardSlashes<std::string>(relative);
    if (rel.empty() || !IsSafeRelativePath(rel))
        return Status::InvalidArgument(relative + ": the name leads outside " + base);
    const size_t slash = rel.rfind('/');
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (name.empty() || name == ".") return Status::InvalidArgument(relative + ": names no file");
    UniqueFd folder;
    if (Status opened =
            OpenFolderBeneath(base, slash == std::string::npos ? "" : rel.substr(0, slash),
                              followLinks, &folder, makeFolders);
        !opened.ok())
        return opened;
    String shown = base;
    if (!shown.empty() && shown.back() != '/') shown += "/";
    shown += rel.c_str();
    if (!OpenIn(std::move(folder), name))
        return Status::IOError(shown + ": cannot create a file in its folder");
    return Status::OK();
}

FILE* AtomicFileWriter::OpenIn(UniqueFd folder, const std::string& name) {
    m_folder = std::move(folder);
    m_name = name;
    struct stat info;
    if (fstatat(m_folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) {
        // Opened without following a link; should a regular file have taken the device's
        // place meanwhile, it goes the ordinary way below.
        UniqueFd fd(openat(m_folder.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened;
        if (fd && fstat(fd.get(), &opened) == 0 && !S_ISREG(opened.st_mode)) {
            m_stream = fdopen(fd.get(), "wb");
            if (m_stream) fd.Release();
            return m_stream;
        }
    }
    SweepOnce(m_folder.get());
    // The temporary is created with 0666 so that the umask gives it the permissions an
    // ordinary "wb" open would; a name already taken is tried again with another suffix.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char temp[64];
        snprintf(temp, sizeof temp, "%s%ld-%u-%lx", kTempPrefix, static_cast<long>(getpid()),
                 counter.fetch_add(1), static_cast<unsigned long>(random()));
        int fd = openat(m_folder.get(), temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        m_stream = fdopen(fd, "wb");
        if (!m_stream) {
            close(fd);
            unlinkat(m_folder.get(), temp, 0);
            return nullptr;
        }
        m_temp = temp;
        return m_stream;
    }
    return nullptr;
}

bool AtomicFileWriter::Commit() {
    if (!m_stream) return false;
    bool ok = fflush(m_stream) == 0 && !ferror(m_stream);
    // The bytes reach the disk before the name points at them: a crash right after the
    // rename must not leave an empty file under the final name.
    if (ok && !m_temp.empty()) ok = fsync(fileno(m_stream)) == 0;
    ok = (fclose(m_stream) == 0) && ok;
    m_stream = nullptr;
    if (m_temp.empty()) return ok;  // written in place
    if (ok) ok = renameat(m_folder.get(), m_temp.c_str(), m_folder.get(), m_name.c_str()) == 0;
    if (!ok) unlinkat(m_folder.get(), m_temp.c_str(), 0);
    m_temp.clear();
    return ok;
}

void AtomicFileWriter::Discard() {
    if (m_stream) {
        fclose(m_stream);
        m_stream = nullptr;
    }
    if (!m_temp.empty()) {
        unlinkat(m_folder.get(), m_temp.c_str(), 0);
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

Status WriteWholeFileBeneath(const String& base, const String& relative, const void* data, size_t n,
                             bool followLinks, bool makeFolders) {
    AtomicFileWriter writer;
    if (Status opened = writer.OpenBeneath(base, relative, followLinks, makeFolders); !opened.ok())
        return opened;
    String path = base;
    if (!path.empty() && path.back() != '/') path += "/";
    path += ToForwardSlashes<std::string>(relative).c_str();
    if (!WriteAll(writer.Stream(), data, n) || !writer.Commit())
        return Status::IOError(path + ": cannot be written");
    return Status::OK();
}

}  // namespace zep
