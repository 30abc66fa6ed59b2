// zepbench_gen: writes the deterministic inputs of the benchmarks.
//
//   zepbench_gen old-mixed   OUT MB      old-format package of about MB megabytes of mixed
//                                        carried data (scripts, texts, compressible mods,
//                                        noise as sound tracks, extras and screenshots)
//   zepbench_gen old-scripts OUT COUNT   old-format package of COUNT small scripts
//   zepbench_gen old-multi   OUT COUNT   old-format multi-package of COUNT packages
//   zepbench_gen new         OUT MB      new-format package of about MB megabytes (mixed)
//   zepbench_gen cat         BASE COUNT MB   cat/dat archive BASE.cat/BASE.dat of COUNT
//                                        entries of MB megabytes each
//
// Old-format packages are written with liblzma's LZMA-alone encoder; OUT.manifest tells
// the baseline where the carried bytes lie in the decoded text. New-format packages are
// written with the package library's own writer; OUT.manifest lists the data blocks.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "CatFile.h"
#include "File.h"
#include "ZepFile.h"
#include "benchutil.h"

namespace {

constexpr size_t kMB = 1024 * 1024;
// Preset of `xz --format=lzma` when none is given.
constexpr uint32_t kLzmaPreset = 6;
constexpr long kTime = 1136073600;  // creation time written on every block line

// Builds the decoded text of an old-format package and records where carried bytes lie.
class OldText {
  public:
    void Line(const std::string& line) {
        text_ += line;
        text_ += '\n';
    }
    void Directive(const char* key, const std::string& value) {
        Line(std::string(key) + " " + value);
    }

    // A text section: block line, the content lines, the end marker.
    void Section(const char* keyword, const char* marker, const std::string& name,
                 const std::string& content) {
        Line(std::string(keyword) + " " + std::to_string(kTime) + " 0 " + name);
        Carried(content);
        Line(marker);
    }
    // A data block: block line with the byte count, then the raw bytes.
    void Block(const char* keyword, const std::string& name, const std::string& bytes) {
        Line(std::string(keyword) + " " + std::to_string(kTime) + " " +
             std::to_string(bytes.size()) + " " + name);
        Carried(bytes);
    }
    void Icon(const std::string& bytes, const char* ext) {
        Line("Icon: " + std::to_string(bytes.size()) + " " + ext);
        Carried(bytes);
    }
    void Header(const std::string& name) {
        Directive("Packager:", "3.0");
        Directive("Name:", name);
        Directive("Author:", "Benchmark Author");
        Directive("Version:", "1.00");
        Directive("Date:", "01/02/2006");
        Directive("Desc:", "A package made for measuring.<br>Its content is generated.");
        Directive("WebSite:", "www.example.org");
        Directive("GameVersion:", "0");
    }

    bool Write(const std::string& path) {
        bench::OldManifest m = manifest_;
        m.decodedSize = text_.size();
        return bench::WriteLzmaAlone(text_, kLzmaPreset, path) &&
               bench::WriteOldManifest(path + ".manifest", m);
    }
    size_t Size() const { return text_.size(); }

  private:
    void Carried(const std::string& bytes) {
        manifest_.carried.push_back({text_.size(), bytes.size()});
        text_ += bytes;
    }
    std::string text_;
    bench::OldManifest manifest_;
};

std::string Script(bench::Rng& rng, size_t bytes) {
    std::string s = "<?xml version=\"1.0\"?>\n<script>\n";
    bench::AppendScriptText(rng, bytes > s.size() + 10 ? bytes - s.size() - 10 : 1, &s);
    s += "</script>\n";
    return s;
}
std::string Compressible(bench::Rng& rng, size_t bytes) {
    std::string s;
    bench::AppendCompressible(rng, bytes, &s);
    return s;
}
std::string Noise(bench::Rng& rng, size_t bytes) {
    std::string s;
    bench::AppendNoise(rng, bytes, &s);
    return s;
}

// About `mb` megabytes: 22% text sections, 40% compressible mods, 38% noise.
bool OldMixed(const std::string& out, long mb) {
    bench::Rng rng(1);
    OldText t;
    t.Header("Mixed Benchmark Package");
    const size_t total = static_cast<size_t>(mb) * kMB;
    t.Icon(Noise(rng, 4096), "png");
    const size_t scriptBytes = total * 18 / 100;
    for (int i = 0; size_t(i) * 80 * 1024 < scriptBytes; ++i)
        t.Section("$$$Script:", "-- End of Script --", "setup.bench." + std::to_string(i) + ".xml",
                  Script(rng, 40 * 1024 + rng.Below(80 * 1024)));
    for (int i = 0; i < 4; ++i) {
        t.Section("$$$Text:", "-- End of Script --", "44" + std::to_string(1000 + i) + ".xml",
                  Script(rng, total / 100));
    }
    t.Section("$$$Readme:", "-- End of Readme --", "readme.txt", Script(rng, 20 * 1024));
    t.Section("$$$Map:", "-- End of Map --", "x3_universe.xml", Script(rng, total / 100));
    t.Section("$$$Uninstall:", "-- End of Uninstall --", "uninstall.bench.xml", Script(rng, 4096));
    const int mods = 10;
    for (int i = 0; i < mods; ++i)
        t.Block("$$$Mod:", "bench" + std::to_string(i) + ".cat",
                Compressible(rng, total * 40 / 100 / mods));
    const int sounds = 4;
    for (int i = 0; i < sounds; ++i)
        t.Block("$$$Sound:", std::to_string(9100 + i) + ".mp3",
                Noise(rng, total * 33 / 100 / sounds));
    t.Block("$$$Extra:", "Docs<br>manual.pdf", Noise(rng, total * 2 / 100));
    for (int i = 0; i < 3; ++i)
        t.Block("$$$Screen:", "shot" + std::to_string(i) + ".jpg", Noise(rng, total * 1 / 100));
    t.Directive("WebAddress:", "www.example.org/download");
    return t.Write(out);
}

// `count` scripts of 400 to 2,000 bytes each.
bool OldScripts(const std::string& out, long count) {
    bench::Rng rng(2);
    OldText t;
    t.Header("Many Scripts");
    for (long i = 0; i < count; ++i)
        t.Section("$$$Script:", "-- End of Script --", "plugin.bench." + std::to_string(i) + ".xml",
                  Script(rng, 400 + rng.Below(1600)));
    return t.Write(out);
}

// `count` packages, each with ten scripts, a readme, a mod and a sound track (~1 MB).
bool OldMulti(const std::string& out, long count) {
    bench::Rng rng(3);
    OldText t;
    t.Directive("MultiPackage:", "1");
    for (long i = 0; i < count; ++i)
        t.Directive("SelectScript:", "1 bench_package_" + std::to_string(i));
    t.Line("AllowSelection");
    for (long i = 0; i < count; ++i) {
        t.Line("-- Start New Script --");
        t.Header("Bench Package " + std::to_string(i));
        for (int s = 0; s < 10; ++s)
            t.Section("$$$Script:", "-- End of Script --",
                      "pkg" + std::to_string(i) + ".script." + std::to_string(s) + ".xml",
                      Script(rng, 10 * 1024 + rng.Below(20 * 1024)));
        t.Section("$$$Readme:", "-- End of Readme --", "readme.txt", Script(rng, 8 * 1024));
        t.Block("$$$Mod:", "pkg" + std::to_string(i) + ".cat", Compressible(rng, 500 * 1024));
        t.Block("$$$Sound:", std::to_string(9200 + i) + ".mp3", Noise(rng, 300 * 1024));
    }
    return t.Write(out);
}

// Adds one entry to `package`, compressed as the converter leaves it before writing.
void AddEntry(CZepFile* package, int type, const std::string& name, std::string bytes,
              size_t* stored) {
    auto* file = new CFile();
    file->ReadFromData(bytes.data(), static_cast<long>(bytes.size()));
    file->SetName(name.c_str());
    file->SetFileType(type);
    file->SetCreationTime(kTime);
    file->CompressData(COMPRESS_ZLIB, nullptr);
    *stored += static_cast<size_t>(file->GetDataSize()) + 4;
    package->AddFile(file);
}

// New-format package of about `mb` megabytes on disk, written by CZepFile::WriteFile.
bool NewPackage(const std::string& out, long mb) {
    bench::Rng rng(4);
    CZepFile package;
    package.SetName("Extraction Benchmark");
    package.SetAuthor("Benchmark Author");
    package.SetVersion("1.00");
    const size_t target = static_cast<size_t>(mb) * kMB;
    size_t stored = 0;
    for (int round = 0; stored < target; ++round) {
        std::string r = std::to_string(round);
        for (int s = 0; s < 8; ++s)
            AddEntry(&package, FILETYPE_SCRIPT, "bench." + r + "." + std::to_string(s) + ".xml",
                     Script(rng, 100 * 1024 + rng.Below(200 * 1024)), &stored);
        AddEntry(&package, FILETYPE_TEXT, "44" + std::to_string(1000 + round) + ".xml",
                 Script(rng, 1 * kMB), &stored);
        AddEntry(&package, FILETYPE_MOD, "bench" + r + ".cat", Compressible(rng, 8 * kMB), &stored);
        AddEntry(&package, FILETYPE_SOUND, std::to_string(9000 + round) + ".mp3",
                 Noise(rng, 6 * kMB), &stored);
        AddEntry(&package, FILETYPE_EXTRA, "extra" + r + ".bin", Noise(rng, 2 * kMB), &stored);
    }
    if (!package.WriteFile(out.c_str(), nullptr)) return false;

    struct stat st;
    if (stat(out.c_str(), &st) != 0) return false;
    bench::NewManifest m;
    m.firstBlock = static_cast<uint64_t>(st.st_size) - stored;
    for (CListNode<CFile>* n = package.GetFiles()->Front(); n; n = n->next) {
        CFile* f = n->data;
        m.blocks.push_back({static_cast<uint64_t>(f->GetDataSize()),
                            static_cast<uint64_t>(f->GetCompressionType() == COMPRESS_NONE
                                                      ? f->GetDataSize()
                                                      : f->GetUncompressedSize()),
                            f->GetCompressionType(), f->GetNameDirectory(&package).c_str()});
    }
    return bench::WriteNewManifest(out + ".manifest", m);
}

// A cat/dat archive of `count` entries of `mb` megabytes, appended with CCatFile.
bool CatArchive(const std::string& base, long count, long mb) {
    bench::Rng rng(5);
    std::string cat = base + ".cat";
    remove(cat.c_str());
    remove((base + ".dat").c_str());
    CCatFile archive;
    int opened = archive.Open(cat.c_str(), 1, true);
    if (opened != 0 && opened != 11) return false;
    for (long i = 0; i < count; ++i) {
        std::string bytes = i % 2 ? Compressible(rng, static_cast<size_t>(mb) * kMB)
                                  : Noise(rng, static_cast<size_t>(mb) * kMB);
        std::string name = "objects/bench" + std::to_string(i) + ".bin";
        if (!archive.AppendData(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                                name.c_str(), false))
            return false;
    }
    return archive.GetFiles()->size() == count;
}

int Usage() {
    fputs(
        "usage: zepbench_gen old-mixed|old-scripts|old-multi|new OUT N\n"
        "       zepbench_gen cat BASE COUNT MB\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return Usage();
    std::string kind = argv[1];
    std::string out = argv[2];
    long n = atol(argv[3]);
    bool ok;
    if (kind == "old-mixed")
        ok = OldMixed(out, n);
    else if (kind == "old-scripts")
        ok = OldScripts(out, n);
    else if (kind == "old-multi")
        ok = OldMulti(out, n);
    else if (kind == "new")
        ok = NewPackage(out, n);
    else if (kind == "cat" && argc >= 5)
        ok = CatArchive(out, n, atol(argv[4]));
    else
        return Usage();
    if (!ok) {
        fprintf(stderr, "zepbench_gen: could not write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
