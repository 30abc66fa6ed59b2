// The platform layer on Windows, files and folders: HANDLEs, wide names, opens below a
// folder through NtCreateFile with the folder as root (a reparse point is opened itself and
// judged, never followed unasked), renames through NtSetInformationFile (kernel32's
// FileRenameInfo fails under Wine), LockFileEx.
#include "PlatformWin32.h"
// windows.h first: winternl.h builds on its types.
#include <io.h>
#include <winternl.h>

#include <cstring>
#include <memory>

namespace zep::platform {

namespace win32 {

std::wstring Wide(const std::string& utf8) {
    const std::u16string wide = Utf16Of(utf8);
    return std::wstring(wide.begin(), wide.end());
}

std::string Utf8(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                            nullptr, nullptr);
    return utf8;
}

Status Failed(DWORD error) {
    wchar_t* text = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = text ? Utf8(text) : "error " + std::to_string(error);
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return Status::NotFound(std::move(message));
        case ERROR_NOT_SAME_DEVICE:
            return Status::NotSupported(std::move(message));
        default:
            return Status::IOError(std::move(message));
    }
}

Status Failed() {
    return Failed(GetLastError());
}

NTSTATUS OpenRelative(Native dir, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                      ULONG options, HANDLE* out, ULONG share) {
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.c_str());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = H(dir);
    attributes.ObjectName = &text;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK io{};
    *out = nullptr;
    return NtCreateFile(out, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                        share, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

}  // namespace win32

using namespace win32;

namespace {

constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035L);
constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// The path as Windows file calls take it: wide, with "\\" for "/". One that is too long
// for the plain form (MAX_PATH, less the room a folder keeps for a file name in it) is
// made absolute with "\\?\" in front, which lifts the limit; shorter ones keep the plain
// form and its usual reading (devices such as "NUL" among them).
std::wstring LongPath(const std::string& path) {
    constexpr size_t kPlainLimit = MAX_PATH - 12;
    std::wstring wide = Wide(path.empty() ? std::string(".") : path);
    for (wchar_t& c : wide)
        if (c == L'/') c = L'\\';
    if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) return wide;
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return wide;
    std::wstring full(n, L'\0');
    const DWORD got = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    full.resize(got < n ? got : 0);
    if (full.empty() || (full.size() < kPlainLimit && wide.size() < kPlainLimit)) return wide;
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The failure an NTSTATUS tells.
Status FailedNt(NTSTATUS status) {
    return Failed(RtlNtStatusToDosError(status));
}

// Whether a name is one entry of a folder that Windows holds as written and that its
// programs can open again.
bool PlainName(const std::string& name) {
    return WindowsNameRefusal(name).empty();
}

enum class Reparse { kNone, kLink, kOther };

// A symbolic link or junction (a name surrogate) counts as a link; other reparse points
// (stores of the system's own) are files like any other.
Reparse ReparseOf(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
        !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return Reparse::kNone;
    return IsReparseTagNameSurrogate(tag.ReparseTag) ? Reparse::kLink : Reparse::kOther;
}

// The path the system reached an open file or folder by, links resolved; empty when it
// cannot tell.
std::wstring FinalPath(HANDLE handle) {
    std::wstring path(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED);
    path.resize(n < path.size() ? n : 0);
    return path;
}

// Whether `opened` is `name` in `dir` itself and not what a link there leads to. Wine shows
// a Unix symbolic link as the file or folder it leads to, without a reparse point; the
// path it was reached by gives it away.
bool ReachedAsNamed(Native dir, HANDLE opened, const std::wstring& name) {
    std::wstring expected = FinalPath(H(dir));
    const std::wstring here = FinalPath(opened);
    if (expected.empty() || here.empty()) return true;  // the reparse test alone decides
    if (expected.back() != L'\\') expected += L'\\';
    expected += name;
    return CompareStringOrdinal(expected.data(), static_cast<int>(expected.size()), here.data(),
                                static_cast<int>(here.size()), TRUE) == CSTR_EQUAL;
}

// Opens `name` in `dir` without following a link there; a link is then refused, or
// opened again through when `links` allows.
Status OpenAt(Native dir, const std::string& name, ACCESS_MASK access, ULONG disposition,
              ULONG options, Links links, HANDLE* out, bool* taken = nullptr) {
    if (taken) *taken = false;
    *out = nullptr;
    if (!PlainName(name)) return Status::InvalidArgument("not a name Windows holds as written");
    const std::wstring wide = Wide(name);
    HANDLE handle = nullptr;
    NTSTATUS status =
        OpenRelative(dir, wide, access, disposition, options | FILE_OPEN_REPARSE_POINT, &handle);
    if (status < 0) {
        if (taken) *taken = status == kNameCollision;
        return FailedNt(status);
    }
    Reparse reparse = ReparseOf(handle);
    if (reparse == Reparse::kNone && links == Links::kRefuse && !ReachedAsNamed(dir, handle, wide))
        reparse = Reparse::kLink;
    if (reparse == Reparse::kLink && links == Links::kRefuse) {
        CloseHandle(handle);
        return Status::Refused("a symbolic link");
    }
    if (reparse != Reparse::kNone) {
        CloseHandle(handle);
        status = OpenRelative(dir, wide, access, FILE_OPEN, options, &handle);
        if (status < 0) return FailedNt(status);
    }
    *out = handle;
    return Status::OK();
}

// The folder above an open folder, by its final path; the root is its own parent.
Status OpenParentFolder(Native dir, Folder* out) {
    wchar_t buffer[32768];
    const DWORD n = GetFinalPathNameByHandleW(H(dir), buffer, 32768, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= 32768) return Failed();
    std::wstring path(buffer, n);
    const size_t slash = path.find_last_of(L'\\');
    if (slash != std::wstring::npos && slash + 1 < path.size()) path.resize(slash + 1);
    const HANDLE handle = CreateFileW(path.c_str(), kFolderAccess, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    out->Reset(N(handle));
    return *out ? Status::OK() : Failed();
}

}  // namespace

void Close(Native handle) {
    if (handle != kNone) CloseHandle(H(handle));
}

Status OpenFolder(const std::string& path, Folder* out) {
    const HANDLE handle = CreateFileW(LongPath(path).c_str(), kFolderAccess, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    out->Reset(N(handle));
    if (!*out) return Failed();
    EntryInfo info;
    if (Status s = InfoOf(out->get(), &info); !s.ok()) return s;
    if (info.kind != EntryKind::kFolder) {
        out->Reset();
        return Failed(ERROR_DIRECTORY);
    }
    return Status::OK();
}

Status OpenFolderAt(Native parent, const std::string& name, Links links, Folder* out) {
    out->Reset();
    if (name == "..") return OpenParentFolder(parent, out);
    if (name == ".") return Duplicate(parent, out);
    HANDLE handle = nullptr;
    Status s = OpenAt(parent, name, kFolderAccess, FILE_OPEN, FILE_DIRECTORY_FILE, links, &handle);
    out->Reset(N(handle));
    return s;
}

Status OpenFileAt(Native dir, const std::string& name, OpenMode mode, Links links, File* out,
                  bool* taken) {
    ACCESS_MASK access = FILE_READ_ATTRIBUTES;
    ULONG disposition = FILE_OPEN;
    switch (mode) {
        case OpenMode::kRead:
            access |= GENERIC_READ;
            break;
        case OpenMode::kWrite:
            access |= GENERIC_WRITE;
            break;
        case OpenMode::kReadWrite:
            access |= GENERIC_READ | GENERIC_WRITE;
            break;
        case OpenMode::kReadWriteMaking:
            access |= GENERIC_READ | GENERIC_WRITE;
            disposition = FILE_OPEN_IF;
            break;
        case OpenMode::kWriteNew:
            access |= GENERIC_WRITE;
            disposition = FILE_CREATE;
            break;
        case OpenMode::kAppendNew:
            // Without FILE_WRITE_DATA every write goes to the end.
            access |= FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES;
            disposition = FILE_CREATE;
            break;
    }
    HANDLE handle = nullptr;
    Status s =
        OpenAt(dir, name, access, disposition, FILE_NON_DIRECTORY_FILE, links, &handle, taken);
    out->Reset(N(handle));
    if (disposition == FILE_OPEN) return s;
    return Told(s, {Change::Kind::kMadeFile, dir, name, kNone, "", N(handle)});
}

Status InfoOf(Native handle, EntryInfo* out) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(H(handle), &info)) {
        // Not a file of a file system (a console, a pipe).
        *out = EntryInfo{};
        return GetFileType(H(handle)) != FILE_TYPE_UNKNOWN ? Status::OK() : Failed();
    }
    *out = EntryInfo{};
    const Reparse reparse = ReparseOf(H(handle));
    out->kind = reparse == Reparse::kLink                          ? EntryKind::kLink
                : info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? EntryKind::kFolder
                : GetFileType(H(handle)) == FILE_TYPE_DISK         ? EntryKind::kFile
                                                                   : EntryKind::kOther;
    out->size = static_cast<long long>((static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) |
                                       info.nFileSizeLow);
    // FILETIME counts 100 ns from 1601.
    constexpr long long kTicksTo1970 = 116444736000000000LL;
    const auto written =
        static_cast<long long>((static_cast<ULONGLONG>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                               info.ftLastWriteTime.dwLowDateTime);
    out->modified = (written - kTicksTo1970) / 10000000;
    out->id.volume = info.dwVolumeSerialNumber;
    out->id.low = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return Status::OK();
}

Status InfoAt(Native dir, const std::string& name, EntryInfo* out) {
    HANDLE handle = nullptr;
    if (Status s = OpenAt(dir, name, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, Links::kRefuse, &handle);
        !s.ok()) {
        if (s.code() != Status::Code::kRefused) return s;
        *out = EntryInfo{};
        out->kind = EntryKind::kLink;
        return Status::OK();
    }
    File opened(N(handle));
    return InfoOf(opened.get(), out);
}

Status PathInfo(const std::string& path, EntryInfo* out) {
    File opened(N(CreateFileW(LongPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
    if (!opened) return Failed();
    return InfoOf(opened.get(), out);
}

Status IdentityOf(Native handle, FileId* out) {
    *out = FileId{};
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(H(handle), FileIdInfo, &id, sizeof id)) {
        out->volume = id.VolumeSerialNumber;
        std::memcpy(&out->low, id.FileId.Identifier, 8);
        std::memcpy(&out->high, id.FileId.Identifier + 8, 8);
    } else {
        EntryInfo info;
        if (Status s = InfoOf(handle, &info); !s.ok()) return s;
        *out = info.id;
    }
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(H(handle), FileBasicInfo, &basic, sizeof basic)) {
        out->born = basic.CreationTime.QuadPart / 10000000;
        out->bornNanos = static_cast<unsigned>(basic.CreationTime.QuadPart % 10000000) * 100;
    }
    return Status::OK();
}

Status MakeFolderAt(Native dir, const std::string& name, bool* made) {
    if (made) *made = false;
    HANDLE handle = nullptr;
    bool taken = false;
    Status s = OpenAt(dir, name, kFolderAccess, FILE_CREATE, FILE_DIRECTORY_FILE, Links::kRefuse,
                      &handle, &taken);
    if (handle) CloseHandle(handle);
    if (taken) return Status::OK();
    if (made) *made = s.ok();
    return Told(s, {Change::Kind::kMadeFolder, dir, name});
}

Status MakeFolder(const std::string& path, bool* made) {
    const bool ok = CreateDirectoryW(LongPath(path).c_str(), nullptr) != 0;
    if (made) *made = ok;
    if (ok) return Told(Status::OK(), {Change::Kind::kMadeFolder, kNone, path});
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS ? Status::OK() : Failed(error);
}

Status RemoveAt(Native dir, const std::string& name, bool folder) {
    HANDLE handle = nullptr;
    if (Status s = OpenAt(dir, name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                          folder ? FILE_DIRECTORY_FILE : 0, Links::kRefuse, &handle);
        !s.ok()) {
        // The link itself goes: opened as it is, never followed.
        if (s.code() != Status::Code::kRefused) return s;
        const NTSTATUS status = OpenRelative(dir, Wide(name), DELETE | FILE_READ_ATTRIBUTES,
                                             FILE_OPEN, FILE_OPEN_REPARSE_POINT, &handle);
        if (status < 0) return FailedNt(status);
        // A link without a reparse point (a Unix one under Wine) would take what it leads to
        // with it.
        if (ReparseOf(handle) != Reparse::kLink) {
            CloseHandle(handle);
            return Status::Refused("a symbolic link that cannot be removed without its target");
        }
    }
    File opened(N(handle));
    EntryInfo info;
    if (!folder && InfoOf(opened.get(), &info).ok() && info.kind == EntryKind::kFolder)
        return Failed(ERROR_ACCESS_DENIED);
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(H(opened.get()), FileDispositionInfo, &disposition,
                                    sizeof disposition))
        return Failed();
    opened.Reset();  // the name goes when the last handle closes
    Change removed{Change::Kind::kRemoved, dir, name};
    removed.folder = folder;
    return Told(Status::OK(), removed);
}

Status ListFolder(Native dir, std::vector<std::string>* names) {
    names->clear();
    alignas(8) unsigned char buffer[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(H(dir), kind, buffer, sizeof buffer)) {
            const DWORD error = GetLastError();
            return error == ERROR_NO_MORE_FILES ? Status::OK() : Failed(error);
        }
        kind = FileFullDirectoryInfo;
        for (size_t at = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer + at);
            const std::string name =
                Utf8(std::wstring(entry->FileName, entry->FileNameLength / sizeof(wchar_t)));
            if (name != "." && name != "..") names->push_back(name);
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
}

bool ReadableAt(Native dir, const std::string& name) {
    HANDLE handle = nullptr;
    if (!OpenAt(dir, name, GENERIC_READ, FILE_OPEN, 0, Links::kFollow, &handle).ok()) return false;
    CloseHandle(handle);
    return true;
}

Status ReplaceAt(Native fromDir, const std::string& from, Native toDir, const std::string& to) {
    if (!PlainName(to)) return Status::InvalidArgument("not a name Windows holds as written");
    HANDLE handle = nullptr;
    // The name moves, whatever it is; a link is not followed.
    if (!PlainName(from)) return Status::InvalidArgument("not a name Windows holds as written");
    const NTSTATUS opened = OpenRelative(fromDir, Wide(from), DELETE | FILE_READ_ATTRIBUTES,
                                         FILE_OPEN, FILE_OPEN_REPARSE_POINT, &handle);
    if (opened < 0) return FailedNt(opened);
    File source(N(handle));
    // A link without a reparse point (a Unix one under Wine) would move what it leads to.
    if (ReparseOf(handle) == Reparse::kNone && !ReachedAsNamed(fromDir, handle, Wide(from)))
        return Status::Refused("a symbolic link that cannot be moved without its target");
    struct RenameInformation {
        BOOLEAN ReplaceIfExists;
        HANDLE RootDirectory;
        ULONG FileNameLength;
        WCHAR FileName[1];
    };
    const std::wstring target = Wide(to);
    // Never shorter than the structure itself: a short name would leave the size below it,
    // and Wine refuses that.
    const size_t named = offsetof(RenameInformation, FileName) + target.size() * sizeof(wchar_t);
    const size_t size = named > sizeof(RenameInformation) ? named : sizeof(RenameInformation);
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[size + sizeof(wchar_t)]());
    auto* rename = reinterpret_cast<RenameInformation*>(bytes.get());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = H(toDir);
    rename->FileNameLength = static_cast<ULONG>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.data(), target.size() * sizeof(wchar_t));
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtSetInformationFile(H(source.get()), &io, rename,
                                                 static_cast<ULONG>(size), FileRenameInformation);
    return Told(status < 0 ? FailedNt(status) : Status::OK(),
                {Change::Kind::kRenamed, fromDir, from, toDir, to});
}

Status Replace(const std::string& from, const std::string& to) {
    if (MoveFileExW(LongPath(from).c_str(), LongPath(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Told(Status::OK(), {Change::Kind::kRenamed, kNone, from, kNone, to});
    return Failed();
}

FILE* OpenPath(const std::string& path, const char* mode) {
    return _wfopen(LongPath(path).c_str(), Wide(mode).c_str());
}

Native NativeOf(FILE* stream) {
    const int fd = stream ? _fileno(stream) : -1;
    if (fd < 0) return kNone;
    const intptr_t handle = _get_osfhandle(fd);
    return handle == -1 || handle == -2 ? kNone : static_cast<Native>(handle);
}

}  // namespace zep::platform
