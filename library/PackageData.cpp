// The carried files' data after a package was read: loading blocks from the package file
// on demand, decompressing them, extracting them into a folder, and adding files from disk.

#include <lzma.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Bytes.h"
#include "Compression.h"
#include "IOUtil.h"
#include "PackageBlocks.h"
#include "PackageInternal.h"
#include "PlatformStreams.h"
#include "SafeWrite.h"
#include "TextUtil.h"
#include "WorkerPool.h"
#include "ZepFile.h"
#include "ZepFormat.h"

namespace {

using zep::Status;

// The package file a package was read from; empty without one.
zep::FileHandle OpenPackage(const String& path) {
    if (path.empty()) return zep::FileHandle();
    return zep::FileHandle::Open(path, "rb");
}

Status CannotOpen(const String& path) {
    if (path.empty()) return Status::NotFound("the package was not read from a file");
    return Status::IOError(path + ": cannot be opened");
}

// How a failure names an entry: by its data block ("data block 3 (Scripts/a.xml)").
std::string BlockOf(CBaseFile* package, const CFile* file) {
    int number = package->GetIcon() ? 1 : 0;
    for (CListNode<CFile>* node = package->GetFiles()->Front(); node; node = node->next) {
        ++number;
        if (node->data == file) break;
    }
    return zep::format::BlockName(number, file->GetNameDirectory(package));
}

// Why an entry's data does not decode.
Status Undecodable(const CFile* file) {
    if (!zep::HoldsData(file)) return Status::NotFound("holds no data");
    return Status::Corruption(zep::format::DecodeFailure(file->GetCompressionType()));
}

// The path below the chosen folder that extraction writes an entry to.
String ExtractTarget(const CFile* file, CBaseFile* package, bool withGameFolder) {
    String relative = withGameFolder ? file->GetNameDirectory(package) : file->GetName();
    return zep::ToForwardSlashes(relative);
}

Status CheckTarget(const CFile* file, CBaseFile* package, bool withGameFolder) {
    const String target = ExtractTarget(file, package, withGameFolder);
    if (!zep::IsSafeTarget(target))
        return Status::InvalidArgument("its place '" + zep::Escaped(target) +
                                       "' leads outside the chosen folder");
    if (const std::string why = zep::PlaceRefusal(target); !why.empty())
        return Status::InvalidArgument("its place '" + zep::Escaped(target) +
                                       "' cannot be made here: " + why);
    return Status::OK();
}

// The entries of `files` whose place the system takes for the place of an earlier one
// although the names differ (only in case, where names ignore case), each with why: they
// would overwrite the earlier file.
std::unordered_map<const CFile*, Status> SameFileAsEarlier(const std::vector<CFile*>& files,
                                                           CBaseFile* package,
                                                           bool withGameFolder) {
    std::unordered_map<const CFile*, Status> refused;
    if (!zep::platform::NamesIgnoreCase()) return refused;
    std::vector<std::string> places;
    for (const CFile* file : files) places.push_back(ExtractTarget(file, package, withGameFolder));
    for (const zep::CaseCollision& c : zep::FindCaseCollisions(places))
        refused.emplace(files[c.later], Status::InvalidArgument(
                                            "its place '" + zep::Escaped(places[c.later]) +
                                            "' is the file of '" + zep::Escaped(places[c.first]) +
                                            "' on Windows, their names differing only in case"));
    return refused;
}

// Writes an entry's data, decoded into `bytes` (nothing when it did not decode), below
// `dir`. The entry itself is not changed.
Status WriteDecoded(CFile* file, CBaseFile* package, String dir, bool withGameFolder,
                    CProgressInfo* progress, const zep::Bytes& bytes) {
    if (bytes) {
        // An empty result would make the writer fall back on the stored (compressed) block.
        if (bytes.size() <= 0) return Status::Corruption("decodes to no bytes");
        if (!file->WriteToDir(dir, package, withGameFolder, "", bytes.data(),
                              static_cast<std::int64_t>(bytes.size())))
            return file->RefusedLink() ? Status::Refused(file->GetLastErrorMessage())
                                       : Status::IOError("cannot be written below " + dir);
        return Status::OK();
    }
    if (file->GetCompressionType() == COMPRESS_LZMA &&
        file->UncompressToFile(dir, package, withGameFolder, progress))
        return Status::OK();
    return Undecodable(file);
}

// Writes an entry's data, uncompressed, below `dir`. The entry itself is not changed.
Status WriteUncompressed(CFile* file, CBaseFile* package, String dir, bool withGameFolder,
                         CProgressInfo* progress) {
    return WriteDecoded(file, package, dir, withGameFolder, progress,
                        zep::UncompressedBytes(*file));
}

// Releases an entry's data block and keeps what locates it in the package file.
void ReleaseBlock(CFile* file) {
    zep::ForgetBlock(file, file->GetDataSize(), file->GetCompressionType());
}

bool Member(CLinkList<CFile>& files, const CFile* file) {
    for (CListNode<CFile>* node = files.Front(); node; node = node->next)
        if (node->data == file) return true;
    return false;
}

// Whether an entry is extracted by inflating it piece by piece: a large zlib entry going to
// a file on disk (not into an archive).
bool Streams(const CFile* file, CBaseFile* package, bool withGameFolder) {
    return zep::InflatesInPieces(file) &&
           ExtractTarget(file, package, withGameFolder).find("::") == std::string::npos;
}

// Inflates the entry's block into its place below `dir` through the atomic writer: the
// whole file appears, or nothing does.
Status StreamOut(FILE* stream, CFile* file, CBaseFile* package, const String& dir,
                 bool withGameFolder) {
    const String relative = ExtractTarget(file, package, withGameFolder);
    zep::AtomicFileWriter writer;
    if (Status opened = writer.OpenBeneath(dir, relative, package->GetFollowLinks()); !opened.ok())
        return opened;
    String path = dir;
    if (!path.empty() && path.back() != '/') path += "/";
    path += relative;
    // Extraction writes what decodes within the stated size, as it does for an entry held
    // whole.
    return zep::InflateInto(file, stream, static_cast<uint64_t>(file->GetUncompressedSize()), false,
                            &writer, path);
}

// The stream the entry's zlib block is read from, at its first byte: a view on the block
// the entry holds (kept in `held`), else the package file at the entry's place.
Status OpenBlock(const CFile* file, FILE* package, zep::FileHandle* held, FILE** in) {
    if (zep::HoldsData(file)) {
        *held = zep::FileHandle(zep::platform::OpenMemoryReader(
            file->GetData(), static_cast<size_t>(file->GetDataSize())));
        if (!*held) return Status::IOError("no memory to read its data");
        *in = held->get();
        return Status::OK();
    }
    if (!package) return Status::NotFound("the package was not read from a file");
    if (!zep::platform::Seek(package, static_cast<std::int64_t>(file->GetDataOffset()), SEEK_SET))
        return Status::IOError("cannot be read");
    if (Status room = zep::format::CheckRoom(package, file->GetDataSize()); !room.ok()) return room;
    uint32_t sizeBefore = 0;
    if (!zep::ReadBE32(package, &sizeBefore)) return Status::IOError("cannot be read");
    *in = package;
    return Status::OK();
}

}  // namespace

bool zep::InflatesInPieces(const CFile* file) {
    return file->GetCompressionType() == COMPRESS_ZLIB &&
           file->GetUncompressedSize() > zep::format::kStreamAbove &&
           (zep::HoldsData(file) || file->GetDataOffset() >= 0);
}

Status zep::InflateOnto(const CFile* file, FILE* package, uint64_t stated, const ByteSink& out,
                        uint64_t* produced) {
    *produced = 0;
    zep::FileHandle held;
    FILE* in = nullptr;
    if (Status opened = OpenBlock(file, package, &held, &in); !opened.ok()) return opened;
    return zep::InflateStream(in, file->GetDataSize(), out, stated, produced);
}

Status zep::InflateExactly(const CFile* file, FILE* package, uint64_t stated, const ByteSink& out) {
    uint64_t produced = 0;
    const Status inflated = InflateOnto(file, package, stated, out, &produced);
    if (inflated.ok() && produced != stated)
        return Status::Corruption("decodes to " + std::to_string(produced) + " bytes, " +
                                  std::to_string(stated) + " stated");
    return inflated;
}

Status zep::InflateInto(const CFile* file, FILE* package, uint64_t stated, bool exact,
                        AtomicFileWriter* writer, const String& path, uint64_t* crc) {
    uint64_t produced = 0;
    FILE* stream = writer->Stream();
    if (crc) *crc = 0;
    const ByteSink out = [stream, crc](const unsigned char* data, size_t n) {
        if (crc) *crc = lzma_crc64(data, n, *crc);
        return zep::WriteAll(stream, data, n);
    };
    const Status inflated = exact ? InflateExactly(file, package, stated, out)
                                  : InflateOnto(file, package, stated, out, &produced);
    if (inflated.code() == Status::Code::kIOError && ferror(writer->Stream()))
        return Status::IOError(path + ": cannot be written");
    if (!inflated.ok()) return inflated;
    if (!writer->Commit()) return Status::IOError(path + ": cannot be written");
    return Status::OK();
}

Status zep::InflateHeadOf(const CFile* file, FILE* package, uint64_t stated, size_t n,
                          Bytes* head) {
    zep::FileHandle held;
    FILE* in = nullptr;
    if (Status opened = OpenBlock(file, package, &held, &in); !opened.ok()) return opened;
    return zep::InflateHead(in, file->GetDataSize(), stated, n, head);
}

// ---------------------------------------------------------------------------
// Loading on demand

bool CZepFile::ReadFileToMemory(CFile* file) {
    Status s;
    if (!file) {
        s = Status::InvalidArgument("no entry given");
    } else if (zep::HoldsData(file)) {
        s = Status::OK();
    } else if (!Member(m_lFiles.list(), file)) {
        s = Status::NotFound("not an entry of this package");
    } else if (zep::FileHandle stream = OpenPackage(m_sPackageFilename); !stream) {
        s = CannotOpen(m_sPackageFilename);
    } else {
        s = zep::format::LoadDataBlockAt(stream.get(), file);
        if (!s.ok()) s = s.In(BlockOf(this, file));
    }
    SetLastErrorMessage(s.message());
    return s.ok();
}

// An entry whose block the file does not hold stays without data.
void CBaseFile::ReadAllFilesToMemory() {
    zep::FileHandle stream = OpenPackage(m_sPackageFilename);
    if (!stream) return;
    if (m_pIconFile && !zep::HoldsData(m_pIconFile.get()))
        zep::format::LoadDataBlockAt(stream.get(), m_pIconFile.get());
    for (CListNode<CFile>* node = m_lFiles->Front(); node; node = node->next)
        if (!zep::HoldsData(node->data)) zep::format::LoadDataBlockAt(stream.get(), node->data);
}

bool CBaseFile::UncompressAllFiles(CProgressInfo* progress) {
    for (CListNode<CFile>* node = m_lFiles->Front(); node; node = node->next) {
        CFile* file = node->data;
        if (progress) progress->DoingFile(file);
        if (file->UncompressData(progress)) continue;
        if (file->GetCompressionType() != COMPRESS_LZMA ||
            !file->UncompressToFile("temp", this, false, progress)) {
            SetLastErrorMessage(Undecodable(file).In(BlockOf(this, file)).message());
            return false;
        }
        file->SetFullDir("temp");
    }
    SetLastErrorMessage(std::string());
    return true;
}

// ---------------------------------------------------------------------------
// Extraction

bool CZepFile::ExtractFile(CFile* file, String dir, bool withGameFolder, CProgressInfo* progress) {
    if (!file) {
        SetLastErrorMessage("no entry given");
        return false;
    }
    Status s = CheckTarget(file, this, withGameFolder);
    if (s.ok() && Streams(file, this, withGameFolder)) {
        // A block held in memory is read from there; otherwise from the package file.
        zep::FileHandle stream;
        if (!zep::HoldsData(file)) stream = OpenPackage(m_sPackageFilename);
        s = stream || zep::HoldsData(file)
                ? StreamOut(stream.get(), file, this, dir, withGameFolder)
                : CannotOpen(m_sPackageFilename);
        SetLastErrorMessage(s.ok() ? std::string() : s.In(BlockOf(this, file)).message());
        return s.ok();
    }
    if (s.ok() && !ReadFileToMemory(file)) return false;  // it said why
    if (s.ok()) s = WriteUncompressed(file, this, dir, withGameFolder, progress);
    SetLastErrorMessage(s.ok() ? std::string() : s.In(BlockOf(this, file)).message());
    return s.ok();
}

bool CZepFile::ExtractFile(int index, String dir, bool withGameFolder, CProgressInfo* progress) {
    if (index < 0 || index >= m_lFiles->size()) {
        SetLastErrorMessage("no entry " + std::to_string(index));
        return false;
    }
    return ExtractFile(m_lFiles->Get(index), dir, withGameFolder, progress);
}

namespace {

// One entry on its way through ExtractAll: loaded from the package file in order,
// decoded on the worker pool, written in order.
struct ExtractSlot {
    CFile* file = nullptr;
    Status status;          // of the check and the load
    bool loadHere = false;  // its block was loaded for this extraction and goes again
    bool streams = false;   // too large to hold: inflated from the package file when written
    size_t job = 0;
    zep::Bytes decoded;  // written by the job
};

Status NotMadeFinal() {
    return Status::IOError("files written could not be synced to the disk and put in place");
}

// Extracts the entries `next` hands out (null at the end) in one pass over the package
// file. Blocks are read in that order and decoded on the worker pool a few entries ahead
// of the writing, which stays in order; with `stopAtFailure` nothing after the first
// failure is written, as a serial pass would stop. `done` hears of every entry written or
// failed, in order. A block loaded here is released again once written, so memory stays
// near a few of the largest entries; entries that held data before are left as they were.
// Returns the first failure, or how the pass itself failed.
Status ExtractInOrder(CZepFile* package, const String& packagePath,
                      const std::function<CFile*()>& next, const String& dir, bool withGameFolder,
                      bool stopAtFailure, CProgressInfo* progress,
                      const std::unordered_map<const CFile*, Status>& refused,
                      const std::function<void(CFile*, const Status&)>& done) {
    zep::FileHandle stream = OpenPackage(packagePath);
    if (!stream) return CannotOpen(packagePath);
    Status first = Status::OK();
    // Plain files are made final in batches: a sync per file would cost more than the rest
    // of the extraction of many small files together.
    zep::CommitBatch batch;
    zep::WorkerPool pool;
    // Enough entries in flight to keep every worker busy while one is written.
    const size_t window = 2 * (pool.Workers() ? pool.Workers() : 1);
    std::deque<ExtractSlot> slots;
    zep::OrderedJobs jobs(&pool);
    CFile* upcoming = next();
    bool loadFailed = false;

    // Checks and loads the next entry and hands its decoding to the pool.
    auto start = [&]() -> bool {
        try {
            slots.emplace_back();
        } catch (const std::bad_alloc&) {
            return false;
        }
        ExtractSlot& slot = slots.back();
        slot.file = upcoming;
        upcoming = next();
        slot.status = CheckTarget(slot.file, package, withGameFolder);
        if (const auto it = refused.find(slot.file); slot.status.ok() && it != refused.end())
            slot.status = it->second;
        if (slot.status.ok() && Streams(slot.file, package, withGameFolder)) {
            slot.streams = true;
            return true;
        }
        slot.loadHere = slot.status.ok() && !zep::HoldsData(slot.file);
        if (slot.loadHere) slot.status = zep::format::LoadDataBlockAt(stream.get(), slot.file);
        if (!slot.status.ok()) {
            slot.loadHere = false;
            loadFailed = true;
            return true;
        }
        ExtractSlot* job = &slot;
        slot.job = jobs.Add([job] { job->decoded = zep::UncompressedBytes(*job->file); });
        return true;
    };

    while ((first.ok() || !stopAtFailure) && (upcoming || !slots.empty())) {
        while (upcoming && !(loadFailed && stopAtFailure) && slots.size() < window && start()) {
        }
        if (slots.empty()) {
            first = Status::IOError("not enough memory to extract");
            break;
        }
        ExtractSlot& slot = slots.front();
        CFile* file = slot.file;
        if (progress) progress->DoingFile(file);
        Status s = slot.status;
        // An archive is read before it is added to: what the batch holds must be in place.
        const bool plain =
            ExtractTarget(file, package, withGameFolder).find("::") == std::string::npos;
        if (s.ok() && !plain && !batch.Finish()) s = NotMadeFinal();
        std::optional<zep::CommitBatch::Use> batched;
        if (plain) batched.emplace(&batch);
        if (s.ok() && slot.streams) {
            s = StreamOut(stream.get(), file, package, dir, withGameFolder);
        } else if (s.ok()) {
            jobs.Wait(slot.job);
            // Made one by one below `dir`: a folder link out of it makes nothing there
            // (the write below then names the link). Without the game's folders the file
            // goes straight into `dir`.
            const String folder = withGameFolder ? file->GetDirectory(package) : String();
            zep::UniqueFd made;
            if (!folder.empty() && folder.find("::") == std::string::npos &&
                zep::IsSafeRelativePath(folder))
                zep::OpenFolderBeneath(dir, folder, package->GetFollowLinks(), &made);
            s = WriteDecoded(file, package, dir, withGameFolder, progress, slot.decoded);
        }
        slot.decoded = zep::Bytes();
        if (slot.loadHere) ReleaseBlock(file);
        if (!s.ok()) s = s.In(BlockOf(package, file));
        if (done) done(file, s);
        if (first.ok()) first = s;
        slots.pop_front();
    }
    // After a failure, what was loaded ahead goes again once its decoding is done.
    jobs.WaitAll();
    for (ExtractSlot& slot : slots)
        if (slot.loadHere) ReleaseBlock(slot.file);
    if (!batch.Finish() && first.ok()) first = NotMadeFinal();
    return first;
}

}  // namespace

bool CZepFile::ExtractAll(String dir, bool withGameFolder, CProgressInfo* progress) {
    // A place the path rule or the system refuses refuses the whole package before
    // anything is written; so do two places that are one file.
    std::vector<CFile*> all;
    for (CListNode<CFile>* entry = m_lFiles->Front(); entry; entry = entry->next) {
        if (Status s = CheckTarget(entry->data, this, withGameFolder); !s.ok()) {
            SetLastErrorMessage(s.In(BlockOf(this, entry->data)).message());
            return false;
        }
        all.push_back(entry->data);
    }
    const auto same = SameFileAsEarlier(all, this, withGameFolder);
    for (CFile* file : all)
        if (const auto it = same.find(file); it != same.end()) {
            SetLastErrorMessage(it->second.In(BlockOf(this, file)).message());
            return false;
        }
    CListNode<CFile>* node = m_lFiles->Front();
    auto next = [&node]() -> CFile* {
        if (!node) return nullptr;
        CFile* file = node->data;
        node = node->next;
        return file;
    };
    const Status s =
        ExtractInOrder(this, m_sPackageFilename, next, dir, withGameFolder, true, progress, {}, {});
    SetLastErrorMessage(s.message());
    return s.ok();
}

int CZepFile::ExtractFiles(const std::vector<CFile*>& files, String dir, bool withGameFolder,
                           const std::function<void(CFile*, const std::string&)>& done) {
    size_t index = 0;
    auto next = [&]() -> CFile* { return index < files.size() ? files[index++] : nullptr; };
    int failures = 0;
    size_t heard = 0;
    const Status s = ExtractInOrder(this, m_sPackageFilename, next, dir, withGameFolder, false,
                                    nullptr, SameFileAsEarlier(files, this, withGameFolder),
                                    [&](CFile* file, const Status& status) {
                                        ++heard;
                                        if (!status.ok()) ++failures;
                                        if (done) done(file, status.message());
                                    });
    if (!s.ok() && failures == 0) {
        // The pass could not start (the package cannot be opened): every entry fails. Or
        // the files written could not be made final at the end: none counts as written.
        failures = static_cast<int>(files.size());
        if (done && heard == 0)
            for (CFile* file : files) done(file, s.message());
    }
    SetLastErrorMessage(s.message());
    return failures;
}

// ---------------------------------------------------------------------------
// Adding files from disk

// The entry goes into the package only once it holds its data: one it would replace
// stays when the file cannot be read or compressed.
CFile* CBaseFile::AppendFile(String file, int type, String dir, CProgressInfo* progress) {
    auto entry = std::make_unique<CFile>(file);
    entry->SetDir(dir);
    entry->SetFileType(type);
    bool ready = false;
    if (entry->ReadFromFile()) {
        ready = entry->CompressData(m_iDataCompression, progress);
        if (!ready) SetLastErrorMessage(file + ": cannot be compressed");
    } else {
        ready = entry->GetLastError() == FILEERR_NOMEMORY && entry->CompressFile(progress);
        if (!ready) SetLastErrorMessage(file + ": cannot be read");
    }
    if (!ready) return nullptr;
    SetLastErrorMessage(std::string());
    CFile* added = entry.release();
    AddFile(added);
    return added;
}

bool CBaseFile::AddFileNow(String file, String dir, int type, CProgressInfo* progress) {
    CFile* entry = AddFile(file, dir, type);
    const bool read = entry->ReadFromFile();
    const bool compressed = entry->CompressData(m_iDataCompression, progress);
    SetLastErrorMessage(compressed ? std::string()
                        : read     ? file + ": cannot be compressed"
                                   : file + ": cannot be read");
    return compressed;
}
