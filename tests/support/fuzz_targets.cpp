#include "fuzz_targets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "7Decoder.h"
#include "CatFile.h"
#include "ConvertPipeline.h"
#include "File.h"
#include "IOUtil.h"
#include "MultiZepFile.h"
#include "OldFormat.h"
#include "PlatformStreams.h"
#include "SafeWrite.h"
#include "ZepFile.h"
#include "lists.h"
#include "piece_feed.h"
#include "temp_folder.h"

namespace zepfuzz {

namespace {

namespace fs = std::filesystem;

// Names in a folder (without "." and ".."); empty when it cannot be read.
std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

// Whether the folder holds exactly the one name.
bool HoldsOnly(const std::string& dir, const char* name) {
    std::vector<std::string> names = List(dir);
    return names.size() == 1 && names[0] == name;
}

void Empty(const std::string& dir) {
    for (const std::string& name : List(dir)) {
        std::error_code ec;
        fs::remove_all(dir + "/" + name, ec);
    }
}

bool WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    ok = fclose(f) == 0 && ok;
    return ok;
}

// Reports files, so that the library's progress calls are exercised too.
class NullProgress : public CProgressInfo {
  public:
    void ProgressUpdated(std::int64_t done, std::int64_t total) override { last_ = done + total; }
    void DoingFile(CFile* file) override { last_ = file ? file->GetDataSize() : 0; }

  private:
    std::int64_t last_ = 0;
};

// Calls `each` with every line of the bytes (split at line feeds; carriage returns stay).
template <class F>
void ForEachLine(const uint8_t* data, size_t size, F each) {
    size_t start = 0;
    while (start < size) {
        const void* lf = memchr(data + start, '\n', size - start);
        size_t end = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - data) : size;
        each(String(reinterpret_cast<const char*>(data + start), end - start));
        start = end + 1;
    }
}

// At most this many entries are extracted one by one, so that an input listing
// thousands of entries still runs quickly.
constexpr int kMaxSingleExtracts = 8;

// Whether every contained package that was parsed holds no more data than its own
// bytes in the multi-package: none may have read the packages after it.
bool PackagesStayInTheirBytes(CMultiZepFile* multi) {
    for (CListNode<SMultiZepFile>* node = multi->GetFiles()->Front(); node; node = node->next) {
        const SMultiZepFile* entry = node->data;
        if (!entry->Package) continue;
        long long held = 0;
        if (CFile* icon = entry->Package->GetIcon(); icon && icon->GetData())
            held += icon->GetDataSize();
        for (CListNode<CFile>* f = entry->Package->GetFiles()->Front(); f; f = f->next)
            if (f->data->GetData()) held += f->data->GetDataSize();
        if (held > entry->Size) return false;
    }
    return true;
}

void FreeInstalled(CLinkList<CFile>* installed) {
    for (CListNode<CFile>* node = installed->Front(); node; node = node->next) delete node->data;
    installed->destroy();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Workspace

Workspace::Workspace() {
    // Memory-backed /dev/shm where there is one and TMPDIR does not say otherwise.
    std::error_code ec;
    const char* tmp = getenv("TMPDIR");
    const fs::path base = tmp && *tmp                        ? fs::path(tmp)
                          : fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                                                             : fs::temp_directory_path(ec);
    root_ = zeptest::MakeUniqueFolder(base, "zepfuzz-");
    if (root_.empty()) return;
    work_ = root_ + "/work";
    out_ = root_ + "/a/b/out";
    fs::create_directories(work_, ec);
    fs::create_directories(out_, ec);
}

Workspace::~Workspace() {
    if (root_.empty()) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
}

Workspace& Workspace::Shared() {
    static Workspace shared;
    return shared;
}

bool Workspace::CheckAndClean(std::initializer_list<const char*> workFiles) {
    bool inside = true;
    std::vector<std::string> top = List(root_);
    std::sort(top.begin(), top.end());
    if (top != std::vector<std::string>{"a", "work"}) inside = false;
    if (!HoldsOnly(root_ + "/a", "b") || !HoldsOnly(root_ + "/a/b", "out")) inside = false;
    for (const std::string& name : List(work_)) {
        bool known = false;
        for (const char* allowed : workFiles) known = known || name == allowed;
        if (!known) inside = false;
    }
    if (!inside) {
        // Put the layout back so that the next run starts clean.
        for (const std::string& name : top)
            if (name != "a" && name != "work") fs::remove_all(root_ + "/" + name);
        for (const std::string& name : List(root_ + "/a"))
            if (name != "b") fs::remove_all(root_ + "/a/" + name);
        for (const std::string& name : List(root_ + "/a/b"))
            if (name != "out") fs::remove_all(root_ + "/a/b/" + name);
        std::error_code ec;
        fs::create_directories(work_, ec);
        fs::create_directories(out_, ec);
    }
    Empty(out_);
    Empty(work_);
    return inside;
}

// ---------------------------------------------------------------------------------------
// Old-format walk

// What a conversion printed and wrote.
struct Converted {
    int status = -1;
    std::string printed;
    std::string written;
};

Converted Capture(const std::string& path, const std::function<int(FILE*)>& convert) {
    Converted c;
    zep::platform::MemoryWriter printed;
    if (!printed.stream()) return c;
    c.status = convert(printed.stream());
    printed.Contents(&c.printed);
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buffer[65536];
        size_t got;
        while ((got = fread(buffer, 1, sizeof(buffer), f)) > 0) c.written.append(buffer, got);
        fclose(f);
    }
    std::error_code ec;
    fs::remove(path, ec);
    return c;
}

bool RunOldFormat(const uint8_t* data, size_t size, Workspace& ws) {
    const std::string path = ws.Work("conv.zep");
    std::vector<char> text(data, data + size);
    const Converted whole = Capture(path, [&](FILE* out) {
        return ConvertDecodedText(text.empty() ? nullptr : text.data(),
                                  static_cast<std::int64_t>(text.size()), path, out);
    });
    // Pieces of 1 to 64 bytes, chosen by the input, so that every cut point is reached.
    zeptest::PieceFeed feed(std::string(data, data + size), size ? 1 + data[0] % 64 : 1);
    const Converted arriving = Capture(
        path, [&](FILE* out) { return ConvertArrivingText(feed.Text(), &feed, path, out); });
    const bool same = arriving.status == whole.status &&
                      arriving.printed == "< (Done)\n" + whole.printed &&
                      arriving.written == whole.written;
    return ws.CheckAndClean({"conv.zep"}) && same;
}

// ---------------------------------------------------------------------------------------
// LZMA-alone streams

bool RunLzma(const uint8_t* data, size_t size, Workspace& ws) {
    (void)ws;
    std::vector<unsigned char> in(data, data + size);
    std::uint64_t produced = 0;
    int result = 0;
    std::unique_ptr<unsigned char[]> out(
        LZMADecode_C(in.empty() ? nullptr : in.data(), in.size(), &produced, &result));
    // Decoding step by step ends as the one call does: same result, same bytes.
    if (std::unique_ptr<LzmaStepDecoder> stepper =
            LzmaStepDecoder::Create(in.empty() ? nullptr : in.data(), in.size())) {
        int code;
        while ((code = stepper->Step(size % 7 == 0 ? 4096 : 65536)) == kLzmaStepMore) {
        }
        if (code != result) return false;
        if (out &&
            (stepper->Decoded() != produced || memcmp(stepper->Data(), out.get(), produced) != 0))
            return false;
    }
    if (!out) return true;
    // A decoded buffer never holds more than the size the header declared.
    uint64_t declared = 0;
    for (int i = 12; i >= 5; --i) declared = (declared << 8) | in[i];
    if (declared < (uint64_t{1} << 32) && produced > declared) return false;
    // Every byte handed out is readable (the sanitizer checks the range).
    volatile unsigned char sum = 0;
    for (std::uint64_t i = 0; i < produced; i += 4096) sum = sum + out[i];
    if (produced) sum = sum + out[produced - 1];
    return result == kLzmaResultOk;
}

// ---------------------------------------------------------------------------------------
// Package files

bool RunZepFile(const uint8_t* data, size_t size, Workspace& ws) {
    const std::string path = ws.Work("in.zep");
    if (!WriteBytes(path, data, size)) return true;
    NullProgress progress;

    bool readsWhole = false;
    for (int mode : {3, 2, 1, 0, 5}) {
        CZepFile package;
        const bool read = package.ReadFile(path, mode, &progress);
        if (mode == 0) readsWhole = read;
    }
    {
        // The check finds a problem in every package that does not read whole.
        CZepFile package;
        std::vector<std::string> problems;
        if (package.CheckPackage(path, &problems, &progress) && !readsWhole) return false;
    }
    {
        // Files listed but not loaded: every entry comes from the file on demand.
        CZepFile package;
        if (package.ReadFile(path, 1, nullptr)) {
            package.ExtractAll(ws.Out(), true, &progress);
            const int n = std::min(package.GetFiles()->size(), kMaxSingleExtracts);
            for (int i = 0; i < n; ++i) package.ExtractFile(i, ws.Out(), i % 2 == 0, nullptr);
        }
    }
    {
        CZepFile package;
        if (package.ReadFile(path, 1, nullptr)) {
            package.ReadAllFilesToMemory();
            package.UncompressAllFiles(&progress);
            package.ExtractAll(ws.Out(), false, nullptr);
        }
    }
    {
        // Installed disabled, then the same package again enabled over it.
        CLinkList<CFile> installed;
        CZepFile first;
        if (first.ReadFile(path, 0, nullptr)) {
            first.InstallFiles(ws.Out(), &progress, &installed, false);
            CZepFile second;
            if (second.ReadFile(path, 0, nullptr))
                second.InstallFiles(ws.Out(), nullptr, &installed, true);
        }
        FreeInstalled(&installed);
    }
    return ws.CheckAndClean({"in.zep"});
}

// ---------------------------------------------------------------------------------------
// Multi-package files

bool RunMultiZep(const uint8_t* data, size_t size, Workspace& ws) {
    const std::string path = ws.Work("in.zep");
    if (!WriteBytes(path, data, size)) return true;
    String firstName;
    {
        CMultiZepFile multi;
        if (multi.ReadFile(path, false)) {
            if (SMultiZepFile* first = multi.GetFiles()->Get(0)) {
                firstName = first->FileName;
                multi.ReadZep(first, 1);
            }
            multi.ReadAllZep(0);
            if (!PackagesStayInTheirBytes(&multi)) return false;
            // Entries written from their parsed packages, then from their loaded bytes.
            multi.WriteFile(ws.Work("rewritten.zep"));
            multi.ExtractAll(ws.Out());
            multi.WriteFile(ws.Work("rewritten.zep"));
        }
    }
    std::vector<std::string> split;
    {
        CMultiZepFile multi;
        if (multi.SplitMulti(path, ws.Out())) {
            for (CListNode<SMultiZepFile>* node = multi.GetFiles()->Front();
                 node && split.size() < 4; node = node->next) {
                String written;
                if (zep::SafeJoin(ws.Out(), node->data->FileName, &written))
                    split.push_back(written);
            }
        }
    }
    {
        CMultiZepFile multi;
        multi.AddFile(path, true);
        if (!firstName.empty()) multi.AddFile(path + "::" + firstName, false);
        // The packages split out come back one by one, as single-package files.
        for (const std::string& file : split) multi.AddFile(file, false);
        // Entries that hold their bytes parse from memory.
        for (CListNode<SMultiZepFile>* node = multi.GetFiles()->Front(); node; node = node->next)
            multi.ReadZep(node->data, 0);
        if (!PackagesStayInTheirBytes(&multi)) return false;
        if (SMultiZepFile* last =
                multi.GetFiles()->Back() ? multi.GetFiles()->Back()->data : nullptr)
            multi.ExtractFile(last, ws.Out());
        multi.RemoveFile(0);
        multi.FindFile(firstName);
    }
    return ws.CheckAndClean({"in.zep", "rewritten.zep"});
}

// ---------------------------------------------------------------------------------------
// Cat/dat archives

bool RunCatFile(const uint8_t* data, size_t size, Workspace& ws) {
    // Byte 0: read level (bits 0 and 1), whether appends pack (bit 2), whether the archive
    // is named without its ".cat" (bit 3), whether the index is missing so that the
    // archive is created over a stale data file (bit 4). Bytes 1 and 2: the index text's
    // length, little-endian. Then the index text, then the data file.
    if (size < 3) return true;
    const int level = data[0] & 3;
    const bool pack = (data[0] & 4) != 0;
    const bool bareName = (data[0] & 8) != 0;
    const bool create = (data[0] & 16) != 0;
    size_t catLength = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
    const uint8_t* rest = data + 3;
    const size_t restSize = size - 3;
    catLength = std::min(catLength, restSize);
    std::vector<unsigned char> cat(rest, rest + catLength);
    CCatFile scrambler;
    scrambler.DecryptData(cat.data(), cat.size());
    const std::string catPath = ws.Work("arc.cat");
    if ((!create && !WriteBytes(catPath, cat.data(), cat.size())) ||
        !WriteBytes(ws.Work("arc.dat"), rest + catLength, restSize - catLength))
        return true;
    const std::vector<unsigned char> added(rest, rest + std::min<size_t>(restSize, 64));
    if (!WriteBytes(ws.Work("src.txt"), added.data(), added.size())) return true;

    {
        CCatFile archive;
        const int rc = archive.Open(bareName ? ws.Work("arc") : catPath, level, create);
        archive.GetErrorString();
        if (rc == CATERR_NONE || rc == CATERR_CREATED) {
            std::vector<String> names;
            for (CListNode<SInCatFile>* n = archive.GetFiles()->Front(); n; n = n->next)
                names.push_back(n->data->FileName);
            for (const String& name : names) {
                archive.ExtractFile(name, ws.Out());
                archive.GetErrorString();
            }
            if (!names.empty()) archive.RemoveFile(names.front());
            if (!added.empty()) {
                archive.AppendData(const_cast<unsigned char*>(added.data()), added.size(),
                                   "types/added.txt", pack);
                if (names.size() > 1)
                    archive.AppendData(const_cast<unsigned char*>(added.data()), added.size(),
                                       names.back(), pack);
            }
            archive.AppendFile(ws.Work("src.txt"), "copied.xml", pack);
            if (names.size() > 2) archive.AppendFile(catPath + "::" + names[1], "", false);
        }
    }
    return ws.CheckAndClean({"arc.cat", "arc.dat", "src.txt"});
}

// ---------------------------------------------------------------------------------------
// PCK data

bool RunPck(const uint8_t* data, size_t size, Workspace& ws) {
    std::vector<unsigned char> copy(data, data + size);
    std::uint64_t plainSize = 0;
    IsDataPCK(copy.data(), copy.size());
    std::unique_ptr<unsigned char[]> plain(UnPCKData(copy.data(), copy.size(), &plainSize));
    plain.reset();

    const std::string path = ws.Work("in.pck");
    if (!WriteBytes(path, data, size)) return true;
    plain.reset(UnPCKFile(path.c_str(), &plainSize));
    plain.reset();

    {
        // An entry whose source is the file on disk.
        CFile entry{String(path)};
        entry.SetFileType(FILETYPE_SCRIPT);
        entry.CheckPCK();
        entry.ReadScriptVersion();
        plain.reset(entry.UnPCKFile(&plainSize));
        plain.reset();
        entry.UnPCKFile();
    }
    {
        // An entry holding the bytes in memory.
        CFile entry;
        entry.SetFileType(FILETYPE_UNINSTALL);
        entry.SetName("data.pck");
        std::vector<char> bytes(data, data + size);
        entry.ReadFromData(bytes.empty() ? nullptr : bytes.data(),
                           static_cast<std::int64_t>(bytes.size()));
        entry.CheckPCK();
        plain.reset(entry.UnPCKFile(&plainSize));
        plain.reset();
        entry.UnPCKFile();
    }
    return ws.CheckAndClean({"in.pck"});
}

// ---------------------------------------------------------------------------------------
// Script versions and section lines

bool RunTextLines(const uint8_t* data, size_t size, Workspace& ws) {
    (void)ws;
    std::vector<unsigned char> copy(data, data + size);
    ReadScriptVersionFromData(copy.empty() ? nullptr : copy.data(),
                              static_cast<std::int64_t>(copy.size()));

    CZepFile package;
    CMultiZepFile multi;
    ForEachLine(data, size, [&](const String& line) {
        package.ParseValueLine(line);
        package.ParseFilesLine(line);
        multi.ParseValueLine(line);
    });
    // What was read renders, and the rendering reads again.
    const String values = package.CreateValuesLine();
    package.CreateFilesLine(true, nullptr);
    multi.CreateData();
    CZepFile again;
    again.ReadValues(values);
    again.ReadFiles(String(reinterpret_cast<const char*>(data), size));
    again.CreateValuesLine();
    return true;
}

// ---------------------------------------------------------------------------------------
// Names

const Target* Targets(size_t* count) {
    static const Target kTargets[] = {
        {"oldformat", RunOldFormat}, {"lzma", RunLzma},       {"zepfile", RunZepFile},
        {"multizep", RunMultiZep},   {"catfile", RunCatFile}, {"pck", RunPck},
        {"textlines", RunTextLines},
    };
    *count = sizeof(kTargets) / sizeof(kTargets[0]);
    return kTargets;
}

const Target* FindTarget(const std::string& name) {
    size_t count = 0;
    const Target* targets = Targets(&count);
    for (size_t i = 0; i < count; ++i)
        if (name == targets[i].name) return &targets[i];
    return nullptr;
}

}  // namespace zepfuzz
