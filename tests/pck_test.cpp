// PCK data (scrambled gzip members) and script versions read from memory, disk and PCK.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CatFile.h"
#include "File.h"
#include "child_process.h"
#include "test_util.h"

namespace {

using zeptest::B;
using zeptest::Bytes;
using zeptest::RunChild;
using zeptest::RunResult;
using zeptest::TempDir;
using zeptest::WriteBytes;

// Checks the PCK format and script version reading by feeding hand-built, library-packed and
// gzip-made data to the code under test. The helpers work in layers: deflated text is wrapped into
// a gzip member, and the member is scrambled into PCK bytes, so a test can damage one layer and
// leave the others intact. Packed output goes the other way, through unscrambling to the real gzip
// program and through the library's own unpacker, and must give back the same text. The last tests
// read versions from memory, disk and PCK data and then compare entries by version and creation
// time. Tests that need files write them to a temporary folder of their own.
std::string S(const unsigned char* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Negative window bits make zlib emit bare deflate data with no header or trailer, since Member
// adds the gzip framing itself.
Bytes RawDeflate(const std::string& text) {
    z_stream z;
    memset(&z, 0, sizeof(z));
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // The bound depends on the parameters set by deflateInit2, so it is asked for afterwards. With
    // that much room a single Z_FINISH call can end the stream; a smaller buffer would need a
    // loop.
    Bytes out(deflateBound(&z, text.size()) + 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Appends the low byte first, the order the gzip trailer uses: 0x01020304 becomes 04 03 02 01.
void PutLE32(Bytes* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A gzip member with the given flag byte and optional-field bytes placed after the
// 10-byte header.
Bytes Member(unsigned char flags, const Bytes& fields, const Bytes& deflated, uint32_t crc,
             uint32_t isize) {
    // The time bytes 1, 2, 3, 4 are arbitrary. Neither crc nor isize is compared with the deflate
    // data here, so callers can build members whose trailer lies.
    Bytes m = {0x1F, 0x8B, 8, flags, 1, 2, 3, 4, 0, 3};
    m.insert(m.end(), fields.begin(), fields.end());
    m.insert(m.end(), deflated.begin(), deflated.end());
    PutLE32(&m, crc);
    PutLE32(&m, isize);
    return m;
}

// Builds a member whose trailer is true to the text. The caller must pass fields that match the
// flags, in gzip order, because nothing here checks them.
Bytes MemberOf(const std::string& text, unsigned char flags = 0, const Bytes& fields = {}) {
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    return Member(flags, fields, RawDeflate(text), crc, static_cast<uint32_t>(text.size()));
}

// The first byte carries the key, masked with 200, and the member follows with each byte XORed
// with the key. Key 0x5A gives a first byte of 0x92; key 0 gives 200 and leaves the member
// readable as it is.
Bytes Scramble(const Bytes& member, unsigned char key) {
    Bytes out;
    out.push_back(key ^ 200);
    for (unsigned char c : member) out.push_back(c ^ key);
    return out;
}

// Undoes Scramble: XOR with 200 recovers the key, and the same XOR restores the member. An empty
// input makes at() throw instead of reading out of range.
Bytes Unscramble(const Bytes& pck) {
    const unsigned char key = pck.at(0) ^ 200;
    Bytes member;
    for (size_t i = 1; i < pck.size(); ++i) member.push_back(pck[i] ^ key);
    return member;
}

// Keeps failure apart from a successful unpack of empty text, which both leave data empty.
struct Unpacked {
    bool ok = false;
    std::string data;
};

Unpacked Unpack(Bytes pck) {  // by value: UnPCKData works in place
    // Starts at a nonzero value so that the zero expected after a failure must have been written
    // by the call.
    std::uint64_t size = 12345;
    std::unique_ptr<unsigned char[]> out(UnPCKData(pck.data(), pck.size(), &size));
    Unpacked r;
    r.ok = out != nullptr;
    if (out)
        r.data = S(out.get(), size);
    else
        EXPECT_EQ(size, 0u);
    return r;
}

// Copies the packed buffer into a vector, and the unique_ptr frees the original with delete[]. A
// null result is reported here and returned as an empty vector, so callers never touch the null
// pointer.
Bytes Pack(const std::string& text) {
    std::uint64_t size = 0;
    std::unique_ptr<unsigned char[]> out(PCKData(
        reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), text.size(), &size));
    EXPECT_NE(out, nullptr);
    return out ? Bytes(out.get(), out.get() + size) : Bytes();
}

// Runs `fn` apart from the test with its address space capped at 512 MiB more than it
// holds, so an attempt to allocate gigabytes fails there instead of passing silently.
bool WithMemoryCap(const std::function<bool()>& fn) {
    // Only the bool comes back to the test, so fn should fold what it checks into its return
    // value. The braces make 512 a size_t before the shift to 536870912 bytes.
    return zeptest::RunIsolated(fn, size_t{512} << 20) == 0;
}

// Version 12 stands on a line of its own, which the version tests below rely on. The text is 385
// bytes, 300 of them the repeated tail.
const std::string kText =
    "<?xml version=\"1.0\"?>\n<script>\n  <name>test</name>\n  <version>12</version>\n</script>\n" +
    std::string(300, 'x');

// ---------------------------------------------------------------------------------------

TEST(PckRecognition, FirstThreeBytes) {
    EXPECT_FALSE(IsDataPCK(nullptr, 3));
    // Each first byte implies its own key. For 77 the key is 133 (0x85), so the next two bytes
    // must be 0x9A and 0x0E to decode to the gzip marks 0x1F 0x8B.
    for (int first : {0, 77, 200, 255}) {
        const unsigned char key = static_cast<unsigned char>(first ^ 200);
        unsigned char three[3] = {static_cast<unsigned char>(first),
                                  static_cast<unsigned char>(key ^ 0x1F),
                                  static_cast<unsigned char>(key ^ 0x8B)};
        EXPECT_TRUE(IsDataPCK(three, 3)) << first;
        // The two bytes present are right, but recognition needs all three.
        EXPECT_FALSE(IsDataPCK(three, 2)) << first;
        // Flipping one bit makes the third byte decode to 0x8A, which is no longer a gzip mark.
        three[2] ^= 1;
        EXPECT_FALSE(IsDataPCK(three, 3)) << first;
    }
}

// The same through the packer that works piece by piece, fed in uneven pieces.
Bytes PackInPieces(const std::string& text) {
    Bytes out;
    // The sink appends each chunk it is handed, and returning true reports that the write
    // succeeded.
    zep::PckPacker packer([&out](const unsigned char* data, size_t n) {
        out.insert(out.end(), data, data + n);
        return true;
    });
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // Piece sizes run 1, 4, 13, 40, 121 and so on. The step may carry the offset past the end, so
    // min clips the last piece: for kText the sixth starts at 179 and is cut from 364 to 206
    // bytes. Empty text skips the loop, and Finish alone must then produce a complete member.
    for (size_t at = 0, piece = 1; at < text.size(); at += piece, piece = piece * 3 + 1)
        EXPECT_TRUE(packer.Add(bytes + at, std::min(piece, text.size() - at)));
    EXPECT_TRUE(packer.Finish());
    return out;
}

// Both writers make the same member: header (but for the time), CRC-32 and length agree;
// only the deflate data may differ.
TEST(PckRoundTrip, WriterOutputReadByRealGzip) {
    TempDir dir;
    const std::string big = kText + std::string(100000, 'y');
    for (const std::string& text : {std::string(), kText, big}) {
        SCOPED_TRACE(text.size());
        Bytes whole;
        // The one-call writer has to go first, because its member is kept in whole as the
        // reference for the second pass.
        for (const bool inPieces : {false, true}) {
            SCOPED_TRACE(inPieces);
            // Taken before packing, so the member's time stamp must fall between this moment and
            // the check below.
            const time_t before = time(nullptr);
            const Bytes pck = inPieces ? PackInPieces(text) : Pack(text);
            // The smallest PCK is 21 bytes: 1 for the key, 10 of header, 2 for an empty deflate
            // stream and 8 of trailer.
            ASSERT_GE(pck.size(), 21u);
            EXPECT_TRUE(IsDataPCK(pck.data(), pck.size()));
            const Bytes member = Unscramble(pck);
            ASSERT_GE(member.size(), 10u);
            EXPECT_EQ(member[9], 11);  // OS byte
            // The top byte is widened to uint32_t first, since shifting it by 24 as an int could
            // reach the sign bit.
            const uint32_t mtime =
                member[4] | (member[5] << 8) | (member[6] << 16) | (uint32_t(member[7]) << 24);
            EXPECT_GE(mtime, static_cast<uint32_t>(before));
            EXPECT_LE(mtime, static_cast<uint32_t>(time(nullptr)));
            if (text.empty()) {
                EXPECT_EQ(pck.size(), 21u);
            }
            if (inPieces) {
                // Bytes 4 to 7 are left out of the comparison because they hold the time, which
                // may differ between the two passes.
                EXPECT_EQ(Bytes(member.begin(), member.begin() + 4),
                          Bytes(whole.begin(), whole.begin() + 4));
                EXPECT_EQ(Bytes(member.begin() + 8, member.begin() + 10),
                          Bytes(whole.begin() + 8, whole.begin() + 10));
                // The last eight bytes are the CRC-32 and the length, which depend on the text
                // alone and not on how it was deflated.
                EXPECT_EQ(Bytes(member.end() - 8, member.end()),
                          Bytes(whole.end() - 8, whole.end()));
            }
            whole = member;

            WriteBytes(dir / "m.gz", member);
            // gzip verifies the CRC and length itself, so a zero status also vouches for the
            // trailer.
            const RunResult gunzip = RunChild("gzip", {"-dc", dir / "m.gz"});
            ASSERT_EQ(gunzip.status, 0) << gunzip.err;
            EXPECT_EQ(gunzip.out, text);

            const Unpacked back = Unpack(pck);
            ASSERT_TRUE(back.ok);
            EXPECT_EQ(back.data, text);
        }
    }
}

TEST(PckRoundTrip, MemberWrittenByRealGzip) {
    TempDir dir;
    WriteBytes(dir / "script.xml", B(kText));
    // gzip keeps the file's name without its folder.
    const RunResult gzip = RunChild("gzip", {"-c", "-N", dir / "script.xml"});
    ASSERT_EQ(gzip.status, 0) << gzip.err;
    const Bytes member = B(gzip.out);
    ASSERT_GT(member.size(), 18u);
    // Makes sure the member really has an optional field, or the unpacker's skipping of the name
    // would go untested.
    ASSERT_TRUE(member[3] & 8);  // carries the file name
    // Key 0x00 leaves the member unscrambled, and 0xC8, which is 200, turns the first byte into
    // zero.
    for (unsigned char key : {0x00, 0x5A, 0xC8, 0xFF}) {
        const Unpacked r = Unpack(Scramble(member, key));
        ASSERT_TRUE(r.ok) << int(key);
        EXPECT_EQ(r.data, kText);
    }
}

TEST(PckUnpack, OptionalFieldsAndMalformedMembers) {
    const Bytes deflated = RawDeflate(kText);
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(kText.data()), static_cast<uInt>(kText.size())));
    const uint32_t size = static_cast<uint32_t>(kText.size());
    // A little-endian length of 4, followed by that many bytes.
    const Bytes extra = {4, 0, 'a', 'b', 'c', 'd'};
    // The fields in the order gzip lays them out: extra data, name with its NUL, comment with its
    // NUL, then two header CRC bytes. Those two are arbitrary and the case still expects success,
    // so they are skipped rather than verified.
    const Bytes all = {4, 0, 'a', 'b', 'c', 'd', 'n', 'a', 'm', 'e', 0, 'h', 'i', 0, 0xAA, 0xBB};
    Bytes badDeflate = deflated;
    badDeflate[0] = 0x07;  // final block of the reserved type

    // The unterminated name is paired with trailer bytes of 0x01, so no NUL turns up anywhere
    // after it. The unterminated comment does have zeros in its trailer, as 385 is stored as 81 01
    // 00 00, and these must not count as its end. A length above the real one is accepted, a lower
    // one is not. The header-only member has 17 bytes, one short of header plus trailer.
    struct Case {
        const char* what;
        Bytes member;
        bool ok;
    } cases[] = {
        {"plain", Member(0, {}, deflated, crc, size), true},
        {"FEXTRA", Member(4, extra, deflated, crc, size), true},
        {"FNAME", Member(8, B(std::string("x.xml") + '\0'), deflated, crc, size), true},
        {"FCOMMENT", Member(16, B(std::string("note") + '\0'), deflated, crc, size), true},
        {"FHCRC", Member(2, {1, 2}, deflated, crc, size), true},
        {"all fields", Member(4 | 8 | 16 | 2, all, deflated, crc, size), true},
        {"ISIZE larger", Member(0, {}, deflated, crc, size + 1000), true},
        {"ISIZE smaller", Member(0, {}, deflated, crc, size - 1), false},
        {"ISIZE zero", Member(0, {}, deflated, crc, 0), false},
        {"bad deflate", Member(0, {}, badDeflate, crc, size), false},
        {"no deflate", Member(0, {}, {}, crc, size), false},
        {"FEXTRA length passes trailer", Member(4, {0xFF, 0x7F}, deflated, crc, size), false},
        {"FEXTRA length cut", Member(4, {}, {}, 0, 0), false},
        {"FNAME without NUL",
         Member(8, B(std::string(deflated.size(), 'n')), {}, 0x01010101, 0x01010101), false},
        {"FCOMMENT without NUL", Member(16, B("comment"), {}, 0x01010101, size), false},
        {"FHCRC passes trailer", Member(2, {}, {}, 0, 0), false},
        {"header only", Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Unpacked r = Unpack(Scramble(c.member, 0x3C));
        EXPECT_EQ(r.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(r.data, kText);
        }
    }
    EXPECT_FALSE(Unpack({}).ok);
    std::uint64_t out = 7;
    EXPECT_EQ(UnPCKData(nullptr, 10, &out), nullptr);
    EXPECT_EQ(out, 0u);
}

TEST(PckUnpack, TruncatedAtEveryOffsetFails) {
    // The NULs are added as separate chars because a string literal converted to std::string would
    // stop at the first one. The name, comment and header CRC give the cuts below several field
    // boundaries to land on.
    const Bytes full = Scramble(
        MemberOf(kText, 8 | 16 | 2, B(std::string("n.xml") + '\0' + "c" + '\0' + "\x01\x02")),
        0x91);
    ASSERT_TRUE(Unpack(full).ok);
    // Stops one short of the full size, the only length that may succeed.
    for (size_t n = 0; n < full.size(); ++n) {
        Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
        cut.shrink_to_fit();  // the sanitizer then sees any read past the end
        EXPECT_FALSE(Unpack(cut).ok) << n;
    }
}

TEST(PckUnpack, LyingIsizeCostsNoMemory) {
    // A 30-byte member that claims 4 GiB: garbage deflate fails, a real (tiny) deflate
    // stream succeeds with its true count; neither allocates the claimed size.
    const Bytes tiny = RawDeflate("hi");
    // The CRC is given as 0 too, which is not that of "hi", yet the unpack is expected to succeed:
    // the result rests on the deflate stream ending properly.
    Bytes valid = Member(0, {}, tiny, 0, 0xFFFFFFFFu);
    // Zeros read as a stored block whose length and its complement disagree, while 0xFF bytes
    // announce the reserved block type, so the two junk members fail for different reasons.
    Bytes junk = Member(0, {}, Bytes(12, 0x00), 0, 0xFFFFFFFFu);
    Bytes junk2 = Member(0, {}, Bytes(12, 0xFF), 0, 0xFFFFFFFFu);
    EXPECT_EQ(junk.size(), 30u);
    EXPECT_TRUE(WithMemoryCap([&] {
        Unpacked a = Unpack(Scramble(valid, 0x10));
        return a.ok && a.data == "hi" && !Unpack(Scramble(junk, 0x10)).ok &&
               !Unpack(Scramble(junk2, 0x10)).ok;
    }));
    // A real highly compressible stream that keeps its promise still unpacks in full.
    const std::string zeros(20u << 20, '\0');
    EXPECT_TRUE(WithMemoryCap([&] {
        Unpacked z = Unpack(Scramble(MemberOf(zeros), 0x22));
        return z.ok && z.data == zeros;
    }));
}

TEST(PckFiles, FreeUnPckFile) {
    TempDir dir;
    WriteBytes(dir / "a.pck", Pack(kText));
    std::uint64_t size = 0;
    std::unique_ptr<unsigned char[]> out(UnPCKFile((dir / "a.pck").c_str(), &size));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(S(out.get(), size), kText);
    // size still holds the length from the successful call, so the zero checked next shows that a
    // failed open resets it.
    EXPECT_EQ(UnPCKFile((dir / "missing.pck").c_str(), &size), nullptr);
    EXPECT_EQ(size, 0u);
    // This file exists and can be read, but lacks the PCK marks, so the failure comes from its
    // content.
    WriteBytes(dir / "plain.pck", B(kText));
    EXPECT_EQ(UnPCKFile((dir / "plain.pck").c_str(), &size), nullptr);
}

TEST(PckEntry, MemoryDiskAndNoSource) {
    TempDir dir;
    const Bytes pck = Pack(kText);
    WriteBytes(dir / "s.pck", pck);
    {  // in memory
        CFile f;
        f.ReadFromData(reinterpret_cast<char*>(const_cast<unsigned char*>(pck.data())),
                       static_cast<std::int64_t>(pck.size()));
        EXPECT_TRUE(f.CheckPCK());
        std::uint64_t size = 0;
        // With a size pointer the call hands back a new buffer and leaves the entry alone. Without
        // arguments, as used further down, it replaces the entry's own data and returns the new
        // length.
        std::unique_ptr<unsigned char[]> out(f.UnPCKFile(&size));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(S(out.get(), size), kText);
        ASSERT_EQ(f.GetDataSize(),
                  static_cast<std::int64_t>(pck.size()));  // unchanged, still scrambled
        EXPECT_EQ(Bytes(f.GetData(), f.GetData() + f.GetDataSize()), pck);
        EXPECT_EQ(f.UnPCKFile(), kText.size());
        EXPECT_EQ(S(f.GetData(), static_cast<size_t>(f.GetDataSize())), kText);
        EXPECT_FALSE(f.CheckPCK());
        EXPECT_EQ(f.UnPCKFile(), 0u);  // not PCK any more: the entry is left without data
        EXPECT_EQ(f.GetData(), nullptr);
        EXPECT_EQ(f.GetDataSize(), 0);
    }
    {  // from disk
        CFile f(dir / "s.pck");
        EXPECT_TRUE(f.CheckPCK());
        EXPECT_EQ(f.UnPCKFile(), kText.size());
        EXPECT_EQ(S(f.GetData(), static_cast<size_t>(f.GetDataSize())), kText);
    }
    {  // a name from package data never reaches the disk
        CFile f;
        // s.pck does exist in this folder, so a lookup by folder and name would find it and make
        // the checks below fail.
        f.SetFullDir(dir / "");
        f.SetName("s.pck");
        EXPECT_FALSE(f.CheckPCK());
        std::uint64_t size = 5;
        EXPECT_EQ(f.UnPCKFile(&size), nullptr);
        EXPECT_EQ(size, 0u);
    }
}

// ---------------------------------------------------------------------------------------
// Script versions

TEST(ScriptVersion, FromData) {
    // A version counts only when its tag comes first on its line, after optional blanks, which is
    // why the first row gives 0. Tag case does not matter, the number needs no closing tag, and a
    // later version line replaces an earlier one, so 3 followed by 12 gives 12.
    struct Case {
        std::string text;
        int version;
    } cases[] = {
        {"<script><version>5</version>", 0},
        {"  <version>5</version>", 5},
        {"<Version>7", 7},
        {"<script>\n\t<version>3</version>\n  <version>12</version>\n", 12},
        {"<version", 0},
        {"<version>", 0},
        {"text <version>4</version>", 0},
        {"", 0},
        {"<a>\n<version>9<", 9},
        {"<a\n<version>9<", 0},  // a tag runs on to the next '>', across the line feed
    };
    for (const Case& c : cases) {
        Bytes exact = B(c.text);  // no terminator: the sanitizer catches any overread
        EXPECT_EQ(ReadScriptVersionFromData(exact.empty() ? nullptr : exact.data(),
                                            static_cast<std::int64_t>(exact.size())),
                  c.version)
            << c.text;
    }
    // The size bounds the scan even when the bytes go on.
    const std::string longer = "  <version>5</version>";
    // Two blanks and the nine characters of the tag make 11 bytes, so the digit lies just outside
    // the size; with 12 it is the last byte inside.
    EXPECT_EQ(ReadScriptVersionFromData(
                  reinterpret_cast<unsigned char*>(const_cast<char*>(longer.data())), 11),
              0);
    EXPECT_EQ(ReadScriptVersionFromData(
                  reinterpret_cast<unsigned char*>(const_cast<char*>(longer.data())), 12),
              5);

    // PCK data is unpacked first; the caller's bytes are left as they were.
    Bytes pck = Pack(kText);
    const Bytes before = pck;
    EXPECT_EQ(ReadScriptVersionFromData(pck.data(), static_cast<std::int64_t>(pck.size())), 12);
    EXPECT_EQ(pck, before);
    // Losing three trailer bytes makes the unpack fail, and the result is then 0 rather than a
    // version from partly unpacked text.
    pck.resize(pck.size() - 3);
    EXPECT_EQ(ReadScriptVersionFromData(pck.data(), static_cast<std::int64_t>(pck.size())), 0);
}

TEST(ScriptVersion, EntriesFromMemoryDiskAndPck) {
    TempDir dir;
    WriteBytes(dir / "good.xml",
               B("<?xml?>\n   <script name=\"x\">\n<script>\n  <version>8</version>\n</script>\n"));
    // Read from disk, a version line ahead of the script line is ignored, whereas the in-memory
    // cases find a version with no script line at all.
    WriteBytes(dir / "early.xml", B("<version>8</version>\n<script>\n</script>\n"));
    WriteBytes(dir / "crlf.xml", B("<script>\r\n  <version>9</version>"));
    WriteBytes(dir / "s.pck", Pack(kText));

    // The version column is what the entry holds after the read; 77 there means nothing was found
    // and the earlier value stayed.
    struct Case {
        const char* what;
        int type;
        std::string path;  // source on disk, or empty
        std::string data;  // plain data held, or empty
        int version;
    } cases[] = {
        {"text entry", FILETYPE_TEXT, "", "<version>5</version>", 77},
        {"memory", FILETYPE_SCRIPT, "", "  <version>5</version>", 5},
        {"uninstall memory", FILETYPE_UNINSTALL, "", "<version>6", 6},
        {"disk", FILETYPE_SCRIPT, dir / "good.xml", "", 8},
        {"disk, version before script", FILETYPE_SCRIPT, dir / "early.xml", "", 77},
        {"disk, CRLF lines, last one unended", FILETYPE_SCRIPT, dir / "crlf.xml", "", 9},
        {"disk pck", FILETYPE_SCRIPT, dir / "s.pck", "", 12},
        {"missing file", FILETYPE_SCRIPT, dir / "missing.xml", "", 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CFile f;
        if (!c.path.empty()) f.SetFilename(c.path);
        f.SetFileType(c.type);
        if (!c.data.empty())
            f.ReadFromData(const_cast<char*>(c.data.data()),
                           static_cast<std::int64_t>(c.data.size()));
        // Set after the source is in place and just before the read, so a 77 left over can only
        // mean that the read did not replace it.
        f.SetScriptVersion(77);
        // A text entry reports 0 but keeps its stored 77, so the returned and the stored value
        // differ for that type.
        EXPECT_EQ(f.ReadScriptVersion(), c.type == FILETYPE_TEXT ? 0 : c.version);
        EXPECT_EQ(f.GetScriptVersion(), c.version);
    }

    {  // PCK data in memory, recognised by the entry's name
        const Bytes pck = Pack(kText);
        CFile f;
        f.SetName("s.pck");
        f.SetFileType(FILETYPE_SCRIPT);
        f.ReadFromData(reinterpret_cast<char*>(const_cast<unsigned char*>(pck.data())),
                       static_cast<std::int64_t>(pck.size()));
        EXPECT_EQ(f.ReadScriptVersion(), 12);
        EXPECT_EQ(Bytes(f.GetData(), f.GetData() + f.GetDataSize()), pck);  // entry unchanged
    }
    {  // compressed data and no source: nothing to read, the disk is not consulted
        CFile f;
        f.SetFullDir(dir / "");
        f.SetName("good.xml");
        f.SetFileType(FILETYPE_SCRIPT);
        // The version here is 3 and the one in good.xml on disk is 8, so a result of 0 rules out
        // both sources. The trailing blanks give the compressor something to shrink.
        std::string text = "<script>\n<version>3</version>\n" + std::string(200, ' ');
        f.ReadFromData(text.data(), static_cast<std::int64_t>(text.size()));
        ASSERT_TRUE(f.CompressData(COMPRESS_ZLIB, nullptr));
        EXPECT_EQ(f.ReadScriptVersion(), 0);
    }
}

// The result is true when the other entry may count as newer, and equal versions with no times
// qualify. A higher version of mine blocks it, and so does a later time of mine when both times
// are set: version 3 against 2 still loses if mine dates from 200 and theirs from 100. A time of 0
// on either side blocks nothing.
TEST(ScriptVersion, CompareNew) {
    struct Case {
        int mine, theirs;
        time_t myTime, theirTime;
        bool newer;
    } cases[] = {
        {3, 2, 0, 0, false},     {2, 3, 0, 0, true},      {3, 3, 0, 0, true},
        {0, 0, 200, 100, false}, {0, 0, 100, 200, true},  {0, 0, 0, 100, true},
        {0, 0, 100, 0, true},    {5, 0, 200, 100, false}, {2, 3, 200, 100, false},
        {0, 2, 100, 200, true},
    };
    for (const Case& c : cases) {
        CFile mine, theirs;
        mine.SetFileType(FILETYPE_SCRIPT);
        mine.SetScriptVersion(c.mine);
        mine.SetCreationTime(c.myTime);
        theirs.SetScriptVersion(c.theirs);
        theirs.SetCreationTime(c.theirTime);
        EXPECT_EQ(mine.CompareNew(&theirs), c.newer)
            << c.mine << " " << c.theirs << " " << c.myTime << " " << c.theirTime;
    }
    // A version of 0 is read first.
    CFile mine, theirs;
    // Without the read, 0 against 3 would make the other entry newer. The read finds 4, which
    // turns the answer to false and stays stored in the entry.
    mine.SetFileType(FILETYPE_SCRIPT);
    std::string text = "<version>4";
    mine.ReadFromData(text.data(), static_cast<std::int64_t>(text.size()));
    theirs.SetScriptVersion(3);
    EXPECT_FALSE(mine.CompareNew(&theirs));
    EXPECT_EQ(mine.GetScriptVersion(), 4);
}

}  // namespace
