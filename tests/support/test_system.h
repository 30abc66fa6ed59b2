// What the tests need of the operating system beyond the library's platform layer, with a
// source per system (system_posix.cpp, system_win32.cpp): a part of a test run apart from
// it, limits on memory and file size, environment variables, named pipes and the umask.
// Where a system lacks something, the function says so and the test stands aside with the
// reason given here.
#ifndef ZEP_TESTS_SUPPORT_TEST_SYSTEM_H
#define ZEP_TESTS_SUPPORT_TEST_SYSTEM_H

#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>

namespace zeptest {

#ifdef _WIN32
// Windows has no fork: an isolated part runs on a thread of the test's own process.
inline constexpr bool kIsolatedIsProcess = false;
#else
// POSIX forks: an isolated part is a copy of the test's process.
inline constexpr bool kIsolatedIsProcess = true;
#endif

// kFullDevice: a device on which every write fails for want of room; none on Windows
// (where Wine would open the host's and let writes pass).
#ifdef _WIN32
inline constexpr bool kWindows = true;
inline constexpr bool kHasFileSizeLimit = false;
inline constexpr const char* kFullDevice = nullptr;
#else
inline constexpr bool kWindows = false;
inline constexpr bool kHasFileSizeLimit = true;
inline constexpr const char* kFullDevice = "/dev/full";
#endif

// Why a test that kills or caps a part of itself stands aside where that part is a thread.
inline constexpr char kNoFork[] =
    "Windows has no fork, so no part of a test can be killed or capped apart from it; the "
    "same kills are checked on the built zeptool (ZeptoolTest.ProcessKills..., "
    "LayerTest.KilledCommands...)";
// Why a test of a write cut short by a file-size limit stands aside.
inline constexpr char kNoFileSizeLimit[] =
    "Windows has no per-process file-size limit to make a write fail part way";
// Why a test of permission bits and the umask stands aside.
inline constexpr char kNoUmask[] = "Windows files have no permission bits and no umask";
// Why a test of a named pipe in a folder stands aside.
inline constexpr char kNoFifo[] = "Windows has no named pipes in folders (mkfifo)";

// Why a test that moves a folder a writer holds open stands aside under Wine, which keeps
// an open folder's path from when it was opened: once the folder moved, renames into it
// fail and the path of what is opened in it cannot be told, where Windows follows it.
inline constexpr char kWineMovedFolder[] =
    "Wine keeps the path an open folder had when it was opened: once the folder moved, "
    "renames into it fail and the paths of files opened in it cannot be told";

// The system's words for a file that is not there, as the library passes them on.
std::string NotFoundText();

// Whether the tests run under Wine rather than on Windows itself (false on POSIX).
bool UnderWine();

// A part of a test run apart from it: in a forked copy of the process on POSIX, whose
// address space may be capped; on a thread on Windows (see kIsolatedIsProcess), where the
// cap is not set. Waited for when it goes.
class Isolated {
  public:
    // Starts `body`. Its status is 0 when it returned true and 1 when false; with
    // `memoryCap` (not 0), a process may hold that many bytes more than it holds at the
    // start, and its status is 3 when the cap could not be set. Under a sanitizer no cap
    // is set.
    static Isolated Start(std::function<bool()> body, size_t memoryCap = 0);

    Isolated() = default;
    Isolated(Isolated&& other) noexcept;
    Isolated& operator=(Isolated&& other) noexcept;
    Isolated(const Isolated&) = delete;
    Isolated& operator=(const Isolated&) = delete;
    ~Isolated();

    // Ends a process at once (SIGKILL); only where the part is a process.
    void Kill();
    // Its status; -1 when it did not start or was killed.
    int Wait();

  private:
    long pid_ = -1;            // the process, where the part is one
    std::future<int> thread_;  // the thread's status, where the part is one
};

// Start and Wait in one.
int RunIsolated(std::function<bool()> body, size_t memoryCap = 0);

// Caps this process's address space at what it holds now plus `extra` bytes (for an
// isolated process that must stay within bounded memory); false where that cannot be done.
bool CapAddressSpace(size_t extra);

// While it lives, writes past `bytes` in one file fail (EFBIG) instead of raising SIGXFSZ;
// the old limit and signal handling come back when it goes. Not ok() where the system has
// no such limit (kNoFileSizeLimit).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(unsigned long long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return m_saved != nullptr; }

  private:
    struct Saved;
    std::unique_ptr<Saved> m_saved;
};

// The process that started this one (a process that runs and is not this one).
long ParentProcessId();

// Sets or (with a null value) removes an environment variable of this process.
void SetEnv(const char* name, const char* value);

// A named pipe made at `path`, with a reader that never blocks so that a test cannot hang
// whatever a writer does. Not ok() where the system has none (kNoFifo).
class Fifo {
  public:
    explicit Fifo(const std::string& path);
    ~Fifo();
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    bool ok() const { return reader_ >= 0; }
    // What was written into the pipe so far (up to 4 KiB).
    std::string Read();

  private:
    int reader_ = -1;
};

// Symbolic links as std::filesystem makes them on POSIX. On Windows (whose std::filesystem
// of mingw-w64 makes none) through CreateSymbolicLinkW, or under Wine, which cannot make
// one, through the host's own `ln -s`, whose links Wine shows as what they lead to.
void CreateSymlink(const std::filesystem::path& to, const std::filesystem::path& link);
void CreateSymlink(const std::filesystem::path& to, const std::filesystem::path& link,
                   std::error_code& ec);
void CreateDirectorySymlink(const std::filesystem::path& to, const std::filesystem::path& link);
void CreateDirectorySymlink(const std::filesystem::path& to, const std::filesystem::path& link,
                            std::error_code& ec);

// Removes the file, link or folder `path` and everything below it, links as links; errors
// are ignored. Under Wine also what CreateSymlink made through the host, which Wine shows as
// what it leads to and cannot remove as a link.
void RemoveTree(const std::filesystem::path& path);

// Whether `path` is a symbolic link (std::filesystem of mingw-w64 takes every link for what
// it leads to); under Wine also one made through the host.
bool IsSymlink(const std::filesystem::path& path);

// Makes the folder `link` a junction (a mount point) leading to the folder `target`; false
// where the system has none (POSIX) or cannot make one, `why` then telling why.
bool MakeJunction(const std::string& link, const std::string& target, std::string* why);

// Sets the process's umask and gives the old one; -1 where there is none (kNoUmask).
int SetUmask(int mask);

}  // namespace zeptest

#endif
