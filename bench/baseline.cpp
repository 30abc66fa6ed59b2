// zepbench_baseline: the unavoidable work of each measured operation, done directly with
// zlib and liblzma in one process, as the yardstick for the package library.
//
//   zepbench_baseline convert OLD OUT      read OLD, decode its LZMA-alone stream, compress
//                                          each carried file once with zlib's compress and
//                                          write the blocks to OUT (ranges from OLD.manifest)
//   zepbench_baseline decode OLD           read OLD and decode its LZMA-alone stream: the
//                                          floor of any conversion
//   zepbench_baseline extract PKG DIR      read the data blocks of the new-format package
//                                          PKG one at a time, inflate them and write each
//                                          file below DIR (blocks from PKG.manifest)
//   zepbench_baseline copy SRC OFFSET DST  copy the bytes of SRC from OFFSET on to DST with
//                                          plain reads and writes

#include <lzma.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "benchutil.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

int Fail(const char* what) {
    fprintf(stderr, "zepbench_baseline: %s\n", what);
    return 1;
}

// Reads OLD and decodes its whole stream in one call into a buffer of the decoded size.
std::unique_ptr<uint8_t[]> Decode(const std::string& in, const bench::OldManifest& m) {
    std::string packed;
    if (!bench::ReadWholeFile(in, &packed)) return nullptr;
    std::unique_ptr<uint8_t[]> text(new uint8_t[m.decodedSize + 1]);
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) return nullptr;
    strm.next_in = reinterpret_cast<const uint8_t*>(packed.data());
    strm.avail_in = packed.size();
    strm.next_out = text.get();
    strm.avail_out = m.decodedSize + 1;
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    uint64_t decoded = strm.total_out;
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END || decoded != m.decodedSize) return nullptr;
    return text;
}

int DecodeOnly(const std::string& in) {
    bench::OldManifest m;
    if (!bench::ReadOldManifest(in + ".manifest", &m)) return Fail("cannot read the manifest");
    return Decode(in, m) ? 0 : Fail("lzma decode");
}

int Convert(const std::string& in, const std::string& out) {
    bench::OldManifest m;
    if (!bench::ReadOldManifest(in + ".manifest", &m)) return Fail("cannot read the manifest");
    std::unique_ptr<uint8_t[]> text = Decode(in, m);
    if (!text) return Fail("lzma decode");

    File output(fopen(out.c_str(), "wb"));
    if (!output) return Fail("cannot open the output");
    std::vector<Bytef> block;
    for (const auto& r : m.carried) {
        uLongf size = compressBound(r.length);
        if (block.size() < size) block.resize(size);
        if (compress(block.data(), &size, text.get() + r.offset, r.length) != Z_OK)
            return Fail("compress");
        // Data that does not shrink is kept as it is.
        const void* bytes = size < r.length ? block.data() : text.get() + r.offset;
        size_t n = size < r.length ? size : r.length;
        if (fwrite(bytes, 1, n, output.get()) != n) return Fail("write");
    }
    if (fclose(output.release()) != 0) return Fail("close");
    return 0;
}

int Extract(const std::string& pkg, const std::string& dir) {
    bench::NewManifest m;
    if (!bench::ReadNewManifest(pkg + ".manifest", &m)) return Fail("cannot read the manifest");
    File in(fopen(pkg.c_str(), "rb"));
    if (!in || fseeko(in.get(), static_cast<off_t>(m.firstBlock), SEEK_SET) != 0)
        return Fail("cannot open the package");
    std::vector<Bytef> stored, plain;
    for (const auto& b : m.blocks) {
        // Every block is read and inflated on its own: memory follows the largest entry.
        stored.resize(b.stored + 4);
        if (fread(stored.data(), 1, stored.size(), in.get()) != stored.size()) return Fail("read");
        const Bytef* bytes = stored.data() + 4;
        size_t n = b.stored;
        if (b.compression == 1) {
            plain.resize(b.plain);
            uLongf got = b.plain;
            if (uncompress(plain.data(), &got, bytes, b.stored) != Z_OK || got != b.plain)
                return Fail("inflate");
            bytes = plain.data();
            n = got;
        }
        std::string path = dir + "/" + b.path;
        if (!bench::MakeDirs(path.substr(0, path.rfind('/')))) return Fail("mkdir");
        File out(fopen(path.c_str(), "wb"));
        if (!out || fwrite(bytes, 1, n, out.get()) != n || fclose(out.release()) != 0)
            return Fail("write");
    }
    return 0;
}

int Copy(const std::string& src, long long offset, const std::string& dst) {
    File in(fopen(src.c_str(), "rb"));
    File out(fopen(dst.c_str(), "wb"));
    if (!in || !out || fseeko(in.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
        return Fail("cannot open");
    std::vector<char> buffer(1 << 20);
    size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), in.get())) > 0)
        if (fwrite(buffer.data(), 1, got, out.get()) != got) return Fail("write");
    if (ferror(in.get()) || fclose(out.release()) != 0) return Fail("copy");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string kind = argc > 1 ? argv[1] : "";
    if (kind == "convert" && argc == 4) return Convert(argv[2], argv[3]);
    if (kind == "decode" && argc == 3) return DecodeOnly(argv[2]);
    if (kind == "extract" && argc == 4) return Extract(argv[2], argv[3]);
    if (kind == "copy" && argc == 5) return Copy(argv[2], atoll(argv[3]), argv[4]);
    fputs(
        "usage: zepbench_baseline convert OLD OUT | decode OLD | extract PKG DIR | copy SRC "
        "OFFSET DST\n",
        stderr);
    return 2;
}
