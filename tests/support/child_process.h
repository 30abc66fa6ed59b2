// Running a program as a child process: its arguments, an optional environment on top of
// this process's, and what it wrote to standard output and error with its exit status.
#ifndef ZEP_TESTS_SUPPORT_CHILD_PROCESS_H
#define ZEP_TESTS_SUPPORT_CHILD_PROCESS_H

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zeptest {

struct RunResult {
    int status = -1;  // the exit status; -1 when the child did not start or was killed
    std::string out;
    // What the child wrote to standard error. With a status of -1 a last line of the
    // runner's own follows, "[child process: WHY]": the start or the wait that failed with
    // the system's error, or the signal or exit code of the kill.
    std::string err;
};

// How a child runs, set by name: RunOptions().Env("A=1").StdoutTo(path).
struct RunOptions {
    // The name the child sees as argv[0]; the program's when empty.
    std::string argv0;
    // NAME=VALUE settings the child gets on top of (or instead of) this process's own.
    std::vector<std::string> env;
    // When set, standard output goes into this file (made or emptied) and `out` stays empty.
    std::filesystem::path stdoutPath;

    RunOptions& Argv0(std::string name) {
        argv0 = std::move(name);
        return *this;
    }
    RunOptions& Env(std::string setting) {
        env.push_back(std::move(setting));
        return *this;
    }
    RunOptions& StdoutTo(std::filesystem::path path) {
        stdoutPath = std::move(path);
        return *this;
    }
};

class Child;

// Starts `program` (looked up in PATH when it has no slash; under Wine, a program of the
// host such as xz is found in its /usr/bin) with `args` after argv[0]; standard input is
// empty, standard output and error go into temporary files.
Child StartChild(const std::string& program, const std::vector<std::string>& args,
                 const RunOptions& options = {});

// A child started by StartChild. Wait reaps it once and collects what it wrote; a child
// never waited for is reaped when the object goes.
class Child {
  public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    bool started() const { return process_ != -1; }
    RunResult Wait();
    // Ends the child at once: SIGKILL, or TerminateProcess with the code a kill gives
    // (kKilledCode). Wait then tells status -1.
    void Kill();

  private:
    friend Child StartChild(const std::string&, const std::vector<std::string>&, const RunOptions&);
    void Close();

    std::intptr_t process_ = -1;  // a pid, or a process HANDLE
    std::string why_;             // why it did not start
    FILE* out_ = nullptr;
    FILE* err_ = nullptr;
};

// The exit code Windows gives a killed child: that of a POSIX shell for SIGKILL. A child
// that ends with it counts as killed.
constexpr int kKilledCode = 137;

// StartChild and Wait in one.
RunResult RunChild(const std::string& program, const std::vector<std::string>& args,
                   const RunOptions& options = {});

// The system's part of a child (system_posix.cpp, system_win32.cpp).
namespace detail {
// Starts `program` as `argv` with the settings of `env` in its environment, standard
// input empty, output into `out` (or, when null, the file `outPath`) and errors into
// `err`. The process (a pid or a HANDLE); -1 when it did not start, `why` then saying
// which call failed and the system's error.
std::intptr_t StartProcess(const std::string& program, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, FILE* out,
                           const std::filesystem::path& outPath, FILE* err, std::string* why);
// Waits for the process; its exit status. -1 when the wait failed or the process was
// killed, `why` (when given) then saying which, with the system's error, the signal or
// the exit code.
int WaitProcess(std::intptr_t process, std::string* why = nullptr);
void KillProcess(std::intptr_t process);
}  // namespace detail

}  // namespace zeptest

#endif
