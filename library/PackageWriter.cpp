// Writing a package file: header line, values and files sections, then the data blocks.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "7Decoder.h"
#include "IOUtil.h"
#include "PackageInternal.h"
#include "ZepFile.h"

// ---------------------------------------------------------------------------
// Header lines and recognition

String CBaseFile::GetEndOfLine(FILE* stream, int* line, bool upper) {
    String result;
    int c = fgetc(stream);
    if (c == EOF || c == 0xFF) return result;
    while (c != '\r' && c != '\n' && c != EOF) {
        result += static_cast<char>(c);
        if (result.size() >= zep::kMaxHeaderLine) break;
        c = fgetc(stream);
    }
    if (line) ++*line;
    if (upper) result.ToUpper();
    return result;
}

int CBaseFile::CheckFile(String path, float* version) {
    FILE* stream = fopen(path.FindReplace("\\", "/").c_str(), "rb");
    if (!stream) return 0;
    String line = GetEndOfLine(stream, nullptr, false);
    fclose(stream);
    if (version) *version = line.GetToken(2, ';').ToFloat();
    String magic = line.GetToken(1, ';');
    if (magic == ZEP_MAGIC) return 1;
    if (magic == MULTIZEP_MAGIC) return 2;
    return 0;
}

// ---------------------------------------------------------------------------
// Package writer

namespace {

// A text section as stored: zlib output when asked for and it fits the capacity rule,
// otherwise the plain text.
struct Section {
    std::vector<unsigned char> compressed;
    bool isCompressed = false;
    const unsigned char* data = nullptr;
    size_t size = 0;
};

Section PackSection(const String& text, bool compress) {
    Section s;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (compress && !text.empty() && zep::CompressWithCapacity(bytes, text.size(), &s.compressed)) {
        s.isCompressed = true;
        s.data = s.compressed.data();
        s.size = s.compressed.size();
    } else {
        s.data = bytes;
        s.size = text.size();
    }
    return s;
}

// Four-byte length of the text before compression, then the stored block.
bool WriteSection(FILE* stream, const String& text, const Section& s) {
    return zep::WriteBE32(stream, static_cast<uint32_t>(text.size())) &&
           zep::WriteAll(stream, s.data, s.size);
}

// Four-byte size before compression, then the stored data.
bool WriteDataBlock(FILE* stream, const CFile* file) {
    return zep::WriteBE32(stream, static_cast<uint32_t>(zep::SizeBeforeCompression(file))) &&
           zep::WriteAll(stream, file->GetData(), static_cast<size_t>(file->GetDataSize()));
}

bool FitsBlock(size_t n) {
    return n <= static_cast<size_t>(zep::kMaxBlock);
}

}  // namespace

bool CZepFile::WriteData(FILE* stream, CProgressInfo* progress) {
    if (!stream) return false;
    // LZMA is never written: a request for it gives zlib.
    const int vc = m_iValueCompression == COMPRESS_LZMA ? COMPRESS_ZLIB : m_iValueCompression;

    const String values = CreateValuesLine();
    if (!FitsBlock(values.size())) return false;
    const Section valuesBlock = PackSection(values, vc == COMPRESS_ZLIB);
    if (fprintf(stream, "%s;%.2f;%d;%ld\n", ZEP_MAGIC, static_cast<double>(ZEP_FORMAT_VERSION),
                valuesBlock.isCompressed ? 1 : 0, static_cast<long>(valuesBlock.size)) < 0 ||
        ferror(stream))
        return false;
    if (!WriteSection(stream, values, valuesBlock)) return false;

    const String files = CreateFilesLine(true, progress);
    if (!FitsBlock(files.size())) return false;
    const Section filesBlock = PackSection(files, vc == COMPRESS_ZLIB);
    m_lFilesCompressionSize = static_cast<long>(filesBlock.size);
    if (fprintf(stream, "FileHeader;%d;%ld;%ld;%d;%d\n", m_iNumFiles,
                static_cast<long>(filesBlock.size), m_lTotalDataSize,
                filesBlock.isCompressed ? 1 : 0, m_iDataCompression) < 0)
        return false;
    if (!WriteSection(stream, files, filesBlock)) return false;

    // The data blocks follow in the order of the lines of the files section.
    if (CFile* icon = m_pIconFile.get(); icon && zep::HoldsData(icon)) {
        if (!WriteDataBlock(stream, icon)) return false;
    }
    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next) {
        if (!zep::IsListed(node->data)) continue;
        if (!WriteDataBlock(stream, node->data)) return false;
    }
    // Buffered bytes can still fail on their way out; only a flushed stream tells.
    return fflush(stream) == 0 && !ferror(stream);
}

bool CZepFile::WriteFile(String path, CProgressInfo* progress) {
    zep::AtomicFileWriter writer;
    FILE* stream = writer.Open(path);
    if (!stream) return false;
    if (!WriteData(stream, progress)) return false;  // the writer drops the temporary
    return writer.Commit();
}
