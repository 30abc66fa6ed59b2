// The tests' system functions on POSIX: posix_spawn and waitpid for child processes, fork,
// rlimits, setenv, mkfifo, umask.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "child_process.h"
#include "test_system.h"
#include "test_util.h"

// Runs child processes for the tests and changes process-wide settings for them. A program is
// spawned with redirected streams and an edited environment, and its pid must then be waited for
// once, which yields an exit code or -1 with a reason. Isolated forks the test process itself
// instead and shares the same kill and wait helpers. Limits, signal actions, variables and the
// umask belong to the whole process, so a change to them reaches all its threads and later
// children.
extern char** environ;

namespace zeptest {

namespace detail {

namespace {

// This process's environment with each NAME=VALUE of `settings` put in place of the
// variable of that name, or added.
std::vector<std::string> Environment(const std::vector<std::string>& settings) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The "=" stays in the name so that only whole names match: a setting "PATH=/x" replaces
        // "PATH=/bin" but leaves "PATHEXT=y" alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& s : settings) replaced = replaced || s.rfind(name, 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

// The pointers lead into the strings' own buffers, so `strings` must outlive the result and stay
// unchanged. The closing null is how exec finds the end of argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> raw;
    for (std::string& s : strings) raw.push_back(s.data());
    raw.push_back(nullptr);
    return raw;
}

}  // namespace

std::intptr_t StartProcess(const std::string& program, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, FILE* out,
                           const std::filesystem::path& outPath, FILE* err, std::string* why) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A child that reads its input gets end of file at once instead of waiting on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out)
        posix_spawn_file_actions_adddup2(&actions, fileno(out), 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    posix_spawn_file_actions_adddup2(&actions, fileno(err), 2);
    std::vector<std::string> args = argv, environment = Environment(env);
    std::vector<char*> rawArgv = Pointers(args), rawEnv = Pointers(environment);
    pid_t pid = -1;
    // posix_spawnp returns the error number rather than setting errno, and looks `program` up on
    // PATH when it has no slash.
    const int error =
        posix_spawnp(&pid, program.c_str(), &actions, nullptr, rawArgv.data(), rawEnv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error == 0) return pid;
    *why = "posix_spawnp failed: " + std::string(std::strerror(error));
    return -1;
}

// Exit codes lie in 0 to 255, so -1 is never one of them. A child that ends with exit(3) gives 3;
// one killed by SIGKILL gives -1 and "killed by signal 9".
int WaitProcess(std::intptr_t process, std::string* why) {
    const auto pid = static_cast<pid_t>(process);
    int status = 0;
    std::string what;
    if (waitpid(pid, &status, 0) != pid)
        what = "waitpid failed: " + std::string(std::strerror(errno));
    else if (WIFSIGNALED(status))
        what = "killed by signal " + std::to_string(WTERMSIG(status));
    else if (WIFEXITED(status))
        return WEXITSTATUS(status);
    else
        what = "waitpid gave the status " + std::to_string(status);
    if (why) *why = what;
    return -1;
}

void KillProcess(std::intptr_t process) {
    kill(static_cast<pid_t>(process), SIGKILL);
}

}  // namespace detail

// The child never returns from here: it exits with 0 or 1 for the body's answer, or 3 when the cap
// could not be set. _exit skips exit handlers and the flushing of stdio buffers copied from the
// parent, which would otherwise be written twice.
Isolated Isolated::Start(std::function<bool()> body, size_t memoryCap) {
    Isolated isolated;
    isolated.pid_ = fork();
    if (isolated.pid_ == 0) {
#ifndef ZEP_UNDER_ASAN
        if (memoryCap != 0 && !CapAddressSpace(memoryCap)) _exit(3);
#else
        (void)memoryCap;
#endif
        _exit(body() ? 0 : 1);
    }
    return isolated;
}

void Isolated::Kill() {
    // After a failed fork or a finished Wait pid_ is -1, and kill(-1) would signal every process
    // the user may reach.
    if (pid_ > 0) detail::KillProcess(pid_);
}

int Isolated::Wait() {
    // pid_ is cleared before waiting, so a second Wait answers -1 and a later Kill cannot hit a
    // reused pid.
    return pid_ > 0 ? detail::WaitProcess(std::exchange(pid_, -1)) : -1;
}

bool CapAddressSpace(size_t extra) {
    long pages = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
        if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
        fclose(statm);
    }
    if (pages == 0) return false;
    // The cap is what is mapped now plus `extra`: 5000 pages of 4096 bytes and 1000000 extra give
    // 21480000. The hard limit drops too, so an unprivileged process cannot raise it again.
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + extra;
    const rlimit as{limit, limit};
    return setrlimit(RLIMIT_AS, &as) == 0;
}

struct FileSizeLimit::Saved {
    struct sigaction action {};
    struct rlimit limit {};
};

FileSizeLimit::FileSizeLimit(unsigned long long bytes) {
    auto saved = std::make_unique<Saved>();
    struct sigaction ignore {};
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
    ignore.sa_handler = SIG_IGN;
    if (sigaction(SIGXFSZ, &ignore, &saved->action) != 0) return;
    if (getrlimit(RLIMIT_FSIZE, &saved->limit) == 0) {
        // Only the soft limit shrinks; keeping the hard one lets the destructor raise it back.
        const rlimit small{static_cast<rlim_t>(bytes), saved->limit.rlim_max};
        if (setrlimit(RLIMIT_FSIZE, &small) == 0) {
            m_saved = std::move(saved);
            return;
        }
    }
    sigaction(SIGXFSZ, &saved->action, nullptr);
}

FileSizeLimit::~FileSizeLimit() {
    if (!m_saved) return;
    // The limit is lifted before the signal action returns, so no write in between can raise a
    // deadly SIGXFSZ.
    setrlimit(RLIMIT_FSIZE, &m_saved->limit);
    sigaction(SIGXFSZ, &m_saved->action, nullptr);
}

std::string NotFoundText() {
    return std::strerror(ENOENT);
}

bool UnderWine() {
    return false;
}

long ParentProcessId() {
    return static_cast<long>(getppid());
}

void SetEnv(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

Fifo::Fifo(const std::string& path) {
    // O_NONBLOCK lets the read end open without a writer, and with a reader present a writer's
    // open does not block either.
    if (mkfifo(path.c_str(), 0600) == 0) reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
}

Fifo::~Fifo() {
    if (reader_ >= 0) close(reader_);
}

std::string Fifo::Read() {
    char got[4096];
    // One read takes at most 4096 bytes; no data, no writer and a failed open all give an empty
    // string.
    const ssize_t n = reader_ >= 0 ? read(reader_, got, sizeof got) : -1;
    return n > 0 ? std::string(got, static_cast<size_t>(n)) : std::string();
}

void CreateSymlink(const std::filesystem::path& to, const std::filesystem::path& link) {
    std::filesystem::create_symlink(to, link);
}

void CreateSymlink(const std::filesystem::path& to, const std::filesystem::path& link,
                   std::error_code& ec) {
    std::filesystem::create_symlink(to, link, ec);
}

void CreateDirectorySymlink(const std::filesystem::path& to, const std::filesystem::path& link) {
    std::filesystem::create_directory_symlink(to, link);
}

void CreateDirectorySymlink(const std::filesystem::path& to, const std::filesystem::path& link,
                            std::error_code& ec) {
    std::filesystem::create_directory_symlink(to, link, ec);
}

void RemoveTree(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bool IsSymlink(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_symlink(path, ec);
}

bool MakeJunction(const std::string&, const std::string&, std::string* why) {
    *why = "junctions are Windows' own";
    return false;
}

// Returns the former mask, which the caller needs to restore it.
int SetUmask(int mask) {
    return static_cast<int>(umask(static_cast<mode_t>(mask)));
}

}  // namespace zeptest
