// The tests' system functions on Windows: child processes through CreateProcessW (under
// Wine, the host's programs with their path arguments in host form), symbolic links and
// junctions; no fork (an isolated part is a thread), no file-size limit, no named pipes in
// folders and no umask.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <stdlib.h>
#include <windows.h>

// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "test_system.h"

namespace zeptest {

namespace detail {

namespace {

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

// One argument as the C runtime of the child splits its command line again.
std::wstring Quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    return out.append(slashes * 2, L'\\') + L"\"";
}

// The program to start: a path as it is; a bare name from PATH, or else (under Wine) the
// host's program of that name in /usr/bin or /bin through drive Z:, `host` then set.
std::wstring Resolve(const std::string& program, bool* host) {
    *host = false;
    const std::wstring name = Wide(program);
    if (program.find_first_of("/\\") != std::string::npos) return name;
    wchar_t found[MAX_PATH];
    if (SearchPathW(nullptr, name.c_str(), L".exe", MAX_PATH, found, nullptr) != 0) return found;
    for (const wchar_t* dir : {L"Z:\\usr\\bin\\", L"Z:\\bin\\"}) {
        const std::wstring path = dir + name;
        *host = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
        if (*host) return path;
    }
    return name;
}

// Wine's own name of a Windows path on the host, empty when not under Wine.
std::string HostPath(const std::filesystem::path& path) {
    using UnixName = char*(CDECL*)(LPCWSTR);
    const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixName) return std::string();
    char* name = unixName(std::filesystem::absolute(path).wstring().c_str());
    if (!name) return std::string();
    std::string out = name;
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// An argument for a program of the host: a Windows path ("C:/...", "C:\\...", or one from
// the top of the drive with a "\\" in it) as the host names it.
std::string HostArgument(const std::string& arg) {
    const bool drivePath = arg.size() > 2 && std::isalpha(static_cast<unsigned char>(arg[0])) &&
                           arg[1] == ':' && (arg[2] == '/' || arg[2] == '\\');
    const bool rootedPath = !arg.empty() && arg[0] == '/' && arg.find('\\') != std::string::npos;
    const std::string host =
        drivePath || rootedPath ? HostPath(std::u8string(arg.begin(), arg.end())) : "";
    return host.empty() ? arg : host;
}

// This process's environment with each NAME=VALUE of `settings` put in place of the
// variable of that name (Windows compares names without case), or added; as the block
// CreateProcessW takes.
std::wstring Environment(const std::vector<std::string>& settings) {
    std::vector<std::wstring> entries;
    for (const std::string& s : settings) entries.push_back(Wide(s));
    auto sameName = [](const std::wstring& a, const std::wstring& b) {
        const size_t n = a.find(L'=', 1);
        return n != std::wstring::npos && b.size() > n && b[n] == L'=' &&
               CompareStringOrdinal(a.data(), static_cast<int>(n), b.data(), static_cast<int>(n),
                                    TRUE) == CSTR_EQUAL;
    };
    std::unique_ptr<wchar_t, decltype(&FreeEnvironmentStringsW)> block(GetEnvironmentStringsW(),
                                                                       FreeEnvironmentStringsW);
    for (const wchar_t* e = block.get(); e && *e; e += wcslen(e) + 1) {
        const std::wstring entry = e;
        bool replaced = false;
        for (const std::wstring& s : entries) replaced = replaced || sameName(s, entry);
        if (!replaced) entries.push_back(entry);
    }
    std::wstring out;
    for (const std::wstring& entry : entries) out += entry + L'\0';
    return out + L'\0';
}

HANDLE Inheritable(HANDLE handle) {
    HANDLE copy = nullptr;
    const HANDLE self = GetCurrentProcess();
    return DuplicateHandle(self, handle, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS) ? copy
                                                                                      : nullptr;
}

HANDLE HandleOf(FILE* stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

// "CALL failed: Windows error N", by default with the last error of this thread.
std::string Failure(const char* call, DWORD error = GetLastError()) {
    return std::string(call) + " failed: Windows error " + std::to_string(error);
}

}  // namespace

namespace {

// A program of the host run under Wine. Wine gives such a process neither redirected
// standard handles nor an exit code, so a shell of the host runs it with its output in
// named files and writes its status into a third, which Wait waits for.
struct HostRun {
    std::filesystem::path out, err, status;
    FILE* outStream = nullptr;  // where the output goes once it ended; null: `out` is it
    FILE* errStream = nullptr;
};

std::map<std::intptr_t, HostRun>& HostRuns() {
    static std::map<std::intptr_t, HostRun> runs;
    return runs;
}

std::filesystem::path NamedTemporary() {
    wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, dir) == 0 || GetTempFileNameW(dir, L"zep", 0, name) == 0)
        return std::filesystem::path();
    return name;
}

std::intptr_t StartHost(const std::wstring& program, const std::vector<std::string>& argv,
                        FILE* out, const std::filesystem::path& outPath, FILE* err,
                        std::string* why) {
    HostRun run{out ? NamedTemporary() : outPath, NamedTemporary(), NamedTemporary(), out, err};
    if (run.out.empty() || run.err.empty() || run.status.empty()) {
        *why = Failure("GetTempFileNameW");
        return -1;
    }
    // The status file stays, empty, until the shell's rename puts the status in its place:
    // removed, its name could be handed to another process's temporary meanwhile.
    const std::vector<std::string> wrapper = {
        "sh",
        "-c",
        "o=$1; e=$2; s=$3; shift 3; \"$@\" </dev/null >\"$o\" 2>\"$e\"; echo $? >\"$s.part\"; "
        "mv \"$s.part\" \"$s\"",
        "sh",
        HostPath(run.out),
        HostPath(run.err),
        HostPath(run.status),
        HostPath(program)};
    std::wstring line;
    for (const std::string& arg : wrapper) line += (line.empty() ? L"" : L" ") + Quoted(Wide(arg));
    for (size_t i = 1; i < argv.size(); ++i) line += L" " + Quoted(Wide(HostArgument(argv[i])));
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &start, &process)) {
        *why = Failure("CreateProcessW of the host's sh");
        return -1;
    }
    // Wine starts a program of the host without a Windows process: it gives no process
    // handle and leaves the thread handle unset (whatever was on the stack), which must
    // not be closed, as it may be a handle of this process's own.
    if (process.hProcess) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    static std::intptr_t next = -2;
    const std::intptr_t id = next--;
    HostRuns()[id] = run;
    return id;
}

// Copies the file's bytes onto the stream and removes the file.
void Drain(const std::filesystem::path& path, FILE* stream) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    if (stream) fwrite(bytes.data(), 1, bytes.size(), stream);
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

int WaitHost(std::intptr_t id, std::string* why) {
    const HostRun run = HostRuns()[id];
    HostRuns().erase(id);
    int status = -1;
    bool told = false;
    for (int waited = 0; !told && waited < 300000; waited += 10) {
        std::ifstream in(run.status);
        told = static_cast<bool>(in >> status);
        if (!told) Sleep(10);
    }
    if (!told && why) *why = "the host's program told no exit status within 300 s";
    std::error_code ec;
    std::filesystem::remove(run.status, ec);
    if (run.outStream) Drain(run.out, run.outStream);
    Drain(run.err, run.errStream);
    return status;
}

}  // namespace

std::intptr_t StartProcess(const std::string& program, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, FILE* out,
                           const std::filesystem::path& outPath, FILE* err, std::string* why) {
    bool host = false;
    const std::wstring path = Resolve(program, &host);
    if (host) return StartHost(path, argv, out, outPath, err, why);
    std::wstring line;
    for (const std::string& arg : argv) line += (line.empty() ? L"" : L" ") + Quoted(Wide(arg));
    std::wstring environment = Environment(env);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) *why = Failure("CreateFileW of NUL");
    fflush(out);
    fflush(err);
    const HANDLE output =
        out ? Inheritable(HandleOf(out))
            : CreateFileW(outPath.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (why->empty() && (!output || output == INVALID_HANDLE_VALUE))
        *why = Failure(out ? "DuplicateHandle of the output" : "CreateFileW of the output");
    const HANDLE errors = Inheritable(HandleOf(err));
    if (why->empty() && !errors) *why = Failure("DuplicateHandle of the error stream");
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = in;
    start.hStdOutput = output;
    start.hStdError = errors;
    PROCESS_INFORMATION process{};
    bool started = false;
    // Under Wine on a loaded machine, CreateProcessW now and then fails with
    // ERROR_INTERNAL_ERROR before the child exists: nothing ran, so it is tried again.
    for (int attempt = 0; why->empty() && !started && attempt < 5; ++attempt) {
        if (attempt > 0) Sleep(100);
        started = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                                 nullptr, &start, &process);
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    if (why->empty() && !started) *why = Failure("CreateProcessW");
    for (const HANDLE h : {in, output, errors})
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!started) return -1;
    CloseHandle(process.hThread);
    return reinterpret_cast<std::intptr_t>(process.hProcess);
}

int WaitProcess(std::intptr_t process, std::string* why) {
    if (process < -1) return WaitHost(process, why);
    const HANDLE handle = reinterpret_cast<HANDLE>(process);
    DWORD code = 0;
    std::string what;
    const DWORD waited = WaitForSingleObject(handle, INFINITE);
    if (waited != WAIT_OBJECT_0) {
        const DWORD error = GetLastError();
        what = Failure(("WaitForSingleObject (" + std::to_string(waited) + ")").c_str(), error);
    } else if (!GetExitCodeProcess(handle, &code)) {
        what = Failure("GetExitCodeProcess");
    } else if (code == kKilledCode) {
        what = "ended with the exit code " + std::to_string(code) + ", the one a kill gives";
    } else if (static_cast<int>(code) == -1) {
        what = "ended with the exit code -1";
    }
    CloseHandle(handle);
    if (what.empty()) return static_cast<int>(code);
    if (why) *why = what;
    return -1;
}

void KillProcess(std::intptr_t process) {
    if (process < -1) return;  // a program of the host: not killed
    TerminateProcess(reinterpret_cast<HANDLE>(process), kKilledCode);
}

}  // namespace detail

Isolated Isolated::Start(std::function<bool()> body, size_t) {
    Isolated isolated;
    isolated.thread_ =
        std::async(std::launch::async, [body = std::move(body)] { return body() ? 0 : 1; });
    return isolated;
}

void Isolated::Kill() {}

int Isolated::Wait() {
    return thread_.valid() ? thread_.get() : -1;
}

bool CapAddressSpace(size_t) {
    return false;
}

struct FileSizeLimit::Saved {};

FileSizeLimit::FileSizeLimit(unsigned long long) {}

FileSizeLimit::~FileSizeLimit() = default;

std::string NotFoundText() {
    wchar_t* text = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    for (const wchar_t* c = text; c && *c; ++c) out += static_cast<char>(*c < 0x80 ? *c : '?');
    if (text) LocalFree(text);
    while (!out.empty() && std::string("\r\n. ").find(out.back()) != std::string::npos)
        out.pop_back();
    return out;
}

bool UnderWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

long ParentProcessId() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    long parent = -1;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && parent < 0;
         more = Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID == GetCurrentProcessId())
            parent = static_cast<long>(entry.th32ParentProcessID);
    CloseHandle(snapshot);
    return parent;
}

void SetEnv(const char* name, const char* value) {
    _putenv_s(name, value ? value : "");
}

Fifo::Fifo(const std::string&) {}

Fifo::~Fifo() = default;

std::string Fifo::Read() {
    return std::string();
}

namespace {

// The mount-point form of REPARSE_DATA_BUFFER (ntifs.h, which user programs do not get).
struct MountPointReparse {
    DWORD tag;
    WORD dataLength;
    WORD reserved;
    WORD substituteOffset;
    WORD substituteLength;
    WORD printOffset;
    WORD printLength;
    wchar_t names[1];
};

std::string ErrorText(const char* what) {
    return std::string(what) + " failed with Windows error " + std::to_string(GetLastError());
}

}  // namespace

namespace {

// Whether this process made a link through the host (see MakeLink).
bool madeHostLinks = false;

void MakeLink(const std::filesystem::path& to, const std::filesystem::path& link, bool folder,
              std::error_code& ec) {
    ec.clear();
    const DWORD flags =
        (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    // Wine's CreateSymbolicLinkW reports success without making anything: the link must be
    // there afterwards.
    if (CreateSymbolicLinkW(link.wstring().c_str(), to.wstring().c_str(), flags) &&
        GetFileAttributesW(link.wstring().c_str()) != INVALID_FILE_ATTRIBUTES)
        return;
    const DWORD error = GetLastError() ? GetLastError() : ERROR_NOT_SUPPORTED;
    // Under Wine: the host makes it, with the target as given when relative.
    const std::string hostLink = detail::HostPath(link);
    const std::string hostTo = to.is_absolute() ? detail::HostPath(to) : to.generic_string();
    if (!hostLink.empty() && !hostTo.empty() &&
        RunChild("ln", {"-s", hostTo, hostLink}).status == 0) {
        madeHostLinks = true;
        return;
    }
    ec.assign(static_cast<int>(error), std::system_category());
}

void MakeLinkOrThrow(const std::filesystem::path& to, const std::filesystem::path& link,
                     bool folder) {
    std::error_code ec;
    MakeLink(to, link, folder, ec);
    if (ec) throw std::filesystem::filesystem_error("cannot make a symbolic link", to, link, ec);
}

}  // namespace

void CreateSymlink(const std::filesystem::path& to, const std::filesystem::path& link) {
    MakeLinkOrThrow(to, link, false);
}

void CreateSymlink(const std::filesystem::path& to, const std::filesystem::path& link,
                   std::error_code& ec) {
    MakeLink(to, link, false, ec);
}

void CreateDirectorySymlink(const std::filesystem::path& to, const std::filesystem::path& link) {
    MakeLinkOrThrow(to, link, true);
}

void CreateDirectorySymlink(const std::filesystem::path& to, const std::filesystem::path& link,
                            std::error_code& ec) {
    MakeLink(to, link, true, ec);
}

void RemoveTree(const std::filesystem::path& path) {
    std::error_code ec;
    // Wine shows a host link as what it leads to and cannot remove it as a link, so that
    // std::filesystem::remove_all never ends on one; the host's rm takes links as links.
    if (madeHostLinks) {
        const std::string host = detail::HostPath(path);
        if (!host.empty()) (void)RunChild("rm", {"-rf", host});
    }
    std::filesystem::remove_all(path, ec);
}

bool IsSymlink(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.wstring().c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    // Wine shows a host's link to a file as a plain file.
    const std::string host = madeHostLinks ? detail::HostPath(path) : std::string();
    return !host.empty() && RunChild("test", {"-L", host}).status == 0;
}

bool MakeJunction(const std::string& link, const std::string& target, std::string* why) {
    wchar_t full[MAX_PATH];
    const DWORD n = GetFullPathNameW(detail::Wide(target).c_str(), MAX_PATH, full, nullptr);
    if (n == 0 || n >= MAX_PATH) {
        *why = ErrorText("GetFullPathNameW");
        return false;
    }
    const std::wstring print = full;
    const std::wstring substitute = L"\\??\\" + print;
    const std::wstring wideLink = detail::Wide(link);
    if (!CreateDirectoryW(wideLink.c_str(), nullptr)) {
        *why = ErrorText("CreateDirectoryW");
        return false;
    }
    const HANDLE folder =
        CreateFileW(wideLink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        *why = ErrorText("CreateFileW");
        return false;
    }
    // Both names with their terminating NUL, one after the other.
    const size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<unsigned char> buffer(offsetof(MountPointReparse, names) + names);
    auto* data = reinterpret_cast<MountPointReparse*>(buffer.data());
    data->tag = IO_REPARSE_TAG_MOUNT_POINT;
    data->dataLength =
        static_cast<WORD>(buffer.size() - offsetof(MountPointReparse, substituteOffset));
    data->substituteOffset = 0;
    data->substituteLength = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    data->printOffset = static_cast<WORD>(data->substituteLength + sizeof(wchar_t));
    data->printLength = static_cast<WORD>(print.size() * sizeof(wchar_t));
    std::copy(substitute.begin(), substitute.end(), data->names);
    std::copy(print.begin(), print.end(), data->names + substitute.size() + 1);
    DWORD returned = 0;
    const bool made =
        DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(),
                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    if (!made) *why = ErrorText("DeviceIoControl(FSCTL_SET_REPARSE_POINT)");
    CloseHandle(folder);
    if (!made) RemoveDirectoryW(wideLink.c_str());
    return made;
}

int SetUmask(int) {
    return -1;
}

}  // namespace zeptest
