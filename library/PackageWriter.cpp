// Writing a package file: header line, values and files sections, then the data blocks,
// in the layout of ZepFormat.h. PackageReader.cpp reads what this writes.

#include <cstdint>
#include <cstdio>

#include "IOUtil.h"
#include "PackageInternal.h"
#include "SafeWrite.h"
#include "TextUtil.h"
#include "ZepFile.h"
#include "ZepFormat.h"

namespace zep {

// Writes one package at a stream's position. The package changes only as the files
// section makes it: its entries are loaded and compressed, and NumFiles, TotalDataSize
// and FilesSize describe what was written.
class PackageWriter {
  public:
    explicit PackageWriter(CZepFile* package) : m_package(package) {}

    Status Write(FILE* stream, CProgressInfo* progress) {
        // Refused before the first byte, so that nothing is left of the package.
        if (Status s = CheckFields(); !s.ok()) return s;
        CZepFile& p = *m_package;
        // LZMA is never written: a request for it gives zlib. Both sections follow the
        // values setting.
        const bool compress =
            p.m_iValueCompression == COMPRESS_ZLIB || p.m_iValueCompression == COMPRESS_LZMA;

        const String values = p.CreateValuesLine();
        if (!FitsBlock(values.size()))
            return Status::InvalidArgument("values section: longer than a package can hold");
        const format::PackedSection valuesBlock = format::PackSection(values, compress);
        Status s = format::WriteHeader(stream, valuesBlock.isCompressed, valuesBlock.size);
        if (!s.ok()) return s.In("header line");
        s = format::WriteSection(stream, values, valuesBlock);
        if (!s.ok()) return s.In("values section");

        const String files = p.CreateFilesLine(true, progress);
        if (!FitsBlock(files.size()))
            return Status::InvalidArgument("files section: longer than a package can hold");
        const format::PackedSection filesBlock = format::PackSection(files, compress);
        p.m_lFilesCompressionSize = static_cast<std::int64_t>(filesBlock.size);
        format::FilesHeader header;
        header.numFiles = p.m_iNumFiles;
        header.filesSize = p.m_lFilesCompressionSize;
        header.totalDataSize = p.m_lTotalDataSize;
        header.filesCompression = filesBlock.isCompressed ? COMPRESS_ZLIB : COMPRESS_NONE;
        header.dataCompression = p.m_iDataCompression;
        s = format::WriteFilesHeader(stream, header);
        if (!s.ok()) return s.In("FileHeader line");
        s = format::WriteSection(stream, files, filesBlock);
        if (!s.ok()) return s.In("files section");

        s = WriteBlocks(stream);
        if (!s.ok()) return s;
        // Buffered bytes can still fail on their way out; only a flushed stream tells.
        if (fflush(stream) != 0 || ferror(stream))
            return Status::IOError("the package cannot be written to the end");
        return Status::OK();
    }

  private:
    // Every name, folder and the icon's extension must read back from the files line as
    // written; one that would not is refused with its entry's place.
    Status CheckFields() const {
        const auto refuse = [](const std::string& what, const char* field, const String& value) {
            const std::string holds = format::FieldRefusal(value);
            if (holds.empty()) return Status::OK();
            return Status::InvalidArgument(what + ": its " + field + " '" + Escaped(value) +
                                           "' holds " + holds +
                                           ", which a package's files line cannot carry");
        };
        if (m_package->GetIcon())
            if (Status s = refuse("icon", "extension", m_package->GetIconExt()); !s.ok()) return s;
        for (CListNode<CFile>* node = m_package->GetFiles()->Front(); node; node = node->next) {
            const CFile* file = node->data;
            if (GetFileTypeString(file->GetFileType()).empty()) continue;  // never listed
            const std::string what = "'" + Escaped(file->GetNameDirectory(m_package)) + "'";
            if (Status s = refuse(what, "name", file->GetName()); !s.ok()) return s;
            if (Status s = refuse(what, "folder", file->GetDir()); !s.ok()) return s;
        }
        return Status::OK();
    }

    static bool FitsBlock(size_t n) { return n <= static_cast<size_t>(format::kMaxBlock); }

    // The data blocks follow in the order of the lines of the files section: the icon's
    // first, then every entry that got a line.
    Status WriteBlocks(FILE* stream) {
        int number = 0;
        if (CFile* icon = m_package->GetIcon(); icon && HoldsData(icon)) {
            ++number;
            if (Status s = format::WriteDataBlock(stream, icon); !s.ok())
                return s.In(format::BlockName(number, "icon"));
        }
        for (CListNode<CFile>* node = m_package->GetFiles()->Front(); node; node = node->next) {
            CFile* file = node->data;
            if (!IsListed(file)) continue;
            ++number;
            if (Status s = format::WriteDataBlock(stream, file); !s.ok())
                return s.In(format::BlockName(number, file->GetNameDirectory(m_package)));
        }
        return Status::OK();
    }

    CZepFile* m_package;
};

}  // namespace zep

bool CZepFile::WriteData(FILE* stream, CProgressInfo* progress) {
    zep::Status s = stream ? zep::PackageWriter(this).Write(stream, progress)
                           : zep::Status::InvalidArgument("no stream to write to");
    SetLastErrorMessage(s.message());
    return s.ok();
}

bool CZepFile::WriteFile(String path, CProgressInfo* progress) {
    zep::AtomicFileWriter writer;
    FILE* stream = writer.Open(path);
    if (!stream) {
        SetLastErrorMessage(std::string(path) + ": cannot be created");
        return false;
    }
    if (!WriteData(stream, progress)) return false;  // the writer drops the temporary
    if (!writer.Commit()) {
        SetLastErrorMessage(std::string(path) + ": cannot be written to the end");
        return false;
    }
    return true;
}
