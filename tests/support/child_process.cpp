#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <utility>

#include "test_util.h"

extern char** environ;

namespace zeptest {

namespace {

// This process's environment with each NAME=VALUE of `settings` put in place of the
// variable of that name, or added.
std::vector<std::string> Environment(const std::vector<std::string>& settings) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& s : settings) replaced = replaced || s.rfind(name, 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> raw;
    for (std::string& s : strings) raw.push_back(s.data());
    raw.push_back(nullptr);
    return raw;
}

std::string Text(FILE* stream) {
    const Bytes bytes = ReadStreamBytes(stream);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, nullptr)),
      err_(std::exchange(other.err_, nullptr)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        Wait();
        pid_ = std::exchange(other.pid_, -1);
        out_ = std::exchange(other.out_, nullptr);
        err_ = std::exchange(other.err_, nullptr);
    }
    return *this;
}

Child::~Child() {
    Wait();
}

void Child::Close() {
    if (out_) fclose(out_);
    if (err_) fclose(err_);
    out_ = err_ = nullptr;
}

RunResult Child::Wait() {
    RunResult result;
    if (pid_ > 0) {
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status))
            result.status = WEXITSTATUS(status);
        pid_ = -1;
        result.out = Text(out_);
        result.err = Text(err_);
    }
    Close();
    return result;
}

Child StartChild(const std::string& program, const std::vector<std::string>& args,
                 const RunOptions& options) {
    Child child;
    child.out_ = options.stdoutPath.empty() ? tmpfile() : nullptr;
    child.err_ = tmpfile();
    if (!child.err_ || (options.stdoutPath.empty() && !child.out_)) {
        child.Close();
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (child.out_)
        posix_spawn_file_actions_adddup2(&actions, fileno(child.out_), 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, fileno(child.err_), 2);

    std::vector<std::string> argv = {options.argv0.empty() ? program : options.argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = Environment(options.env);
    std::vector<char*> rawArgv = Pointers(argv), rawEnv = Pointers(env);
    pid_t pid = -1;
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, rawArgv.data(), rawEnv.data()) == 0)
        child.pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    if (!child.started()) child.Close();
    return child;
}

RunResult RunChild(const std::string& program, const std::vector<std::string>& args,
                   const RunOptions& options) {
    return StartChild(program, args, options).Wait();
}

}  // namespace zeptest
