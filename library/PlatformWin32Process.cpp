// The platform layer on Windows, processes and the terminal: CreateProcessW with only the
// null device and the error file inherited, WaitForMultipleObjects, delete-on-close
// temporaries, the console.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "PlatformWin32.h"
// windows.h first: shellapi.h builds on its types.
#include <shellapi.h>

namespace zep::platform {

using namespace win32;

std::int64_t CurrentProcessId() {
    return static_cast<std::int64_t>(GetCurrentProcessId());
}

// A process that cannot be opened still counts as running unless the system says the id itself is
// invalid: a refusal for lack of rights proves that the process exists. RemoveStaleTemporaries
// deletes a temporary only on false, so doubt keeps the file.
bool ProcessRuns(std::int64_t pid) {
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    const bool runs = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
    CloseHandle(process);
    return runs;
}

void KillSelf() {
    TerminateProcess(GetCurrentProcess(), 137);
    // Reached only if the termination fails; like it, this runs no exit handlers and leaves the
    // same code.
    std::_Exit(137);
}

std::string SelfPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return std::string();
        // A path that does not fit is cut and n equals the buffer's size, so only a smaller n is a
        // whole path. Otherwise the buffer doubles, 260 to 520 to 1040, and the call is repeated.
        if (n < path.size()) {
            path.resize(n);
            return Utf8(path);
        }
        path.resize(path.size() * 2);
    }
}

// Gives an argument list in the form Spawn takes, with the program by its full path. It is empty
// when the Windows folder cannot be found, and Spawn refuses an empty list.
std::vector<std::string> BrowserCommand(const std::string& url) {
    wchar_t dir[MAX_PATH + 1];
    const UINT n = GetWindowsDirectoryW(dir, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return {};
    return {Utf8(std::wstring(dir, n)) + "\\explorer.exe", url};
}

// The file does have a name while it is open; delete-on-close takes it away with the last handle,
// even when the process ends abruptly.
Status UnnamedTemporary(File* out) {
    wchar_t dir[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH) return Failed();
    static std::atomic<unsigned> counter{0};
    thread_local std::minstd_rand random(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The process id keeps processes apart and the shared counter keeps threads apart; the
        // random part helps against leftovers of an earlier process with the same id.
        const std::wstring path =
            std::wstring(dir) + L"zep-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(random()) + L".tmp";
        const HANDLE handle =
            CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            out->Reset(N(handle));
            return Status::OK();
        }
        // Only a taken name is worth another try; a missing folder or lacking rights would fail
        // the same way each time.
        if (GetLastError() != ERROR_FILE_EXISTS) return Failed();
    }
    return Failed(ERROR_FILE_EXISTS);
}

namespace {

// One argument as the C runtime of the child splits its command line again.
std::wstring Quoted(const std::wstring& arg) {
    // An empty argument must still be quoted, or it would vanish from the command line.
    // Backslashes alone need no quotes, as they are literal unless a quote follows.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i) {
        size_t slashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++slashes;
        }
        if (i == arg.size()) {
            out.append(slashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            // Doubled for the backslashes themselves, plus one to make the quote literal: one
            // backslash before a quote becomes three.
            out.append(slashes * 2 + 1, L'\\');
        } else {
            out.append(slashes, L'\\');
        }
        out += arg[i];
    }
    return out + L"\"";
}

// An inheritable handle on the same file, for a child.
HANDLE Inheritable(HANDLE handle) {
    HANDLE copy = nullptr;
    const HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, handle, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return nullptr;
    return copy;
}

}  // namespace

// On success the child's process handle passes to `out` and stays open until WaitAny closes it; on
// failure `out` is left as it was.
Status Spawn(const std::vector<std::string>& argv, Native errorsTo, Child* out) {
    if (argv.empty()) return Status::InvalidArgument("no program");
    std::wstring line;
    for (const std::string& arg : argv) line += (line.empty() ? L"" : L" ") + Quoted(Wide(arg));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    File null(N(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, kShareAll, &inherit,
                            OPEN_EXISTING, 0, nullptr)));
    File errors(N(Inheritable(H(errorsTo))));
    if (!null || !errors) return Failed();
    // Only these two handles reach the child.
    HANDLE handles[2] = {H(null.get()), H(errors.get())};
    SIZE_T size = 0;
    // This call is expected to fail: it only reports the size the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::unique_ptr<unsigned char[]> list(new unsigned char[size]);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.get());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return Failed();
    STARTUPINFOEXW start{};
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = handles[0];
    start.StartupInfo.hStdOutput = handles[0];
    start.StartupInfo.hStdError = handles[1];
    start.lpAttributeList = attributes;
    PROCESS_INFORMATION process{};
    // The attribute list refers to `handles` without copying it, so the array must live until the
    // list is deleted. Inheritance must be on (TRUE) for the list to apply, and CreateProcessW may
    // write into `line`, hence a mutable buffer.
    const bool started = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                   handles, sizeof handles, nullptr, nullptr) &&
                         CreateProcessW(Wide(argv[0]).c_str(), line.data(), nullptr, nullptr, TRUE,
                                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr,
                                        nullptr, &start.StartupInfo, &process);
    // Read before the cleanup below, which could overwrite it.
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!started) return Failed(error);
    CloseHandle(process.hThread);
    out->id = reinterpret_cast<std::intptr_t>(process.hProcess);
    out->pid = static_cast<std::int64_t>(process.dwProcessId);
    return Status::OK();
}

// Closes the handle of the child that ended, so the caller must drop that child before waiting
// again. `which` indexes `children` directly, since handles are taken in the same order from the
// front.
Status WaitAny(const std::vector<Child>& children, size_t* which, ExitInfo* how) {
    if (children.empty()) return Status::InvalidArgument("no child to wait for");
    // WaitForMultipleObjects takes 64 at most: the first 64 are waited for.
    std::vector<HANDLE> handles;
    for (size_t i = 0; i < children.size() && i < MAXIMUM_WAIT_OBJECTS; ++i)
        handles.push_back(reinterpret_cast<HANDLE>(children[i].id));
    const DWORD got =
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
    if (got >= WAIT_OBJECT_0 + handles.size()) return Failed();
    *which = got - WAIT_OBJECT_0;
    DWORD code = 0;
    GetExitCodeProcess(handles[*which], &code);
    CloseHandle(handles[*which]);
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    how->code = static_cast<int>(code);
    how->signal = 0;
    return Status::OK();
}

bool NamesIgnoreCase() {
    return true;
}

std::string NameRefusal(const std::string& name) {
    return WindowsNameRefusal(name);
}

Utf8Arguments::Utf8Arguments(int argc, char** argv) {
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide && n == argc) {
        for (int i = 0; i < n; ++i) m_args.push_back(Utf8(wide[i]));
    } else {
        // Split otherwise than the C runtime split it: its (ANSI) arguments are kept.
        m_args.assign(argv, argv + argc);
    }
    // One call frees the pointers and the strings, which share a block.
    if (wide) LocalFree(wide);
    Point();
}

bool IsTerminal(StdStream stream) {
    DWORD mode = 0;
    // The call succeeds only on a console handle, so output sent to a file or pipe gives false.
    return GetConsoleMode(
               GetStdHandle(stream == StdStream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE),
               &mode) != 0;
}

void PrepareConsole() {
    SetConsoleOutputCP(CP_UTF8);
    // Lines end in a line feed alone, as on other systems: text mode would write CR LF.
    fflush(stdout);
    fflush(stderr);
    // The mode changes only after the flushes above, so text already buffered is not split between
    // two translations.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace zep::platform
