// convert with -o: many old-format packages at once. Every package is converted by a
// child process of its own, this program's `convert OLD NEW`, a few at a time.
//
// Children rather than threads: the library touches process-wide state while it writes
// (the file mode mask), and a child that a hostile input brings down takes only its
// own package with it.

#include <algorithm>
#include <cstdint>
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
#include "FsPath.h"
#include "Platform.h"
#include "ZepFile.h"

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
    return Utf8Of((outDir / relative).lexically_normal());
}

std::string Canonical(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    return Utf8Of(ec ? p.lexically_normal() : c);
}

// Every input, in a stable order: named files as given, folders walked with their
// files sorted by path. The output folder is not searched when it lies inside one.
std::vector<Item> Collect(const std::vector<std::string>& inputs, const fs::path& outDir) {
    std::vector<Item> items;
    std::set<std::string> seen;
    const std::string outCanonical = Canonical(outDir);
    auto add = [&](const fs::path& input, const std::string& output) {
        if (seen.insert(Canonical(input)).second)
            items.push_back({Utf8Of(input), output, Outcome::kPending, {}});
    };
    for (const std::string& input : inputs) {
        std::error_code ec;
        if (fs::is_directory(FsPath(input), ec)) {
            std::vector<fs::path> found;
            fs::recursive_directory_iterator it(FsPath(input),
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
                add(file, OutputFor(outDir, file.lexically_relative(FsPath(input))));
        } else if (fs::exists(FsPath(input), ec)) {
            add(FsPath(input), OutputFor(outDir, FsPath(input).filename()));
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
        } else if (fs::exists(FsPath(item.output), ec) && !force) {
            item.outcome = Outcome::kFailed;
            item.reason = item.output + " exists already (use --force to replace it)";
        }
    }
}

// Why a child failed: the last "zeptool: " line it wrote, without the input's name.
std::string ReasonFrom(const std::string& err, const std::string& input,
                       const zep::platform::ExitInfo& how) {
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
    if (how.signal != 0) return "the conversion stopped on signal " + std::to_string(how.signal);
    return "the conversion failed (exit status " + std::to_string(how.code) + ")";
}

// One child converting one package; its standard error goes to an unnamed file.
class Child {
  public:
    bool Start(const std::string& self, Item& item) {
        if (!zep::platform::UnnamedTemporary(&m_err).ok())
            return Refuse(item, "cannot make a file for the conversion's report");

        std::error_code ec;
        fs::create_directories(FsPath(item.output).parent_path(), ec);

        // "--": a name that starts with "-" is still a name.
        const std::vector<std::string> args = {self, "convert", "--", item.input, item.output};
        if (zep::Status started = zep::platform::Spawn(args, m_err.get(), &m_child); !started.ok())
            return Refuse(item, "cannot start a conversion: " + started.message());
        return true;
    }

    const zep::platform::Child& Process() const { return m_child; }

    void Finish(Item& item, const zep::platform::ExitInfo& how) {
        if (how.signal == 0 && how.code == 0) {
            item.outcome = Outcome::kConverted;
            return;
        }
        std::string err;
        char buffer[4096];
        size_t got = 0;
        while (zep::platform::ReadAt(m_err.get(), buffer, sizeof buffer,
                                     static_cast<long long>(err.size()), &got)
                   .ok() &&
               got > 0)
            err.append(buffer, got);
        item.outcome = Outcome::kFailed;
        item.reason = ReasonFrom(err, item.input, how);
    }

  private:
    bool Refuse(Item& item, const std::string& reason) {
        item.outcome = Outcome::kFailed;
        item.reason = reason;
        return false;
    }

    zep::platform::File m_err;
    zep::platform::Child m_child;
};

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
    const fs::path outDir = FsPath(options.outDir);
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
    const std::string self = zep::platform::SelfPath();
    ConsoleProgress progress(static_cast<std::int64_t>(pending.size()));
    if (!pending.empty()) progress.ProgressUpdated(0, 1);  // the bar from the start
    std::vector<std::pair<Item*, std::unique_ptr<Child>>> running;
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
            if (child->Start(self, item))
                running.emplace_back(&item, std::move(child));
            else
                done(item);
        }
        if (running.empty()) continue;
        std::vector<zep::platform::Child> processes;
        for (const auto& run : running) processes.push_back(run.second->Process());
        size_t which = 0;
        zep::platform::ExitInfo how;
        if (!zep::platform::WaitAny(processes, &which, &how).ok())
            break;  // no children left to wait for
        running[which].second->Finish(*running[which].first, how);
        done(*running[which].first);
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(which));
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
