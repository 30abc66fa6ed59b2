// Writes the seed corpora of the fuzz harnesses with the project's own writers:
//   fuzz_seedgen <corpus-folder>          all seeds this program makes
//   fuzz_seedgen scramble <key> <in> <out> a gzip file made PCK with the given key
// fuzz/make-seeds.sh runs it and adds the seeds of the real xz and gzip tools.
#include <lzma.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CatFile.h"
#include "ConvertPipeline.h"
#include "File.h"
#include "MultiZepFile.h"
#include "OldFormat.h"
#include "ZepFile.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// A path that cannot be opened gives an empty vector, the same as an empty file, because the
// stream's iterator is at its end at once.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const Bytes& bytes) {
    // An output stream does not create folders, so the seed's subfolder, such as corpus/pck, has
    // to exist before the file is opened.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void WriteAll(const std::string& path, const std::string& text) {
    WriteAll(path, Bytes(text.begin(), text.end()));
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

void Append(Bytes* to, const Bytes& more) {
    to->insert(to->end(), more.begin(), more.end());
}

// Most significant byte first: 5 becomes 00 00 00 05. The loop runs from shift 24 down to 0, so
// exactly four bytes are added.
void AppendBE32(Bytes* to, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        to->push_back(static_cast<unsigned char>(v >> shift));
}

// An LZMA-alone stream of the bytes, as the xz tool's lzma format writes it.
Bytes LzmaAlone(const Bytes& plain) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    // Replaces the preset's dictionary size with 64 KiB; it has to be set before the encoder is
    // initialised, which takes its settings from options.
    options.dict_size = 1 << 16;
    lzma_stream strm = LZMA_STREAM_INIT;
    Bytes out;
    if (lzma_alone_encoder(&strm, &options) != LZMA_OK) return out;
    // There is a single lzma_code call, so the whole stream must fit at once. The room is one and
    // a half times the input plus 1024 bytes for header and overhead: 18 bytes of input get 18 + 9
    // + 1024 = 1051.
    out.resize(plain.size() + plain.size() / 2 + 1024);
    strm.next_in = plain.data();
    strm.avail_in = plain.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    // Anything but a finished stream is cut to nothing, so a caller gets either a complete stream
    // or an empty vector, not a partial one.
    out.resize(ret == LZMA_STREAM_END ? strm.total_out : 0);
    lzma_end(&strm);
    return out;
}

// ---- Old-format texts: the converter's input after decoding ----

const char kSingle[] =
    "Packager: 3.0\n"
    "Name: Seed   Script\n"
    "Author: Some|one\n"
    "Version: 1.10\n"
    "Date: 02/03/2007\n"
    "Desc: First line.<br>Second line.\n"
    "WebAddress: www.example.org/dl\n"
    "WebSite: www.example.org\n"
    "WebMirror1: m1.example.org\n"
    "WebMirror2: m2.example.org\n"
    "Email: someone@example.org\n"
    "GameVersion: 1\n"
    "ScriptType: Ship\n"
    "AnotherMod: Other Mod|Other Author\n"
    "CustomStart\n"
    "PATCH\n"
    "ScriptName: 44:Beispiel Skript\n"
    "ScriptName: 49:Autre\n"
    "InstallBefore: 0 Save your game first.\n"
    "InstallAfter: 44 Danach neu starten.\n"
    "UninstallBefore: 0 Remove the ships.\n"
    "UninstallAfter: 0 Done.\n"
    "Ware: D:100:2:3:SS_WARE_SEED:4\n"
    "WareText: 44 Seed Ware|A ware for seeds\n"
    "WareText: 49 Ware|Description\n"
    "Icon: 4 bmp\n"
    "BM\x01\x02\n"
    "$$$Script: 1136073600 0 scripts<br>setup.seed.xml\n"
    "<?xml version=\"1.0\"?>\n"
    "<script>\n"
    "  <version>12</version>\n"
    "</script>\n"
    "-- End of Script --\n"
    "$$$SharedScript: 1136073600 0 lib.seed.xml\n"
    "<script/>\n"
    "-- end of script --\n"
    "$$$Text: 1136073600 0 t<br>447001-L044.xml\n"
    "<language id=\"44\"/>\n"
    "-- End of Script --\n"
    "$$$SharedText: 0 0 <br>shared.xml\n"
    "text\n"
    "-- End of Script --\n"
    "$$$Readme: 1136073600 0 readme.txt\n"
    "Read me.\n"
    "-- End of Readme --\n"
    "$$$Map: 1136073600 0 map.xml\n"
    "<map/>\n"
    "-- End of Map --\n"
    "$$$SharedMap: 1136073600 0 shared-map.xml\n"
    "<map/>\n"
    "-- End of Map --\n"
    "$$$Uninstall: 1136073600 0 uninstall.seed.xml\n"
    "<script/>\n"
    "-- End of Uninstall --\n"
    "$$$Script: 1136073600 9 packed.pck\n"
    "\xd7\x08\x43\x10\x11\x12\x13\x14\x15"
    "$$$Mod: 1136073600 16 01.cat\n"
    "0123456789ABCDEF"
    "$$$Mod: 1136073600 8 Patch<br>02.dat\n"
    "\x00\x01\x02\x03\x04\x05\x06\x07"
    "$$$Sound: 1136073600 4 track.mp3\n"
    "ID3\x03"
    "$$$Extra: 1136073600 3 extras<br>x.txt\n"
    "abc"
    "$$$Screen: 1136073600 3 shot.jpg\n"
    "\xff\xd8\xff"
    "WebAddress: after.example.org\n";

// Three $$$Script header forms in turn: a name alone, one number and a name, then two numbers and
// a name. In the third the 5 is the count of bytes that follow. The last entry claims 100000 bytes
// but the text ends after the five of "short", which exercises data that stops early.
const char kOldLayouts[] =
    "Name: Layouts\n"
    "$$$Script: one.xml\n"
    "<script/>\n"
    "-- End of Script --\n"
    "Packager: 2.0\n"
    "$$$Script: 1136073600 dir<br>two.xml\n"
    "<script/>\n"
    "-- End of Script --\n"
    "Packager: 3.0\n"
    "$$$Script: 1136073600 5 three.PCK\n"
    "\x01\x02\x03\x04\x05"
    "$$$Mod: 0 100000 cut.cat\n"
    "short";

// Two packages in one text: the MultiPackage line comes first, and each "-- Start New Script --"
// line opens a package. The last entry's 4 matches the four bytes of "cat!", so the text ends
// exactly with its data.
const char kMulti[] =
    "Packager: 3.0\n"
    "MultiPackage:\n"
    "SelectScript: 1 first\n"
    "SelectScript: 0 second\n"
    "AllowSelection\n"
    "-- Start New Script --\n"
    "Name: First\n"
    "Author: A\n"
    "Version: 1\n"
    "$$$Script: 1136073600 0 a.xml\n"
    "<script><version>3</version></script>\n"
    "-- End of Script --\n"
    "-- Start New Script --\n"
    "Name: Second\n"
    "Author: B\n"
    "Version: 2\n"
    "$$$Text: 1136073600 0 b.xml\n"
    "text\n"
    "-- End of Script --\n"
    "$$$Mod: 1136073600 4 m.cat\n"
    "cat!";

// Has the line that starts a new package but no MultiPackage line before it.
const char kNotMulti[] =
    "Name: Broken\n"
    "-- Start New Script --\n"
    "Name: Never\n";

// size is the sizeof of a literal array and so at least 1; one is taken off for the closing zero.
// The explicit length matters because kSingle carries a zero byte inside its 02.dat data, where a
// plain C-string copy would stop.
std::string Old(const char* text, size_t size) {
    return std::string(text, size - 1);
}

// ---- Packages from the writers ----

// Converts an old-format text with the converter and returns the written file.
Bytes Convert(const std::string& text, const std::string& work, const std::string& name) {
    // ConvertDecodedText takes a non-const char pointer, so it is given a copy of the text to work
    // on.
    std::vector<char> buffer(text.begin(), text.end());
    // The converter reports its progress to the given stream; sending that to /dev/null keeps it
    // off the console. The result is judged by the file alone: if none was written, the returned
    // bytes are empty.
    FILE* sink = fopen("/dev/null", "w");
    const std::string out = work + "/" + name;
    ConvertDecodedText(buffer.data(), static_cast<std::int64_t>(buffer.size()), out, sink);
    fclose(sink);
    return ReadAll(out);
}

// Returns a new CFile that the caller must hand on. In this program each one goes to SetIcon or
// AddFile of a package, which then owns it.
CFile* Entry(int type, const std::string& name, const std::string& dir, const Bytes& data) {
    auto* file = new CFile;
    file->SetFileType(type);
    file->SetName(name);
    file->SetDir(dir);
    file->ReadFromData(reinterpret_cast<char*>(const_cast<unsigned char*>(data.data())),
                       static_cast<std::int64_t>(data.size()));
    return file;
}

// A package with a bit of everything the model holds, one entry LZMA-compressed.
Bytes RichPackage(const std::string& work) {
    CZepFile p;
    p.SetName("Rich");
    p.SetAuthor("Writer");
    p.SetVersion("2.5");
    p.SetDescription("Two\nlines");
    p.SetGameVersion(2);
    p.AddLanguageName("44", "Reich");
    p.AddInstallBeforeText("0", "before");
    p.AddUninstallAfterText("44", "after");
    p.SetAnotherMod("Mod", "Maker");
    p.SetPatch(true);
    p.SetForceProfile(true);
    p.SetScriptType("Fight");
    p.ConvertSetting(p.AddSetting("count", SETTING_INTEGER), "12");
    // The value contains a bar, the character that separates fields in other package lines, so the
    // seed covers a bar that is plain data.
    p.ConvertSetting(p.AddSetting("label", SETTING_STRING), "text|with bar");
    p.ConvertSetting(p.AddSetting("on", SETTING_CHECK), "1");
    p.AddWare("S:5:1:2:SS_RICH:0");
    p.AddWareText("44 Rich Ware|Its text");
    p.SetIcon(Entry(FILETYPE_NONE, "icon", "", Text("ICONBYTES")), "png");
    p.AddFile(Entry(FILETYPE_SCRIPT, "setup.rich.xml", "",
                    Text("<script>\n  <version>7</version>\n</script>\n")));
    // Kept in a variable because the shared flag has to be set before the package takes the entry.
    CFile* shared = Entry(FILETYPE_TEXT, "447002-L044.xml", "t", Text("<t/>\n"));
    shared->SetShared(true);
    p.AddFile(shared);
    p.AddFile(Entry(FILETYPE_README, "readme.txt", "", Text("readme\n")));
    p.AddFile(Entry(FILETYPE_MOD, "FakePatch_rich.cat", "", Text("cat")));
    p.AddFile(Entry(FILETYPE_MOD, "FakePatch_rich.dat", "", Text("dat")));
    p.AddFile(Entry(FILETYPE_EXTRA, "x.txt", "extras/more", Text("extra")));
    p.AddFile(Entry(FILETYPE_SHIPSCENE, "scene.bod", "$scriptname", Text("scene")));
    p.AddFile(Entry(FILETYPE_MISSION, "m.xml", "", Text("<m/>")));
    p.AddFile(Entry(FILETYPE_UNINSTALL, "un.xml", "", Text("<script/>")));
    p.AddFile(Entry(FILETYPE_MAP, "map.xml", "archive.cat::maps", Text("<map/>")));
    // The bytes handed over are already an LZMA stream, so the entry must be told its compression
    // type and its plain size by hand. The text is six "la", five spaces and a line feed: 12 + 5 +
    // 1 = 18.
    CFile* lzma = Entry(FILETYPE_SOUND, "track.txt", "", LzmaAlone(Text("la la la la la la\n")));
    lzma->SetCompressionType(COMPRESS_LZMA);
    lzma->SetUncompressedSize(18);
    p.AddFile(lzma);
    const std::string path = work + "/rich.zep";
    // The package goes through a file in the work folder, and main reads that rich.zep again for
    // the textlines seeds, so it has to stay there until then.
    p.WriteFile(path, nullptr);
    return ReadAll(path);
}

// A package assembled byte by byte: values stored plain, files section LZMA-compressed
// (the writer never makes either).
Bytes HandPackage() {
    const Bytes values = Text("Name: Hand\nAuthor: Made\nVersion: 1\nGameVersion: 0\n");
    // The sizes here are worked out by hand and must follow the data appended below. Each entry is
    // a four-byte length plus its bytes: 4 + 5 = 9 for "<s/>" with its line feed and 4 + 4 = 8 for
    // "<t/>". Their sum, 17, stands in the FileHeader line.
    const Bytes files = Text("Script:9:5:0:0:0:hand.xml:scripts\nText:8:4:0:0:0:t.xml\n");
    const Bytes filesLzma = LzmaAlone(files);
    Bytes out = Text("ZEPBrenik;3.50;0;" + std::to_string(values.size()) + "\n");
    AppendBE32(&out, static_cast<uint32_t>(values.size()));
    Append(&out, values);
    Append(&out, Text("FileHeader;2;" + std::to_string(filesLzma.size()) + ";17;2;0\n"));
    // The four bytes hold the length of the plain files text, while the FileHeader line holds the
    // length of its compressed form.
    AppendBE32(&out, static_cast<uint32_t>(files.size()));
    Append(&out, filesLzma);
    AppendBE32(&out, 5);
    Append(&out, Text("<s/>\n"));
    AppendBE32(&out, 4);
    Append(&out, Text("<t/>"));
    return out;
}

// A multi-package listing two packages, its values stored plain.
Bytes HandMulti(const Bytes& a, const Bytes& b) {
    // Each ZepFile line states the byte size of one package, and the packages are appended below
    // in the same order. Sizes and order must agree, since nothing else marks where a ends and b
    // begins.
    const std::string values = "Name: Hand Multi\nZepFile: 1:" + std::to_string(a.size()) +
                               ":a.zep:Rich|Writer|2.5\nZepFile: 0:" + std::to_string(b.size()) +
                               ":sub/b.zep\n";
    Bytes out = Text("MZEPBrenik;4.00;0;" + std::to_string(values.size()) + ";" +
                     std::to_string(values.size()) + ";1\n");
    AppendBE32(&out, static_cast<uint32_t>(values.size()));
    Append(&out, Text(values));
    Append(&out, a);
    Append(&out, b);
    return out;
}

// ---- Cat/dat archives ----

// The cat harness's input: flags, the index text's length and the index text (plain),
// then the data file.
Bytes CatInput(unsigned char flags, const Bytes& plainIndex, const Bytes& dat) {
    // The index length is two bytes, low byte first, unlike the lengths in packages: 300 becomes
    // 2C 01. The index text must therefore stay below 65536 bytes.
    Bytes out{flags, static_cast<unsigned char>(plainIndex.size() & 0xFF),
              static_cast<unsigned char>(plainIndex.size() >> 8)};
    Append(&out, plainIndex);
    Append(&out, dat);
    return out;
}

void CatSeeds(const std::string& work, const std::string& corpus) {
    const std::string base = work + "/seed";
    {
        // The block ends the life of cat before the .cat and .dat files are read back, so they are
        // not read while the object is still at work on them.
        CCatFile cat;
        const Bytes script = Text("<script>\n  <version>4</version>\n</script>\n");
        // This call has to come first: it is the one that names the archive, and the AppendData
        // calls add to whatever archive cat already has.
        cat.AddData(base, const_cast<unsigned char*>(script.data()), script.size(),
                    "types/script.xml", true, true);
        const Bytes raw = Text("raw bytes");
        cat.AppendData(const_cast<unsigned char*>(raw.data()), raw.size(),
                       "objects\\with space.bin", false);
        const Bytes plain = Text("already plain text");
        cat.AppendData(const_cast<unsigned char*>(plain.data()), plain.size(), "t/0001.txt", false);
    }
    Bytes index = ReadAll(base + ".cat");
    // CatInput wants the index as plain text, so the bytes read from the .cat file are decrypted
    // in place before they are used.
    CCatFile scrambler;
    scrambler.DecryptData(index.data(), index.size());
    const Bytes dat = ReadAll(base + ".dat");
    // These four seeds share one index and one data file and differ in the flag byte alone: 1, 6,
    // 11 and 17.
    WriteAll(corpus + "/catfile/written-level1", CatInput(1, index, dat));
    WriteAll(corpus + "/catfile/written-level2-pack", CatInput(2 | 4, index, dat));
    WriteAll(corpus + "/catfile/bare-name-level3", CatInput(8 | 3, index, dat));
    WriteAll(corpus + "/catfile/created-over-stale-data", CatInput(16 | 1, index, dat));
    // Index lines a parser must cope with: no size at all, an empty line, a size far beyond the
    // eight data bytes, a name with several spaces and a negative size.
    WriteAll(
        corpus + "/catfile/junk-lines",
        CatInput(1, Text("x.cat\nonlyname\n\nbig 99999999\na b c 3\n-neg -5\n"), Text("abcdefgh")));
}

// ---- PCK ----

Bytes Scramble(const Bytes& gzip, unsigned char key) {
    // The first byte lets a reader recover the key: key 7 is stored as 7 ^ 200 = 207, and 207 ^
    // 200 gives 7 again. Every later byte is XORed with the key itself, so the result is one byte
    // longer than the input.
    Bytes out{static_cast<unsigned char>(key ^ 200)};
    for (unsigned char b : gzip) out.push_back(static_cast<unsigned char>(b ^ key));
    return out;
}

void PckSeeds(const std::string& corpus) {
    Bytes script = Text("<script>\n  <version>21</version>\n</script>\n");
    std::uint64_t size = 0;
    // The returned buffer belongs to this function and size receives its length. Both seeds below
    // copy from it, so it is released only after the second.
    unsigned char* member = CompressPCKData(script.data(), script.size(), &size, 1136073600UL);
    WriteAll(corpus + "/pck/writer-key7", Scramble(Bytes(member, member + size), 7));
    WriteAll(corpus + "/textlines/pck-script", Scramble(Bytes(member, member + size), 0x5a));
    delete[] member;
    // A null pointer with length 0 makes the member for empty input. Key 0 then leaves its bytes
    // unchanged behind a first byte of 200.
    member = CompressPCKData(nullptr, 0, &size, 0);
    WriteAll(corpus + "/pck/writer-empty", Scramble(Bytes(member, member + size), 0));
    delete[] member;
}

int ScrambleCommand(int argc, char** argv) {
    if (argc != 5) return 2;
    // Text that is not a number counts as key 0, and only the low eight bits are kept, so 263 acts
    // as 7.
    const unsigned char key = static_cast<unsigned char>(atoi(argv[2]));
    WriteAll(argv[4], Scramble(ReadAll(argv[3]), key));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Tested before the argument count, because the scramble form has five arguments and would
    // otherwise end in the usage message.
    if (argc >= 2 && strcmp(argv[1], "scramble") == 0) return ScrambleCommand(argc, argv);
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus-folder> | scramble <key> <in> <out>\n", argv[0]);
        return 2;
    }
    const std::string corpus = argv[1];
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/zepseedXXXXXX";
    const std::string work = mkdtemp(pattern);

    const std::string single = Old(kSingle, sizeof(kSingle));
    const std::string layouts = Old(kOldLayouts, sizeof(kOldLayouts));
    const std::string multi = Old(kMulti, sizeof(kMulti));
    WriteAll(corpus + "/oldformat/single", single);
    WriteAll(corpus + "/oldformat/layouts", layouts);
    WriteAll(corpus + "/oldformat/multi", multi);
    WriteAll(corpus + "/oldformat/not-multi", Old(kNotMulti, sizeof(kNotMulti)));
    // The same text as oldformat/multi, here still compressed, so the decoder has a seed with real
    // content.
    WriteAll(corpus + "/lzma/writer-multi", LzmaAlone(Text(multi)));

    const Bytes converted = Convert(single, work, "single.zep");
    const Bytes rich = RichPackage(work);
    const Bytes hand = HandPackage();
    WriteAll(corpus + "/zepfile/converted", converted);
    WriteAll(corpus + "/zepfile/rich", rich);
    WriteAll(corpus + "/zepfile/hand-plain-lzma", hand);
    WriteAll(corpus + "/zepfile/layouts", Convert(layouts, work, "layouts.zep"));

    WriteAll(corpus + "/multizep/converted", Convert(multi, work, "multi.zep"));
    // Uses the rich and hand packages whole, so the inner packages are themselves valid input for
    // the zepfile seeds.
    WriteAll(corpus + "/multizep/hand-plain", HandMulti(rich, hand));

    CatSeeds(work, corpus);
    PckSeeds(corpus);

    // Lines of both sections and of a multi-package's values.
    {
        CZepFile p;
        // Reads back the file RichPackage left in the work folder, so this block must run before
        // the folder is removed.
        p.ReadFile(work + "/rich.zep", 0, nullptr);
        WriteAll(corpus + "/textlines/values", std::string(p.CreateValuesLine()));
        WriteAll(corpus + "/textlines/files", std::string(p.CreateFilesLine(true, nullptr)));
        WriteAll(corpus + "/textlines/multi-values",
                 "Name: Multi\nZepFile: 1:512:a.zep:Pkg|Auth|1.0\nZepFile: 0:12:b.zep\n");
        WriteAll(corpus + "/textlines/script",
                 "<?xml version=\"1.0\"?>\n<script>\n  <version>5</version>\n</script>\n");
    }

    std::error_code ec;
    // The error_code form does not throw for a file system error, so a folder that cannot be
    // removed does not spoil a finished run.
    fs::remove_all(work, ec);
    return 0;
}
