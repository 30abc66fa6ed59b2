// The integrity check behind `verify`: the library's package check (CZepFile::CheckPackage),
// over a package file or over every package a multi-package holds.
#ifndef ZEPTOOL_VERIFY_H
#define ZEPTOOL_VERIFY_H

#include <string>
#include <vector>

#include "Commands.h"

namespace zeptool {

class ConsoleProgress;

struct VerifyResult {
    std::vector<std::string> problems;  // each names where it was found
    int packages = 0;                   // packages walked
    int files = 0;                      // data blocks checked (icons included)
};

VerifyResult VerifyFile(const std::string& path, FileKind kind, ConsoleProgress* progress);

// The check that commands run before they rely on a file's data: reports every problem
// on standard error and returns false when there is one.
bool CheckIntact(const std::string& path, FileKind kind);
// The same, keeping the problems instead of reporting them.
bool CheckIntact(const std::string& path, FileKind kind, Problems* problems);

}  // namespace zeptool

#endif
