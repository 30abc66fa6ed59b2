/*
 * Carries out each operation on the remembered path by opening the file, working on it and closing
 * it again within the call, so no handle outlives a method. Both append methods go through
 * AppendTo, which notes the old length and cuts the file back when the writing lambda or the close
 * fails. FileSize is only a cached measurement: appends and TruncateFile leave it stale, so
 * ReadFileSize has to run after them before ReadToData returns the new length.
 */
#include "File_IO.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "IOUtil.h"
#include "Platform.h"
#include "PlatformStreams.h"
#include "SafeWrite.h"
#include "TextUtil.h"

namespace {

// Length of an open stream, or -1. Only regular files have one.
std::int64_t StreamLength(FILE* f) {
    // The kind is asked first because something other than a regular file may accept the seek and
    // give a meaningless length. The stream is left at its end, so a caller that reads afterwards
    // has to seek back, as AppendFile does.
    zep::platform::EntryInfo info;
    const zep::platform::Native file = zep::platform::NativeOf(f);
    if (file == zep::platform::kNone || !zep::platform::InfoOf(file, &info).ok() ||
        info.kind != zep::platform::EntryKind::kFile)
        return -1;
    if (!zep::platform::Seek(f, 0, SEEK_END)) return -1;
    return zep::platform::Tell(f);
}

// Null when memory runs out, with no exception, so the caller must test the pointer.
std::unique_ptr<unsigned char[]> NewPieceBuffer() {
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kFileIOPieceSize]);
}

// Appends through `write`, which gets the open stream; on any failure the
// file is cut back to the length it had before.
template <typename WriteFn>
bool AppendTo(const String& path, WriteFn write) {
    if (path.empty()) return false;
    zep::FileHandle out = zep::FileHandle::Open(path, "ab");
    if (!out) return false;
    // Where a stream opened for appending stands before its first write depends on the platform;
    // the seek makes Tell give the old length.
    if (!zep::platform::Seek(out.get(), 0, SEEK_END)) return false;
    const std::int64_t before = zep::platform::Tell(out.get());
    if (before < 0) return false;
    // A second handle cuts the file back once the stream is closed, not by its path again.
    zep::platform::File cut;
    (void)zep::platform::Duplicate(zep::platform::NativeOf(out.get()), &cut);
    bool ok = write(out.get());
    // Close stands first so that it runs even after a failed write. It can fail itself when it
    // flushes, and the cut below has to come after the last buffered bytes went out.
    ok = out.Close() && ok;
    // Best effort: a file that cannot be cut back (or a device) keeps the partial data, but
    // the caller still learns that the append failed.
    if (!ok && cut) (void)zep::platform::Truncate(cut.get(), before);
    return ok;
}

}  // namespace

CFileIO::CFileIO(String filename) {
    Open(filename, true);
}

bool CFileIO::Open(String filename, bool binary) {
    Binary = binary;
    Path = zep::ToForwardSlashes(filename);
    size_t slash = Path.rfind('/');
    FileName = slash == std::string::npos ? Path : String(Path.substr(slash + 1));
    ReadFileSize();
    return true;
}

bool CFileIO::Exists() const {
    if (Path.empty()) return false;
    return static_cast<bool>(zep::FileHandle::Open(Path, "rb"));
}

std::int64_t CFileIO::ReadFileSize() {
    FileSize = 0;
    if (Path.empty()) return 0;
    zep::FileHandle in = zep::FileHandle::Open(Path, "rb");
    if (!in) return 0;
    std::int64_t length = StreamLength(in.get());
    // A length of -1 (not a regular file) stays 0 here, so FileSize is never negative.
    if (length > 0) FileSize = static_cast<std::int64_t>(length);
    return FileSize;
}

unsigned char* CFileIO::ReadToData(std::uint64_t* size) {
    if (size) *size = 0;
    if (Path.empty()) return nullptr;
    // A cached size above 0 is trusted without measuring again: a file that has grown since gives
    // only its first FileSize bytes.
    if (FileSize <= 0) ReadFileSize();
    if (FileSize <= 0) return nullptr;

    zep::FileHandle in = zep::FileHandle::Open(Path, "rb");
    if (!in) return nullptr;
    const size_t length = static_cast<size_t>(FileSize);
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[length]);
    if (!data || !zep::ReadInto(in.get(), data.get(), length)) return nullptr;
    if (size) *size = static_cast<std::uint64_t>(length);
    return data.release();
}

bool CFileIO::WriteData(const char* data, std::uint64_t size) {
    if (Path.empty() || (!data && size)) return false;
    // The whole new content appears under the name, or the old one stays.
    const bool ok = zep::WriteWholeFile(Path, data, size).ok();
    // Measured after a failure too, since the old content may be what is still there.
    ReadFileSize();
    return ok;
}

bool CFileIO::WriteString(String data) {
    return WriteData(data.data(), data.size());
}

bool CFileIO::AppendData(const char* data, std::uint64_t size) {
    if (!data && size) return false;
    return AppendTo(Path, [data, size](FILE* f) {
        // 1,200,000 bytes go out as 500,000, 500,000 and 200,000. A size of 0 writes nothing and
        // succeeds, though opening has already made a missing file.
        for (std::uint64_t done = 0; done < size;) {
            std::uint64_t piece = size - done < kFileIOPieceSize ? size - done : kFileIOPieceSize;
            if (!zep::WriteAll(f, data + done, piece)) return false;
            done += piece;
        }
        return true;
    });
}

bool CFileIO::AppendFile(String filename) {
    zep::FileHandle in = zep::FileHandle::Open(zep::ToForwardSlashes(filename), "rb");
    if (!in) return false;
    // The length is fixed before the target is opened, so appending a file to itself copies its
    // old content once and does not chase the growing end.
    std::int64_t length = StreamLength(in.get());
    if (length < 0 || !zep::platform::Seek(in.get(), 0, SEEK_SET)) return false;
    auto buffer = NewPieceBuffer();
    if (!buffer) return false;

    return AppendTo(Path, [&](FILE* f) {
        for (std::int64_t left = length; left > 0;) {
            size_t piece = left < static_cast<std::int64_t>(kFileIOPieceSize)
                               ? static_cast<size_t>(left)
                               : kFileIOPieceSize;
            if (!zep::ReadInto(in.get(), buffer.get(), piece)) return false;
            if (!zep::WriteAll(f, buffer.get(), piece)) return false;
            left -= static_cast<std::int64_t>(piece);
        }
        return true;
    });
}

bool CFileIO::TruncateFile(std::uint64_t start, std::uint64_t length) {
    if (Path.empty()) return false;
    // "rb+" needs an existing file and neither makes nor empties one.
    zep::FileHandle file = zep::FileHandle::Open(Path, "rb+");
    return file && zep::CutRangeAt(zep::platform::NativeOf(file.get()),
                                   static_cast<long long>(start), static_cast<long long>(length));
}

String CFileIO::GetFileExtension() const {
    if (Path.empty()) return String();
    size_t dot = Path.rfind('.');
    if (dot == std::string::npos) return Path;
    return String(Path.substr(dot + 1));
}

String CFileIO::ChangeFileExtension(String ext) const {
    if (Path.empty()) return String();
    size_t dot = Path.rfind('.');
    // `ext` comes without its dot: "a/b.cat" with "dat" gives "a/b.dat", while ".dat" would give
    // "a/b..dat".
    std::string changed = dot == std::string::npos ? std::string() : Path.substr(0, dot);
    changed += '.';
    changed += ext;
    return String(std::move(changed));
}
