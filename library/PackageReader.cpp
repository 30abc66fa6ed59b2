// Reading a package file at the four depths, and checking one whole: the same walk over
// the layout of ZepFormat.h, in the order PackageWriter.cpp writes it.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "Compression.h"
#include "IOUtil.h"
#include "PackageInternal.h"
#include "PlatformStreams.h"
#include "SafeWrite.h"
#include "TextUtil.h"
#include "WorkerPool.h"
#include "ZepFile.h"
#include "ZepFormat.h"

namespace zep {

namespace {

std::string Num(long long n) {
    return std::to_string(n);
}

// The reason a parser refused, or a plain refusal when an override refused what the
// layout accepts.
Status Refusal(const Status& layout) {
    return layout.ok() ? Status::Corruption("refused") : layout;
}

}  // namespace

// Walks one package from a stream's position. Reading stops at the first failure that
// leaves the package unusable and says why. Checking goes on as far as the file can still
// be followed, records every problem with its place, and decodes every section and data
// block on the way without keeping them.
class PackageReader {
  public:
    PackageReader(CZepFile* package, FILE* stream, bool checking = false,
                  CProgressInfo* progress = nullptr)
        : m_package(*package), m_stream(stream), m_checking(checking), m_progress(progress) {}

    // Reads to `depth` (ZEP_READ_ALL, ...). A file count that disagrees with the FileHeader
    // line sets LastError to ZEPERR_NUMFILES.
    Status Read(int depth) { return Walk(depth); }

    // Checks the whole package and appends each problem found to `problems`.
    void Check(std::vector<std::string>* problems) {
        const Status s = Walk(ZEP_READ_ALL);
        if (!s.ok()) {
            Note(s);
        } else if (const long long left = BytesLeft(m_stream); left > 0) {
            Note(Status::Corruption(Num(left) + " unexpected bytes after the end"));
        }
        problems->insert(problems->end(), m_problems.begin(), m_problems.end());
    }

  private:
    Status Walk(int depth) {
        Status s = ReadHeader();
        if (!s.ok() || depth == ZEP_READ_HEADER) return s;
        s = ReadValues();
        if (!s.ok() || depth == ZEP_READ_VALUES) return s;
        s = ReadFileList();
        if (!s.ok() || depth != ZEP_READ_ALL) return s;
        return m_checking ? CheckBlocks() : LoadBlocks();
    }

    // A problem that does not stop the walk; only a check keeps it.
    void Note(const Status& problem) {
        if (!m_checking || problem.ok()) return;
        (m_noteTo ? m_noteTo : &m_problems)->push_back(problem.message());
    }

    Status ReadHeader() {
        const String line = format::ReadHeaderLine(m_stream, nullptr, false);
        if (m_package.ParseHeader(line)) return Status::OK();
        format::Header unused;
        return Refusal(format::ParseHeader(line, &unused)).In("header line");
    }

    // Nothing is read for a values size of 0, not even the length: the writer never
    // writes an empty values section.
    Status ReadValues() {
        if (m_package.m_lValueCompressionSize == 0) return Status::OK();
        format::Section section;
        const Status s = ReadSection("values section", m_package.m_lValueCompressionSize,
                                     m_package.m_iValueCompression, &section);
        // A values text that does not decode is skipped.
        if (s.ok() && section.decoded.ok()) m_package.ReadValues(section.text);
        return s;
    }

    Status ReadFileList() {
        const String line = format::ReadHeaderLine(m_stream, nullptr, false);
        if (!m_package.ParseFileHeader(line)) {
            format::FilesHeader unused;
            return Refusal(format::ParseFilesHeader(line, &unused)).In("FileHeader line");
        }
        // The line always has the files length after it: one that runs into the end of the
        // file was cut short, and its numbers cannot be trusted.
        if (feof(m_stream))
            return Status::Corruption("cut short by the end of the file").In("FileHeader line");

        m_package.m_lFiles.Clear();
        if (m_package.m_lFilesCompressionSize != 0) {
            format::Section section;
            const Status s = ReadSection("files section", m_package.m_lFilesCompressionSize,
                                         m_package.m_iFilesCompression, &section);
            if (!s.ok()) return s;
            if (section.decoded.ok()) ParseFileLines(section.text);
        } else if (m_checking) {
            CheckEmptyFilesLength();
        }

        const int count = m_package.m_lFiles->size() + (m_package.m_pIconFile ? 1 : 0);
        if (count != m_package.m_iNumFiles) {
            m_package.m_iLastError = ZEPERR_NUMFILES;
            const Status s = Status::Corruption(
                Num(count) + (count == 1 ? " entry" : " entries") +
                " listed, the FileHeader line states " + Num(m_package.m_iNumFiles) +
                (m_firstRefusal.empty() ? "" : " (" + m_firstRefusal + ")"));
            if (!m_checking) return s.In("files section");
            Note(s.In("files section"));
        }
        format::RecordBlockOffsets(m_stream, m_package.m_pIconFile.get(),
                                   m_package.m_lFiles.list());
        return Status::OK();
    }

    // Reads a section; a check also asks whether it decodes to the length stated in front.
    Status ReadSection(const char* where, std::int64_t stored, int compression,
                       format::Section* out) {
        Status s = format::ReadSection(m_stream, stored, compression, out);
        if (!s.ok()) return s.In(where);
        if (!out->decoded.ok()) {
            Note(out->decoded.In(where));
        } else if (compression != COMPRESS_ZLIB && compression != COMPRESS_LZMA) {
            if (static_cast<long long>(out->stated) != stored)
                Note(Status::Corruption("stored plain in " + Num(stored) + " bytes, " +
                                        Num(out->stated) + " stated")
                         .In(where));
        } else if (out->text.size() != out->stated) {
            Note(Status::Corruption("decodes to " + Num(static_cast<long long>(out->text.size())) +
                                    " bytes, " + Num(out->stated) + " stated")
                     .In(where));
        }
        return Status::OK();
    }

    // The writer puts a zero files length in front of an empty files section; reading
    // leaves it, a check takes it as the section's and so does not count it as trailing.
    void CheckEmptyFilesLength() {
        const long long left = BytesLeft(m_stream);
        if (left <= 0) return;  // no length at all: reading does not miss it
        uint32_t length = 0;
        if (left < format::kLengthBytes || !ReadBE32(m_stream, &length)) {
            SkipExact(m_stream, std::min<long long>(left, format::kLengthBytes));
            Note(Status::Corruption("cut short before its length").In("files section"));
            return;
        }
        if (length != 0)
            Note(Status::Corruption("its length says " + Num(length) +
                                    " bytes, the FileHeader line none")
                     .In("files section"));
    }

    // Hands each line to the package's parser. A refused line is a problem of its own in
    // a check; a read names the first one if the count then disagrees.
    void ParseFileLines(const String& text) {
        CLinkList<CFile>& files = m_package.m_lFiles.list();
        ForEachLine(text, [&](std::string_view raw, int number) {
            if (raw.empty()) return;
            const String line{std::string(raw)};
            const int before = files.size();
            const CFile* icon = m_package.m_pIconFile.get();
            if (!m_package.ParseFilesLine(line)) {
                format::FileLine unused;
                const Status why = Refusal(format::ParseFileLine(line, &unused));
                Note(why.In("files section, line " + Num(number)));
                // A check names the line on its own; a read names it with the count.
                if (!m_checking && m_firstRefusal.empty())
                    m_firstRefusal = why.In("line " + Num(number)).message();
                return;
            }
            if (!m_checking) return;
            if (files.size() > before) m_lineOf[files.Back()->data] = number;
            if (m_package.m_pIconFile.get() != icon) m_lineOf[m_package.m_pIconFile.get()] = number;
        });
    }

    // The icon's block first, then one per entry in list order. After a block the file
    // does not hold, the later ones cannot be found either.
    Status LoadBlocks() {
        int number = 0;
        if (CFile* icon = m_package.m_pIconFile.get()) {
            ++number;
            if (Status s = format::LoadDataBlock(m_stream, icon); !s.ok())
                return s.In(BlockName(number, icon));
        }
        for (CListNode<CFile>* node = m_package.m_lFiles->Front(); node; node = node->next) {
            ++number;
            if (Status s = format::LoadDataBlock(m_stream, node->data); !s.ok())
                return s.In(BlockName(number, node->data));
        }
        return Status::OK();
    }

    // Blocks are read in order and decoded on the worker pool a few blocks ahead; what
    // each block shows is noted in block order, as a serial check notes it.
    Status CheckBlocks() {
        CheckTotal();
        WorkerPool pool;
        const size_t window = 2 * (pool.Workers() ? pool.Workers() : 1);
        std::deque<BlockCheck> pending;
        // Destroyed before `pending`: it waits for the jobs that write into it.
        OrderedJobs jobs(&pool);
        // Notes what the oldest checks found, once their decoding is done, while more
        // than `keep` are under way.
        auto settle = [&](size_t keep) {
            while (pending.size() > keep) {
                BlockCheck& check = pending.front();
                if (check.queued) jobs.Wait(check.job);
                for (std::string& problem : check.problems)
                    m_problems.push_back(std::move(problem));
                pending.pop_front();
            }
        };
        auto check = [&](int number, CFile* file) -> Status {
            if (!Begin(&pending)) {
                settle(0);
                return Status::IOError("not enough memory to check the data blocks");
            }
            BlockCheck* slot = &pending.back();
            m_noteTo = &slot->problems;
            Status s = CheckBlock(number, file, slot);
            m_noteTo = nullptr;
            if (slot->decode) {
                slot->job = jobs.Add([slot] { DecodeBlock(slot); });
                slot->queued = true;
            }
            settle(s.ok() ? window : 0);
            return s;
        };
        int number = 0;
        if (CFile* icon = m_package.m_pIconFile.get()) {
            if (Status s = check(++number, icon); !s.ok()) return s;
        }
        for (CListNode<CFile>* node = m_package.m_lFiles->Front(); node; node = node->next) {
            if (Status s = check(++number, node->data); !s.ok()) return s;
        }
        settle(0);
        return Status::OK();
    }

    // One block on its way through the check: read and first looked at in order,
    // decoded on the pool, its problems noted in order.
    struct BlockCheck {
        std::vector<std::string> problems;
        bool decode = false;  // the block is to be decoded
        bool queued = false;
        size_t job = 0;
        format::DataBlock block;
        std::int64_t size = 0;
        int compression = 0;
        std::int64_t stated = 0;
        std::string where;
    };

    static bool Begin(std::deque<BlockCheck>* pending) {
        try {
            pending->emplace_back();
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // Decodes a block read by CheckBlock and notes what is wrong with it. Runs on a
    // worker: it touches nothing but the check it is given.
    static void DecodeBlock(BlockCheck* check) {
        size_t produced = static_cast<size_t>(check->size);
        if (check->compression != COMPRESS_NONE) {
            std::unique_ptr<unsigned char[]> plain;
            const size_t capacity = check->stated > 0 ? static_cast<size_t>(check->stated) : 0;
            if (Status s =
                    format::Decode(check->block.bytes.get(), static_cast<size_t>(check->size),
                                   check->compression, capacity, &plain, &produced);
                !s.ok()) {
                check->problems.push_back(s.In(check->where).message());
                check->block.bytes.reset();
                return;
            }
        }
        check->block.bytes.reset();
        if (static_cast<long long>(produced) != check->stated)
            check->problems.push_back(
                Status::Corruption("decodes to " + Num(static_cast<long long>(produced)) +
                                   " bytes, " + Num(check->stated) + " stated")
                    .In(check->where)
                    .message());
    }

    // The FileHeader line states how long the data blocks are together.
    void CheckTotal() {
        long long total = 0;
        bool known = true;
        auto add = [&](const CFile* file) {
            const std::int64_t size = file->GetDataSize();
            known = known && size >= 0 && !__builtin_add_overflow(total, size + 4LL, &total);
        };
        if (m_package.m_pIconFile) add(m_package.m_pIconFile.get());
        for (CListNode<CFile>* node = m_package.m_lFiles->Front(); node; node = node->next)
            add(node->data);
        if (known && total != m_package.m_lTotalDataSize)
            Note(Status::Corruption("data blocks take " + Num(total) +
                                    " bytes, the FileHeader line states " +
                                    Num(m_package.m_lTotalDataSize)));
    }

    // A large zlib block is inflated piece by piece and counted, never held whole; the
    // stream then goes on behind the block.
    Status CheckLargeBlock(std::int64_t size, std::int64_t stated, const std::string& where) {
        const std::int64_t start = platform::Tell(m_stream);
        uint32_t sizeBefore = 0;
        if (start < 0 || !ReadBE32(m_stream, &sizeBefore))
            return Status::IOError("cannot be read").In(where);
        if (static_cast<long long>(sizeBefore) != stated)
            Note(Status::Corruption("the length in front says " + Num(sizeBefore) +
                                    " bytes, the files line " + Num(stated))
                     .In(where));
        uint64_t produced = 0;
        const Status inflated =
            InflateStream(m_stream, size, nullptr, static_cast<uint64_t>(stated), &produced);
        if (!platform::Seek(m_stream, start + format::kLengthBytes + size, SEEK_SET))
            return Status::IOError("cannot be read").In(where);
        if (!inflated.ok())
            Note(Status::Corruption(format::DecodeFailure(COMPRESS_ZLIB)).In(where));
        else if (static_cast<long long>(produced) != stated)
            Note(Status::Corruption("decodes to " + Num(static_cast<long long>(produced)) +
                                    " bytes, " + Num(stated) + " stated")
                     .In(where));
        return Status::OK();
    }

    // Reads one block and looks at its length; its decoding is left to DecodeBlock when
    // `check->decode` is set. Fails when the block is not there, since no later block can
    // be found then; what is wrong inside a block is noted.
    Status CheckBlock(int number, CFile* file, BlockCheck* check) {
        if (m_progress && file != m_package.m_pIconFile.get()) m_progress->DoingFile(file);
        if (file != m_package.m_pIconFile.get() &&
            !IsSafeTarget(file->GetNameDirectory(&m_package)))
            Note(Status::InvalidArgument("its place '" +
                                         Escaped(file->GetNameDirectory(&m_package)) +
                                         "' leads outside the game folder")
                     .In(LineName(file)));
        const std::int64_t size = file->GetDataSize();
        if (size < 0)
            return Status::Corruption("negative data size " + Num(size)).In(LineName(file));
        if (const long long left = BytesLeft(m_stream);
            left >= 0 && left - format::kLengthBytes < size)
            return Status::Corruption("data size " + Num(size) + " is more than the " +
                                      Num(std::max(left - format::kLengthBytes, 0LL)) +
                                      " bytes left")
                .In(LineName(file));
        const std::string where = BlockName(number, file);
        const std::int64_t stated = file->GetUncompressedSize();
        if (file->GetCompressionType() == COMPRESS_ZLIB && stated > format::kStreamAbove) {
            check->block.bytes.reset();
            return CheckLargeBlock(size, stated, where);
        }
        if (Status s = format::ReadDataBlock(m_stream, size, &check->block); !s.ok())
            return s.In(where);

        if (static_cast<long long>(check->block.sizeBefore) != stated)
            Note(Status::Corruption("the length in front says " + Num(check->block.sizeBefore) +
                                    " bytes, the files line " + Num(stated))
                     .In(where));
        if (size == 0) {
            check->block.bytes.reset();
            if (stated != 0)
                Note(
                    Status::Corruption("decodes to 0 bytes, " + Num(stated) + " stated").In(where));
            return Status::OK();
        }
        check->decode = m_checking;
        check->size = size;
        check->compression = file->GetCompressionType();
        check->stated = stated;
        check->where = where;
        return Status::OK();
    }

    std::string BlockName(int number, const CFile* file) {
        return format::BlockName(number, file == m_package.m_pIconFile.get()
                                             ? std::string("icon")
                                             : std::string(file->GetNameDirectory(&m_package)));
    }

    // "files section, line 12": the line that listed the entry.
    std::string LineName(const CFile* file) {
        auto found = m_lineOf.find(file);
        return found == m_lineOf.end() ? std::string("files section")
                                       : "files section, line " + Num(found->second);
    }

    CZepFile& m_package;
    FILE* m_stream;
    const bool m_checking;
    CProgressInfo* m_progress;
    std::vector<std::string> m_problems;
    // While a block is checked, its problems go here, to be noted in block order.
    std::vector<std::string>* m_noteTo = nullptr;
    std::string m_firstRefusal;
    std::unordered_map<const CFile*, int> m_lineOf;  // checking: line of each entry
};

}  // namespace zep

// ---------------------------------------------------------------------------
// Header lines and recognition

String CBaseFile::GetEndOfLine(FILE* stream, int* line, bool upper) {
    return zep::format::ReadHeaderLine(stream, line, upper);
}

int CBaseFile::CheckFile(String path, float* version) {
    zep::FileHandle stream = zep::FileHandle::Open(zep::ToForwardSlashes(path), "rb");
    if (!stream) return ZEP_FILE_NONE;
    return zep::format::Recognise(zep::format::ReadHeaderLine(stream.get(), nullptr, false),
                                  version);
}

bool CZepFile::ParseHeader(String line) {
    zep::format::Header header;
    const bool ok = zep::format::ParseHeader(line, &header).ok();
    if (header.magic) m_fFileVersion = header.version;
    if (!ok) return false;
    m_iValueCompression = header.valuesCompression;
    m_lValueCompressionSize = header.valuesSize;
    return true;
}

bool CZepFile::ParseFileHeader(String line) {
    zep::format::FilesHeader header;
    if (!zep::format::ParseFilesHeader(line, &header).ok()) return false;
    m_iNumFiles = header.numFiles;
    m_lFilesCompressionSize = header.filesSize;
    m_lTotalDataSize = header.totalDataSize;
    m_iFilesCompression = header.filesCompression;
    m_iDataCompression = header.dataCompression;
    return true;
}

void CZepFile::ReadValues(String text) {
    zep::ForEachLine(text, [this](std::string_view line, int) {
        if (!line.empty()) ParseValueLine(String(std::string(line)));
    });
}

void CZepFile::ReadFiles(String text) {
    zep::ForEachLine(text, [this](std::string_view line, int) {
        if (!line.empty()) ParseFilesLine(String(std::string(line)));
    });
}

// ---------------------------------------------------------------------------
// Reading and checking

bool CZepFile::ReadFile(String path, int mode, CProgressInfo* progress) {
    path = zep::ToForwardSlashes(path);
    zep::FileHandle stream = zep::FileHandle::Open(path, "rb");
    if (!stream) {
        SetLastErrorMessage(path + ": cannot be opened");
        return false;
    }
    const bool ok = ReadFile(stream.get(), mode, progress);
    if (ok) m_sPackageFilename = path;
    return ok;
}

// Sizes taken from the file are checked against what it holds before anything is
// allocated; with ZEP_READ_ALL, a data block cut short makes the read fail.
bool CZepFile::ReadFile(FILE* stream, int mode, CProgressInfo* progress) {
    (void)progress;
    if (!stream) {
        SetLastErrorMessage("no stream to read from");
        return false;
    }
    m_iLastError = ZEPERR_NONE;
    const zep::Status s = zep::PackageReader(this, stream).Read(mode);
    SetLastError(m_iLastError, s.message());
    return s.ok();
}

bool CZepFile::CheckPackage(String path, std::vector<std::string>* problems,
                            CProgressInfo* progress) {
    zep::FileHandle stream = zep::FileHandle::Open(zep::ToForwardSlashes(path), "rb");
    if (!stream) {
        SetLastErrorMessage("cannot be opened");
        if (problems) problems->push_back("cannot be opened");
        return false;
    }
    return CheckPackage(stream.get(), -1, problems, progress);
}

bool CZepFile::CheckPackage(FILE* stream, long long length, std::vector<std::string>* problems,
                            CProgressInfo* progress) {
    std::vector<std::string> found;
    // A package inside a larger file is checked through a view that ends with its bytes,
    // so what follows it counts as neither its data nor trailing bytes.
    zep::FileHandle view;
    FILE* in = stream;
    std::int64_t end = -1;
    if (stream && length >= 0) {
        const long long left = zep::BytesLeft(stream);
        if (left >= 0) length = std::min(length, left);
        const std::int64_t start = zep::platform::Tell(stream);
        if (start >= 0) end = start + static_cast<std::int64_t>(length);
        view = zep::FileHandle(zep::OpenRange(stream, length));
        in = view.get();
    }
    m_iLastError = ZEPERR_NONE;
    if (in)
        zep::PackageReader(this, in, true, progress).Check(&found);
    else
        found.push_back("cannot be read");
    if (end >= 0) zep::platform::Seek(stream, end, SEEK_SET);
    SetLastError(m_iLastError, found.empty() ? std::string() : found.front());
    if (problems) problems->insert(problems->end(), found.begin(), found.end());
    return found.empty();
}
