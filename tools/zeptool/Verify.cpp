#include "Verify.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "Console.h"
#include "IOUtil.h"
#include "MultiZepFile.h"
#include "Platform.h"
#include "PlatformStreams.h"
#include "ZepFile.h"

namespace zeptool {
namespace {

std::string Num(long long n) {
    return std::to_string(n);
}

// Data blocks a package that checked clean holds: the icon's and one per entry.
int Blocks(CZepFile& package) {
    return package.GetFiles()->size() + (package.GetIcon() ? 1 : 0);
}

// Checks every package a multi-package lists, each within the bytes its entry states, and
// that nothing follows the last one. The multi-package's own header and values are as
// good as the library's multi-package reader takes them.
void VerifyMulti(const std::string& path, ConsoleProgress* progress, VerifyResult* result) {
    auto problem = [result](const std::string& where, const std::string& what) {
        result->problems.push_back(where.empty() ? what : where + ": " + what);
    };
    CMultiZepFile multi;
    zep::FileHandle stream = zep::FileHandle::Open(path, "rb");
    zep::platform::EntryInfo info;
    if (!stream || !zep::platform::InfoOf(zep::platform::NativeOf(stream.get()), &info).ok()) {
        problem("", "cannot be opened");
        return;
    }
    if (!multi.ReadFile(path, false)) {
        problem("",
                "cannot be read as a multi-package: its header line, values section or "
                "package sizes are damaged, or its format version is newer than 4.00");
        return;
    }
    // The reader passes over a values text that does not decode: a stated text of which
    // nothing came is one.
    if (multi.GetFiles()->empty() && multi.GetName().empty() && multi.GetDataSize() > 0)
        problem("values section", Num(multi.GetDataSize()) +
                                      " bytes stated, but no package or name could be read from "
                                      "them");
    const long long fileSize = info.size;
    long long end = -1;  // where the last package ends
    for (CListNode<SMultiZepFile>* node = multi.GetFiles()->Front(); node; node = node->next) {
        SMultiZepFile* entry = node->data;
        const std::string name = Shown(entry->FileName);
        if (!IsPlainFileName(entry->FileName))
            problem(name, "package file name is not a plain file name");
        if (entry->Size <= 0) {
            problem(name, "stated size " + Num(entry->Size));
            return;
        }
        ++result->packages;
        const long long left = std::max(fileSize - entry->Offset, 0LL);
        if (left < entry->Size)
            problem(name, "cut short: " + Num(entry->Size) + " bytes expected, the file holds " +
                              Num(left));
        // What is there is checked all the same: it names the first damaged part.
        CZepFile package;
        std::vector<std::string> found;
        if (!zep::platform::Seek(stream.get(), static_cast<std::int64_t>(entry->Offset),
                                 SEEK_SET)) {
            problem(name, "cannot be read");
            return;
        }
        if (package.CheckPackage(stream.get(), std::min<long long>(entry->Size, left), &found,
                                 progress))
            result->files += Blocks(package);
        for (const std::string& what : found) problem(name, what);
        if (left < entry->Size) return;
        end = entry->Offset + entry->Size;
    }
    if (end >= 0 && fileSize > end)
        problem("", Num(fileSize - end) + " unexpected bytes after the end");
}

}  // namespace

VerifyResult VerifyFile(const std::string& path, FileKind kind, ConsoleProgress* progress) {
    VerifyResult result;
    if (kind == FileKind::kMulti) {
        VerifyMulti(path, progress, &result);
        return result;
    }
    CZepFile package;
    ++result.packages;
    if (package.CheckPackage(path, &result.problems, progress)) result.files = Blocks(package);
    return result;
}

bool CheckIntact(const std::string& path, FileKind kind, Problems* problems) {
    VerifyResult result = VerifyFile(path, kind, nullptr);
    for (const std::string& problem : result.problems) problems->push_back({path, problem});
    if (result.problems.empty()) return true;
    problems->push_back({path, "damaged; run 'zeptool verify' for details, nothing was changed"});
    return false;
}

bool CheckIntact(const std::string& path, FileKind kind) {
    Problems problems;
    if (CheckIntact(path, kind, &problems)) return true;
    ReportAll(problems);
    return false;
}

}  // namespace zeptool
