// convert with -o: many old-format packages at once. Every package is converted by a
// child process of its own, this program's `convert OLD NEW`, a few at a time.
//
// Children rather than threads: the library touches process-wide state while it writes
// (the file mode mask), and a child that a hostile input brings down takes only its
// own package with it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Commands.h"
#include "Console.h"
#include "ZepFile.h"

extern char** environ;

namespace zeptool {
namespace {

namespace fs = std::filesystem;

enum class Outcome { kPending, kConverted, kAlreadyNew, kFailed };

struct Item {
    std::string input;
    std::string output;
    Outcome outcome = Outcome::kPending;
    std::string reason;  // why it failed
};

// The output of an input found in a walked folder keeps its place below that folder;
// a named input goes straight into the output folder. Either way it ends in ".zep".
std::string OutputFor(const fs::path& outDir, fs::path relative) {
    relative.replace_extension(".zep");
    return (outDir / relative).lexically_normal().string();
}

std::string Canonical(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal().string() : c.string();
}

// Every input, in a stable order: named files as given, folders walked with their
// files sorted by path. The output folder is not searched when it lies inside one.
std::vector<Item> Collect(const std::vector<std::string>& inputs, const fs::path& outDir) {
    std::vector<Item> items;
    std::set<std::string> seen;
    const std::string outCanonical = Canonical(outDir);
    auto add = [&](const fs::path& input, const std::string& output) {
        if (seen.insert(Canonical(input)).second)
            items.push_back({input.string(), output, Outcome::kPending, {}});
    };
    for (const std::string& input : inputs) {
        std::error_code ec;
        if (fs::is_directory(input, ec)) {
            std::vector<fs::path> found;
            fs::recursive_directory_iterator it(input,
                                                fs::directory_options::skip_permission_denied, ec);
            for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (it->is_directory(ec) && Canonical(it->path()) == outCanonical)
                    it.disable_recursion_pending();
                else if (it->is_regular_file(ec))
                    found.push_back(it->path());
            }
            if (ec) {
                items.push_back(
                    {input, "", Outcome::kFailed, "cannot search the folder: " + ec.message()});
                continue;
            }
            std::sort(found.begin(), found.end());
            for (const fs::path& file : found)
                add(file, OutputFor(outDir, file.lexically_relative(input)));
        } else if (fs::exists(input, ec)) {
            add(input, OutputFor(outDir, fs::path(input).filename()));
        } else {
            items.push_back({input, "", Outcome::kFailed, "no such file or folder"});
        }
    }
    return items;
}

// Sorts out, before anything runs, the inputs that are new already and the outputs that
// would collide or replace a file.
void Plan(std::vector<Item>& items, bool force) {
    std::map<std::string, const Item*> outputs;
    for (Item& item : items) {
        if (item.outcome != Outcome::kPending) continue;
        if (CBaseFile::CheckFile(item.input, nullptr) != 0) {
            item.outcome = Outcome::kAlreadyNew;
            continue;
        }
        auto [it, fresh] = outputs.emplace(item.output, &item);
        std::error_code ec;
        if (!fresh) {
            item.outcome = Outcome::kFailed;
            item.reason = "would be converted to " + item.output + " as well as " +
                          it->second->input + "; not converted";
        } else if (fs::exists(item.output, ec) && !force) {
            item.outcome = Outcome::kFailed;
            item.reason = item.output + " exists already (use --force to replace it)";
        }
    }
}

// Why a child failed: the last "zeptool: " line it wrote, without the input's name.
std::string ReasonFrom(const std::string& err, const std::string& input, int status) {
    std::string reason;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        const std::string line = err.substr(start, end - start);
        if (line.rfind("zeptool: ", 0) == 0) reason = line.substr(9);
        start = end + 1;
    }
    if (reason.rfind(input + ": ", 0) == 0) reason.erase(0, input.size() + 2);
    if (!reason.empty()) return reason;
    if (WIFSIGNALED(status))
        return "the conversion stopped on signal " + std::to_string(WTERMSIG(status));
    return "the conversion failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
}

// One child converting one package; its standard error goes to an unnamed file.
class Child {
  public:
    ~Child() {
        if (m_err >= 0) close(m_err);
    }

    bool Start(const std::string& self, Item& item) {
        const char* tmp = getenv("TMPDIR");
        std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/zeptool-convert-XXXXXX";
        m_err = mkostemp(path.data(), O_CLOEXEC);
        if (m_err < 0) return Refuse(item, "cannot make a file for the conversion's report");
        unlink(path.c_str());

        std::error_code ec;
        fs::create_directories(fs::path(item.output).parent_path(), ec);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, m_err, 2);
        // "--": a name that starts with "-" is still a name.
        std::vector<std::string> args = {self, "convert", "--", item.input, item.output};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int error =
            posix_spawn(&m_pid, self.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0)
            return Refuse(item, std::string("cannot start a conversion: ") + std::strerror(error));
        return true;
    }

    pid_t Pid() const { return m_pid; }

    void Finish(Item& item, int status) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            item.outcome = Outcome::kConverted;
            return;
        }
        std::string err;
        char buffer[4096];
        ssize_t got;
        lseek(m_err, 0, SEEK_SET);
        while ((got = read(m_err, buffer, sizeof buffer)) > 0)
            err.append(buffer, static_cast<size_t>(got));
        item.outcome = Outcome::kFailed;
        item.reason = ReasonFrom(err, item.input, status);
    }

  private:
    bool Refuse(Item& item, const std::string& reason) {
        item.outcome = Outcome::kFailed;
        item.reason = reason;
        return false;
    }

    int m_err = -1;
    pid_t m_pid = -1;
};

std::string SelfPath() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("/proc/self/exe") : self.string();
}

void PrintItem(const Item& item) {
    if (StdoutIsTerminal()) return;  // the bar shows the progress there
    switch (item.outcome) {
        case Outcome::kConverted:
            printf("converted    %s -> %s\n", item.input.c_str(), item.output.c_str());
            break;
        case Outcome::kAlreadyNew:
            printf("already new  %s\n", item.input.c_str());
            break;
        case Outcome::kFailed:
            printf("failed       %s: %s\n", item.input.c_str(), item.reason.c_str());
            break;
        case Outcome::kPending:
            break;
    }
}

}  // namespace

int RunBatchConvert(const BatchConvertOptions& options) {
    const fs::path outDir = options.outDir;
    std::error_code ec;
    if (fs::exists(outDir, ec) && !fs::is_directory(outDir, ec))
        return Fail(options.outDir, "is not a folder");
    fs::create_directories(outDir, ec);
    if (!fs::is_directory(outDir, ec))
        return Fail(options.outDir, "cannot be made (" + ec.message() + ")");

    std::vector<Item> items = Collect(options.inputs, outDir);
    Plan(items, options.force);
    std::vector<Item*> pending;
    for (Item& item : items) {
        if (item.outcome == Outcome::kPending)
            pending.push_back(&item);
        else
            PrintItem(item);
    }

    unsigned jobs = options.jobs ? options.jobs : std::thread::hardware_concurrency();
    if (jobs == 0) jobs = 1;
    const std::string self = SelfPath();
    ConsoleProgress progress(static_cast<long>(pending.size()));
    if (!pending.empty()) progress.ProgressUpdated(0, 1);  // the bar from the start
    std::map<pid_t, std::pair<Item*, std::unique_ptr<Child>>> running;
    size_t next = 0;
    auto done = [&progress](Item& item) {
        PrintItem(item);
        progress.Step(item.input);
        progress.ProgressUpdated(1, 1);
    };
    while (next < pending.size() || !running.empty()) {
        while (running.size() < jobs && next < pending.size()) {
            Item& item = *pending[next++];
            auto child = std::make_unique<Child>();
            if (child->Start(self, item)) {
                const pid_t pid = child->Pid();
                running.emplace(pid, std::make_pair(&item, std::move(child)));
            } else {
                done(item);
            }
        }
        if (running.empty()) continue;
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;  // no children left to wait for
        }
        auto it = running.find(pid);
        if (it == running.end()) continue;
        it->second.second->Finish(*it->second.first, status);
        done(*it->second.first);
        running.erase(it);
    }
    progress.Finish();

    int converted = 0, alreadyNew = 0, failed = 0;
    for (const Item& item : items) {
        converted += item.outcome == Outcome::kConverted;
        alreadyNew += item.outcome == Outcome::kAlreadyNew;
        failed += item.outcome == Outcome::kFailed || item.outcome == Outcome::kPending;
    }
    printf("%d converted, %d already in the new format, %d failed\n", converted, alreadyNew,
           failed);
    for (const Item& item : items)
        if (item.outcome == Outcome::kFailed || item.outcome == Outcome::kPending)
            Report(item.input, item.reason.empty() ? "not converted" : item.reason);
    return failed ? kExitFailure : kExitOk;
}

}  // namespace zeptool
