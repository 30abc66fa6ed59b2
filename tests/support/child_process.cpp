/*
 * Runs a program and collects its output through temporary files. StartChild opens them and starts
 * the process, Child owns the process and both streams, and Wait reaps the process before it reads
 * the streams back and closes them. When the start fails, the reason stays in why_ until Wait puts
 * it into the last line of err.
 */
#include "child_process.h"

#include <utility>

#include "PlatformStreams.h"
#include "test_util.h"

namespace zeptest {

namespace {

std::string Text(FILE* stream) {
    const Bytes bytes = ReadStreamBytes(stream);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

Child::Child(Child&& other) noexcept
    : process_(std::exchange(other.process_, -1)),
      why_(std::move(other.why_)),
      out_(std::exchange(other.out_, nullptr)),
      err_(std::exchange(other.err_, nullptr)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Reaps the process this object still holds and closes its streams, which the assignments
        // below would otherwise lose.
        Wait();
        process_ = std::exchange(other.process_, -1);
        why_ = std::move(other.why_);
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
    std::string why = std::move(why_);
    if (started()) {
        // process_ is cleared in the same step, so a later Wait, the destructor's included, finds
        // nothing to reap and returns status -1.
        result.status = detail::WaitProcess(std::exchange(process_, -1), &why);
        result.out = Text(out_);
        result.err = Text(err_);
    }
    Close();
    if (result.status == -1) {
        // Keeps the runner's line apart from child output that ends without a line feed.
        if (!result.err.empty() && result.err.back() != '\n') result.err += '\n';
        result.err += "[child process: " + (why.empty() ? "not started" : why) + "]\n";
    }
    return result;
}

void Child::Kill() {
    if (started()) detail::KillProcess(process_);
}

Child StartChild(const std::string& program, const std::vector<std::string>& args,
                 const RunOptions& options) {
    Child child;
    child.out_ = options.stdoutPath.empty() ? zep::platform::OpenUnnamedTemporary() : nullptr;
    child.err_ = zep::platform::OpenUnnamedTemporary();
    if (!child.err_ || (options.stdoutPath.empty() && !child.out_)) {
        child.why_ = "no temporary file for its output";
        child.Close();
        return child;
    }
    std::vector<std::string> argv = {options.argv0.empty() ? program : options.argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    child.process_ = detail::StartProcess(program, argv, options.env, child.out_,
                                          options.stdoutPath, child.err_, &child.why_);
    // why_ is left in place, so Wait on this child can still tell the reason.
    if (!child.started()) child.Close();
    return child;
}

RunResult RunChild(const std::string& program, const std::vector<std::string>& args,
                   const RunOptions& options) {
    return StartChild(program, args, options).Wait();
}

}  // namespace zeptest
