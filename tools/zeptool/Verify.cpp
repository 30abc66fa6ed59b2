#include "Verify.h"

#include <climits>
#include <cstdio>
#include <memory>

#include "7Decoder.h"
#include "Console.h"
#include "IOUtil.h"
#include "MultiZepFile.h"
#include "ZepFile.h"

namespace zeptool {
namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using Stream = std::unique_ptr<FILE, FileCloser>;

std::string Num(long long n) {
    return std::to_string(n);
}

class Walker {
  public:
    Walker(FILE* stream, ConsoleProgress* progress, VerifyResult* result)
        : m_stream(stream), m_progress(progress), m_result(result) {}

    void Problem(const std::string& where, const std::string& what) {
        m_result->problems.push_back(where.empty() ? what : where + ": " + what);
    }

    long long Position() const { return ftello(m_stream); }
    long long Left() const { return zep::BytesLeft(m_stream); }

    // Reads a section: its four-byte length before compression and `stored` bytes,
    // decoded by `compression`. False (with the problem recorded) when the section is
    // cut short or does not decode to its stated length.
    bool Section(const std::string& where, long stored, int compression, String* text,
                 uint32_t* stated = nullptr) {
        uint32_t length = 0;
        if (stored < 0) {
            Problem(where, "negative stored size " + Num(stored));
            return false;
        }
        if (!zep::ReadBE32(m_stream, &length)) {
            Problem(where, "cut short: the file ends before its length");
            return false;
        }
        if (stated) *stated = length;
        std::unique_ptr<unsigned char[]> block = ReadBlock(where, stored);
        if (!block) return false;
        const size_t n = static_cast<size_t>(stored);
        if (compression == COMPRESS_ZLIB) {
            std::unique_ptr<unsigned char[]> out;
            size_t produced = 0;
            if (!zep::UncompressZlib(block.get(), n, length, &out, &produced)) {
                Problem(where,
                        "zlib data is damaged or longer than the stated " + Num(length) + " bytes");
                return false;
            }
            if (produced != length) {
                Problem(where, "decompresses to " + Num(static_cast<long long>(produced)) +
                                   " bytes, " + Num(length) + " stated");
                return false;
            }
            *text = String(reinterpret_cast<const char*>(out.get()), produced);
        } else if (compression == COMPRESS_LZMA) {
            unsigned long produced = 0;
            std::unique_ptr<unsigned char[]> out(
                LZMADecode_C(block.get(), static_cast<unsigned long>(n), &produced, nullptr));
            if (!out) {
                Problem(where, "LZMA data is damaged");
                return false;
            }
            *text = String(reinterpret_cast<const char*>(out.get()), produced);
        } else {
            if (length != n)
                Problem(where,
                        "stored plain in " + Num(stored) + " bytes, " + Num(length) + " stated");
            *text = String(reinterpret_cast<const char*>(block.get()), n);
        }
        return true;
    }

    // Reads `size` bytes that the file really holds, or records how short it is.
    std::unique_ptr<unsigned char[]> ReadBlock(const std::string& where, long size) {
        const long long left = Left();
        if (left >= 0 && left < size) {
            Problem(where,
                    "cut short: " + Num(size) + " bytes expected, the file holds " + Num(left));
            return nullptr;
        }
        std::unique_ptr<unsigned char[]> block =
            zep::ReadExact(m_stream, static_cast<size_t>(size));
        if (!block && size > 0) Problem(where, "cannot read " + Num(size) + " bytes");
        if (!block && size == 0) block.reset(new unsigned char[1]);
        return block;
    }

    // Checks one data block against its files line: the four bytes in front, the stored
    // bytes, and the decompressed length. False when the walk cannot go on.
    bool DataBlock(CFile* file, const std::string& where) {
        uint32_t before = 0;
        if (!zep::ReadBE32(m_stream, &before)) {
            Problem(where, "cut short: the file ends before its data block");
            return false;
        }
        const long size = file->GetDataSize();
        if (size < 0) {
            Problem(where, "negative stored size " + Num(size));
            return false;
        }
        std::unique_ptr<unsigned char[]> block = ReadBlock(where, size);
        if (!block) return false;
        ++m_result->files;

        const long expected = file->GetUncompressedSize();
        if (static_cast<long long>(before) != expected)
            Problem(where, "the length in front of the data says " + Num(before) +
                               " bytes, the files list " + Num(expected));
        const int compression = file->GetCompressionType();
        if (size == 0) {
            if (expected != 0) Problem(where, "no data stored, " + Num(expected) + " bytes stated");
            return true;
        }
        // Decode through the entry itself, as extraction and installation do.
        file->ReadFromData(reinterpret_cast<char*>(block.get()), size);
        file->SetCompressionType(compression);
        block.reset();
        long produced = 0;
        unsigned char* plain = file->UncompressData(&produced, nullptr);
        if (!plain) {
            Problem(where, compression == COMPRESS_NONE || compression == COMPRESS_ZLIB ||
                                   compression == COMPRESS_LZMA
                               ? "data does not decompress (damaged)"
                               : "unknown compression type " + Num(compression));
        } else {
            if (plain != file->GetData()) delete[] plain;
            if (produced != expected)
                Problem(where, "decompresses to " + Num(produced) + " bytes, " + Num(expected) +
                                   " stated");
        }
        file->DeleteData();
        file->SetDataSize(size);
        file->SetCompressionType(compression);
        return true;
    }

    // Walks one package from the current position. `where` prefixes its problems.
    bool Package(const std::string& where) {
        ++m_result->packages;
        CZepFile package;
        const std::string at = where.empty() ? std::string() : where + ": ";
        String header = CBaseFile::GetEndOfLine(m_stream, nullptr, false);
        if (!package.ParseHeader(header)) {
            if (String(header.GetToken(1, ';')) == ZEP_MAGIC)
                Problem(where, "format version " + std::string(header.GetToken(2, ';')) +
                                   " is newer than 4.00 and not supported");
            else
                Problem(where, "no package header line (\"ZEPBrenik;...\")");
            return false;
        }
        String text;
        if (package.GetValuesSize() != 0) {
            if (!Section(at + "values section", package.GetValuesSize(),
                         package.GetValuesCompression(), &text))
                return false;
            package.ReadValues(text);
        }
        String fileHeader = CBaseFile::GetEndOfLine(m_stream, nullptr, false);
        if (!package.ParseFileHeader(fileHeader)) {
            Problem(where, "the \"FileHeader\" line is missing or damaged");
            return false;
        }
        if (package.GetFilesSize() != 0) {
            if (!Section(at + "files section", package.GetFilesSize(),
                         package.GetFilesCompression(), &text))
                return false;
            package.ReadFiles(text);
        } else {
            SkipEmptyLength();
        }
        CLinkList<CFile>* files = package.GetFiles();
        const int count = files->size() + (package.GetIcon() ? 1 : 0);
        if (count != package.GetNumFiles()) {
            Problem(where, "the files list holds " + Num(count) + " entries, the header says " +
                               Num(package.GetNumFiles()));
            return false;
        }
        long long total = 0;
        if (package.GetIcon()) total += package.GetIcon()->GetDataSize() + 4LL;
        for (CListNode<CFile>* node = files->Front(); node; node = node->next)
            total += node->data->GetDataSize() + 4LL;
        if (total != package.GetTotalDataSize())
            Problem(where, "data blocks take " + Num(total) + " bytes, the header says " +
                               Num(package.GetTotalDataSize()));

        if (package.GetIcon() && !DataBlock(package.GetIcon(), at + "icon")) return false;
        for (CListNode<CFile>* node = files->Front(); node; node = node->next) {
            CFile* file = node->data;
            const String place = file->GetNameDirectory(&package);
            if (m_progress) m_progress->Step(place);
            if (!IsSafeTarget(place))
                Problem(at + place, "target path leads outside the game folder");
            if (!DataBlock(file, at + place)) return false;
        }
        return true;
    }

    // The writer puts the four-byte length in front of an empty files block too; the
    // reader leaves those zero bytes unread.
    void SkipEmptyLength() {
        unsigned char length[4];
        const long at = ftell(m_stream);
        if (fread(length, 1, 4, m_stream) != 4 || (length[0] | length[1] | length[2] | length[3]))
            fseek(m_stream, at, SEEK_SET);
    }

    // Walks a multi-package from the start of the file.
    void Multi() {
        CMultiZepFile multi;
        String header = CBaseFile::GetEndOfLine(m_stream, nullptr, false);
        if (!multi.ParseHeader(header)) {
            Problem("", "no multi-package header line, or a format version newer than 4.00");
            return;
        }
        String text;
        if (multi.GetDataCompressedSize() != 0) {
            uint32_t length = 0;
            if (!Section("values section", multi.GetDataCompressedSize(),
                         multi.GetDataCompression(), &text, &length))
                return;
            // The header line repeats the length that the section itself states.
            if (length != multi.GetDataSize())
                Problem("values section", "states " + Num(length) + " bytes, the header line " +
                                              Num(multi.GetDataSize()));
            multi.ReadValues(text);
        }
        CLinkList<SMultiZepFile>* entries = multi.GetFiles();
        for (CListNode<SMultiZepFile>* node = entries->Front(); node; node = node->next) {
            SMultiZepFile* entry = node->data;
            const std::string name = entry->FileName;
            if (!IsPlainFileName(entry->FileName))
                Problem(name, "package file name is not a plain file name");
            const long long start = Position();
            if (entry->Size <= 0) {
                Problem(name, "stated size " + Num(entry->Size));
                return;
            }
            const long long left = Left();
            if (left >= 0 && left < entry->Size) {
                Problem(name, "cut short: " + Num(entry->Size) +
                                  " bytes expected, the file holds " + Num(left));
                // Walk what is there all the same: it names the first damaged part.
                Package(name);
                return;
            }
            const bool walked = Package(name);
            const long long end = Position();
            if (walked && end != start + entry->Size)
                Problem(name, "package takes " + Num(end - start) + " bytes, " + Num(entry->Size) +
                                  " stated");
            if (fseeko(m_stream, start + entry->Size, SEEK_SET) != 0) {
                Problem(name, "cannot move past the package");
                return;
            }
        }
        Trailer();
    }

    void Trailer() {
        const long long left = Left();
        if (left > 0) Problem("", Num(left) + " unexpected bytes after the end");
    }

  private:
    FILE* m_stream;
    ConsoleProgress* m_progress;
    VerifyResult* m_result;
};

}  // namespace

VerifyResult VerifyFile(const std::string& path, FileKind kind, ConsoleProgress* progress) {
    VerifyResult result;
    Stream stream(fopen(path.c_str(), "rb"));
    if (!stream) {
        result.problems.push_back("cannot be opened");
        return result;
    }
    Walker walker(stream.get(), progress, &result);
    if (kind == FileKind::kMulti) {
        walker.Multi();
    } else if (walker.Package("")) {
        walker.Trailer();
    }
    return result;
}

bool CheckIntact(const std::string& path, FileKind kind) {
    VerifyResult result = VerifyFile(path, kind, nullptr);
    for (const std::string& problem : result.problems) Report(path, problem);
    if (result.problems.empty()) return true;
    Report(path, "damaged; run 'zeptool verify' for details, nothing was changed");
    return false;
}

}  // namespace zeptool
