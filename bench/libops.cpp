// zepbench_lib: one package-library operation per run, so that a parent can measure its
// wall time and peak memory.
//
//   zepbench_lib extract PKG DIR   CZepFile::ReadFile(PKG, 1) then ExtractAll(DIR, true)
//   zepbench_lib cat-remove CAT    CCatFile::Open(CAT, 1) then RemoveFile of the first entry
//   zepbench_lib blocks PKG        prints the bytes the data blocks of PKG (a package or a
//                                  multi-package) hold, as stored, without their lengths
//   zepbench_lib install PKG GAME  GameFolder::Install of PKG (read with its blocks on demand)
//   zepbench_lib uninstall PKG GAME  GameFolder::Uninstall of the package PKG names
//   zepbench_lib time OP ARGS...  any of the above, printing the seconds it took inside the
//                                 process (so that a run under Wine is timed without
//                                 Wine's own start)
//
// Exit status 0 on success, 1 when the library reported a failure.

#include <chrono>
#include <cstdio>
#include <string>

#include "CatFile.h"
#include "GameFolder.h"
#include "MultiZepFile.h"
#include "ZepFile.h"

namespace {

int Fail(const char* what) {
    fprintf(stderr, "zepbench_lib: %s\n", what);
    return 1;
}

int Extract(const char* pkg, const char* dir) {
    CZepFile package;
    if (!package.ReadFile(pkg, 1, nullptr)) return Fail("ReadFile failed");
    if (!package.ExtractAll(dir, true, nullptr)) return Fail("ExtractAll failed");
    return 0;
}

int CatRemove(const char* cat) {
    CCatFile archive;
    if (archive.Open(cat, 1, false) != 0) return Fail("Open failed");
    SInCatFile* first = archive.GetFiles()->Get(0);
    if (!first) return Fail("the archive has no entries");
    if (!archive.RemoveFile(first)) return Fail("RemoveFile failed");
    return 0;
}

long StoredBytes(CZepFile* package) {
    long sum = 0;
    for (CListNode<CFile>* node = package->GetFiles()->Front(); node; node = node->next)
        sum += node->data->GetDataSize();
    return sum;
}

int Blocks(const char* path) {
    long sum = 0;
    if (CBaseFile::CheckFile(path, nullptr) == ZEP_FILE_MULTI) {
        CMultiZepFile multi;
        if (!multi.ReadFile(path, false) || !multi.ReadAllZep(ZEP_READ_FILES))
            return Fail("cannot read the multi-package");
        for (CListNode<SMultiZepFile>* node = multi.GetFiles()->Front(); node; node = node->next)
            if (node->data->Package) sum += StoredBytes(node->data->Package);
    } else {
        CZepFile package;
        if (!package.ReadFile(path, ZEP_READ_FILES, nullptr)) return Fail("ReadFile failed");
        sum = StoredBytes(&package);
    }
    printf("%ld\n", sum);
    return 0;
}

int Install(const char* pkg, const char* game) {
    CZepFile package;
    if (!package.ReadFile(pkg, ZEP_READ_FILES, nullptr)) return Fail("ReadFile failed");
    zep::GameFolder folder(game);
    if (!folder.Install(&package, zep::GameOptions(), nullptr, nullptr))
        return Fail(folder.GetLastErrorMessage().c_str());
    return 0;
}

int Uninstall(const char* pkg, const char* game) {
    CZepFile package;
    if (!package.ReadFile(pkg, ZEP_READ_FILES, nullptr)) return Fail("ReadFile failed");
    zep::GameFolder folder(game);
    if (!folder.Uninstall(package.GetName(), zep::GameOptions(), nullptr))
        return Fail(folder.GetLastErrorMessage().c_str());
    return 0;
}

int Run(int argc, char** argv);

// `time OP ARGS...`: the operation's own seconds on stdout.
int Timed(int argc, char** argv) {
    const auto start = std::chrono::steady_clock::now();
    const int status = Run(argc, argv);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    printf("%.4f\n", took.count());
    return status;
}

int Run(int argc, char** argv) {
    std::string kind = argc > 1 ? argv[1] : "";
    if (kind == "time" && argc > 2) return Timed(argc - 1, argv + 1);
    if (kind == "extract" && argc == 4) return Extract(argv[2], argv[3]);
    if (kind == "cat-remove" && argc == 3) return CatRemove(argv[2]);
    if (kind == "blocks" && argc == 3) return Blocks(argv[2]);
    if (kind == "install" && argc == 4) return Install(argv[2], argv[3]);
    if (kind == "uninstall" && argc == 4) return Uninstall(argv[2], argv[3]);
    fputs(
        "usage: zepbench_lib [time] extract PKG DIR | cat-remove CAT | blocks PKG"
        " | install PKG GAME | uninstall PKG GAME\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    return Run(argc, argv);
}
