// The layout of a package file: header lines, files section lines, text sections and data
// blocks, each read and written in one place.

#include "ZepFormat.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>

#include "7Decoder.h"
#include "Compression.h"
#include "IOUtil.h"
#include "PackageInternal.h"
#include "PlatformStreams.h"
#include "TextUtil.h"
#include "ZepFile.h"

namespace zep::format {

namespace {

std::string Num(long long n) {
    return std::to_string(n);
}

constexpr const char* kCannotRead = "cannot be read";
constexpr const char* kCannotWrite = "cannot be written";

}  // namespace

// ---------------------------------------------------------------------------
// Header lines

String ReadHeaderLine(FILE* stream, int* counter, bool upper) {
    String result;
    // The result is kept as an int so that EOF stays distinct from a real byte.
    int c = fgetc(stream);
    if (c == EOF || c == 0xFF) return result;
    // One terminator byte is consumed. After CR LF, the LF stays in the stream and the next call
    // returns it as an empty line. The EOF test lets a last line without a terminator end
    // normally.
    while (c != '\r' && c != '\n' && c != EOF) {
        result += static_cast<char>(c);
        // Stops before fetching another byte, so the rest of an overlong line stays in the stream
        // and is where the next read begins.
        if (result.size() >= kMaxHeaderLine) break;
        c = fgetc(stream);
    }
    // An empty line made by an immediate terminator is counted too, unlike the early return above,
    // so a caller can tell the two apart by the counter.
    if (counter) ++*counter;
    if (upper) result.ToUpper();
    return result;
}

int Recognise(const String& firstLine, float* version) {
    if (version) *version = firstLine.GetToken(2, ';').ToFloat();
    const String magic = firstLine.GetToken(1, ';');
    if (magic == ZEP_MAGIC) return ZEP_FILE_PACKAGE;
    if (magic == MULTIZEP_MAGIC) return ZEP_FILE_MULTI;
    return ZEP_FILE_NONE;
}

Status ParseHeader(const String& line, Header* out) {
    if (!(line.GetToken(1, ';') == ZEP_MAGIC))
        return Status::Corruption(std::string("not a package ('") + ZEP_MAGIC + "' expected)");
    // Set before the version is judged, so that after a failure the caller can still tell a
    // refused version from a foreign file.
    out->magic = true;
    const String version = line.GetToken(2, ';');
    out->version = version.ToFloat();
    // Later format versions are refused, and so is a version that is not a number.
    if (std::isnan(out->version))
        return Status::NotSupported("format version '" + version + "' is not a number");
    if (!(out->version <= ZEP_FORMAT_VERSION))
        return Status::NotSupported("format version " + version + " is newer than 4.00");
    // Neither field is range-checked here. A negative size is refused later, when ReadSection
    // passes it to CheckRoom.
    out->valuesCompression = line.GetToken(3, ';').ToInt();
    out->valuesSize = line.GetToken(4, ';').ToLong();
    return Status::OK();
}

Status WriteHeader(FILE* stream, bool valuesCompressed, size_t valuesStored) {
    // The size written is that of the stored bytes without their four-byte length. ferror also
    // catches a failure left on the stream by an earlier write, which the return value of fprintf
    // alone would not show.
    if (fprintf(stream, "%s;%.2f;%d;%" PRId64 "\n", ZEP_MAGIC,
                static_cast<double>(ZEP_FORMAT_VERSION),
                valuesCompressed ? COMPRESS_ZLIB : COMPRESS_NONE,
                static_cast<std::int64_t>(valuesStored)) < 0 ||
        ferror(stream))
        return Status::IOError(kCannotWrite);
    return Status::OK();
}

Status ParseFilesHeader(const String& line, FilesHeader* out) {
    if (!(line.GetToken(1, ';') == kFilesHeaderKey))
        return Status::Corruption(std::string("missing or damaged ('") + kFilesHeaderKey +
                                  "' expected)");
    out->numFiles = line.GetToken(2, ';').ToInt();
    out->filesSize = line.GetToken(3, ';').ToLong();
    out->totalDataSize = line.GetToken(4, ';').ToLong();
    out->filesCompression = line.GetToken(5, ';').ToInt();
    out->dataCompression = line.GetToken(6, ';').ToInt();
    return Status::OK();
}

Status WriteFilesHeader(FILE* stream, const FilesHeader& h) {
    if (fprintf(stream, "%s;%d;%" PRId64 ";%" PRId64 ";%d;%d\n", kFilesHeaderKey, h.numFiles,
                h.filesSize, h.totalDataSize, h.filesCompression, h.dataCompression) < 0)
        return Status::IOError(kCannotWrite);
    return Status::OK();
}

// ---------------------------------------------------------------------------
// Files section lines

Status ParseFileLine(const String& line, FileLine* out) {
    // The first four fields have the same meaning for the icon and for entries; from the fifth on
    // the layouts differ. The second field counts the length prefix, so 1004 here means 1000
    // stored bytes, which is what DataSize() returns.
    if (line.find(':') == std::string::npos) return Status::Corruption("no ':' between fields");
    String type = line.GetToken(1, ':');
    // A size so negative that taking the length off would overflow is negative enough.
    out->blockSize = std::max(line.GetToken(2, ':').ToLong(), INT64_MIN + kLengthBytes);
    out->sizeBefore = line.GetToken(3, ':').ToLong();
    out->compression = line.GetToken(4, ':').ToInt();

    // Field five is the extension here but the creation time in an entry line, so the icon must be
    // split off before the fields below are read.
    if (type == "Icon") {
        out->icon = true;
        out->iconExt = line.GetToken(5, ':');
        return Status::OK();
    }
    out->created = line.GetToken(5, ':').ToLong();
    out->compressedToFile = line.GetToken(6, ':').ToInt() == 1;
    out->name = line.GetToken(7, ':');
    // EntryLine leaves this field out altogether when the folder is empty.
    out->dir = line.GetToken(8, ':');
    out->hasName = !out->name.empty();
    // Returns before the type is looked up, so a nameless line with an unknown type is accepted as
    // well.
    if (!out->hasName) return Status::OK();

    // The '$' that EntryLine puts in front of shared entries has to come off before the lookup,
    // since the type table is asked for the bare name.
    if (!type.empty() && type[0] == '$') {
        type = type.substr(1);
        out->shared = true;
    }
    out->fileType = GetFileTypeFromString(type);
    if (out->fileType == FILETYPE_NONE)
        return Status::Corruption("unknown file type '" + type + "'");
    return Status::OK();
}

std::string FieldRefusal(const String& value) {
    // A value that holds both is reported for its ':'.
    if (value.find(':') != std::string::npos) return "':'";
    if (value.find_first_of("\r\n") != std::string::npos) return "a line break";
    return std::string();
}

String IconLine(const CFile* icon, const String& ext) {
    // The length prefix is added to the size here and taken off again by FileLine::DataSize(); the
    // two must change together.
    return String("Icon:") + String(icon->GetDataSize() + kLengthBytes) + ":" +
           String(SizeBeforeCompression(icon)) + ":" + String(icon->GetCompressionType()) + ":" +
           ext + "\n";
}

String EntryLine(const CFile* file) {
    String type = GetFileTypeString(file->GetFileType());
    // Tested before the '$' is added; otherwise a shared entry of an unnamed type would yield "$"
    // and pass for a valid line.
    if (type.empty()) return type;
    if (file->GetShared()) type = "$" + type;
    String line = type + ":" + String(file->GetDataSize() + kLengthBytes) + ":" +
                  String(SizeBeforeCompression(file)) + ":" + String(file->GetCompressionType()) +
                  ":" + String(static_cast<std::int64_t>(file->GetCreationTime())) + ":" +
                  (file->GetCompressedToFile() ? "1" : "0") + ":" + file->GetName();
    if (!file->GetDir().empty()) line += ":" + file->GetDir();
    return line + "\n";
}

// ---------------------------------------------------------------------------
// Sections and data

std::string BlockName(int number, const std::string& what) {
    return "data block " + Num(number) + " (" + Escaped(what) + ")";
}

std::string DecodeFailure(int compression) {
    switch (compression) {
        case COMPRESS_ZLIB:
            return "zlib stream damaged";
        case COMPRESS_LZMA:
            return "LZMA stream damaged";
        default:
            return "unknown compression type " + Num(compression);
    }
}

Status Decode(const unsigned char* data, size_t n, int compression, size_t capacity,
              std::unique_ptr<unsigned char[]>* out, size_t* produced, bool boundLzma) {
    *produced = 0;
    // For zlib, `capacity` is a bound in either mode; `boundLzma` has no effect on this branch.
    if (compression == COMPRESS_ZLIB) {
        if (!UncompressZlib(data, n, capacity, out, produced))
            return Status::Corruption(DecodeFailure(compression));
        return Status::OK();
    }
    if (compression == COMPRESS_LZMA) {
        std::uint64_t decoded = 0;
        // `out` takes ownership of the returned array and frees it with delete[]. A null result is
        // the decoder's sign of failure.
        out->reset(LZMADecodeBounded(data, static_cast<std::uint64_t>(n),
                                     boundLzma ? capacity : UINT64_MAX, &decoded, nullptr));
        if (!*out) return Status::Corruption(DecodeFailure(compression));
        *produced = decoded;
        return Status::OK();
    }
    // Uncompressed data ends up here too, so callers must deal with plain blocks before calling,
    // as ReadSection does.
    return Status::NotSupported(DecodeFailure(compression));
}

// `data` points either into `s.compressed` or into the caller's text, so the text must outlive the
// result. Moving the result keeps the pointer good because the vector's buffer moves along; a copy
// would still point into the original's buffer.
PackedSection PackSection(const String& text, bool compress) {
    PackedSection s;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // When compression does not succeed the plain text is used without an error, so the header
    // line must be written from `isCompressed` and not from what was asked for.
    if (compress && !text.empty() && CompressWithCapacity(bytes, text.size(), &s.compressed)) {
        s.isCompressed = true;
        s.data = s.compressed.data();
        s.size = s.compressed.size();
    } else {
        s.data = bytes;
        s.size = text.size();
    }
    return s;
}

Status WriteSection(FILE* stream, const String& text, const PackedSection& packed) {
    // The prefix is the length before compression, even for compressed text; the stored size is
    // not written here and has to go into the header line. The text must be shorter than 4 GiB to
    // fit the field.
    if (!WriteBE32(stream, static_cast<uint32_t>(text.size())) ||
        !WriteAll(stream, packed.data, packed.size))
        return Status::IOError(kCannotWrite);
    return Status::OK();
}

Status CheckRoom(FILE* stream, std::int64_t size) {
    if (size < 0) return Status::Corruption("negative size " + Num(size));
    const long long left = BytesLeft(stream);
    if (left < 0) return Status::IOError("the file's length cannot be told");
    if (left < kLengthBytes) return Status::Corruption("cut short before its length");
    // Subtracting from `left` instead of adding to `size` avoids overflow when a damaged line
    // states a huge size. With 100 bytes left, a size of 96 passes and 97 is refused.
    if (left - kLengthBytes < size)
        return Status::Corruption("stated " + Num(size) + " bytes, the file holds " +
                                  Num(left - kLengthBytes));
    return Status::OK();
}

namespace {

// Refuses a section that states more text than any section may hold, before anything is
// inflated; zlib and LZMA then decode into the stated size at most.
Status CheckSectionSize(uint32_t stated) {
    // The limit itself is allowed: 67108864 bytes pass, one more is refused.
    if (stated > kMaxSectionText)
        return Status::Corruption("states " + Num(stated) + " bytes of text, more than the " +
                                  Num(kMaxSectionText) + " a section may hold");
    return Status::OK();
}

}  // namespace

Status ReadSection(FILE* stream, std::int64_t stored, int compression, Section* out) {
    // Must come before ReadExact, so that the buffer is never larger than what the file really
    // holds.
    if (Status room = CheckRoom(stream, stored); !room.ok()) return room;
    std::unique_ptr<unsigned char[]> block;
    if (!ReadBE32(stream, &out->stated) ||
        !(block = ReadExact(stream, static_cast<size_t>(stored))))
        return Status::IOError(kCannotRead);
    const size_t n = static_cast<size_t>(stored);

    out->text.clear();
    out->decoded = Status::OK();
    // Plain text takes its length from `stored`; the stated length is passed on in `out` but not
    // compared.
    if (compression != COMPRESS_ZLIB && compression != COMPRESS_LZMA) {
        out->text = String(reinterpret_cast<const char*>(block.get()), n);
        return Status::OK();
    }
    // From here on failures go into `decoded` while the call returns OK: the stored bytes are
    // already consumed, so the stream stands at the next part and the caller can go on reading.
    if (Status bounded = CheckSectionSize(out->stated); !bounded.ok()) {
        out->decoded = bounded;
        return Status::OK();
    }
    std::unique_ptr<unsigned char[]> text;
    size_t produced = 0;
    // The stated length serves as the capacity, and `true` applies it to LZMA as well, so the
    // limit checked above holds for both decoders.
    out->decoded = Decode(block.get(), n, compression, out->stated, &text, &produced, true);
    if (out->decoded.ok()) out->text = String(reinterpret_cast<const char*>(text.get()), produced);
    return Status::OK();
}

Status WriteDataBlock(FILE* stream, const CFile* file) {
    if (!WriteBE32(stream, static_cast<uint32_t>(SizeBeforeCompression(file))) ||
        !WriteAll(stream, file->GetData(), static_cast<size_t>(file->GetDataSize())))
        return Status::IOError(kCannotWrite);
    return Status::OK();
}

Status ReadDataBlock(FILE* stream, std::int64_t size, DataBlock* out) {
    if (Status room = CheckRoom(stream, size); !room.ok()) return room;
    if (!ReadBE32(stream, &out->sizeBefore) ||
        !(out->bytes = ReadExact(stream, static_cast<size_t>(size))))
        return Status::IOError(kCannotRead);
    return Status::OK();
}

Status LoadDataBlock(FILE* stream, CFile* file) {
    // Both values are taken before the read because ForgetBlock needs them after a failed one.
    const std::int64_t size = file->GetDataSize();
    const int compression = file->GetCompressionType();
    Status s = CheckRoom(stream, size);
    if (s.ok() && !file->ReadFromFile(stream, size, true)) s = Status::IOError(kCannotRead);
    if (!s.ok()) ForgetBlock(file, size, compression);
    return s;
}

void RecordBlockOffsets(FILE* stream, CFile* icon, CLinkList<CFile>& files) {
    std::int64_t pos = platform::Tell(stream);
    auto place = [&pos](CFile* file) {
        const std::int64_t size = file->GetDataSize();
        // Each start depends on the sizes before it, so after one bad size or a failed Tell, `pos`
        // stays -1 and all later blocks are marked as having no place. Testing `size` first keeps
        // the subtraction from overflowing.
        if (pos < 0 || size < 0 || pos > INT64_MAX - kLengthBytes - size) {
            pos = -1;
            file->SetDataOffset(-1);
            return;
        }
        // The offset is that of the length prefix, not of the data. From position 200, a block of
        // 96 bytes is placed at 200 and the next one at 300.
        file->SetDataOffset(static_cast<std::int64_t>(pos));
        pos += kLengthBytes + size;
    };
    if (icon) place(icon);
    for (CListNode<CFile>* node = files.Front(); node; node = node->next) place(node->data);
}

Status LoadDataBlockAt(FILE* stream, CFile* file) {
    if (file->GetDataOffset() < 0) return Status::NotFound("has no place in the package file");
    // A failed seek returns without reaching ForgetBlock, so the entry is left as it was.
    if (!platform::Seek(stream, static_cast<std::int64_t>(file->GetDataOffset()), SEEK_SET))
        return Status::IOError(kCannotRead);
    return LoadDataBlock(stream, file);
}

}  // namespace zep::format
