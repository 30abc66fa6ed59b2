// Entry code shared by the coverage-guided fuzz harnesses (fuzz/) and the test that
// replays their committed regression inputs: one function per parser that takes bytes
// from outside. Each runs the whole chain a hostile file goes through and answers false
// when a write landed outside the folder it was given or a reader took bytes that are
// not its own; crashes, leaks and unbounded memory are left for the sanitizers to report.
#ifndef ZEP_TESTS_SUPPORT_FUZZ_TARGETS_H
#define ZEP_TESTS_SUPPORT_FUZZ_TARGETS_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace zepfuzz {

// The folders a run works in, below one root:
//   root/work        input files the entry writes before handing them to the library
//   root/a/b/out     the folder extraction is told to write into
// After a run nothing may be new in root, root/a or root/a/b, and root/work may hold
// only the entry's own files. Both folders are emptied again for the next run.
class Workspace {
  public:
    // Creates a fresh root below $TMPDIR (else /dev/shm, else /tmp).
    Workspace();
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // One workspace per process for the harnesses; removed when the process exits.
    static Workspace& Shared();

    bool Valid() const { return !root_.empty(); }
    const std::string& Root() const { return root_; }
    std::string Work(const std::string& name) const { return work_ + "/" + name; }
    const std::string& WorkDir() const { return work_; }
    const std::string& Out() const { return out_; }

    // True when nothing landed outside the extraction folder other than the named files
    // in root/work. Empties the extraction folder and root/work either way.
    bool CheckAndClean(std::initializer_list<const char*> workFiles);

  private:
    std::string root_;
    std::string work_;
    std::string out_;
};

// Bytes as the decoded text of an old-format package: the converter's walk, the package
// model, compression, and the writers (single package into a temporary stream, or the
// multi-package writer into the workspace). The text is converted twice, whole and as it
// would arrive from the decoder in pieces; false also when the two differ in anything
// printed or written.
bool RunOldFormat(const uint8_t* data, size_t size, Workspace& ws);

// Bytes as an LZMA-alone stream, decoded in one call and, where the header states a size,
// step by step too; false also when the two differ.
bool RunLzma(const uint8_t* data, size_t size, Workspace& ws);

// Bytes as a package file: read at every depth, load, uncompress and extract.
bool RunZepFile(const uint8_t* data, size_t size, Workspace& ws);

// Bytes as a multi-package file: read, parse every contained package, split, extract
// and add to another multi-package.
bool RunMultiZep(const uint8_t* data, size_t size, Workspace& ws);

// Bytes split into an index text (scrambled before it is written) and a data file:
// open the archive, extract every entry, remove one, append data.
bool RunCatFile(const uint8_t* data, size_t size, Workspace& ws);

// Bytes as PCK data: unpacked in memory and from a file.
bool RunPck(const uint8_t* data, size_t size, Workspace& ws);

// Bytes as a script (version reader) and as lines of the values and files sections.
bool RunTextLines(const uint8_t* data, size_t size, Workspace& ws);

// The harnesses by name, as the fuzz build and the regression folders name them.
struct Target {
    const char* name;
    bool (*run)(const uint8_t*, size_t, Workspace&);
};
const Target* Targets(size_t* count);
const Target* FindTarget(const std::string& name);

}  // namespace zepfuzz

#endif
