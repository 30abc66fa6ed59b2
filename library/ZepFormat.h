// The layout of a package file, written once for the writer, the reader and its check:
//
//   "ZEPBrenik;4.00;c1;s1\n"      header line: magic, version, values compression and size
//   u1 (4 bytes) + s1 bytes        values section: length before compression, stored text
//   "FileHeader;n;s2;t;c2;dc\n"    files header line: entries, files size, data total, ...
//   u2 (4 bytes) + s2 bytes        files section: one line per entry, the icon's first
//   4 bytes + size, per line       data blocks: size before compression, stored data
//
// Lengths are unsigned 32-bit, most significant byte first. Each function here reads or
// writes one of these parts and says in its Status what is wrong with it; the caller puts
// the place in front ("values section: ...").
#ifndef ZEP_LIBRARY_ZEPFORMAT_H
#define ZEP_LIBRARY_ZEPFORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "File.h"
#include "Status.h"
#include "XString.h"
#include "lists.h"

namespace zep::format {

constexpr const char* kFilesHeaderKey = "FileHeader";
// Every section and data block starts with a four-byte length.
constexpr std::int64_t kLengthBytes = 4;
// Header lines are short; a stream without line ends stops here.
constexpr size_t kMaxHeaderLine = 64 * 1024;
// A stored block and its length must fit the 32-bit length field.
constexpr std::int64_t kMaxBlock = std::int64_t{0xFFFFFFFF} - kLengthBytes;

// ---------------------------------------------------------------------------
// Header lines

// Reads one header line: up to CR, LF or the end of the stream, the terminator consumed.
// A first byte 0xFF or the end gives an empty line and leaves `counter` alone.
String ReadHeaderLine(FILE* stream, int* counter, bool upper);

// What a first line announces: ZEP_FILE_NONE, ZEP_FILE_PACKAGE or ZEP_FILE_MULTI. The
// version field goes to `version` when given, whatever the magic.
int Recognise(const String& firstLine, float* version);

struct Header {
    bool magic = false;  // the magic matched, so `version` was read
    float version = 0;
    int valuesCompression = 0;
    std::int64_t valuesSize = 0;
};
// Fails for another magic and for a version later than ZEP_FORMAT_VERSION (or none).
Status ParseHeader(const String& line, Header* out);
Status WriteHeader(FILE* stream, bool valuesCompressed, size_t valuesStored);

struct FilesHeader {
    int numFiles = 0;
    std::int64_t filesSize = 0;
    std::int64_t totalDataSize = 0;
    int filesCompression = 0;
    int dataCompression = 0;
};
Status ParseFilesHeader(const String& line, FilesHeader* out);
Status WriteFilesHeader(FILE* stream, const FilesHeader& header);

// ---------------------------------------------------------------------------
// Files section lines

// One line of the files section. Sizes are 64-bit: the writer stores blocks up to 4 GiB.
struct FileLine {
    bool icon = false;
    bool hasName = true;  // an entry line without a name is taken but makes no entry
    int fileType = FILETYPE_NONE;
    bool shared = false;
    std::int64_t blockSize = 0;  // the stored data plus its four-byte length
    std::int64_t sizeBefore = 0;
    int compression = 0;
    std::int64_t created = 0;
    bool compressedToFile = false;
    String name;
    String dir;
    String iconExt;

    std::int64_t DataSize() const { return blockSize - kLengthBytes; }
};
// Fails for a line without ":" and for a type name the file-type table does not know.
Status ParseFileLine(const String& line, FileLine* out);
// Why `value` (an entry's name or folder, or the icon's extension) cannot be a field of a
// files line: the line splits its fields at ':' and ends at a line break, so such a value
// would read back as another (`a:b.xml` as the name `a` in the folder `b.xml`). Empty when
// it can; otherwise what it holds: "':'" or "a line break".
std::string FieldRefusal(const String& value);
// The line for the icon, and for an entry (empty when its type has no name).
String IconLine(const CFile* icon, const String& ext);
String EntryLine(const CFile* file);

// ---------------------------------------------------------------------------
// Sections and data

// How problems name a data block: "data block 3 (Scripts/a.xml)". Blocks count from 1
// in file order, the icon's first; `what` is the entry's place, or "icon".
std::string BlockName(int number, const std::string& what);

// Why a block of this compression does not decode: "zlib stream damaged", ...
std::string DecodeFailure(int compression);

// Decodes a zlib or LZMA block. `capacity` bounds what zlib may produce, and with
// `boundLzma` what LZMA may produce too (an LZMA stream otherwise decodes to the size its
// header states).
Status Decode(const unsigned char* data, size_t n, int compression, size_t capacity,
              std::unique_ptr<unsigned char[]>* out, size_t* produced, bool boundLzma = false);

// A text section as stored: zlib output when asked for and it fits the capacity rule,
// otherwise the plain text (which `data` then points into).
struct PackedSection {
    std::vector<unsigned char> compressed;
    bool isCompressed = false;
    const unsigned char* data = nullptr;
    size_t size = 0;
};
PackedSection PackSection(const String& text, bool compress);
Status WriteSection(FILE* stream, const String& text, const PackedSection& packed);

// A values or files section may state at most this many bytes of text: more is refused
// before anything is inflated, so that a small block cannot claim gigabytes of memory.
constexpr uint32_t kMaxSectionText = 64u << 20;

// Entries that decode to more than this are inflated piece by piece when extracted or
// checked, never held whole in memory.
constexpr std::int64_t kStreamAbove = std::int64_t{64} << 20;

struct Section {
    uint32_t stated = 0;  // the four-byte length: the text's length before compression
    String text;          // the decoded (or stored) text
    Status decoded;       // why the stored bytes did not decode; `text` is empty then
};
// Reads the four-byte length and `stored` bytes and decodes them as `compression` says
// (any value but zlib and LZMA is plain text). Fails only when the file does not hold
// the section; a block that does not decode into its stated length, or that states more
// than kMaxSectionText, is reported in `out->decoded`.
Status ReadSection(FILE* stream, std::int64_t stored, int compression, Section* out);

// Fails unless the stream holds a four-byte length and `size` bytes after it.
Status CheckRoom(FILE* stream, std::int64_t size);

Status WriteDataBlock(FILE* stream, const CFile* file);

struct DataBlock {
    uint32_t sizeBefore = 0;  // the four bytes in front
    std::unique_ptr<unsigned char[]> bytes;
};
// Reads a data block of `size` stored bytes into `out`.
Status ReadDataBlock(FILE* stream, std::int64_t size, DataBlock* out);

// Loads an entry's data block into the entry. When the file does not hold it, the entry
// keeps no data but the size and compression its files line gave, so that the blocks
// after it can still be found.
Status LoadDataBlock(FILE* stream, CFile* file);

// Records where each data block starts, from the stream's position after the files
// section: the icon's block first, then one per entry in list order. The on-demand loaders
// go straight to these places, so an entry whose size changed since never shifts where
// the others are looked for.
void RecordBlockOffsets(FILE* stream, CFile* icon, CLinkList<CFile>& files);

// LoadDataBlock from the place RecordBlockOffsets gave the entry.
Status LoadDataBlockAt(FILE* stream, CFile* file);

}  // namespace zep::format

#endif  // ZEP_LIBRARY_ZEPFORMAT_H
