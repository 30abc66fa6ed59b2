// Running a program as a child process: its arguments, an optional environment on top of
// this process's, and what it wrote to standard output and error with its exit status.
#ifndef ZEP_TESTS_SUPPORT_CHILD_PROCESS_H
#define ZEP_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace zeptest {

struct RunResult {
    int status = -1;  // the exit status; -1 when the child did not start or did not exit
    std::string out;
    std::string err;
};

// How a child runs, set by name: RunOptions().Env("A=1").StdoutTo(path).
struct RunOptions {
    // The name the child sees as argv[0]; the program's when empty.
    std::string argv0;
    // NAME=VALUE settings the child gets on top of (or instead of) this process's own.
    std::vector<std::string> env;
    // When set, standard output goes into this file (made or emptied) and `out` stays empty.
    std::string stdoutPath;

    RunOptions& Argv0(std::string name) {
        argv0 = std::move(name);
        return *this;
    }
    RunOptions& Env(std::string setting) {
        env.push_back(std::move(setting));
        return *this;
    }
    RunOptions& StdoutTo(std::string path) {
        stdoutPath = std::move(path);
        return *this;
    }
};

class Child;

// Starts `program` (looked up in PATH when it has no slash) with `args` after argv[0];
// standard input is empty, standard output and error go into temporary files.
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

    bool started() const { return pid_ > 0; }
    RunResult Wait();

  private:
    friend Child StartChild(const std::string&, const std::vector<std::string>&, const RunOptions&);
    void Close();

    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    FILE* err_ = nullptr;
};

// StartChild and Wait in one.
RunResult RunChild(const std::string& program, const std::vector<std::string>& args,
                   const RunOptions& options = {});

}  // namespace zeptest

#endif
